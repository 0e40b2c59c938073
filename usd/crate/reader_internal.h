// The crate reader's own parts, shared by its sources: reader.cpp (the
// header, the table of contents and the tables of tokens, strings, fields
// and field sets), reader_paths.cpp (the path tree and path texts),
// reader_values.cpp (values) and reader_specs.cpp (the specs and the layer
// built from them). Not for use outside usd/crate.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "usd/crate/decode.h"
#include "usd/crate/format.h"
#include "usd/detail/huge_pages.h"
#include "usd/errors.h"
#include "usd/layer.h"
#include "usd/type_name.h"
#include "usd/usda_parser.h"
#include "usd/usda_writer.h"

namespace usd::crate::read_detail {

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

inline std::string version_text(Version v) {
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

inline Half half_of(std::uint16_t bits) { return Half{half_to_float(bits)}; }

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
inline std::size_t heap_bytes(const Value& v);

inline std::size_t heap_bytes_of_text(std::size_t size) { return size < 16 ? 0 : size + 1; }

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

inline std::size_t heap_bytes(const Value& v) {
  return v.visit([](const auto& x) { return heap_bytes_of(x); });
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
    count_shared_values();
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

  void read_header();
  Cursor section(int k) const { return Cursor(file_, sections_[k].start, sections_[k].start + sections_[k].size); }

  bool compressed_sections() const { return version_ >= kVersion0_4_0; }

  // An int block: u64 length, then LZ4-wrapped integer coding of n values.
  // `then_made`: the bytes of what the caller makes from the values while
  // they are held (a float array made from them), counted with them before
  // either is made. The decompressed coding lies in scratch_, whose room is
  // counted as it grows.
  template <class T>
  std::vector<T> read_int_block(Cursor& c, std::size_t n, std::size_t then_made = 0) {
    std::vector<T> out;
    read_int_block_into(c, n, out, then_made);
    return out;
  }
  // The same into `out`, whose room is reused (the structural sections'
  // lists are steps on the way, one after another).
  template <class T, class Alloc>
  void read_int_block_into(Cursor& c, std::size_t n, std::vector<T, Alloc>& out, std::size_t then_made = 0) {
    const std::uint64_t len = c.read<std::uint64_t>();
    std::span<const std::uint8_t> block = c.bytes(len);
    // Decompressed first: only then is `n` known to be real data.
    std::span<const std::uint8_t> encoded = inflate_integers(block, n, sizeof(T), scratch_);
    if (n > out.capacity()) charge((n - out.capacity()) * sizeof(T));
    charge(then_made);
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
    if (bytes > decoded_limit_ - decoded_) [[unlikely]] refuse_over_limit();
    decoded_ += bytes;
  }
  [[noreturn, gnu::cold, gnu::noinline]] void refuse_over_limit() const;
  // The heap bytes of a copy of `text` in a std::string (none when it fits
  // in the string itself).
  static std::size_t text_heap_bytes(std::size_t size) { return heap_bytes_of_text(size); }
  std::string copy_text(std::string_view text) {
    charge(text_heap_bytes(text.size()));
    return std::string(text);
  }
  // A copy of `path`, counted.
  Path copy_path(const Path& path) {
    charge(heap_bytes_of(path));
    return path;
  }
  // Text made by the reader, counted as it was made, held as raw value
  // text at its own size: a copy to that size, when one is needed, is
  // counted before it is made.
  Value raw_value(std::string text) {
    if (text.capacity() > text.size()) {
      charge(text_heap_bytes(text.size()));
      text.shrink_to_fit();
    }
    return Value::raw(std::move(text));
  }
  // The text form of a value, as the text parser keeps metadata it does not
  // model ("None" for a block, bools as true and false), counted as it is
  // made: each room its text takes on the way, before it is taken.
  std::string text_of(const Value& v) {
    if (v.is_block()) return "None";
    if (v.holds<bool>()) return v.get<bool>() ? "true" : "false";
    return value_text(v, charge_before_growing_);
  }
  Value text_value(const Value& v) { return Value::raw(text_of(v)); }

  // Text the reader builds piece by piece (lists and maps kept as text):
  // each room it takes is counted before it is taken, quoted pieces are
  // escaped straight into it, and it ends at its own size.
  class TextBuilder {
   public:
    explicit TextBuilder(Reader& r) : r_(r) {}
    void add(std::string_view piece) {
      make_room(piece.size());
      text_.append(piece);
    }
    void add_quoted(std::string_view piece) {
      const std::size_t used = text_.size();
      make_room(detail::quoted_size_bound(piece.size()));
      text_.resize(used + detail::quoted_size_bound(piece.size()));
      char* const end = detail::write_quoted_string(text_.data() + used, piece);
      text_.resize(static_cast<std::size_t>(end - text_.data()));
    }
    Value take() { return r_.raw_value(std::move(text_)); }

   private:
    void make_room(std::size_t n) {
      if (n <= text_.capacity() - text_.size()) return;
      if (n > text_.max_size() - text_.size()) r_.charge(std::numeric_limits<std::size_t>::max());
      // At least twice the old room, as the string itself would take.
      const std::size_t room = std::max(text_.size() + n, 2 * text_.capacity());
      r_.charge(room + 1);
      text_.reserve(room);
    }
    Reader& r_;
    std::string text_;
  };

  void read_tokens();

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
  [[gnu::noinline]] void find_token_ends(std::uint64_t index);
  void read_strings();
  void read_fields();
  void read_field_sets();

  // ---- paths ----

  // Slot `slot` of the path table is `element` under slot `parent` (-1 for
  // the root). Only the tree is kept: texts are made for the paths values
  // name (path_at), and specs are found through their parents' children.
  void fill_path_slot(std::uint32_t slot, std::int64_t parent, std::int64_t element, bool is_property);

  // The text of the path in slot `slot` ("" when no tree entry fills it),
  // counted before it is made.
  std::string path_text(std::uint32_t slot);
  // The length of the text of the path in slot `slot` (a filled one) and its
  // last character: found from its parent's on first use and kept for the
  // slots of the paths values name and their ancestors, so a text is
  // counted before any of it is made, whatever the depth.
  struct TextEnd {
    std::uint64_t size;
    char last;
  };
  TextEnd text_end(std::uint32_t slot);
  // What joins an element of kind `kind` to its parent's text: '.' for a
  // property, nothing for a variant selection or target path, '/' for a
  // prim unless it follows the root or a selection.
  static char joint(std::uint8_t kind, std::uint64_t parent_size, char parent_last);
  std::string_view element_token(std::int64_t index);
  void make_path_slots(std::size_t n);
  void read_paths();

  // The Path of slot `index` (made once, on first use).
  const Path& path_at(std::uint32_t index);

  // ---- specs ----

  void read_specs();
  // How many specs name each value a field set may share (list ops,
  // dictionaries, path vectors, values of no registered field): rep_uses_.
  void count_shared_values();

  // The spec of path slot `slot`, which has one.
  SpecEntry spec_at(std::uint32_t slot) const {
    const PathSlot& s = slots_[slot];
    return {slot, s.field_set, static_cast<SpecType>(s.spec_type)};
  }

  // Calls f(key, rep) for each field of `spec`'s set, in order. One set may
  // serve countless specs and name one field countless times, so each entry
  // walked is work the limit sees: it counts as the bytes it reads (its
  // place in the set, and the field's name and value). Counted once the
  // walk is done: one walk is no longer than the table of sets, which was
  // counted when it was read.
  static constexpr std::size_t kFieldStepBytes = sizeof(std::uint32_t) * 2 + sizeof(std::uint64_t);
  template <class F>
  void for_each_field(const SpecEntry& spec, F&& f) {
    std::size_t i = spec.field_set;
    for (; field_sets_[i] != kInvalidIndex; ++i) {
      const std::uint32_t k = field_sets_[i];
      f(token(field_names_[k]), ValueRep{field_reps_[k]});
    }
    charge((i - spec.field_set) * kFieldStepBytes);
  }

  // One child with a spec of a path: its kind, element text and slot.
  struct ChildEntry {
    std::string_view name;
    std::uint32_t slot;
    std::uint8_t kind;
    bool operator<(const ChildEntry& o) const { return kind != o.kind ? kind < o.kind : name < o.name; }
  };
  // The lists one prim is built from: its children, properties and variant
  // sets as named by its fields, and the specs below its path. One set per
  // depth, reused from prim to prim, so building a prim allocates nothing
  // for them once the lists have grown.
  struct PrimLists {
    std::vector<std::string_view> children, properties, variant_sets;
    std::vector<ChildEntry> specs;
    std::vector<std::uint32_t> sorted;  // of specs, for look-up
  };
  PrimLists& lists_at(int depth) {
    // A deque: the lists of shallower prims stay where they are.
    while (prim_lists_.size() <= static_cast<std::size_t>(depth)) prim_lists_.emplace_back();
    return prim_lists_[static_cast<std::size_t>(depth)];
  }

  // The specs of the children of one path (prims, properties, variant sets
  // and variants), found by kind and element text. Names are mostly looked
  // up in the order the path table holds the children: the entry after the
  // last one found is tried first (the same token is the same text), then
  // the others, through an order sorted for look-up (made when first
  // needed) when there are many (a layer's root prims).
  class Children {
   public:
    Children(Reader& r, std::uint32_t slot, PrimLists& lists) : r_(r), entries_(lists.specs), sorted_(lists.sorted) {
      entries_.clear();
      for (std::uint32_t c = r.slots_[slot].first_child; c != kInvalidIndex; c = r.slots_[c].next_sibling) {
        const PathSlot& s = r.slots_[c];
        if (s.spec_type != 0) entries_.push_back({r.token(s.token), c, s.kind});
      }
      // The list links the children last first.
      std::reverse(entries_.begin(), entries_.end());
      sorted_.clear();
    }
    std::optional<SpecEntry> find(std::uint8_t kind, std::string_view name) {
      if (next_ < entries_.size() && matches(entries_[next_], kind, name)) return found(next_);
      if (entries_.size() > 16) {
        // Sorted on the first name met out of order.
        if (sorted_.empty()) {
          sorted_.resize(entries_.size());
          for (std::size_t i = 0; i < entries_.size(); ++i) sorted_[i] = static_cast<std::uint32_t>(i);
          std::sort(sorted_.begin(), sorted_.end(),
                    [this](std::uint32_t a, std::uint32_t b) { return entries_[a] < entries_[b]; });
        }
        const ChildEntry key{name, 0, kind};
        auto it = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                                   [this](std::uint32_t i, const ChildEntry& k) { return entries_[i] < k; });
        if (it != sorted_.end() && matches(entries_[*it], kind, name)) return found(*it);
        return std::nullopt;
      }
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (matches(entries_[i], kind, name)) return found(i);
      }
      return std::nullopt;
    }

   private:
    static bool matches(const ChildEntry& e, std::uint8_t kind, std::string_view name) {
      return e.kind == kind && ((e.name.data() == name.data() && e.name.size() == name.size()) || e.name == name);
    }
    SpecEntry found(std::size_t i) {
      next_ = i + 1;
      return r_.spec_at(entries_[i].slot);
    }
    Reader& r_;
    std::vector<ChildEntry>& entries_;
    std::vector<std::uint32_t>& sorted_;
    std::size_t next_ = 0;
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
  std::vector<T> array(ValueRep rep);

  static std::size_t checked_count(std::uint64_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / 16) throw FormatError("array count too large");
    return static_cast<std::size_t>(count);
  }

  // A nested value record at the cursor: its rep, and the cursor moved past it.
  ValueRep nested_rep(Cursor& c);
  Dictionary dictionary_body(Cursor& c, int depth);
  // Adds `key` (a view of the token text) to `d`, whose room is reserved for
  // all its entries: a key met again replaces its value in place, as
  // Dictionary::set does, found through `index` when there are more than
  // sixteen (so a file of many entries reads in linear time).
  using EntryIndex = std::unordered_map<std::string_view, std::size_t>;
  void put_entry(Dictionary& d, EntryIndex& index, std::string_view key, Value value);
  Dictionary dictionary(ValueRep rep, int depth);
  Reference reference_item(Cursor& c, int depth);
  Reference payload_item(Cursor& c);

  // A list op whose items `item(cursor)` reads, each at least `min_item` bytes.
  template <class T, class Item>
  ListOp<T> list_op(ValueRep rep, std::size_t min_item, Item&& item);
  TokenListOp token_list_op(ValueRep rep);
  StringListOp string_list_op(ValueRep rep);
  // Targets, connections, inherits and specializes: the empty path is no item.
  PathListOp path_list_op(ValueRep rep);
  const Path& nonempty_path(std::uint32_t index);
  // Inherits and specializes name prims.
  PathListOp prim_path_list_op(ValueRep rep);
  // The prim a reference or payload names: none, or a prim.
  const Path& arc_prim_path(std::uint32_t index);
  ReferenceListOp reference_list_op(ValueRep rep, int depth);
  ReferenceListOp decode_reference_list_op(ValueRep rep, int depth);
  // Int list ops (and unregistered-value list ops) as token lists of their
  // text, as the text parser reads list-edited metadata it does not model.
  template <class I>
  TokenListOp number_list_op(ValueRep rep);
  std::vector<std::uint32_t> index_vector(ValueRep rep, const char* what);
  // The texts of a token vector as views of the token text (names of
  // children and properties: nothing is copied).
  void token_views(ValueRep rep, std::vector<std::string_view>& out);
  std::vector<std::string> token_vector(ValueRep rep);
  std::vector<double> double_vector(ValueRep rep);

  // The value of `rep` as the text parser would hold it. `role` names the
  // attribute type its values carry ("point3f[]"); empty for metadata.
  Value value(ValueRep rep, std::string_view role, int depth);

  // Values many specs may share (list ops, dictionaries, path vectors,
  // values of no registered field): the value of `rep` that `decode()`
  // gives, read for metadata `key` where that changes it (a view of the
  // token text, which outlives the table). One that several specs name is
  // decoded once and kept until its last use, which takes it; every other
  // use is a copy, counted like any decoded data. One named once (or
  // nested in another value) is decoded where it is used.
  template <class T, class Decode>
  T kept(ValueRep rep, Decode&& decode, std::string_view key = {}) {
    constexpr bool kValue = std::is_same_v<T, Value>;
    const auto uses = rep_uses_.find(rep.data);
    if (uses == rep_uses_.end() || uses->second <= 1) return decode();
    const KeptKey at{rep.data, key};
    auto it = kept_.find(at);
    if (it == kept_.end()) {
      Value v = [&] {
        if constexpr (kValue) return decode();
        else return Value::make(decode());
      }();
      const std::size_t bytes = heap_bytes(v);
      charge(kKeptEntryBytes);
      // Decoding may have kept other values: the table is looked up again.
      it = kept_.try_emplace(at, Kept{std::move(v), bytes, uses->second}).first;
    }
    Value& value = it->second.value;
    if constexpr (!kValue) {
      if (!value.template holds<T>()) throw FormatError("one value read as two kinds");
    }
    if (--it->second.uses_left == 0) {
      T last = [&]() -> T {
        if constexpr (kValue) return std::move(value);
        else return std::move(value.template get_mutable<T>());
      }();
      kept_.erase(it);
      return last;
    }
    charge(it->second.bytes);
    if constexpr (kValue) return value;
    else return value.template get<T>();
  }

  // A value of no registered field (type 53): text, a dictionary or a list
  // edit. `key` names the metadata it is read for when that field has a
  // type of its own in the text form (upAxis on a prim; a view of the token
  // text), else empty. Values are often shared by many fields: see kept().
  Value unregistered_value(ValueRep rep, std::string_view key, int depth);

  // Value text as the text parser reads it for metadata `key` (one with a
  // type of its own), or for metadata nobody modelled when `key` is empty:
  // the file's text is parsed, never kept as it is, so no text in a file can
  // change the structure of a layer saved as text.
  Value value_text_as_read(std::string_view text, std::string_view key);

  // The items of list text as the text parser reads them: `"x", 'y', 3`
  // gives x, y, 3 (quotes removed, backslash escapes taken as the character).
  static std::vector<std::string> split_list_text(std::string_view s);

  // `{<a>: <b>, ...}`, as the text parser keeps relocates.
  std::string relocates_text(ValueRep rep);

  // The time samples of an attribute of type `role`.
  TimeSamples time_samples(ValueRep rep, std::string_view role);

  // ---- layer ----

  // metadata_field_type(key), looked up once per key token (keys are views
  // of the token text, where each token starts at its own place).
  std::optional<TypeInfo> metadata_type(std::string_view key);

  // Metadata of a layer, prim or property as the text parser holds it.
  Value metadata(std::string_view key, ValueRep rep);

  // Sets a prim list op field as the parser does: an op with nothing
  // authored is left out.
  template <class Spec, class T>
  void set_list_op(Spec& spec, std::string_view key, ListOp<T> op);

  // The layer's own data is counted too, before it is added: each field's
  // entry and key, each spec, its name and (a prim's) the text of its path.
  static constexpr std::size_t kSpecEntryBytes = 64;  // its place in its owner's list and index
  template <class Spec>
  void set_field(Spec& spec, std::string_view key, Value value) {
    charge(sizeof(Field) + text_heap_bytes(key.size()));
    spec.set_field(key, std::move(value));
  }
  void charge_prim(std::size_t path_size, std::string_view name, std::string_view type_name) {
    charge(sizeof(PrimSpec) + kSpecEntryBytes + text_heap_bytes(name.size()) + text_heap_bytes(path_size) +
           text_heap_bytes(type_name.size()));
  }
  void build_layer(Layer& layer);
  // The text of a token-valued field (a type name): a view of the token.
  std::string_view token_of(ValueRep rep) { return token(static_cast<std::uint32_t>(rep.payload())); }

  // A prim's specifier and type name (a view of the token), in one walk of
  // its fields.
  struct PrimHead {
    Specifier specifier = Specifier::over;
    std::string_view type_name;
  };
  PrimHead prim_head(const SpecEntry& spec);

  // True the first time the spec of `spec` is met while the layer is
  // built. A name listed again in a prim's properties, variant sets or a
  // set's variants finds the spec it found before: building it again would
  // give the same spec (the layer hands back the one it has) after walking
  // its fields and children once more, so it is built once. (A prim child
  // named twice is refused by the layer, as before.)
  bool built_once(const SpecEntry& spec) {
    PathSlot& s = slots_[spec.path];
    if (s.built) return false;
    s.built = true;
    return true;
  }

  // Fields the text form writes with a syntax of their own hold one type.
  static void expect_type(ValueRep rep, std::string_view key, std::initializer_list<ValueType> types);
  void fill_prim(PrimSpec& prim, const SpecEntry& spec, int depth);
  void fill_attribute(PrimSpec& prim, std::string_view name, const SpecEntry& spec);
  void fill_relationship(PrimSpec& prim, std::string_view name, const SpecEntry& spec);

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
    bool built = false;  // its spec has been added to the layer (see built_once)
  };
  Table<PathSlot> slots_{TableAllocator<PathSlot>(&arena_)};
  std::uint32_t root_slot_ = kInvalidIndex;
  std::unordered_map<std::uint32_t, Path> paths_;  // the paths values name, by slot
  std::unordered_map<std::uint32_t, TextEnd> text_ends_;  // see text_end(), by slot
  std::vector<std::uint32_t> chain_;  // slots from one up to the root (path_text, text_end)
  std::deque<PrimLists> prim_lists_;  // by depth
  std::unordered_map<const std::string*, std::optional<TypeInfo>> type_infos_;  // by interned type name
  std::unordered_map<const char*, std::optional<TypeInfo>> field_types_;  // metadata types, by key token text
  // charge(), for the parts that count what they allocate themselves.
  const std::function<void(std::size_t)> charge_before_growing_{[this](std::size_t bytes) { charge(bytes); }};
  Scratch scratch_{charge_before_growing_};
  // Lists of the structural sections, in turn.
  Table<std::uint32_t> blocks_[3] = {Table<std::uint32_t>(TableAllocator<std::uint32_t>(&arena_)),
                                     Table<std::uint32_t>(TableAllocator<std::uint32_t>(&arena_)),
                                     Table<std::uint32_t>(TableAllocator<std::uint32_t>(&arena_))};
  std::size_t nested_ = 0;
  struct Kept {
    Value value;
    std::size_t bytes;  // what a copy of it holds
    std::size_t uses_left;
  };
  // By rep: how many specs' field sets name a value that may be shared.
  std::unordered_map<std::uint64_t, std::size_t> rep_uses_;
  // A kept value: its rep, and the metadata key it is read for (see kept()).
  using KeptKey = std::pair<std::uint64_t, std::string_view>;
  struct KeptKeyHash {
    std::size_t operator()(const KeptKey& k) const {
      return std::hash<std::uint64_t>()(k.first) ^ (std::hash<std::string_view>()(k.second) << 1);
    }
  };
  std::unordered_map<KeptKey, Kept, KeptKeyHash> kept_;
  // What an entry of a table the reader keeps (paths_, kept_, text_ends_)
  // costs beyond its value: the node, its key and the bucket.
  static constexpr std::size_t kKeptEntryBytes = 96;
  std::size_t decoded_ = 0;
  std::size_t allowance_;
  std::size_t decoded_limit_ = 0;
};

}  // namespace usd::crate::read_detail
