// The crate writer's own declarations, shared by its files and internal to
// them; writer.h is the API.
//
//   writer.cpp         the walk of the layer, the tables of tokens, fields,
//                      field sets and specs, stored data, the sections
//   writer_paths.cpp   paths: interning, the path tree
//   writer_values.cpp  values: scalars, arrays, dictionaries, list ops, time
//                      samples, values kept as their text
//   writer_specs.cpp   specs: the pseudo-root, prims, variant sets,
//                      properties, and their metadata under crate names
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "usd/crate/format.h"
#include "usd/layer.h"

namespace usd::crate::detail {

template <class T>
void put_span(std::string& out, std::span<const T> v) {
  out.append(reinterpret_cast<const char*>(v.data()), v.size_bytes());
}

// The allocator of the writer's big lists and tables: blocks of 256 KiB or
// more are mapped pages of their own, so that a list grown by doubling
// leaves no old copy behind in the heap and a table freed gives its memory
// back; reserved pages that are never touched cost nothing.
template <class T>
struct PageAllocator {
  using value_type = T;
  static constexpr std::size_t kMappedBytes = std::size_t{256} << 10;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedBytes) return std::allocator<T>{}.allocate(n);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedBytes) {
      std::allocator<T>{}.deallocate(p, n);
      return;
    }
    ::munmap(p, bytes);
  }
  template <class U>
  bool operator==(const PageAllocator<U>&) const {
    return true;
  }
};
template <class T>
using List = std::vector<T, PageAllocator<T>>;

// Frees what `x` holds (assigning {} would keep a vector's or string's
// capacity; a moved-in empty one takes its place).
template <class T>
void free_memory(T& x) {
  x = T();
}

// Out-of-line 8-byte scalars stored so far, by type and bits: open
// addressing, one slot per value, no allocation per value.
class ScalarTable {
 public:
  template <class Store>
  ValueRep find_or_add(std::uint8_t type, std::uint64_t bits, Store store) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(type, bits) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.rep == 0) {
        s.bits = bits;
        s.rep = ValueRep::make(static_cast<ValueType>(type), false, false, store()).data;
        ++used_;
        return ValueRep{s.rep};
      }
      if (s.bits == bits && ValueRep{s.rep}.type() == static_cast<ValueType>(type)) return ValueRep{s.rep};
    }
  }

 private:
  struct Slot {
    std::uint64_t bits = 0;
    std::uint64_t rep = 0;  // 0: empty (a stored rep always has a type)
  };
  static std::size_t hash(std::uint8_t type, std::uint64_t bits) {
    std::uint64_t h = (bits ^ (std::uint64_t{type} << 56)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
  void grow() {
    List<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.rep == 0) continue;
      std::size_t i = hash(static_cast<std::uint8_t>(ValueRep{s.rep}.type()), s.bits) & mask;
      while (slots_[i].rep != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  List<Slot> slots_;
  std::size_t used_ = 0;
};

// A hash of bytes, 8 at a time: the writer hashes names, field lists and
// stored values by the hundred thousand. Only ever compared in this process.
inline std::uint64_t hash_bytes(const void* data, std::size_t size, std::uint64_t seed = 0) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t h = seed ^ (size * kMul);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = std::rotl((h ^ w) * kMul, 29);
  }
  if (i < size) {
    std::uint64_t w = 0;
    std::memcpy(&w, p + i, size - i);
    h = std::rotl((h ^ w) * kMul, 29);
  }
  h ^= h >> 32;
  h *= kMul;
  return h ^ (h >> 29);
}
inline std::uint64_t hash_word(std::uint64_t w) {
  std::uint64_t h = w * 0x9E3779B97F4A7C15ULL;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  return h ^ (h >> 32);
}

// A set of entries the writer keeps in its own lists, found again by hash:
// open addressing over 4-byte slots holding the entry's index, at most three
// quarters full, no allocation per entry. Entries are told apart by
// comparing them (`same`); growing hashes them again (`hash_of`).
class IndexTable {
 public:
  // The index of the entry with this hash for which `same(index)` holds;
  // else `make()`'s, added.
  template <class Same, class Make, class HashOf>
  std::uint32_t find_or_add(std::uint64_t hash, Same same, Make make, HashOf hash_of) {
    if (full()) rehash(std::max<std::size_t>(64, slots_.size() * 2), hash_of);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
      const std::uint32_t s = slots_[i];
      if (s == kEmpty) break;
      if (same(s)) return s;
    }
    const std::uint32_t index = make();
    // make() may have added entries (and moved the slots).
    if (slots_[i] != kEmpty || mask != slots_.size() - 1) {
      if (full()) rehash(slots_.size() * 2, hash_of);
      i = free_slot(hash);
    }
    slots_[i] = index;
    ++used_;
    return index;
  }
  void reserve(std::size_t entries) {
    std::size_t n = 64;
    while (n * 3 < entries * 4) n *= 2;
    if (used_ == 0 && n > slots_.size()) slots_.assign(n, kEmpty);
  }
  void release() {
    free_memory(slots_);
    used_ = 0;
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  bool full() const { return (used_ + 1) * 4 > slots_.size() * 3; }
  std::size_t free_slot(std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    return i;
  }
  template <class HashOf>
  void rehash(std::size_t size, HashOf hash_of) {
    List<std::uint32_t> old = std::move(slots_);
    slots_.assign(size, kEmpty);
    for (const std::uint32_t s : old) {
      if (s != kEmpty) slots_[free_slot(hash_of(s))] = s;
    }
  }
  List<std::uint32_t> slots_;
  std::size_t used_ = 0;
};

// One crate file being written from one layer. Specs are added first (every
// value, name and path interned and stored on the way), then the sections
// are built from the tables; write() does both.
class Writer {
 public:
  explicit Writer(const Layer& layer) : layer_(layer) {}

  // The whole file.
  std::string write();

 private:
  using Fields = std::vector<std::uint32_t>;

  // About the file's size (the bytes of arrays and samples, and a little for
  // every spec), and how many prims (variants included) and properties the
  // layer has. Prims nested deeper than a reader reads are refused here.
  struct Counts {
    std::size_t bytes = 0;
    std::size_t prims = 0;
    std::size_t properties = 0;
    std::size_t variant_sets = 0;
    std::size_t fields = 0;  // at most this many fields in all specs
  };
  Counts count() const;

  // Throws "<spec>: cannot write <what> to a crate file", naming the spec
  // being written (its path, or the layer's metadata).
  [[noreturn]] void cannot_write(const std::string& what) const;
  // The same, naming the spec `where`.
  [[noreturn]] static void cannot_write_at(const std::string& where, const std::string& what);

  // ---- tables (writer.cpp) ----
  // Tokens are kept as the TOKENS section holds them: every text followed
  // by a NUL, in one buffer, with where each starts.
  std::string_view token_text(std::uint32_t t) const {
    return std::string_view(token_bytes_.data() + token_starts_[t], token_starts_[t + 1] - token_starts_[t] - 1);
  }
  // Every string the file holds (tokens, strings, names, asset paths, path
  // elements) is interned here; a text holding a NUL byte is refused.
  std::uint32_t token(std::string_view text);
  std::uint32_t string_index(std::string_view text);
  // The token of a name the layer holds (a prim's, a property's, a field's
  // key, a type name) or a constant: found again by its address while it
  // stays in a small cache (the layer does not change while it is written),
  // else looked up by its text.
  std::uint32_t name_token(std::string_view owned);
  // `name` is a constant or a string of the layer (see name_token).
  std::uint32_t field(std::string_view name, ValueRep rep);
  static std::uint64_t field_hash(std::uint32_t name, std::uint64_t rep) {
    return hash_word(rep ^ (std::uint64_t{name} * 0xC2B2AE3D27D4EB4FULL));
  }
  void add_spec(std::uint32_t spec_path, SpecType type, const Fields& fields);

  // ---- out-of-line data, stored once (writer.cpp) ----
  void align8() { out_.resize((out_.size() + 7) & ~std::size_t{7}, '\0'); }
  // The data appended since `start` (aligned by the caller), kept unless the
  // same bytes were stored before under the same flags and type; the rep.
  ValueRep keep_unique(std::size_t start, ValueRep rep_without_offset);
  // Starts a stored value: aligned (when asked) at the end of the data.
  std::size_t begin_blob(bool aligned) {
    blob_begin_ = out_.size();
    if (aligned) align8();
    return out_.size();
  }
  static ValueRep inline_rep(ValueType type, std::uint64_t payload) {
    return ValueRep::make(type, true, false, payload);
  }
  // What finds values, names and fields again is not needed once every spec
  // is written: freed before the sections are built.
  void release_lookup_tables();
  void write_sections();

  // ---- paths (writer_paths.cpp) ----
  // Interns a path and its ancestors; "" is the empty path (a slot without a
  // tree entry).
  std::uint32_t path(std::string_view text);
  std::uint32_t root_path();
  // The path one element below `parent`: `separator` '/' for a prim below a
  // prim, '.' for a property, 0 for a prim below "/" or a variant, and for a
  // variant set or variant ("{set=name}"); `element` the element's token.
  std::uint32_t child_path(std::uint32_t parent, char separator, std::uint32_t element);
  static std::uint64_t path_hash(std::uint32_t parent, std::uint32_t code) {
    return hash_word((std::uint64_t{parent} << 32) | code);
  }
  std::uint32_t new_path_node(std::uint32_t parent, char separator, std::uint32_t element);
  // The path tree, depth first from "/", children in the order of their
  // paths' texts (siblings share the parent's text, so the order of what
  // follows it: separator and element).
  void prepare_paths();
  void write_paths(std::size_t path_count);

  // ---- values (writer_values.cpp) ----
  template <class T>
  ValueRep scalar(const T& v);
  template <class T>
  ValueRep array(const std::vector<T>& v, ValueType type);
  template <class T>
  ValueRep array(const std::vector<T>& v);
  // An array of at least kMinCompressedArraySize elements: integer-coded or
  // as whole numbers or a lookup table where its kind allows, else plain.
  template <class T>
  ValueRep compressed_array(const std::vector<T>& v, ValueType type);
  template <class T>
  ValueRep plain_array(const std::vector<T>& v, ValueType type);
  ValueRep token_vector(const std::vector<std::string>& names);
  ValueRep double_vector(std::span<const double> v);
  // A nested value record at the end of the data: the distance, the inner
  // value's own data, its rep.
  void nested(const Value& v);
  void dictionary_body(const Dictionary& dict);
  ValueRep dictionary(const Dictionary& dict);
  template <class T, class Item>
  ValueRep list_op(const ListOp<T>& op, ValueType type, Item item);
  ValueRep token_list_op(const TokenListOp& op);
  ValueRep string_list_op(const StringListOp& op);
  ValueRep int64_list_op(const ListOp<std::int64_t>& op);
  ValueRep path_list_op(const PathListOp& op);
  ValueRep reference_list_op(const ReferenceListOp& op);
  void payload_item(const Reference& r);
  // A single payload value where OpenUSD stores one: an explicit list of one
  // external payload, or an explicit empty list; a payload list op otherwise.
  ValueRep payload(const ReferenceListOp& op);
  // Any value; `as_type` names the attribute's type where the value's kind
  // alone does not tell the crate type (path expressions are strings here).
  ValueRep value(const Value& v, std::string_view as_type);
  // A value kept as its text: the value of an attribute whose type name the
  // text parser does not know (`as_type`: read as OpenUSD reads that name,
  // "vec3f[]" as float3[]), or of metadata nobody modelled: a quoted string,
  // a boolean, a number, an asset path, a list of numbers, strings, asset
  // paths or tuples of numbers is stored as OpenUSD stores that value.
  ValueRep raw_value(const std::string& text, std::string_view as_type);
  // The value of such a text when it has one of those forms.
  std::optional<ValueRep> untyped_text_value(const std::string& text);
  // Metadata kept as its text: a registered field as its registered type,
  // anything else as the value the text holds.
  ValueRep metadata_text(std::string_view key, const std::string& text);
  ValueRep time_samples(const TimeSamples& samples, std::string_view as_type);
  ValueRep variant_selection(const Value& v);

  // ---- specs and their metadata (writer_specs.cpp) ----
  void metadata(Fields& out, const Field& f, bool prim);
  ValueRep relocates(std::string_view text);
  void add_pseudo_root();
  ValueRep array_like_string_vector(const std::vector<std::string>& v);
  // `parent`: the path of the prim or variant above, `separator` as
  // child_path takes it.
  void add_prim(const PrimSpec& prim, std::uint32_t parent, char separator);
  // The names of a list of specs as a token vector.
  template <class Specs>
  ValueRep name_vector(const Specs& list);
  // The properties of `prim` and of the prims below it, visited in the
  // order add_prim visited the prims (whose paths it kept).
  void add_properties(const PrimSpec& prim);
  void add_property(const PropertySpec& prop, std::uint32_t owner);

  struct Blob {
    std::uint64_t rep_bits;
    std::size_t offset;
    std::size_t size;
  };
  struct StringViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const Layer& layer_;
  // The spec being written, for messages: a property, else a prim, else
  // the layer's metadata.
  const PrimSpec* where_prim_ = nullptr;
  const PropertySpec* where_property_ = nullptr;
  std::string out_;
  Version version_ = kDefaultWriteVersion;
  std::size_t blob_begin_ = 0;
  int value_depth_ = 0;  // of the value being written, as the reader counts it (kMaxValueDepth)
  List<std::uint32_t> prim_paths_;  // of every prim, in the order add_prim visits them
  std::size_t next_prim_ = 0;

  std::string token_bytes_;                       // each token's text and a NUL
  List<std::size_t> token_starts_ = {0};  // where each starts, and the end
  IndexTable token_table_;
  List<std::uint32_t> strings_;
  List<std::uint32_t> string_of_token_;  // the string index of a token, or kInvalidIndex
  struct PathNode {
    std::uint32_t parent;  // kInvalidIndex for "/" and the empty path
    std::uint32_t code;    // the element's token, times 4, plus the separator's code
    static std::uint32_t separator_code(char separator) { return separator == '/' ? 1 : separator == '.' ? 2 : 0; }
    [[nodiscard]] std::uint32_t element() const { return code >> 2; }
    [[nodiscard]] char separator() const { return "\0/."[code & 3]; }
  };
  List<PathNode> path_nodes_list_;
  IndexTable path_nodes_;  // (parent, element, separator) -> path
  std::unordered_map<std::string, std::uint32_t, StringViewHash, std::equal_to<>> path_text_index_;
  struct PathStep {
    std::uint32_t element;
    char separator;
  };
  List<PathStep> path_steps_;  // path(): the elements of one path, last first
  std::uint32_t root_path_ = kInvalidIndex;
  std::uint32_t empty_path_ = kInvalidIndex;
  struct NameSlot {
    const char* data = nullptr;
    std::size_t size = 0;
    std::uint32_t token = 0;
  };
  static constexpr std::size_t kNameCacheSize = 1024;
  std::array<NameSlot, kNameCacheSize> name_cache_{};
  Fields fields_scratch_;
  List<std::uint32_t> field_names_;  // token of each field
  List<std::uint64_t> field_reps_;   // and its value
  IndexTable field_table_;
  List<std::uint32_t> fieldsets_;
  IndexTable fieldset_table_;
  List<std::uint32_t> spec_paths_;
  List<std::uint32_t> spec_sets_;
  List<std::uint8_t> spec_types_;
  List<std::uint32_t> tree_index_;
  List<std::int32_t> tree_element_;
  List<std::int32_t> tree_jump_;
  List<Blob> blobs_;
  IndexTable blob_table_;
  ScalarTable scalars_;
  struct ArrayMemo {
    ValueType type;
    std::size_t offset;  // in array_memo_bytes_
    std::size_t size;
    std::uint64_t rep;
  };
  static constexpr std::size_t kArrayMemoMaxBytes = 4096;
  List<ArrayMemo> array_memo_;
  IndexTable array_memo_table_;
  std::string array_memo_bytes_;  // the elements of the arrays in array_memo_
  std::string scratch_;  // integer coding of big arrays before LZ4
};

}  // namespace usd::crate::detail
