#include "usd/crate/reader.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "usd/crate/decode.h"
#include "usd/crate/format.h"
#include "usd/detail/huge_pages.h"
#include "usd/errors.h"
#include "usd/usda_parser.h"
#include "usd/usda_writer.h"

namespace usd::crate {

namespace {

// Deepest nesting of values inside values (dictionaries, nested records)
// and of prims inside prims.
constexpr int kMaxValueDepth = 64;
constexpr int kMaxPrimDepth = 256;

template <class T>
struct Tag {
  using type = T;
};

template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A bounded read position in the file: [pos, end) may be read.
class Cursor {
 public:
  Cursor(std::span<const std::uint8_t> file, std::uint64_t pos, std::uint64_t end)
      : file_(file), pos_(pos), end_(std::min<std::uint64_t>(end, file.size())) {
    if (pos_ > end_) throw FormatError("offset " + std::to_string(pos) + " outside its data");
  }
  template <class T>
  T read() {
    need(sizeof(T));
    T v = load<T>(file_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  std::span<const std::uint8_t> bytes(std::uint64_t n) {
    need(n);
    std::span<const std::uint8_t> out = file_.subspan(static_cast<std::size_t>(pos_), static_cast<std::size_t>(n));
    pos_ += n;
    return out;
  }
  // A count of items of at least `item_size` bytes each that must fit in the
  // bytes left.
  std::size_t count(std::uint64_t n, std::size_t item_size, const char* what) {
    if (item_size != 0 && n > remaining() / item_size) {
      throw FormatError(std::string(what) + " count " + std::to_string(n) + " exceeds the data");
    }
    return static_cast<std::size_t>(n);
  }
  [[nodiscard]] std::uint64_t pos() const { return pos_; }
  [[nodiscard]] std::uint64_t remaining() const { return end_ - pos_; }

 private:
  void need(std::uint64_t n) const {
    if (n > end_ - pos_) {
      throw FormatError("read of " + std::to_string(n) + " bytes at offset " + std::to_string(pos_) +
                        " past the end of its data");
    }
  }
  std::span<const std::uint8_t> file_;
  std::uint64_t pos_;
  std::uint64_t end_;
};

std::string version_text(Version v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

// The bytes on disk of one array element or out-of-line scalar of T.
template <class T>
constexpr std::size_t disk_size() {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::uint8_t>) return 1;
  else if constexpr (std::is_same_v<T, Half>) return 2;
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Token> || std::is_same_v<T, AssetPath>) return 4;
  else if constexpr (std::is_same_v<T, TimeCode>) return 8;
  else if constexpr (requires { std::tuple_size<T>::value; }) return std::tuple_size<T>::value * disk_size<typename T::value_type>();
  else if constexpr (requires { T{}.v; }) return 4 * disk_size<typename decltype(T{}.v)::value_type>();
  else if constexpr (requires { T{}.m; }) return sizeof(T{}.m);
  else return sizeof(T);
}

// Element types whose memory layout is the disk layout: arrays of them are
// copied in one go.
template <class T>
constexpr bool kSameLayout = [] {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, Half> || std::is_same_v<T, std::string> ||
                std::is_same_v<T, Token> || std::is_same_v<T, AssetPath>) {
    return false;
  } else if constexpr (requires { T{}.v; }) {
    return false;  // quaternions are stored imaginary part first
  } else if constexpr (requires { std::tuple_size<T>::value; }) {
    return !std::is_same_v<typename T::value_type, Half> && sizeof(T) == disk_size<T>();
  } else {
    return std::is_trivially_copyable_v<T> && sizeof(T) == disk_size<T>();
  }
}();

// Element types that hold a copy of a token's text.
template <class T>
constexpr bool kIsText = std::is_same_v<T, std::string> || std::is_same_v<T, Token> || std::is_same_v<T, AssetPath>;

template <class T>
constexpr bool kIsInteger = std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                            std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>;
template <class T>
constexpr bool kIsFloating = std::is_same_v<T, Half> || std::is_same_v<T, float> || std::is_same_v<T, double>;

// Calls f(Tag<T>{}) with the element type of an array-capable value type;
// false when `type` has none.
template <class F>
bool with_element_type(ValueType type, F&& f) {
  switch (type) {
    case ValueType::kBool: f(Tag<bool>{}); return true;
    case ValueType::kUChar: f(Tag<std::uint8_t>{}); return true;
    case ValueType::kInt: f(Tag<std::int32_t>{}); return true;
    case ValueType::kUInt: f(Tag<std::uint32_t>{}); return true;
    case ValueType::kInt64: f(Tag<std::int64_t>{}); return true;
    case ValueType::kUInt64: f(Tag<std::uint64_t>{}); return true;
    case ValueType::kHalf: f(Tag<Half>{}); return true;
    case ValueType::kFloat: f(Tag<float>{}); return true;
    case ValueType::kDouble: f(Tag<double>{}); return true;
    case ValueType::kString: f(Tag<std::string>{}); return true;
    case ValueType::kToken: f(Tag<Token>{}); return true;
    case ValueType::kAssetPath: f(Tag<AssetPath>{}); return true;
    case ValueType::kMatrix2d: f(Tag<Matrix2d>{}); return true;
    case ValueType::kMatrix3d: f(Tag<Matrix3d>{}); return true;
    case ValueType::kMatrix4d: f(Tag<Matrix4d>{}); return true;
    case ValueType::kQuatd: f(Tag<Quatd>{}); return true;
    case ValueType::kQuatf: f(Tag<Quatf>{}); return true;
    case ValueType::kQuath: f(Tag<Quath>{}); return true;
    case ValueType::kVec2d: f(Tag<Vec2d>{}); return true;
    case ValueType::kVec2f: f(Tag<Vec2f>{}); return true;
    case ValueType::kVec2h: f(Tag<Vec2h>{}); return true;
    case ValueType::kVec2i: f(Tag<Vec2i>{}); return true;
    case ValueType::kVec3d: f(Tag<Vec3d>{}); return true;
    case ValueType::kVec3f: f(Tag<Vec3f>{}); return true;
    case ValueType::kVec3h: f(Tag<Vec3h>{}); return true;
    case ValueType::kVec3i: f(Tag<Vec3i>{}); return true;
    case ValueType::kVec4d: f(Tag<Vec4d>{}); return true;
    case ValueType::kVec4f: f(Tag<Vec4f>{}); return true;
    case ValueType::kVec4h: f(Tag<Vec4h>{}); return true;
    case ValueType::kVec4i: f(Tag<Vec4i>{}); return true;
    case ValueType::kTimeCode: f(Tag<TimeCode>{}); return true;
    case ValueType::kPathExpression: f(Tag<std::string>{}); return true;
    default: return false;
  }
}

Half half_of(std::uint16_t bits) { return Half{half_to_float(bits)}; }

// Room for `n` elements in `v`; a buffer of many megabytes asks for huge
// pages first, since touching fresh memory is most of the cost of reading a
// big array otherwise.
template <class T, class Alloc>
void reserve_big(std::vector<T, Alloc>& v, std::size_t n) {
  v.reserve(n);
  if constexpr (!std::is_same_v<T, bool>) {
    if (n * sizeof(T) >= detail::kHugePageMinBytes) detail::prefer_huge_pages(v.data(), v.capacity() * sizeof(T));
  }
}

// Room for the reader's own tables (path slots, field sets, the structural
// lists). A read of a big layer fills several megabytes of them, and
// touching fresh memory page by page is a large part of what such a read
// costs: big tables are carved one after another out of 2 MiB-aligned
// chunks that ask for huge pages, so they take a few faults instead of
// thousands and share their pages rather than each rounding up its own.
// Small tables (all of a small file's) come from the heap as usual.
// Chunks are mapped only when a table whose size the bytes have proven
// needs room, and are unmapped with the arena.
class TableArena {
 public:
  static constexpr std::size_t kMinBytes = std::size_t{256} << 10;  // smaller tables use the heap
  static constexpr std::size_t kChunk = std::size_t{2} << 20;

  TableArena() = default;
  TableArena(const TableArena&) = delete;
  TableArena& operator=(const TableArena&) = delete;
  ~TableArena() {
    for (const auto& [base, size] : chunks_) ::munmap(base, size);
  }

  void* take(std::size_t bytes) {
    bytes = (bytes + 63) & ~std::size_t{63};
    if (static_cast<std::size_t>(end_ - next_) < bytes) map_chunk(bytes);
    void* out = next_;
    next_ += bytes;
    return out;
  }

 private:
  void map_chunk(std::size_t bytes) {
    const std::size_t size = (bytes + kChunk - 1) & ~(kChunk - 1);
    // Mapped one chunk larger, then trimmed to a 2 MiB-aligned range.
    void* const mapped = ::mmap(nullptr, size + kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kChunk - 1) & ~(kChunk - 1);
    if (aligned > start) ::munmap(mapped, aligned - start);
    const std::uintptr_t tail = aligned + size;
    const std::uintptr_t mapped_end = start + size + kChunk;
    if (mapped_end > tail) ::munmap(reinterpret_cast<void*>(tail), mapped_end - tail);
    auto* const base = reinterpret_cast<char*>(aligned);
    chunks_.emplace_back(base, size);
    // Only a hint: without transparent huge pages the chunk has small pages.
    (void)::madvise(base, size, MADV_HUGEPAGE);
    next_ = base;
    end_ = base + size;
  }

  std::vector<std::pair<void*, std::size_t>> chunks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

// A vector allocator over a TableArena for big tables, the heap for small
// ones. Arena room is given back with the arena, never one table at a time.
template <class T>
class TableAllocator {
 public:
  using value_type = T;
  explicit TableAllocator(TableArena* arena) : arena_(arena) {}
  template <class U>
  TableAllocator(const TableAllocator<U>& other) : arena_(other.arena()) {}  // NOLINT: as allocators convert
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < TableArena::kMinBytes) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(arena_->take(bytes));
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < TableArena::kMinBytes) ::operator delete(p);
  }
  [[nodiscard]] TableArena* arena() const { return arena_; }
  bool operator==(const TableAllocator& other) const { return arena_ == other.arena_; }

 private:
  TableArena* arena_;
};

template <class T>
using Table = std::vector<T, TableAllocator<T>>;

// The heap bytes a value holds beyond itself (about: what a copy costs).
std::size_t heap_bytes(const Value& v);

std::size_t heap_bytes_of_text(std::size_t size) { return size < 16 ? 0 : size + 1; }

template <class T>
std::size_t heap_bytes_of(const T& x) {
  if constexpr (std::is_same_v<T, std::string>) {
    return heap_bytes_of_text(x.size());
  } else if constexpr (std::is_same_v<T, Token> || std::is_same_v<T, RawText>) {
    return heap_bytes_of_text(x.text.size());
  } else if constexpr (std::is_same_v<T, AssetPath>) {
    return heap_bytes_of_text(x.path.size());
  } else if constexpr (std::is_same_v<T, Path>) {
    return heap_bytes_of_text(x.text().size());
  } else if constexpr (std::is_same_v<T, Dictionary>) {
    std::size_t n = x.entries.size() * sizeof(DictEntry);
    for (const DictEntry& e : x.entries) n += heap_bytes_of_text(e.key.size()) + heap_bytes(e.value);
    return n;
  } else if constexpr (std::is_same_v<T, Reference>) {
    return heap_bytes_of_text(x.asset_path.size()) + heap_bytes_of(x.prim_path) + heap_bytes_of(x.custom_data);
  } else if constexpr (std::is_same_v<T, SubLayer>) {
    return heap_bytes_of_text(x.asset_path.size());
  } else if constexpr (requires { x.explicit_items; x.ordered; }) {
    std::size_t n = 0;
    for (const auto* items : {&x.explicit_items, &x.added, &x.prepended, &x.appended, &x.deleted, &x.ordered}) {
      n += heap_bytes_of(*items);
    }
    return n;
  } else if constexpr (requires { typename T::value_type; x.size(); x.capacity(); }) {
    using E = typename T::value_type;
    if constexpr (std::is_same_v<E, bool>) {
      return x.size() / 8;
    } else {
      std::size_t n = x.size() * sizeof(E);
      if constexpr (!std::is_trivially_copyable_v<E>) {
        for (const E& e : x) n += heap_bytes_of(e);
      }
      return n;
    }
  } else {
    return sizeof(T) > detail::kInlineValueBytes ? sizeof(T) : 0;
  }
}

std::size_t heap_bytes(const Value& v) {
  return v.visit([](const auto& x) { return heap_bytes_of(x); });
}

// Text form of a value for metadata the text parser keeps as raw text.
std::string raw_text_of(const Value& v) {
  if (v.is_block()) return "None";
  if (v.holds<bool>()) return v.get<bool>() ? "true" : "false";
  return value_text(v);
}

// The non-explicit edits of `op` as a token list op, each item through
// `token` (list edits of metadata the text parser keeps as token lists).
template <class Op, class ToToken>
TokenListOp token_edits(const Op& op, ToToken token) {
  const auto tokens = [&](const auto& items) {
    std::vector<Token> out;
    out.reserve(items.size());
    for (const auto& x : items) out.push_back(token(x));
    return out;
  };
  TokenListOp t;
  t.added = tokens(op.added);
  t.prepended = tokens(op.prepended);
  t.appended = tokens(op.appended);
  t.deleted = tokens(op.deleted);
  t.ordered = tokens(op.ordered);
  return t;
}

class Reader {
 public:
  Reader(std::span<const std::uint8_t> file, std::string_view name, std::size_t allowance)
      : file_(file), name_(name), allowance_(allowance) {
    decoded_limit_ = allowance > std::numeric_limits<std::size_t>::max() - file.size()
                         ? std::numeric_limits<std::size_t>::max()
                         : file.size() + allowance;
  }

  void read(Layer& layer) {
    read_header();
    read_tokens();
    read_strings();
    read_fields();
    read_field_sets();
    read_paths();
    read_specs();
    build_layer(layer);
  }

 private:
  struct SpecEntry {
    std::uint32_t path;
    std::uint32_t field_set;
    SpecType type;
  };
  struct SectionPlace {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
  };

  // ---- header and sections ----

  void read_header() {
    if (file_.empty()) throw FormatError("the file is empty");
    if (!is_crate(file_)) throw FormatError("the file does not start with \"PXR-USDC\"");
    if (file_.size() < kHeaderSize) throw FormatError("file is shorter than the crate header");
    Bootstrap boot;
    std::memcpy(&boot, file_.data(), sizeof boot);
    version_ = Version{boot.version[0], boot.version[1], boot.version[2]};
    if (version_.major != 0 || version_.minor > kNewestVersion.minor) {
      throw UsdError(std::string(name_) + ": unsupported crate file version " + version_text(version_));
    }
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
      const std::string_view name(s.name, strnlen(s.name, sizeof s.name));
      if (s.start < 0 || s.size < 0 || static_cast<std::uint64_t>(s.start) > file_.size() ||
          static_cast<std::uint64_t>(s.size) > file_.size() - static_cast<std::uint64_t>(s.start)) {
        throw FormatError("section " + std::string(name) + " lies outside the file");
      }
      static constexpr std::string_view kNames[6] = {kTokensSection, kStringsSection, kFieldsSection,
                                                     kFieldSetsSection, kPathsSection, kSpecsSection};
      for (int k = 0; k < 6; ++k) {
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

  Cursor section(int k) const { return Cursor(file_, sections_[k].start, sections_[k].start + sections_[k].size); }

  bool compressed_sections() const { return version_ >= kVersion0_4_0; }

  // An int block: u64 length, then LZ4-wrapped integer coding of n values.
  // `counted`: the values count against the limit (false for a step towards
  // a result that is counted itself).
  template <class T>
  std::vector<T> read_int_block(Cursor& c, std::size_t n, bool counted = true) {
    std::vector<T> out;
    read_int_block_into(c, n, out, counted);
    return out;
  }
  // The same into `out`, whose room is reused (the structural sections'
  // lists are steps on the way, one after another).
  template <class T, class Alloc>
  void read_int_block_into(Cursor& c, std::size_t n, std::vector<T, Alloc>& out, bool counted = true) {
    const std::uint64_t len = c.read<std::uint64_t>();
    std::span<const std::uint8_t> block = c.bytes(len);
    // Decompressed first: only then is `n` known to be real data.
    std::span<const std::uint8_t> encoded = inflate_integers(block, n, sizeof(T), scratch_);
    if (counted && n > out.capacity()) charge((n - out.capacity()) * sizeof(T));
    if (n > out.capacity()) {
      out.clear();
      reserve_big(out, n);
    }
    out.resize(n);
    decode_integers<T>(encoded, n, out.data());
  }

  // Counts decoded bytes against the read's limit (kDecodedDataAllowance
  // beyond the file's own size; see reader.h) before they are allocated.
  // Every copy counts: a value shared by many fields is held once per field.
  void charge(std::size_t bytes) {
    if (bytes > decoded_limit_ - decoded_) {
      throw FormatError("decoded data exceeds the limit of the file's size and " + std::to_string(allowance_ >> 20) +
                        " MiB (OVIMEL_CRATE_DATA_ALLOWANCE_MIB sets it)");
    }
    decoded_ += bytes;
  }
  // The heap bytes of a copy of `text` in a std::string (none when it fits
  // in the string itself).
  static std::size_t text_heap_bytes(std::size_t size) { return heap_bytes_of_text(size); }
  std::string copy_text(std::string_view text) {
    charge(text_heap_bytes(text.size()));
    return std::string(text);
  }

  void read_tokens() {
    Cursor c = section(0);
    const std::uint64_t count = c.read<std::uint64_t>();
    std::span<const std::uint8_t> packed;
    std::uint64_t raw_size = 0;
    if (compressed_sections()) {
      raw_size = c.read<std::uint64_t>();
      const std::uint64_t packed_size = c.read<std::uint64_t>();
      packed = c.bytes(packed_size);
      if (raw_size > max_lz4_output(packed.size())) throw FormatError("token text larger than its data can hold");
    } else {
      raw_size = c.read<std::uint64_t>();
      packed = c.bytes(raw_size);
    }
    if (raw_size > std::numeric_limits<std::uint32_t>::max()) throw FormatError("token text larger than 4 GiB");
    if (count > raw_size) throw FormatError("token count " + std::to_string(count) + " exceeds the token text");
    const auto size = static_cast<std::size_t>(raw_size);
    charge(size);
    // Left uninitialised: pages become resident only as text is written.
    if (size >= TableArena::kMinBytes) {
      token_text_ = static_cast<char*>(arena_.take(size));
    } else {
      small_token_text_.reset(new char[size == 0 ? 1 : size]);
      token_text_ = small_token_text_.get();
    }
    if (compressed_sections()) {
      lz4_decompress(packed, std::span(reinterpret_cast<std::uint8_t*>(token_text_), size));
    } else if (size != 0) {
      std::memcpy(token_text_, packed.data(), size);
    }
    token_text_size_ = size;
    if (size != 0 && token_text_[size - 1] != '\0') throw FormatError("token text is not NUL-terminated");
    if (static_cast<std::uint64_t>(std::count(token_text_, token_text_ + size, '\0')) < count) {
      throw FormatError("fewer tokens than the token count");
    }
    token_count_ = static_cast<std::size_t>(count);
  }

  // Token `index`: its text, found in the token text on first use. Only the
  // ends of the tokens up to the highest one used are kept (4 bytes each),
  // so a file of countless empty tokens costs no more than its text.
  std::string_view token(std::uint64_t index) {
    // Ends are found only up to token_count_: an index below their count is
    // in range.
    if (index >= token_ends_.size()) [[unlikely]] find_token_ends(index);
    const auto i = static_cast<std::size_t>(index);
    const std::size_t start = i == 0 ? 0 : token_ends_[i - 1] + std::size_t{1};
    return {token_text_ + start, token_ends_[i] - start};
  }
  // The ends of the tokens up to `index`.
  [[gnu::noinline]] void find_token_ends(std::uint64_t index) {
    if (index >= token_count_) throw FormatError("token index " + std::to_string(index) + " out of range");
    const auto i = static_cast<std::size_t>(index);
    charge((i + 1 - token_ends_.size()) * sizeof(std::uint32_t));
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

  void read_strings() {
    Cursor c = section(1);
    const std::size_t n = c.count(c.read<std::uint64_t>(), 4, "string");
    strings_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      strings_[i] = c.read<std::uint32_t>();
      if (strings_[i] >= token_count_) throw FormatError("string " + std::to_string(i) + " names no token");
    }
  }

  void read_fields() {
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
      if (n * 8 > max_lz4_output(packed.size())) throw FormatError("field count exceeds the data");
      charge(n * sizeof(std::uint64_t));
      field_reps_.resize(n);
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

  void read_field_sets() {
    Cursor c = section(3);
    if (compressed_sections()) {
      const std::uint64_t count = c.read<std::uint64_t>();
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
    if (!field_sets_.empty() && field_sets_.back() != kInvalidIndex) {
      throw FormatError("field sets do not end with a terminator");
    }
  }

  // ---- paths ----

  // Slot `slot` of the path table is `element` under slot `parent` (-1 for
  // the root). Only the tree is kept: texts are made for the paths values
  // name (path_at), and specs are found through their parents' children.
  void fill_path_slot(std::uint32_t slot, std::int64_t parent, std::int64_t element, bool is_property) {
    PathSlot& s = slots_[slot];
    if (s.kind != PathSlot::kUnfilled) throw FormatError("path slot " + std::to_string(slot) + " filled twice");
    if (parent < 0) {
      if (root_slot_ != kInvalidIndex) throw FormatError("second root in the path tree");
      s.kind = PathSlot::kRoot;
      root_slot_ = slot;
      return;
    }
    const std::string_view text = element_token(element);
    PathSlot& p = slots_[static_cast<std::size_t>(parent)];
    s.parent = static_cast<std::uint32_t>(parent);
    s.token = static_cast<std::uint32_t>(element);
    const char first = text.empty() ? '\0' : text[0];
    s.kind = is_property ? PathSlot::kProperty
             : first == '{' ? PathSlot::kVariant
             : first == '[' || first == '.' ? PathSlot::kOther
                                            : PathSlot::kChild;
    s.under_target = p.under_target || text.find('[') != std::string_view::npos;
    s.next_sibling = p.first_child;
    p.first_child = slot;
  }

  // The text of the path in slot `slot` ("" when no tree entry fills it).
  std::string path_text(std::uint32_t slot) {
    if (slots_[slot].kind == PathSlot::kUnfilled) return {};
    std::vector<std::uint32_t> chain;
    for (std::uint32_t at = slot; slots_[at].kind != PathSlot::kRoot; at = slots_[at].parent) chain.push_back(at);
    std::string text = "/";
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const PathSlot& s = slots_[*it];
      const std::string_view element = token(s.token);
      if (s.kind == PathSlot::kProperty) {
        text += '.';
      } else if (s.kind == PathSlot::kVariant || s.kind == PathSlot::kOther) {
        // variant selection, target path, or a property-like element
      } else if (text != "/" && text.back() != '}') {
        text += '/';
      }
      text += element;
    }
    // Deep chains of long names make long texts: each made counts.
    charge(text_heap_bytes(text.size()) + chain.size() * sizeof(std::uint32_t));
    return text;
  }

  std::string_view element_token(std::int64_t index) {
    if (index < 0 || static_cast<std::uint64_t>(index) >= token_count_) {
      throw FormatError("path element names no token");
    }
    return token(static_cast<std::uint64_t>(index));
  }

  void make_path_slots(std::size_t n) {
    charge(n * sizeof(PathSlot));
    slots_.resize(n);
  }

  void read_paths() {
    Cursor c = section(4);
    const std::uint64_t path_count = c.read<std::uint64_t>();
    if (compressed_sections()) {
      const std::uint64_t entry_count = c.read<std::uint64_t>();
      if (entry_count > max_lz4_output(c.remaining()) * 4) throw FormatError("path count exceeds the data");
      const std::size_t n = static_cast<std::size_t>(entry_count);
      if (path_count > entry_count + 1) throw FormatError("path count exceeds the path tree");
      // The tree's entries are decoded before any slot is made: only then is
      // the count known to be data.
      // Signed lists decoded as their unsigned bits.
      Table<std::uint32_t>& index = blocks_[0];
      Table<std::uint32_t>& element = blocks_[1];
      Table<std::uint32_t>& jump = blocks_[2];
      read_int_block_into(c, n, index);
      read_int_block_into(c, n, element);
      read_int_block_into(c, n, jump);
      make_path_slots(static_cast<std::size_t>(path_count));
      if (n == 0) return;
      charge(n / 8);
      std::vector<bool> seen(n);
      std::vector<std::pair<std::size_t, std::int64_t>> pending{{0, -1}};
      while (!pending.empty()) {
        auto [i, parent] = pending.back();
        pending.pop_back();
        for (;;) {
          if (i >= n) throw FormatError("path tree entry out of range");
          if (seen[i]) throw FormatError("path tree entry visited twice");
          seen[i] = true;
          if (index[i] >= slots_.size()) throw FormatError("path tree entry names no path slot");
          const auto element_value = static_cast<std::int32_t>(element[i]);
          const bool property = element_value < 0;
          const std::int64_t token = property ? -static_cast<std::int64_t>(element_value) : element_value;
          fill_path_slot(index[i], parent, token, property);
          const auto j = static_cast<std::int32_t>(jump[i]);
          if (j < kPathJumpLeaf) throw FormatError("bad path tree jump");
          const bool has_child = j > 0 || j == kPathJumpChildOnly;
          const bool has_sibling = j >= 0;
          if (has_child && has_sibling) pending.emplace_back(i + static_cast<std::size_t>(j), parent);
          if (has_child) {
            parent = index[i];
            ++i;
          } else if (has_sibling) {
            ++i;
          } else {
            break;
          }
        }
      }
    } else {
      const std::size_t header = version_ < kVersion0_1_0 ? 16 : 12;
      if (path_count > c.remaining() / header + 1) throw FormatError("path count exceeds the data");
      make_path_slots(static_cast<std::size_t>(path_count));
      if (path_count == 0) return;
      const std::uint64_t section_start = sections_[4].start;
      const std::uint64_t section_end = sections_[4].start + sections_[4].size;
      std::vector<std::pair<std::uint64_t, std::int64_t>> pending{{c.pos(), -1}};
      std::uint64_t furthest = c.pos();
      while (!pending.empty()) {
        auto [at, parent] = pending.back();
        pending.pop_back();
        // Sibling offsets move forward only, so the walk ends.
        if (at < furthest) throw FormatError("path tree sibling offset goes backwards");
        Cursor item(file_, at, section_end);
        (void)section_start;
        for (;;) {
          if (header == 16) (void)item.read<std::uint32_t>();
          const std::uint32_t slot = item.read<std::uint32_t>();
          const std::uint32_t token = item.read<std::uint32_t>();
          const std::uint8_t bits = item.read<std::uint8_t>();
          (void)item.bytes(3);
          if (slot >= slots_.size()) throw FormatError("path tree entry names no path slot");
          fill_path_slot(slot, parent, token, (bits & kPathItemIsProperty) != 0);
          const bool has_child = (bits & kPathItemHasChild) != 0;
          const bool has_sibling = (bits & kPathItemHasSibling) != 0;
          if (has_child && has_sibling) {
            const std::int64_t sibling = item.read<std::int64_t>();
            if (sibling < 0 || static_cast<std::uint64_t>(sibling) <= item.pos() ||
                static_cast<std::uint64_t>(sibling) >= section_end) {
              throw FormatError("path tree sibling offset out of range");
            }
            pending.emplace_back(static_cast<std::uint64_t>(sibling), parent);
          }
          furthest = std::max(furthest, item.pos());
          if (has_child) {
            parent = slot;
          } else if (!has_sibling) {
            break;
          }
        }
      }
    }
  }

  // The Path of slot `index` (made once, on first use).
  const Path& path_at(std::uint32_t index) {
    if (index >= slots_.size()) throw FormatError("path index " + std::to_string(index) + " out of range");
    auto [it, fresh] = paths_.try_emplace(index);
    if (fresh) {
      try {
        const std::string text = path_text(index);
        if (!text.empty()) it->second = Path::from_string(text);
      } catch (const std::exception&) {
        paths_.erase(it);
        throw;
      }
    }
    return it->second;
  }

  // ---- specs ----

  void read_specs() {
    Cursor c = section(5);
    Table<std::uint32_t>& path = blocks_[0];
    Table<std::uint32_t>& field_set = blocks_[1];
    Table<std::uint32_t>& type = blocks_[2];
    if (compressed_sections()) {
      const std::uint64_t count = c.read<std::uint64_t>();
      if (count > max_lz4_output(c.remaining()) * 4) throw FormatError("spec count exceeds the data");
      const std::size_t n = static_cast<std::size_t>(count);
      read_int_block_into(c, n, path);
      read_int_block_into(c, n, field_set);
      read_int_block_into(c, n, type);
    } else {
      const std::size_t record = version_ < kVersion0_1_0 ? 16 : 12;
      const std::size_t n = c.count(c.read<std::uint64_t>(), record, "spec");
      path.resize(n);
      field_set.resize(n);
      type.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        if (record == 16) (void)c.read<std::uint32_t>();
        path[i] = c.read<std::uint32_t>();
        field_set[i] = c.read<std::uint32_t>();
        type[i] = c.read<std::uint32_t>();
      }
    }
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] >= slots_.size()) throw FormatError("spec names no path");
      if (field_set[i] >= field_sets_.size() || (field_set[i] != 0 && field_sets_[field_set[i] - 1] != kInvalidIndex)) {
        throw FormatError("spec names no field set");
      }
      if (type[i] == 0 || type[i] > kMaxSpecType) throw FormatError("bad spec type " + std::to_string(type[i]));
      PathSlot& slot = slots_[path[i]];
      // Target and connection specs (old files) are implied by their lists;
      // a second spec of a path is ignored.
      if (slot.kind == PathSlot::kUnfilled || slot.under_target || slot.spec_type != 0) continue;
      slot.field_set = field_set[i];
      slot.spec_type = static_cast<std::uint8_t>(type[i]);
    }
  }

  // The spec of path slot `slot`, which has one.
  SpecEntry spec_at(std::uint32_t slot) const {
    const PathSlot& s = slots_[slot];
    return {slot, s.field_set, static_cast<SpecType>(s.spec_type)};
  }

  template <class F>
  void for_each_field(const SpecEntry& spec, F&& f) {
    for (std::size_t i = spec.field_set; field_sets_[i] != kInvalidIndex; ++i) {
      const std::uint32_t k = field_sets_[i];
      f(token(field_names_[k]), ValueRep{field_reps_[k]});
    }
  }

  // One child with a spec of a path: its kind, element text and slot.
  struct ChildEntry {
    std::uint8_t kind;
    std::string_view name;
    std::uint32_t slot;
    bool operator<(const ChildEntry& o) const { return kind != o.kind ? kind < o.kind : name < o.name; }
  };
  // The lists one prim is built from: its children, properties and variant
  // sets as named by its fields, and the specs below its path. One set per
  // depth, reused from prim to prim, so building a prim allocates nothing
  // for them once the lists have grown.
  struct PrimLists {
    std::vector<std::string_view> children, properties, variant_sets;
    std::vector<ChildEntry> specs;
  };
  PrimLists& lists_at(int depth) {
    // A deque: the lists of shallower prims stay where they are.
    while (prim_lists_.size() <= static_cast<std::size_t>(depth)) prim_lists_.emplace_back();
    return prim_lists_[static_cast<std::size_t>(depth)];
  }

  // The specs of the children of one path (prims, properties, variant sets
  // and variants), found by kind and element text. Sorted for look-up when
  // there are many (a layer's root prims).
  class Children {
   public:
    Children(Reader& r, std::uint32_t slot, std::vector<ChildEntry>& entries) : r_(r), entries_(entries) {
      entries_.clear();
      for (std::uint32_t c = r.slots_[slot].first_child; c != kInvalidIndex; c = r.slots_[c].next_sibling) {
        const PathSlot& s = r.slots_[c];
        if (s.spec_type != 0) entries_.push_back({s.kind, r.token(s.token), c});
      }
      sorted_ = entries_.size() > 16;
      if (sorted_) std::sort(entries_.begin(), entries_.end());
    }
    std::optional<SpecEntry> find(std::uint8_t kind, std::string_view name) const {
      if (sorted_) {
        const ChildEntry key{kind, name, 0};
        auto it = std::lower_bound(entries_.begin(), entries_.end(), key);
        if (it != entries_.end() && it->kind == kind && it->name == name) return r_.spec_at(it->slot);
        return std::nullopt;
      }
      for (const ChildEntry& e : entries_) {
        if (e.kind == kind && e.name == name) return r_.spec_at(e.slot);
      }
      return std::nullopt;
    }

   private:
    Reader& r_;
    std::vector<ChildEntry>& entries_;
    bool sorted_ = false;
  };

  // ---- values ----

  Cursor at(std::uint64_t offset) const {
    if (offset < kHeaderSize || offset >= file_.size()) {
      throw FormatError("value offset " + std::to_string(offset) + " outside the file");
    }
    return Cursor(file_, offset, file_.size());
  }

  // The text of string `index` (a token).
  std::string_view string_view_of(std::uint64_t index) {
    if (index >= strings_.size()) throw FormatError("string index " + std::to_string(index) + " out of range");
    return token(strings_[static_cast<std::size_t>(index)]);
  }
  // Copies of token and string texts, counted against the limit.
  std::string token_text(std::uint64_t index) { return copy_text(token(index)); }
  std::string string_text(std::uint64_t index) { return copy_text(string_view_of(index)); }

  // One element of T at the cursor (array element or out-of-line scalar).
  template <class T>
  T read_element(Cursor& c) {
    if constexpr (std::is_same_v<T, bool>) {
      return c.read<std::uint8_t>() != 0;
    } else if constexpr (std::is_same_v<T, Half>) {
      return half_of(c.read<std::uint16_t>());
    } else if constexpr (std::is_same_v<T, std::string>) {
      return string_text(c.read<std::uint32_t>());
    } else if constexpr (std::is_same_v<T, Token>) {
      return Token{token_text(c.read<std::uint32_t>())};
    } else if constexpr (std::is_same_v<T, AssetPath>) {
      return AssetPath{string_text(c.read<std::uint32_t>())};
    } else if constexpr (std::is_same_v<T, TimeCode>) {
      return TimeCode{c.read<double>()};
    } else if constexpr (requires { T{}.v; }) {
      T q;
      using C = typename decltype(q.v)::value_type;
      C imag[3];
      for (C& x : imag) x = read_element<C>(c);
      q.v = {read_element<C>(c), imag[0], imag[1], imag[2]};
      return q;
    } else if constexpr (requires { T{}.m; }) {
      T m;
      for (double& x : m.m) x = c.read<double>();
      return m;
    } else if constexpr (requires { std::tuple_size<T>::value; }) {
      T v;
      for (auto& x : v) x = read_element<typename T::value_type>(c);
      return v;
    } else {
      return c.read<T>();
    }
  }

  // A scalar of T from its rep: inline or at its offset.
  template <class T>
  T scalar(ValueRep rep) {
    const std::uint64_t p = rep.payload();
    const auto low32 = static_cast<std::uint32_t>(p);
    if constexpr (std::is_same_v<T, bool>) {
      return (p & 0xFF) != 0;
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
      return static_cast<std::uint8_t>(p & 0xFF);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      return static_cast<std::int32_t>(low32);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      return low32;
    } else if constexpr (std::is_same_v<T, Half>) {
      if (rep.is_inlined()) return half_of(static_cast<std::uint16_t>(p & 0xFFFF));
    } else if constexpr (std::is_same_v<T, float>) {
      return std::bit_cast<float>(low32);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      if (rep.is_inlined()) return static_cast<std::int32_t>(low32);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      if (rep.is_inlined()) return low32;
    } else if constexpr (std::is_same_v<T, double>) {
      if (rep.is_inlined()) return static_cast<double>(std::bit_cast<float>(low32));
    } else if constexpr (std::is_same_v<T, TimeCode>) {
      if (rep.is_inlined()) return TimeCode{static_cast<double>(std::bit_cast<float>(low32))};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (rep.type() == ValueType::kString || rep.is_inlined()) return string_text(low32);
      // A path expression: the string index of its text at the offset.
      Cursor c = at(p);
      return string_text(c.read<std::uint32_t>());
    } else if constexpr (std::is_same_v<T, Token>) {
      return Token{token_text(low32)};
    } else if constexpr (std::is_same_v<T, AssetPath>) {
      return AssetPath{token_text(low32)};
    } else if constexpr (requires { T{}.m; }) {
      if (rep.is_inlined()) {
        T m{};
        constexpr std::size_t n = [] { std::size_t k = 1; while (k * k < sizeof(T{}.m) / 8) ++k; return k; }();
        for (std::size_t i = 0; i < n; ++i) {
          m.m[i * n + i] = static_cast<std::int8_t>((p >> (8 * i)) & 0xFF);
        }
        return m;
      }
    } else if constexpr (requires { std::tuple_size<T>::value; }) {
      using C = typename T::value_type;
      if constexpr (std::is_same_v<T, Vec2h>) {
        // Always inline: the two halves themselves.
        return T{half_of(static_cast<std::uint16_t>(p & 0xFFFF)), half_of(static_cast<std::uint16_t>(p >> 16))};
      } else {
        if (rep.is_inlined()) {
          T v{};
          for (std::size_t i = 0; i < v.size(); ++i) {
            const auto x = static_cast<std::int8_t>((p >> (8 * i)) & 0xFF);
            if constexpr (std::is_same_v<C, Half>) v[i] = Half{static_cast<float>(x)};
            else v[i] = static_cast<C>(x);
          }
          return v;
        }
      }
    }
    if constexpr (!std::is_same_v<T, bool> && !std::is_same_v<T, std::uint8_t> && !std::is_same_v<T, std::int32_t> &&
                  !std::is_same_v<T, std::uint32_t> && !std::is_same_v<T, float> && !std::is_same_v<T, Token> &&
                  !std::is_same_v<T, AssetPath> && !std::is_same_v<T, Vec2h> && !std::is_same_v<T, std::string>) {
      Cursor c = at(p);
      return read_element<T>(c);
    }
  }

  // An array of T from its rep.
  template <class T>
  std::vector<T> array(ValueRep rep) {
    std::vector<T> out;
    if (rep.payload() == 0) return out;
    Cursor c = at(rep.payload());
    std::uint64_t count;
    if (version_ < kVersion0_5_0) {
      (void)c.read<std::uint32_t>();  // rank
      count = c.read<std::uint32_t>();
    } else if (version_ < kVersion0_7_0) {
      count = c.read<std::uint32_t>();
    } else {
      count = c.read<std::uint64_t>();
    }
    const bool compressed = rep.is_compressed() && count >= kMinCompressedArraySize &&
                            ((kIsInteger<T> && version_ >= kVersion0_5_0) || (kIsFloating<T> && version_ >= kVersion0_6_0));
    if (!compressed) {
      const std::size_t n = c.count(count, disk_size<T>(), "array element");
      charge(n * sizeof(T));
      if constexpr (kIsText<T>) {
        // Each element is a copy of its token's text: the copies are counted
        // before any is made, so one long token named by many elements is
        // refused rather than copied without end.
        Cursor peek = c;
        std::size_t heap = 0;
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint32_t k = peek.read<std::uint32_t>();
          const std::size_t size = (std::is_same_v<T, Token> ? token(k) : string_view_of(k)).size();
          heap += text_heap_bytes(size);
          if (heap > decoded_limit_) break;
        }
        charge(heap);
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint32_t k = c.read<std::uint32_t>();
          if constexpr (std::is_same_v<T, Token>) out.push_back(Token{std::string(token(k))});
          else if constexpr (std::is_same_v<T, AssetPath>) out.push_back(AssetPath{std::string(string_view_of(k))});
          else out.emplace_back(string_view_of(k));
        }
        return out;
      }
      reserve_big(out, n);
      if constexpr (kSameLayout<T>) {
        out.resize(n);
        if (n != 0) std::memcpy(out.data(), c.bytes(n * sizeof(T)).data(), n * sizeof(T));
      } else {
        for (std::size_t i = 0; i < n; ++i) out.push_back(read_element<T>(c));
      }
      return out;
    }
    if constexpr (kIsInteger<T>) {
      out = read_int_block<T>(c, checked_count(count));
    } else if constexpr (kIsFloating<T>) {
      const auto code = static_cast<char>(c.read<std::int8_t>());
      if (code == kFloatArrayAsInts) {
        // The integers are a step on the way, no larger than the result:
        // only the result counts.
        const std::vector<std::int32_t> ints = read_int_block<std::int32_t>(c, checked_count(count), false);
        const std::size_t n = ints.size();
        charge(n * sizeof(T));
        reserve_big(out, n);
        out.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
          if constexpr (std::is_same_v<T, Half>) out[i] = Half::from_float(static_cast<float>(ints[i]));
          else out[i] = static_cast<T>(ints[i]);
        }
      } else if (code == kFloatArrayLookupTable) {
        const std::size_t table_size = c.count(c.read<std::uint32_t>(), disk_size<T>(), "lookup table");
        std::vector<T> table;
        table.reserve(table_size);
        for (std::size_t i = 0; i < table_size; ++i) table.push_back(read_element<T>(c));
        const std::vector<std::uint32_t> indexes = read_int_block<std::uint32_t>(c, checked_count(count), false);
        const std::size_t n = indexes.size();
        charge(n * sizeof(T));
        reserve_big(out, n);
        for (std::uint32_t k : indexes) {
          if (k >= table.size()) throw FormatError("lookup table index out of range");
          out.push_back(table[k]);
        }
      } else {
        throw FormatError("bad compressed array code " + std::to_string(static_cast<int>(code)));
      }
    }
    return out;
  }

  static std::size_t checked_count(std::uint64_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / 16) throw FormatError("array count too large");
    return static_cast<std::size_t>(count);
  }

  // A nested value record at the cursor: its rep, and the cursor moved past it.
  ValueRep nested_rep(Cursor& c) {
    const std::uint64_t p = c.pos();
    const std::int64_t d = c.read<std::int64_t>();
    if (d < 8 || static_cast<std::uint64_t>(d) > file_.size() - p || file_.size() - p - static_cast<std::uint64_t>(d) < 8) {
      throw FormatError("nested value record out of range");
    }
    Cursor r(file_, p + static_cast<std::uint64_t>(d), file_.size());
    const ValueRep rep{r.read<std::uint64_t>()};
    c = r;
    if (++nested_ > 16 * file_.size() + 65536) throw FormatError("too many nested values for the file");
    return rep;
  }

  Dictionary dictionary_body(Cursor& c, int depth) {
    Dictionary d;
    const std::size_t n = c.count(c.read<std::uint64_t>(), 20, "dictionary entry");
    d.entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::string key = string_text(c.read<std::uint32_t>());
      const ValueRep rep = nested_rep(c);
      Value v = value(rep, {}, depth + 1);
      // The text form holds typed entries only (`double x = 1`).
      if (v.type_name().empty()) throw FormatError("dictionary entry " + key + " of a type with no name");
      d.set(key, std::move(v));
    }
    return d;
  }

  Dictionary dictionary(ValueRep rep, int depth) {
    if (rep.is_inlined() || rep.payload() == 0) return {};
    Cursor c = at(rep.payload());
    return dictionary_body(c, depth);
  }

  Reference reference_item(Cursor& c, int depth) {
    Reference r;
    r.asset_path = string_text(c.read<std::uint32_t>());
    r.prim_path = arc_prim_path(c.read<std::uint32_t>());
    r.offset.offset = c.read<double>();
    r.offset.scale = c.read<double>();
    r.custom_data = dictionary_body(c, depth);
    return r;
  }
  Reference payload_item(Cursor& c) {
    Reference r;
    r.asset_path = string_text(c.read<std::uint32_t>());
    r.prim_path = arc_prim_path(c.read<std::uint32_t>());
    if (version_ >= kVersion0_8_0) {
      r.offset.offset = c.read<double>();
      r.offset.scale = c.read<double>();
    }
    return r;
  }

  // A list op whose items `item(cursor)` reads, each at least `min_item` bytes.
  template <class T, class Item>
  ListOp<T> list_op(ValueRep rep, std::size_t min_item, Item&& item) {
    ListOp<T> op;
    Cursor c = at(rep.payload());
    const std::uint8_t flags = c.read<std::uint8_t>();
    op.is_explicit = (flags & kListOpIsExplicit) != 0;
    auto read_list = [&](std::uint8_t bit, std::vector<T>& items) {
      if ((flags & bit) == 0) return;
      const std::size_t n = c.count(c.read<std::uint64_t>(), min_item, "list item");
      items.reserve(n);
      for (std::size_t i = 0; i < n; ++i) items.push_back(item(c));
    };
    read_list(kListOpHasExplicit, op.explicit_items);
    read_list(kListOpHasAdded, op.added);
    read_list(kListOpHasPrepended, op.prepended);
    read_list(kListOpHasAppended, op.appended);
    read_list(kListOpHasDeleted, op.deleted);
    read_list(kListOpHasOrdered, op.ordered);
    return op;
  }

  TokenListOp token_list_op(ValueRep rep) {
    return list_op<Token>(rep, 4, [&](Cursor& c) { return Token{token_text(c.read<std::uint32_t>())}; });
  }
  StringListOp string_list_op(ValueRep rep) {
    return list_op<std::string>(rep, 4, [&](Cursor& c) { return string_text(c.read<std::uint32_t>()); });
  }
  // Targets, connections, inherits and specializes: the empty path is no item.
  PathListOp path_list_op(ValueRep rep) {
    return list_op<Path>(rep, 4, [&](Cursor& c) { return nonempty_path(c.read<std::uint32_t>()); });
  }
  const Path& nonempty_path(std::uint32_t index) {
    const Path& p = path_at(index);
    if (p.empty() || p.is_absolute_root()) throw FormatError("empty path in a path list");
    return p;
  }
  // Inherits and specializes name prims.
  PathListOp prim_path_list_op(ValueRep rep) {
    PathListOp op = path_list_op(rep);
    for (const auto* items : {&op.explicit_items, &op.added, &op.prepended, &op.appended, &op.deleted, &op.ordered}) {
      for (const Path& p : *items) {
        if (!p.is_prim_path()) throw FormatError("inherited or specialized path " + p.text() + " is not a prim");
      }
    }
    return op;
  }
  // The prim a reference or payload names: none, or a prim.
  const Path& arc_prim_path(std::uint32_t index) {
    const Path& p = path_at(index);
    if (!p.empty() && !p.is_prim_path()) throw FormatError("reference to " + p.text() + ", not a prim");
    return p;
  }
  ReferenceListOp reference_list_op(ValueRep rep, int depth) {
    if (depth > kMaxValueDepth) throw FormatError("values nested too deeply");
    if (rep.type() == ValueType::kPayload) {
      // A single payload stands for an explicit list of it; an empty asset
      // path for an explicit empty list.
      ReferenceListOp op;
      op.is_explicit = true;
      Cursor c = at(rep.payload());
      Reference r = payload_item(c);
      if (!r.asset_path.empty()) op.explicit_items.push_back(std::move(r));
      return op;
    }
    if (rep.type() == ValueType::kPayloadListOp) {
      return list_op<Reference>(rep, version_ >= kVersion0_8_0 ? 24 : 8, [&](Cursor& c) { return payload_item(c); });
    }
    return list_op<Reference>(rep, 32, [&](Cursor& c) { return reference_item(c, depth); });
  }
  // Int list ops (and unregistered-value list ops) as token lists of their
  // text, as the text parser reads list-edited metadata it does not model.
  template <class I>
  TokenListOp number_list_op(ValueRep rep) {
    return list_op<Token>(rep, sizeof(I), [&](Cursor& c) { return Token{std::to_string(c.read<I>())}; });
  }

  std::vector<std::uint32_t> index_vector(ValueRep rep, const char* what) {
    Cursor c = at(rep.payload());
    const std::size_t n = c.count(c.read<std::uint64_t>(), 4, what);
    charge(n * 32);  // each index becomes a string or path
    std::vector<std::uint32_t> out(n);
    for (auto& x : out) x = c.read<std::uint32_t>();
    return out;
  }
  // The texts of a token vector as views of the token text (names of
  // children and properties: nothing is copied).
  void token_views(ValueRep rep, std::vector<std::string_view>& out) {
    Cursor c = at(rep.payload());
    const std::size_t n = c.count(c.read<std::uint64_t>(), 4, "token");
    charge(n * 32);  // as index_vector counts
    out.clear();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(token(c.read<std::uint32_t>()));
  }
  std::vector<std::string> token_vector(ValueRep rep) {
    std::vector<std::string> out;
    for (std::uint32_t i : index_vector(rep, "token")) out.push_back(token_text(i));
    return out;
  }
  std::vector<double> double_vector(ValueRep rep) {
    Cursor c = at(rep.payload());
    const std::size_t n = c.count(c.read<std::uint64_t>(), 8, "double");
    charge(n * 8);
    std::vector<double> out;
    reserve_big(out, n);
    out.resize(n);
    if (n != 0) std::memcpy(out.data(), c.bytes(n * 8).data(), n * 8);
    return out;
  }

  // The value of `rep` as the text parser would hold it. `role` names the
  // attribute type its values carry ("point3f[]"); empty for metadata.
  Value value(ValueRep rep, std::string_view role, int depth) {
    if (depth > kMaxValueDepth) throw FormatError("values nested too deeply");
    const ValueType type = rep.type();
    if (static_cast<std::uint8_t>(type) == 0 || static_cast<std::uint8_t>(type) > kMaxValueType) {
      throw FormatError("bad value type " + std::to_string(static_cast<int>(type)));
    }
    Value out;
    const bool handled = with_element_type(type, [&]<class T>(Tag<T>) {
      if (rep.is_array()) {
        out = Value::make(array<T>(rep), role);
      } else {
        out = Value::make(scalar<T>(rep), role);
      }
    });
    if (handled) return out;
    if (rep.is_array()) throw FormatError("value type " + std::to_string(static_cast<int>(type)) + " as an array");
    switch (type) {
      case ValueType::kDictionary: {
        if (rep.is_inlined() || rep.payload() == 0) return Value(Dictionary{});
        // Dictionaries (customData, assetInfo) are often shared by many
        // specs: one met a second time is kept, and decoded no more.
        // (Decoding may add entries: the table is looked up again after.)
        if (dictionaries_.try_emplace(rep.data).second) return Value(dictionary(rep, depth));
        if (!dictionaries_[rep.data]) {
          Value kept(dictionary(rep, depth));
          charge(heap_bytes(kept));
          dictionaries_[rep.data] = kept;
          return kept;
        }
        const Value& kept = *dictionaries_[rep.data];
        charge(heap_bytes(kept));
        return kept;
      }
      case ValueType::kTokenListOp: return Value::make(token_list_op(rep));
      case ValueType::kStringListOp: return Value::make(string_list_op(rep));
      case ValueType::kPathListOp: return Value::make(path_list_op(rep));
      case ValueType::kReferenceListOp:
      case ValueType::kPayload:
      case ValueType::kPayloadListOp: return Value::make(reference_list_op(rep, depth + 1));
      case ValueType::kIntListOp: return Value::make(number_list_op<std::int32_t>(rep));
      case ValueType::kInt64ListOp: return Value::make(number_list_op<std::int64_t>(rep));
      case ValueType::kUIntListOp: return Value::make(number_list_op<std::uint32_t>(rep));
      case ValueType::kUInt64ListOp: return Value::make(number_list_op<std::uint64_t>(rep));
      case ValueType::kPathVector: {
        std::vector<Path> paths;
        for (std::uint32_t i : index_vector(rep, "path")) paths.push_back(nonempty_path(i));
        return Value::make(std::move(paths));
      }
      case ValueType::kTokenVector: {
        std::vector<Token> tokens;
        for (std::string& t : token_vector(rep)) tokens.push_back(Token{std::move(t)});
        return Value::make(std::move(tokens));
      }
      case ValueType::kSpecifier: {
        const auto v = static_cast<std::uint32_t>(rep.payload());
        return Value::raw(v == kSpecifierOver ? "over" : v == kSpecifierClass ? "class" : "def");
      }
      case ValueType::kPermission:
        return Value::raw(static_cast<std::uint32_t>(rep.payload()) == kPermissionPrivate ? "private" : "public");
      case ValueType::kVariability:
        return Value::raw(static_cast<std::uint32_t>(rep.payload()) == kVariabilityVarying ? "varying" : "uniform");
      case ValueType::kVariantSelectionMap: {
        Cursor c = at(rep.payload());
        const std::size_t n = c.count(c.read<std::uint64_t>(), 8, "variant selection");
        Dictionary d;
        for (std::size_t i = 0; i < n; ++i) {
          std::string set = string_text(c.read<std::uint32_t>());
          d.set(set, Value(string_text(c.read<std::uint32_t>())));
        }
        return Value(std::move(d));
      }
      case ValueType::kDoubleVector: return Value(double_vector(rep));
      case ValueType::kStringVector: {
        std::vector<std::string> out_strings;
        for (std::uint32_t i : index_vector(rep, "string")) out_strings.push_back(string_text(i));
        return Value(std::move(out_strings));
      }
      case ValueType::kLayerOffsetVector: {
        Cursor c = at(rep.payload());
        const std::size_t n = c.count(c.read<std::uint64_t>(), 16, "layer offset");
        std::vector<SubLayer> offsets(n);
        for (SubLayer& s : offsets) {
          s.offset.offset = c.read<double>();
          s.offset.scale = c.read<double>();
        }
        return Value::make(std::move(offsets));
      }
      case ValueType::kValueBlock: return Value::block();
      case ValueType::kValue: {
        Cursor c = at(rep.payload());
        return value(nested_rep(c), role, depth + 1);
      }
      case ValueType::kUnregisteredValue: return unregistered_value(rep, {}, depth);
      case ValueType::kUnregisteredValueListOp: {
        // Each stored item is the text of a list ('"x", "y"'): its names.
        TokenListOp op = list_op<Token>(rep, 16, [&](Cursor& c) {
          const Value item = value(nested_rep(c), {}, depth + 1);
          if (const auto* raw = std::get_if<RawText>(&item.storage())) return Token{raw->text};
          if (std::optional<std::string> text = item.as_text()) return Token{*text};
          return Token{raw_text_of(item)};
        });
        for (auto* items : {&op.explicit_items, &op.added, &op.prepended, &op.appended, &op.deleted, &op.ordered}) {
          std::vector<Token> split;
          for (const Token& t : *items) {
            for (std::string& name : split_list_text(t.text)) split.push_back(Token{std::move(name)});
          }
          *items = std::move(split);
        }
        return Value::make(std::move(op));
      }
      case ValueType::kRelocates: return Value::raw(relocates_text(rep));
      case ValueType::kTimeSamples: throw FormatError("time samples outside an attribute's timeSamples field");
      default: break;
    }
    throw FormatError("bad value type " + std::to_string(static_cast<int>(type)));
  }

  // A value of no registered field (type 53): text, a dictionary or a list
  // edit. `key` names the metadata it is read for when that field has a
  // type of its own in the text form (upAxis on a prim), else empty. Values
  // are often shared by many fields: each is decoded once, and every later
  // use is a copy (counted like any decoded data).
  Value unregistered_value(ValueRep rep, std::string_view key, int depth) {
    auto [it, fresh] = unregistered_.try_emplace({rep.data, std::string(key)});
    if (fresh) {
      try {
        Cursor c = at(rep.payload());
        const ValueRep inner = nested_rep(c);
        if (inner.type() == ValueType::kString && !inner.is_array()) {
          it->second = value_text_as_read(string_view_of(static_cast<std::uint32_t>(inner.payload())), key);
        } else if (inner.type() == ValueType::kDictionary || inner.type() == ValueType::kUnregisteredValueListOp) {
          it->second = value(inner, {}, depth + 1);
        } else {
          it->second = Value::block();
        }
      } catch (const std::exception&) {
        unregistered_.erase(it);
        throw;
      }
    }
    charge(heap_bytes(it->second));
    return it->second;
  }

  // Value text as the text parser reads it for metadata `key` (one with a
  // type of its own), or for metadata nobody modelled when `key` is empty:
  // the file's text is parsed, never kept as it is, so no text in a file can
  // change the structure of a layer saved as text.
  Value value_text_as_read(std::string_view text, std::string_view key) {
    const std::string_view name = key.empty() ? std::string_view("crateUnregisteredValue") : key;
    auto scratch = Layer::create_anonymous();
    try {
      parse_usda("#usda 1.0\n(\n" + std::string(name) + " = " + std::string(text) + "\n)\n", "unregistered value",
                 *scratch);
    } catch (const UsdError&) {
      throw FormatError("unregistered value is not value text");
    }
    if (scratch->fields().size() != 1 || scratch->fields()[0].key != name || !scratch->root_prims().empty()) {
      throw FormatError("unregistered value is not one value");
    }
    charge(heap_bytes(scratch->fields()[0].value));
    return scratch->fields()[0].value;
  }

  // The items of list text as the text parser reads them: `"x", 'y', 3`
  // gives x, y, 3 (quotes removed, backslash escapes taken as the character).
  static std::vector<std::string> split_list_text(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '[' || c == ']') {
        ++i;
      } else if (c == '"' || c == '\'') {
        std::string item;
        for (++i; i < s.size() && s[i] != c; ++i) {
          if (s[i] == '\\' && i + 1 < s.size()) ++i;
          item += s[i];
        }
        ++i;
        out.push_back(std::move(item));
      } else {
        const std::size_t end = s.find_first_of(" ,\t\n[]", i);
        out.emplace_back(s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
        i = end == std::string_view::npos ? s.size() : end;
      }
    }
    return out;
  }

  // `{<a>: <b>, ...}`, as the text parser keeps relocates.
  std::string relocates_text(ValueRep rep) {
    Cursor c = at(rep.payload());
    const std::size_t n = c.count(c.read<std::uint64_t>(), 8, "relocate");
    std::string out = "{";
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) out += ", ";
      out += '<' + path_at(c.read<std::uint32_t>()).text() + ">: ";
      out += '<' + path_at(c.read<std::uint32_t>()).text() + '>';
    }
    return out + "}";
  }

  // The time samples of an attribute of type `role`.
  TimeSamples time_samples(ValueRep rep, std::string_view role) {
    Cursor c = at(rep.payload());
    const std::uint64_t p = c.pos();
    const std::int64_t a = c.read<std::int64_t>();
    if (a < 8 || static_cast<std::uint64_t>(a) > file_.size() - p) throw FormatError("time samples out of range");
    Cursor t(file_, p + static_cast<std::uint64_t>(a), file_.size());
    const ValueRep times_rep{t.read<std::uint64_t>()};
    const std::uint64_t q = t.pos();
    const std::int64_t b = t.read<std::int64_t>();
    if (b < 8 || static_cast<std::uint64_t>(b) > file_.size() - q) throw FormatError("time samples out of range");
    Cursor v(file_, q + static_cast<std::uint64_t>(b), file_.size());
    std::vector<double> times = double_vector(times_rep);
    const std::size_t n = v.count(v.read<std::uint64_t>(), 8, "time sample");
    if (n != times.size()) throw FormatError("time sample values do not match their times");
    // The reps are read where they lie.
    const std::uint8_t* rep_bytes = v.bytes(n * 8).data();
    auto rep_at = [rep_bytes](std::size_t i) { return ValueRep{load<std::uint64_t>(rep_bytes + 8 * i)}; };
    // Samples of one plain scalar kind go straight into a plain array.
    if (n != 0 && !rep_at(0).is_array()) {
      const ValueType type = rep_at(0).type();
      bool same = true;
      for (std::size_t i = 0; i < n && same; ++i) same = rep_at(i).type() == type && !rep_at(i).is_array();
      std::optional<TimeSamples> plain;
      if (same) {
        with_element_type(type, [&]<class T>(Tag<T>) {
          if constexpr (TimeSamples::kPlain<T>) {
            std::vector<T> values;
            reserve_big(values, n);
            for (std::size_t i = 0; i < n; ++i) values.push_back(scalar<T>(rep_at(i)));
            plain = TimeSamples::series(std::move(times), std::move(values), role);
          }
        });
      }
      if (plain) return std::move(*plain);
    }
    std::vector<Value> values;
    values.reserve(n);
    for (std::size_t i = 0; i < n; ++i) values.push_back(value(rep_at(i), role, 0));
    return TimeSamples::series(std::move(times), std::move(values));
  }

  // ---- layer ----

  // metadata_field_type(key), looked up once per key token (keys are views
  // of the token text, where each token starts at its own place).
  std::optional<TypeInfo> metadata_type(std::string_view key) {
    const char* const text = token_text_;
    if (key.data() < text || key.data() >= text + token_text_size_) return metadata_field_type(key);
    auto [known, fresh] = field_types_.try_emplace(key.data());
    if (fresh) known->second = metadata_field_type(key);
    return known->second;
  }

  // Metadata of a layer, prim or property as the text parser holds it.
  Value metadata(std::string_view key, ValueRep rep) {
    const ValueType type = rep.type();
    if (key == "permission" || key == "displayUnit" || key == "symmetryFunction") {
      // Bare names in the text form.
      Value v = value(rep, {}, 0);
      const std::string name =
          type == ValueType::kToken ? scalar<Token>(rep).text : v.holds<RawText>() ? v.get<RawText>().text : "";
      if (!is_valid_identifier(name) && !(key == "symmetryFunction" && name.empty())) {
        throw FormatError("metadata " + std::string(key) + " is not a name");
      }
      return Value::raw(name);
    }
    if (key == "prefixSubstitutions" || key == "suffixSubstitutions") {
      const Value v = value(rep, {}, 0);
      if (!v.holds<Dictionary>()) throw FormatError("metadata " + std::string(key) + " is not a dictionary");
      std::string out = "{";
      bool first = true;
      for (const DictEntry& e : v.get<Dictionary>().entries) {
        if (!e.value.holds<std::string>()) throw FormatError("metadata " + std::string(key) + " maps to non-strings");
        if (!first) out += ", ";
        first = false;
        out += quote_string(e.key) + ": " + quote_string(e.value.as_text().value_or(""));
      }
      return Value::raw(out + "}");
    }
    if ((type == ValueType::kRelocates) != (key == field::kRelocates)) {
      throw FormatError("metadata " + std::string(key) + " and relocates do not go together");
    }
    const std::optional<TypeInfo> field_type = metadata_type(key);
    // A field with a type of its own stored where OpenUSD does not register
    // it (upAxis on a prim) holds its text: read as the text parser reads it.
    Value v = type == ValueType::kUnregisteredValue && field_type ? unregistered_value(rep, key, 0) : value(rep, {}, 0);
    // Keys with a syntax of their own in the text form are never list-edited.
    static constexpr std::string_view kOwnSyntax[] = {
        "doc", "subLayers", "permission", "displayUnit", "symmetryFunction", "prefixSubstitutions",
        "suffixSubstitutions", "relocates", "references", "payload", "inherits", "specializes", "variantSets"};
    if ((v.holds<TokenListOp>() || v.holds<StringListOp>() || v.holds<PathListOp>()) &&
        std::find(std::begin(kOwnSyntax), std::end(kOwnSyntax), key) != std::end(kOwnSyntax)) {
      throw FormatError("metadata " + std::string(key) + " holds a list edit");
    }
    if (field_type) {
      // The text form holds such a field only with a value of its type.
      if (v.is_block() || !v.fits_type(field_type->name)) {
        throw FormatError("metadata " + std::string(key) + " is not of type " + std::string(field_type->name));
      }
      return v;
    }
    if (v.holds<TokenListOp>() && v.get<TokenListOp>().is_explicit) {
      // `key = [...]` of metadata nobody modelled: its text, as the parser keeps it.
      const std::vector<Token>& items = v.get<TokenListOp>().explicit_items;
      if (items.empty()) return Value::raw("None");
      const bool numbers = type >= ValueType::kIntListOp && type <= ValueType::kUInt64ListOp;
      std::string out = "[";
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ", ";
        out += numbers ? items[i].text : quote_string(items[i].text);
      }
      return Value::raw(out + "]");
    }
    if (v.holds<Dictionary>() || v.holds<RawText>() || v.holds<TokenListOp>()) return v;
    if (v.holds<StringListOp>()) {
      const StringListOp& s = v.get<StringListOp>();
      if (s.is_explicit) return Value::raw(s.explicit_items.empty() ? "None" : raw_text_of(Value(s.explicit_items)));
      return Value::make(token_edits(s, [](const std::string& x) { return Token{x}; }));
    }
    if (v.holds<PathListOp>()) {
      // Path lists of metadata the text parser does not model: `key = [</a>]`
      // is kept as text, list edits as lists of the paths' texts.
      const PathListOp& p = v.get<PathListOp>();
      if (p.is_explicit) {
        std::string out = "[";
        for (std::size_t i = 0; i < p.explicit_items.size(); ++i) {
          out += (i != 0 ? ", <" : "<") + p.explicit_items[i].text() + ">";
        }
        return Value::raw(p.explicit_items.empty() ? "None" : out + "]");
      }
      return Value::make(token_edits(p, [](const Path& x) { return Token{x.text()}; }));
    }
    if (v.holds<ReferenceListOp>() || v.holds<std::vector<SubLayer>>()) {
      throw FormatError("metadata " + std::string(key) + " holds references or layer offsets");
    }
    return Value::raw(raw_text_of(v));
  }

  // Sets a prim list op field as the parser does: an op with nothing
  // authored is left out.
  template <class Spec, class T>
  static void set_list_op(Spec& spec, std::string_view key, ListOp<T> op) {
    if (op.empty()) return;
    spec.set_field(key, Value::make(std::move(op)));
  }

  void build_layer(Layer& layer) {
    if (root_slot_ == kInvalidIndex || slots_[root_slot_].spec_type != static_cast<std::uint8_t>(SpecType::kPseudoRoot)) {
      throw FormatError("no pseudo-root spec");
    }
    const SpecEntry root = spec_at(root_slot_);
    PrimLists& lists = lists_at(0);
    std::vector<std::string_view>& children = lists.children;
    children.clear();
    std::vector<std::string> sublayer_paths;
    std::vector<SubLayer> sublayer_offsets;
    bool has_sublayers = false;
    for_each_field(root, [&](std::string_view key, ValueRep rep) {
      if (key == field::kPrimChildren) {
        token_views(rep, children);
      } else if (key == field::kPrimOrder) {
        layer.set_root_prim_order(token_vector(rep));
      } else if (key == field::kSubLayers) {
        has_sublayers = true;
        const Value v = value(rep, {}, 0);
        if (v.holds<std::vector<std::string>>()) sublayer_paths = v.get<std::vector<std::string>>();
      } else if (key == field::kSubLayerOffsets) {
        const Value v = value(rep, {}, 0);
        if (v.holds<std::vector<SubLayer>>()) sublayer_offsets = v.get<std::vector<SubLayer>>();
      } else if (key == field::kLayerRelocates) {
        layer.set_field("relocates", Value::raw(relocates_text(rep)));
      } else {
        layer.set_field(key, metadata(key, rep));
      }
    });
    if (has_sublayers) {
      std::vector<SubLayer> sublayers;
      for (std::size_t i = 0; i < sublayer_paths.size(); ++i) {
        SubLayer s{sublayer_paths[i], {}};
        if (i < sublayer_offsets.size()) s.offset = sublayer_offsets[i].offset;
        sublayers.push_back(std::move(s));
      }
      layer.set_field("subLayers", Value::make(std::move(sublayers)));
    }
    const Children specs(*this, root_slot_, lists.specs);
    for (std::string_view name : children) {
      const std::optional<SpecEntry> spec = specs.find(PathSlot::kChild, name);
      if (!spec || spec->type != SpecType::kPrim) continue;
      PrimSpec& prim = layer.add_root_prim(name, prim_specifier(*spec), prim_type_name(*spec));
      fill_prim(prim, *spec, 1);
    }
  }

  Specifier prim_specifier(const SpecEntry& spec) {
    Specifier s = Specifier::over;
    for_each_field(spec, [&](std::string_view key, ValueRep rep) {
      if (key == field::kSpecifier) {
        const auto v = static_cast<std::uint32_t>(rep.payload());
        s = v == kSpecifierDef ? Specifier::def : v == kSpecifierClass ? Specifier::class_ : Specifier::over;
      }
    });
    return s;
  }
  // The text of a token-valued field (a type name): a view of the token.
  std::string_view token_of(ValueRep rep) { return token(static_cast<std::uint32_t>(rep.payload())); }

  std::string_view prim_type_name(const SpecEntry& spec) {
    std::string_view t;
    for_each_field(spec, [&](std::string_view key, ValueRep rep) {
      if (key == field::kTypeName) t = token_of(rep);
    });
    return t;
  }

  // Fields the text form writes with a syntax of their own hold one type.
  static void expect_type(ValueRep rep, std::string_view key, std::initializer_list<ValueType> types) {
    if (rep.is_array() || std::find(types.begin(), types.end(), rep.type()) == types.end()) {
      throw FormatError("field " + std::string(key) + " of type " + std::to_string(static_cast<int>(rep.type())));
    }
  }

  void fill_prim(PrimSpec& prim, const SpecEntry& spec, int depth) {
    if (depth > kMaxPrimDepth) throw FormatError("prims nested too deeply");
    PrimLists& lists = lists_at(depth);
    std::vector<std::string_view>& children = lists.children;
    std::vector<std::string_view>& properties = lists.properties;
    std::vector<std::string_view>& variant_sets = lists.variant_sets;
    children.clear();
    properties.clear();
    variant_sets.clear();
    for_each_field(spec, [&](std::string_view key, ValueRep rep) {
      if (key == field::kSpecifier || key == field::kTypeName) return;
      if (key == field::kPrimChildren) {
        token_views(rep, children);
      } else if (key == field::kProperties) {
        token_views(rep, properties);
      } else if (key == field::kVariantSetChildren) {
        token_views(rep, variant_sets);
      } else if (key == field::kPrimOrder) {
        prim.set_name_children_order(token_vector(rep));
      } else if (key == field::kPropertyOrder) {
        prim.set_property_order(token_vector(rep));
      } else if (key == field::kReferences) {
        expect_type(rep, key, {ValueType::kReferenceListOp});
        set_list_op(prim, key, reference_list_op(rep, 0));
      } else if (key == field::kPayload) {
        expect_type(rep, key, {ValueType::kPayload, ValueType::kPayloadListOp});
        set_list_op(prim, key, reference_list_op(rep, 0));
      } else if (key == field::kInheritPaths) {
        expect_type(rep, key, {ValueType::kPathListOp});
        set_list_op(prim, "inherits", prim_path_list_op(rep));
      } else if (key == field::kSpecializes) {
        expect_type(rep, key, {ValueType::kPathListOp});
        set_list_op(prim, "specializes", prim_path_list_op(rep));
      } else if (key == "apiSchemas") {
        expect_type(rep, key, {ValueType::kTokenListOp});
        set_list_op(prim, "apiSchemas", token_list_op(rep));
      } else if (key == field::kVariantSetNames) {
        expect_type(rep, key, {ValueType::kStringListOp});
        set_list_op(prim, "variantSets", string_list_op(rep));
      } else if (key == field::kVariantSelection) {
        expect_type(rep, key, {ValueType::kVariantSelectionMap});
        prim.set_field("variants", value(rep, {}, 0));
      } else {
        prim.set_field(key, metadata(key, rep));
      }
    });
    if (properties.empty() && children.empty() && variant_sets.empty()) return;
    const Children specs(*this, spec.path, lists.specs);
    for (std::string_view name : properties) {
      const std::optional<SpecEntry> p = specs.find(PathSlot::kProperty, name);
      if (!p) continue;
      if (p->type == SpecType::kAttribute) fill_attribute(prim, name, *p);
      else if (p->type == SpecType::kRelationship) fill_relationship(prim, name, *p);
    }
    for (std::string_view name : children) {
      const std::optional<SpecEntry> c = specs.find(PathSlot::kChild, name);
      if (!c || c->type != SpecType::kPrim) continue;
      PrimSpec& child = prim.add_child(name, prim_specifier(*c), prim_type_name(*c));
      fill_prim(child, *c, depth + 1);
    }
    for (std::string_view set_name : variant_sets) {
      const std::optional<SpecEntry> s = specs.find(PathSlot::kVariant, "{" + std::string(set_name) + "=}");
      if (!s || s->type != SpecType::kVariantSet) continue;
      std::vector<std::string_view> variants;
      for_each_field(*s, [&](std::string_view key, ValueRep rep) {
        if (key == field::kVariantChildren) token_views(rep, variants);
      });
      // A set with no variants is what naming it in variantSets leaves
      // behind; the text form has no statement for it.
      if (variants.empty()) continue;
      VariantSetSpec& set = prim.add_variant_set(set_name);
      for (std::string_view variant_name : variants) {
        const std::optional<SpecEntry> v =
            specs.find(PathSlot::kVariant, "{" + std::string(set_name) + "=" + std::string(variant_name) + "}");
        if (!v || v->type != SpecType::kVariant) continue;
        fill_prim(set.add_variant(variant_name), *v, depth + 1);
      }
    }
  }

  void fill_attribute(PrimSpec& prim, std::string_view name, const SpecEntry& spec) {
    std::string_view type_name;
    bool custom = false;
    bool uniform = false;
    for_each_field(spec, [&](std::string_view key, ValueRep rep) {
      if (key == field::kTypeName) type_name = token_of(rep);
      else if (key == field::kCustom) custom = scalar<bool>(rep);
      else if (key == field::kVariability) uniform = static_cast<std::uint32_t>(rep.payload()) != kVariabilityVarying;
    });
    // A name the text form reads as a keyword at the start of a property
    // cannot be a type name.
    static constexpr std::string_view kKeywords[] = {"custom",  "uniform", "varying", "config",  "rel",
                                                     "add",     "prepend", "append",  "delete",  "reorder",
                                                     "def",     "over",    "class",   "variantSet"};
    const std::string_view base = type_name.substr(0, type_name.find('['));
    if (std::any_of(std::begin(kKeywords), std::end(kKeywords),
                    [base](std::string_view k) { return k.size() == base.size() && k == base; })) {
      throw FormatError("attribute type name " + std::string(type_name));
    }
    AttributeSpec& attr = prim.create_attribute_as_written(name, type_name, {.custom = custom, .uniform = uniform});
    // Type names are interned: each is looked up once per read.
    auto [known, fresh] = type_infos_.try_emplace(&attr.type_name());
    if (fresh) known->second = find_type_name(attr.type_name());
    const std::optional<TypeInfo> info = known->second;
    const std::string_view role = info ? info->name : std::string_view();
    // A type USDA does not know holds its values as text.
    auto typed = [&](ValueRep rep) {
      Value v = value(rep, info ? role : std::string_view(), 0);
      if (!info && !v.is_block()) v = Value::raw(raw_text_of(v));
      return v;
    };
    for_each_field(spec, [&](std::string_view key, ValueRep rep) {
      if (key == field::kTypeName || key == field::kCustom || key == field::kVariability ||
          key == field::kConnectionChildren) {
        return;
      }
      if (key == field::kDefault) {
        attr.set_default(typed(rep));
      } else if (key == field::kTimeSamples) {
        if (rep.type() != ValueType::kTimeSamples) throw FormatError("timeSamples of another type");
        if (info) {
          attr.set_time_samples(time_samples(rep, role));
        } else {
          TimeSamples s = time_samples(rep, {});
          std::vector<double> times(s.times().begin(), s.times().end());
          std::vector<Value> values;
          for (std::size_t i = 0; i < s.size(); ++i) {
            Value v = s.value(i);
            values.push_back(v.is_block() ? v : Value::raw(raw_text_of(v)));
          }
          attr.set_time_samples(TimeSamples::series(std::move(times), std::move(values)));
        }
      } else if (key == field::kConnectionPaths) {
        attr.connections_mut() = path_list_op(rep);
      } else {
        attr.set_field(key, metadata(key, rep));
      }
    });
  }

  void fill_relationship(PrimSpec& prim, std::string_view name, const SpecEntry& spec) {
    bool custom = false;
    bool uniform = true;
    for_each_field(spec, [&](std::string_view key, ValueRep rep) {
      if (key == field::kCustom) custom = scalar<bool>(rep);
      else if (key == field::kVariability) uniform = static_cast<std::uint32_t>(rep.payload()) != kVariabilityVarying;
    });
    RelationshipSpec& rel = prim.create_relationship(name, {.custom = custom, .uniform = uniform});
    for_each_field(spec, [&](std::string_view key, ValueRep rep) {
      if (key == field::kCustom || key == field::kVariability || key == field::kTargetChildren) return;
      if (key == field::kTargetPaths) {
        rel.set_targets(path_list_op(rep));
      } else {
        rel.set_field(key, metadata(key, rep));
      }
    });
  }

  std::span<const std::uint8_t> file_;
  std::string_view name_;
  Version version_;
  SectionPlace sections_[6];
  TableArena arena_;  // before the tables it holds: gone after them
  char* token_text_ = nullptr;  // in arena_, or small_token_text_
  std::unique_ptr<char[]> small_token_text_;
  std::size_t token_text_size_ = 0;
  std::size_t token_count_ = 0;
  std::vector<std::uint32_t> token_ends_;
  Table<std::uint32_t> strings_{TableAllocator<std::uint32_t>(&arena_)};
  // Each field's name (a token) and value.
  Table<std::uint32_t> field_names_{TableAllocator<std::uint32_t>(&arena_)};
  Table<std::uint64_t> field_reps_{TableAllocator<std::uint64_t>(&arena_)};
  Table<std::uint32_t> field_sets_{TableAllocator<std::uint32_t>(&arena_)};
  // One path-table slot: its place in the tree, and its spec.
  struct PathSlot {
    enum Kind : std::uint8_t { kUnfilled, kRoot, kChild, kProperty, kVariant, kOther };
    std::uint32_t parent = kInvalidIndex;
    std::uint32_t token = 0;  // the element
    std::uint32_t first_child = kInvalidIndex;
    std::uint32_t next_sibling = kInvalidIndex;
    std::uint32_t field_set = 0;  // of its spec
    Kind kind = kUnfilled;
    bool under_target = false;  // a target or mapper path, or below one
    std::uint8_t spec_type = 0;  // its spec's SpecType; 0: none
  };
  Table<PathSlot> slots_{TableAllocator<PathSlot>(&arena_)};
  std::uint32_t root_slot_ = kInvalidIndex;
  std::unordered_map<std::uint32_t, Path> paths_;  // the paths values name, by slot
  std::deque<PrimLists> prim_lists_;  // by depth
  std::unordered_map<const std::string*, std::optional<TypeInfo>> type_infos_;  // by interned type name
  std::unordered_map<const char*, std::optional<TypeInfo>> field_types_;  // metadata types, by key token text
  Scratch scratch_;
  // Lists of the structural sections, in turn.
  Table<std::uint32_t> blocks_[3] = {Table<std::uint32_t>(TableAllocator<std::uint32_t>(&arena_)),
                                     Table<std::uint32_t>(TableAllocator<std::uint32_t>(&arena_)),
                                     Table<std::uint32_t>(TableAllocator<std::uint32_t>(&arena_))};
  std::size_t nested_ = 0;
  std::map<std::pair<std::uint64_t, std::string>, Value> unregistered_;
  std::unordered_map<std::uint64_t, std::optional<Value>> dictionaries_;  // by rep: met once, or kept
  std::size_t decoded_ = 0;
  std::size_t allowance_;
  std::size_t decoded_limit_ = 0;
};

}  // namespace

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
