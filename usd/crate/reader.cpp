/*
 * Reader methods that turn a crate file's bytes into its tables, plus the public entry points.
 * read_header runs first: it sets version_ and the six section ranges that section(k) reads from.
 * Tokens must be read before strings and fields, and fields before field sets, because each later
 * table is checked against token_count_ or field_reps_.size(). Decoded sizes are charged against
 * an allowance. read_crate turns FormatError and bad_alloc into UsdError messages prefixed with
 * the source name.
 */
#include "usd/crate/reader.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "usd/crate/reader_internal.h"

namespace usd::crate::read_detail {

void Reader::refuse_over_limit() const {
  // Shifting by 20 turns the byte allowance into whole MiB for the message, so 3.5 MiB shows as 3.
  throw FormatError("decoded data exceeds the limit of the file's size and " + std::to_string(allowance_ >> 20) +
                    " MiB (OVIMEL_CRATE_DATA_ALLOWANCE_MIB sets it)");
}

void Reader::read_header() {
  if (file_.empty()) throw FormatError("the file is empty");
  if (!is_crate(file_)) throw FormatError("the file does not start with \"PXR-USDC\"");
  if (file_.size() < kHeaderSize) throw FormatError("file is shorter than the crate header");
  Bootstrap boot;
  std::memcpy(&boot, file_.data(), sizeof boot);
  version_ = Version{boot.version[0], boot.version[1], boot.version[2]};
  // Only major 0 with a minor up to the newest one is read, and any patch number is accepted:
  // 0.11.7 is read, 0.12.0 is refused.
  if (version_.major != 0 || version_.minor > kNewestVersion.minor) {
    throw UsdError(std::string(name_) + ": unsupported crate file version " + version_text(version_));
  }
  // The table of contents must start past the 88-byte header and inside the file.
  if (boot.toc_offset < static_cast<std::int64_t>(kHeaderSize) ||
      static_cast<std::uint64_t>(boot.toc_offset) >= file_.size()) {
    throw FormatError("table of contents at offset " + std::to_string(boot.toc_offset) + " but file size is " +
                      std::to_string(file_.size()));
  }
  Cursor toc(file_, static_cast<std::uint64_t>(boot.toc_offset), file_.size());
  const std::size_t n = toc.count(toc.read<std::uint64_t>(), sizeof(Section), "section");
  bool found[6] = {};
  for (std::size_t i = 0; i < n; ++i) {
    Section s;
    std::memcpy(&s, toc.bytes(sizeof s).data(), sizeof s);
    // A name filling all 16 bytes has no NUL, so strnlen bounds it.
    const std::string_view name(s.name, strnlen(s.name, sizeof s.name));
    // Start is checked first, so `file_.size() - start` cannot wrap, and start + size is never
    // computed, so it cannot overflow.
    if (s.start < 0 || s.size < 0 || static_cast<std::uint64_t>(s.start) > file_.size() ||
        static_cast<std::uint64_t>(s.size) > file_.size() - static_cast<std::uint64_t>(s.start)) {
      throw FormatError("section " + std::string(name) + " lies outside the file");
    }
    static constexpr std::string_view kNames[6] = {kTokensSection, kStringsSection, kFieldsSection,
                                                   kFieldSetsSection, kPathsSection, kSpecsSection};
    for (int k = 0; k < 6; ++k) {
      // Unknown names are ignored, and for a repeated name the first record wins.
      if (name == kNames[k] && !found[k]) {
        found[k] = true;
        sections_[k] = {static_cast<std::uint64_t>(s.start), static_cast<std::uint64_t>(s.size)};
      }
    }
  }
  static constexpr std::string_view kNames[6] = {kTokensSection, kStringsSection, kFieldsSection,
                                                 kFieldSetsSection, kPathsSection, kSpecsSection};
  for (int k = 0; k < 6; ++k) {
    if (!found[k]) throw FormatError("section " + std::string(kNames[k]) + " is missing");
  }
}

// Layout: u64 count, then for compressed sections u64 raw size, u64 packed size and the LZ4
// wrapper; otherwise u64 size and the raw text. The text is NUL-separated token strings.
void Reader::read_tokens() {
  Cursor c = section(0);
  const std::uint64_t count = c.read<std::uint64_t>();
  std::span<const std::uint8_t> packed;
  std::uint64_t raw_size = 0;
  if (compressed_sections()) {
    raw_size = c.read<std::uint64_t>();
    const std::uint64_t packed_size = c.read<std::uint64_t>();
    packed = c.bytes(packed_size);
    // Refuses sizes the packed bytes could never decompress to, before anything is allocated.
    if (raw_size > max_lz4_output(packed.size())) throw FormatError("token text larger than its data can hold");
  } else {
    raw_size = c.read<std::uint64_t>();
    packed = c.bytes(raw_size);
  }
  if (raw_size > std::numeric_limits<std::uint32_t>::max()) throw FormatError("token text larger than 4 GiB");
  // Each token needs at least its NUL, so more tokens than bytes is impossible.
  if (count > raw_size) throw FormatError("token count " + std::to_string(count) + " exceeds the token text");
  const auto size = static_cast<std::size_t>(raw_size);
  charge(size);
  // Left uninitialised: pages become resident only as text is written.
  if (size >= TableArena::kMinBytes) {
    token_text_ = static_cast<char*>(arena_.take(size));
  } else {
    // An empty text still gets one byte, so token_text_ is never null.
    small_token_text_.reset(new char[size == 0 ? 1 : size]);
    token_text_ = small_token_text_.get();
  }
  if (compressed_sections()) {
    lz4_decompress(packed, std::span(reinterpret_cast<std::uint8_t*>(token_text_), size));
  } else if (size != 0) {
    std::memcpy(token_text_, packed.data(), size);
  }
  token_text_size_ = size;
  // The trailing NUL and the NUL count below guarantee that find_token_ends' memchr finds an end
  // for every index below token_count_.
  if (size != 0 && token_text_[size - 1] != '\0') throw FormatError("token text is not NUL-terminated");
  if (static_cast<std::uint64_t>(std::count(token_text_, token_text_ + size, '\0')) < count) {
    throw FormatError("fewer tokens than the token count");
  }
  token_count_ = static_cast<std::size_t>(count);
}

// Records NUL offsets lazily, up to `index`, resuming after the last recorded end. For text
// "a\0bc\0" and index 1, token_ends_ becomes {1, 4}. Only the new entries are charged.
void Reader::find_token_ends(std::uint64_t index) {
  if (index >= token_count_) throw FormatError("token index " + std::to_string(index) + " out of range");
  const auto i = static_cast<std::size_t>(index);
  charge((i + 1 - token_ends_.size()) * sizeof(std::uint32_t));
  // Capacity at least doubles, so a series of increasing indexes does not reallocate each time.
  if (token_ends_.capacity() <= i) token_ends_.reserve(std::max(i + 1, 2 * token_ends_.capacity()));
  const char* const text = token_text_;
  std::size_t pos = token_ends_.empty() ? 0 : token_ends_.back() + 1;
  while (token_ends_.size() <= i) {
    const auto* nul = static_cast<const char*>(std::memchr(text + pos, '\0', token_text_size_ - pos));
    const auto end = static_cast<std::size_t>(nul - text);
    token_ends_.push_back(static_cast<std::uint32_t>(end));
    pos = end + 1;
  }
}

// Each string is a u32 token index, 4 bytes per entry.
void Reader::read_strings() {
  Cursor c = section(1);
  const std::size_t n = c.count(c.read<std::uint64_t>(), 4, "string");
  strings_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    strings_[i] = c.read<std::uint32_t>();
    if (strings_[i] >= token_count_) throw FormatError("string " + std::to_string(i) + " names no token");
  }
}

// Compressed form: u64 count, an int block of name token indexes, then u64 size and the LZ4
// wrapper of count 8-byte ValueReps. Older form: 16-byte records of u32, u32 name and u64 rep.
void Reader::read_fields() {
  Cursor c = section(2);
  if (compressed_sections()) {
    const std::uint64_t count = c.read<std::uint64_t>();
    // Each field takes 8 bytes of reps before compression, and compressed
    // data cannot hold more than max_lz4_output of its size.
    if (count > max_lz4_output(c.remaining()) / 8) throw FormatError("field count exceeds the data");
    const std::size_t n = static_cast<std::size_t>(count);
    read_int_block_into(c, n, field_names_);
    const std::uint64_t reps_size = c.read<std::uint64_t>();
    std::span<const std::uint8_t> packed = c.bytes(reps_size);
    // The reps must fit what the packed bytes can decompress to: 100 fields need room for 800
    // bytes.
    if (n * 8 > max_lz4_output(packed.size())) throw FormatError("field count exceeds the data");
    charge(n * sizeof(std::uint64_t));
    field_reps_.resize(n);
    // Skipped for zero fields, since data() may then be null.
    if (n != 0) lz4_decompress(packed, std::span(reinterpret_cast<std::uint8_t*>(field_reps_.data()), n * 8));
  } else {
    const std::size_t n = c.count(c.read<std::uint64_t>(), 16, "field");
    field_names_.resize(n);
    field_reps_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      (void)c.read<std::uint32_t>();
      field_names_[i] = c.read<std::uint32_t>();
      field_reps_[i] = c.read<std::uint64_t>();
    }
  }
  for (std::uint32_t name : field_names_) {
    if (name >= token_count_) throw FormatError("field name names no token");
  }
}

void Reader::read_field_sets() {
  Cursor c = section(3);
  if (compressed_sections()) {
    const std::uint64_t count = c.read<std::uint64_t>();
    // The integer coding spends at least 2 bits of code per value, so each decompressed byte holds
    // at most 4 values.
    if (count > max_lz4_output(c.remaining()) * 4) throw FormatError("field set count exceeds the data");
    read_int_block_into(c, static_cast<std::size_t>(count), field_sets_);
  } else {
    const std::size_t n = c.count(c.read<std::uint64_t>(), 4, "field set");
    field_sets_.resize(n);
    for (std::size_t i = 0; i < n; ++i) field_sets_[i] = c.read<std::uint32_t>();
  }
  for (std::uint32_t f : field_sets_) {
    if (f != kInvalidIndex && f >= field_reps_.size()) throw FormatError("field set names no field");
  }
  // Every field set, including the last, ends with kInvalidIndex; an empty list is allowed.
  if (!field_sets_.empty() && field_sets_.back() != kInvalidIndex) {
    throw FormatError("field sets do not end with a terminator");
  }
}

}  // namespace usd::crate::read_detail

namespace usd::crate {

using read_detail::Reader;

// Reads the allowance in MiB from the environment; a missing, zero, non-numeric or trailing-text
// value gives the built-in default. "512" gives 512 << 20 = 536870912 bytes.
std::size_t decoded_data_allowance() {
  const char* text = std::getenv("OVIMEL_CRATE_DATA_ALLOWANCE_MIB");
  if (text == nullptr) return kDecodedDataAllowance;
  std::uint64_t mib = 0;
  const char* end = text + std::strlen(text);
  const auto [rest, error] = std::from_chars(text, end, mib);
  // A MiB count that fits the address space; anything else is ignored.
  if (error != std::errc() || rest != end || mib == 0 || mib > (std::numeric_limits<std::size_t>::max() >> 21)) {
    return kDecodedDataAllowance;
  }
  return static_cast<std::size_t>(mib) << 20;
}

bool is_crate(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kMagic.size() && std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) == 0;
}

// Layer format is set only after a full read succeeds. A UsdError whose message already starts
// with "source_name: " is rethrown unchanged, and any other error gets the corrupt-file prefix.
void read_crate(std::span<const std::uint8_t> bytes, std::string_view source_name, Layer& into,
                const ReadOptions& options) {
  try {
    Reader(bytes, source_name, options.decoded_allowance).read(into);
  } catch (const FormatError& e) {
    throw UsdError(std::string(source_name) + ": corrupt crate file: " + e.what());
  } catch (const std::bad_alloc&) {
    throw UsdError(std::string(source_name) + ": corrupt crate file: out of memory");
  } catch (const UsdError& e) {
    const std::string what = e.what();
    if (what.starts_with(std::string(source_name) + ": ")) throw;
    throw UsdError(std::string(source_name) + ": corrupt crate file: " + what);
  }
  into.set_file_format(FileFormat::crate);
}

}  // namespace usd::crate
