#include "platform/stl_to_usd.h"

#include <locale.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <limits>
#include <memory>
#include <string_view>

#include "base/errors.h"
#include "base/regular_file.h"
#include "usd/errors.h"
#include "usd/layer.h"
#include "usd/path.h"

namespace platform {
namespace {

constexpr std::size_t kBinaryHeader = 84;
constexpr std::size_t kBinaryTriangle = 50;

// The bytes of a file, read into a buffer of the file's size that is not
// zero-filled first (a 100 MB STL would cost a pass for nothing). Read rather
// than mapped: a mapped file that another process cuts short would stop this
// one with SIGBUS instead of an error naming the file. Only a regular file is
// read (base::open_existing_regular_file): a FIFO or a device could feed
// bytes for ever.
class FileBytes {
 public:
  explicit FileBytes(const std::filesystem::path& path) {
    const base::FileDescriptor fd = base::open_existing_regular_file(path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      throw base::RuntimeError(path.string() + ": cannot read file: " + std::strerror(errno));
    }
    // The file's size plus one byte, so that its end is seen without growing;
    // a file that another process makes longer meanwhile grows the buffer.
    std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
    data_ = allocate(capacity);
    for (;;) {
      if (size_ == capacity) {
        const std::size_t bigger = capacity * 2;
        Buffer grown = allocate(bigger);
        std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        capacity = bigger;
      }
      const ssize_t n = ::read(fd.get(), data_.get() + size_, capacity - size_);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        throw base::RuntimeError(path.string() + ": cannot read file: " + std::strerror(errno));
      }
      size_ += static_cast<std::size_t>(n);
    }
  }
  [[nodiscard]] std::string_view view() const { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  using Buffer = std::unique_ptr<char, Free>;
  // In whole 2 MiB pages, asked to be backed by huge pages: touching fresh
  // memory a 4 KiB page at a time is most of the cost of a big file otherwise.
  static Buffer allocate(std::size_t bytes) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    char* p = static_cast<char*>(std::aligned_alloc(kHuge, rounded));
    if (p == nullptr) throw std::bad_alloc();
    (void)::madvise(p, rounded, MADV_HUGEPAGE);
    return Buffer(p);
  }
  Buffer data_;
  std::size_t size_ = 0;
};

// Vertices are merged when their three coordinates have the same bits, so
// the table hashes and compares the raw 96 bits. Open addressing over a
// power-of-two table of point indices: a node-based map costs an allocation
// per vertex, far too slow for millions of them.
class VertexTable {
 public:
  VertexTable(std::vector<usd::Vec3f>& points, std::size_t expected) : points_(points) {
    std::size_t cap = 1024;
    while (cap < expected * 2) cap *= 2;
    slots_.assign(cap, kEmpty);
    points_.reserve(expected);
  }

  std::int32_t index_of(const usd::Vec3f& p) {
    std::uint32_t key[3];
    std::memcpy(key, p.data(), sizeof key);
    if ((points_.size() + 1) * 2 > slots_.size()) grow();
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      const std::int32_t at = slots_[i];
      if (at == kEmpty) {
        if (points_.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
          throw base::ValueError("STL mesh has more vertices than a USD mesh can index");
        }
        slots_[i] = static_cast<std::int32_t>(points_.size());
        points_.push_back(p);
        return slots_[i];
      }
      if (std::memcmp(points_[static_cast<std::size_t>(at)].data(), key, sizeof key) == 0) return at;
    }
  }

 private:
  static constexpr std::int32_t kEmpty = -1;
  static std::size_t hash(const std::uint32_t (&k)[3]) {
    std::uint64_t h = (static_cast<std::uint64_t>(k[0]) << 32 | k[1]) * 0x9E3779B97F4A7C15ULL;
    h ^= (h >> 29) + static_cast<std::uint64_t>(k[2]) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 32;
    return static_cast<std::size_t>(h * 0x94D049BB133111EBULL >> 16);
  }
  void grow() {
    std::vector<std::int32_t> bigger(slots_.size() * 2, kEmpty);
    const std::size_t mask = bigger.size() - 1;
    for (std::size_t n = 0; n < points_.size(); ++n) {
      std::uint32_t key[3];
      std::memcpy(key, points_[n].data(), sizeof key);
      std::size_t i = hash(key) & mask;
      while (bigger[i] != kEmpty) i = (i + 1) & mask;
      bigger[i] = static_cast<std::int32_t>(n);
    }
    slots_ = std::move(bigger);
  }
  std::vector<usd::Vec3f>& points_;
  std::vector<std::int32_t> slots_;
};

bool all_finite(const usd::Vec3f& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

std::uint32_t read_u32(const char* at) {
  std::uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

StlMesh read_binary(const std::filesystem::path& path, std::string_view data) {
  if (data.size() < kBinaryHeader) {
    throw base::ValueError(path.string() + ": binary STL holds " + std::to_string(data.size()) +
                           " bytes, fewer than its 84-byte header");
  }
  const std::uint64_t count = read_u32(data.data() + 80);
  const std::uint64_t expected = kBinaryHeader + kBinaryTriangle * count;
  if (expected != data.size()) {
    throw base::ValueError(path.string() + ": binary STL holds " + std::to_string(data.size()) +
                           " bytes, but its header announces " + std::to_string(count) + " triangles (" +
                           std::to_string(expected) + " bytes)");
  }
  StlMesh mesh;
  mesh.indices.resize(count * 3);
  // A closed surface has about half as many vertices as triangles.
  VertexTable table(mesh.points, count / 2 + 16);
  const char* tri = data.data() + kBinaryHeader;
  for (std::uint64_t t = 0; t < count; ++t, tri += kBinaryTriangle) {
    // 12 bytes of normal (unused: OpenUSD meshes derive their own), three
    // vertices of three floats, two bytes of attributes.
    for (int v = 0; v < 3; ++v) {
      usd::Vec3f p;
      std::memcpy(p.data(), tri + 12 + 12 * v, 12);
      if (!all_finite(p)) {
        throw base::ValueError(path.string() + ": binary STL triangle " + std::to_string(t) +
                               ": coordinate is not finite");
      }
      mesh.indices[t * 3 + static_cast<std::uint64_t>(v)] = table.index_of(p);
    }
  }
  return mesh;
}

// ASCII keywords are matched without regard to case: some exporters write
// "SOLID", "FACET NORMAL", "VERTEX".
bool keyword_is(std::string_view word, std::string_view keyword) {
  return word.size() == keyword.size() && std::equal(word.begin(), word.end(), keyword.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// A number below the range of a float: from_chars reports it out of range
// like an overflow, so it is read again by strtof in the C locale, which
// gives 0 or the nearest subnormal for an underflow and infinity for an
// overflow. `digits` is a whole decimal number that from_chars accepted.
float strtof_c_locale(std::string_view digits) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string text(digits);
  return ::strtof_l(text.c_str(), nullptr, c_locale);
}

// The words of an ASCII STL, with their line numbers for errors.
class AsciiWords {
 public:
  AsciiWords(const std::filesystem::path& path, std::string_view text) : path_(path), text_(text) {}

  // The next word, or "" at the end.
  std::string_view next() {
    skip_space();
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !is_space(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // The next word, left to be read again by next().
  std::string_view peek() {
    const std::size_t pos = pos_;
    const std::size_t line = line_;
    const std::string_view word = next();
    pos_ = pos;
    line_ = line;
    return word;
  }
  // The solid's name after "solid": the rest of its line, which ends early at
  // a "facet" or "endsolid", so that a file written on one line reads too.
  void skip_name() {
    const std::size_t line = line_;
    for (;;) {
      skip_space();
      if (line_ != line) return;
      const std::string_view word = peek();
      if (word.empty() || keyword_is(word, "facet") || keyword_is(word, "endsolid")) return;
      (void)next();
    }
  }
  void expect(std::string_view word) {
    const std::string_view got = next();
    if (!keyword_is(got, word)) fail("expected \"" + std::string(word) + "\", found " + shown(got));
  }
  float number() {
    const std::string_view word = next();
    float v = 0;
    // from_chars takes no leading '+', which STL writers do emit.
    std::string_view digits = !word.empty() && word[0] == '+' ? word.substr(1) : word;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() && ec != std::errc::result_out_of_range) fail("expected a number, found " + shown(word));
    if (end != digits.data() + digits.size() || word.empty()) fail("expected a number, found " + shown(word));
    if (ec == std::errc::result_out_of_range) v = strtof_c_locale(digits);
    if (!std::isfinite(v)) fail("coordinate " + shown(word) + " is not finite");
    return v;
  }
  [[noreturn]] void fail(const std::string& what) const {
    throw base::ValueError(path_.string() + ":" + std::to_string(line_) + ": " + what);
  }
  static std::string shown(std::string_view word) {
    return word.empty() ? std::string("the end of the file") : "\"" + std::string(word.substr(0, 40)) + "\"";
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) {
      if (text_[pos_] == '\n') ++line_;
      ++pos_;
    }
  }
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
  const std::filesystem::path& path_;
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

StlMesh read_ascii(const std::filesystem::path& path, std::string_view text) {
  AsciiWords words(path, text);
  words.expect("solid");
  words.skip_name();
  StlMesh mesh;
  VertexTable table(mesh.points, text.size() / 400 + 16);
  for (;;) {
    const std::string_view word = words.next();
    if (keyword_is(word, "endsolid")) break;
    if (!keyword_is(word, "facet")) {
      words.fail("expected \"facet\" or \"endsolid\", found " + AsciiWords::shown(word));
    }
    // The normal is not read: meshes derive their own, and exporters write
    // what they like there ("nan nan nan" for a degenerate facet, or nothing).
    if (keyword_is(words.peek(), "normal")) {
      (void)words.next();
      for (int i = 0; i < 3 && !keyword_is(words.peek(), "outer"); ++i) (void)words.next();
    }
    words.expect("outer");
    words.expect("loop");
    int vertices = 0;
    for (;;) {
      const std::string_view w = words.next();
      if (keyword_is(w, "endloop")) break;
      if (!keyword_is(w, "vertex")) words.fail("expected \"vertex\" or \"endloop\", found " + AsciiWords::shown(w));
      usd::Vec3f p;
      for (int i = 0; i < 3; ++i) p[i] = words.number();
      if (++vertices > 3) words.fail("facet with more than three vertices");
      mesh.indices.push_back(table.index_of(p));
    }
    if (vertices != 3) words.fail("facet with " + std::to_string(vertices) + " vertices, not three");
    words.expect("endfacet");
  }
  return mesh;
}

// A UTF-8 byte-order mark that some editors put before the text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// ASCII when it starts with "solid" (any case, after a byte-order mark and
// blanks) and the start of the file is plain text: binary files often begin
// with "solid" in their free-form 80-byte header, but their triangle count
// and data soon hold bytes no text has.
bool looks_ascii(std::string_view data) {
  std::size_t i = data.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) ++i;
  if (!keyword_is(data.substr(i, 5), "solid")) return false;
  const std::string_view head = data.substr(0, 512);
  return std::all_of(head.begin(), head.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v';
  });
}

class ProjectStlToUsd final : public StlToUsd {
 public:
  void stl_to_usd(const std::string& stl, const std::string& usd, const std::string& mesh_name) override {
    // Checked before the file is read: a big STL is not read for nothing.
    if (!usd::is_valid_identifier(mesh_name)) {
      throw usd::AuthoringError(stl + ": mesh name \"" + mesh_name +
                                "\" is not a valid prim name (a letter or \"_\", then letters, digits or \"_\")");
    }
    StlMesh mesh = read_stl(stl);
    auto layer = usd::Layer::create_anonymous();
    layer->set_up_axis("Z");
    layer->set_meters_per_unit(1.0);
    usd::PrimSpec& prim = layer->add_root_prim(mesh_name, usd::Specifier::def, "Mesh");
    layer->set_default_prim(mesh_name);

    if (!mesh.points.empty()) {
      usd::Vec3f lo = mesh.points[0];
      usd::Vec3f hi = mesh.points[0];
      for (const usd::Vec3f& p : mesh.points) {
        for (int i = 0; i < 3; ++i) {
          lo[i] = std::min(lo[i], p[i]);
          hi[i] = std::max(hi[i], p[i]);
        }
      }
      prim.create_attribute("extent", "float3[]", {.custom = false})
          .set_default(usd::Value::make(std::vector<usd::Vec3f>{lo, hi}));
    }
    prim.create_attribute("faceVertexCounts", "int[]", {.custom = false})
        .set_default(usd::Value::make(std::vector<std::int32_t>(mesh.triangle_count(), 3)));
    prim.create_attribute("faceVertexIndices", "int[]", {.custom = false})
        .set_default(usd::Value::make(std::move(mesh.indices)));
    prim.create_attribute("points", "point3f[]", {.custom = false})
        .set_default(usd::Value::make(std::move(mesh.points), "point3f[]"));
    prim.create_attribute("subdivisionScheme", "token", {.custom = false, .uniform = true})
        .set_default(usd::Value::make(usd::Token{"none"}));
    layer->export_to(usd);
  }
};

}  // namespace

StlMesh read_stl(const std::filesystem::path& path) {
  const FileBytes file(path);
  const std::string_view data = file.view();
  if (data.size() >= kBinaryHeader &&
      kBinaryHeader + kBinaryTriangle * static_cast<std::uint64_t>(read_u32(data.data() + 80)) == data.size()) {
    return read_binary(path, data);
  }
  if (looks_ascii(data)) {
    return read_ascii(path, data.starts_with(kByteOrderMark) ? data.substr(kByteOrderMark.size()) : data);
  }
  return read_binary(path, data);
}

std::shared_ptr<StlToUsd> make_default_stl_to_usd() { return std::make_shared<ProjectStlToUsd>(); }

ServiceSlot<StlToUsd>& stl_to_usd_converter() {
  static ServiceSlot<StlToUsd> slot{"core.stl_to_usd"};
  static const bool installed = (slot.set(make_default_stl_to_usd()), true);
  (void)installed;
  return slot;
}

}  // namespace platform
