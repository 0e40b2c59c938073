#include "usd/crate/writer.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cfloat>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "usd/crate/encode.h"
#include "usd/crate/format.h"
#include "usd/detail/usda_value_reader.h"
#include "usd/errors.h"
#include "usd/type_name.h"
#include "usd/usda_lexer.h"

namespace usd::crate {
namespace {

template <class T>
void put_span(std::string& out, std::span<const T> v) {
  out.append(reinterpret_cast<const char*>(v.data()), v.size_bytes());
}

// Metadata OpenUSD registers with a value type that the text parser keeps
// as written (its value text): the old value clip fields, the old frame
// range and a few strings and integers. The text is read as that type, so
// the file holds what OpenUSD would store.
struct RegisteredField {
  std::string_view key;
  std::string_view type;
};
constexpr RegisteredField kRegisteredFields[] = {
    {"clipActive", "double2[]"},
    {"clipTimes", "double2[]"},
    {"clipAssetPaths", "asset[]"},
    {"clipManifestAssetPath", "asset"},
    {"clipPrimPath", "string"},
    {"clipTemplateAssetPath", "string"},
    {"clipTemplateStartTime", "double"},
    {"clipTemplateEndTime", "double"},
    {"clipTemplateStride", "double"},
    {"clipTemplateActiveOffset", "double"},
    {"startFrame", "double"},
    {"endFrame", "double"},
    {"framePrecision", "int"},
    {"symmetricPeer", "string"},
    {"prefix", "string"},
    {"suffix", "string"},
    {"unauthoredValuesIndex", "int"},
};

std::string_view registered_type(std::string_view key) {
  for (const RegisteredField& f : kRegisteredFields) {
    if (f.key == key) return f.type;
  }
  return {};
}

// The type a type name denotes, with OpenUSD's old spellings in lower case
// too ("vec3f[]" is "Vec3f[]", a float3[]).
std::optional<TypeInfo> type_of_name(std::string_view name) {
  if (std::optional<TypeInfo> t = find_type_name(name)) return t;
  if (name.empty() || std::islower(static_cast<unsigned char>(name[0])) == 0) return std::nullopt;
  std::string upper(name);
  upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
  return find_type_name(upper);
}

// `text` read as a value of `type` by the text parser's value reader;
// nullopt when it is not one (or not only one).
std::optional<Value> read_value_text(std::string_view text, const TypeInfo& type) {
  try {
    UsdaLexer lex(text, "value");
    detail::ValueReader reader(lex);
    Value v = reader.read_typed(type, true);
    if (lex.next().kind != UsdaTokenKind::end) return std::nullopt;
    return v;
  } catch (const UsdError&) {
    return std::nullopt;
  }
}

// The path one element up, on path text: "/A/B" -> "/A", "/A" -> "/",
// "/A{v=x}" -> "/A", "/A{v=x}B" -> "/A{v=x}", "/A.b" -> "/A". Variant
// selections are skipped whole (a variant name may start with '.').
std::string_view parent_text(std::string_view path) {
  if (path.back() == '}') return path.substr(0, path.rfind('{'));
  for (std::size_t i = path.size(); i-- > 0;) {
    const char c = path[i];
    if (c == '}') return path.substr(0, i + 1);
    if (c == '/') return i == 0 ? std::string_view("/") : path.substr(0, i);
    if (c == '.') return path.substr(0, i);
  }
  return {};
}

template <class T>
constexpr bool kIsVec = false;
template <class T, std::size_t N>
constexpr bool kIsVec<std::array<T, N>> = true;
template <class T>
constexpr bool kIsQuat = false;
template <class T>
constexpr bool kIsQuat<Quat<T>> = true;
template <class T>
constexpr bool kIsMatrix = false;
template <std::size_t N>
constexpr bool kIsMatrix<Matrix<N>> = true;

// The crate type of a scalar kind (arrays use the element's).
template <class T>
constexpr ValueType type_of() {
  if constexpr (std::is_same_v<T, bool>) return ValueType::kBool;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return ValueType::kUChar;
  else if constexpr (std::is_same_v<T, std::int32_t>) return ValueType::kInt;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return ValueType::kUInt;
  else if constexpr (std::is_same_v<T, std::int64_t>) return ValueType::kInt64;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return ValueType::kUInt64;
  else if constexpr (std::is_same_v<T, Half>) return ValueType::kHalf;
  else if constexpr (std::is_same_v<T, float>) return ValueType::kFloat;
  else if constexpr (std::is_same_v<T, double>) return ValueType::kDouble;
  else if constexpr (std::is_same_v<T, TimeCode>) return ValueType::kTimeCode;
  else if constexpr (std::is_same_v<T, std::string>) return ValueType::kString;
  else if constexpr (std::is_same_v<T, Token>) return ValueType::kToken;
  else if constexpr (std::is_same_v<T, AssetPath>) return ValueType::kAssetPath;
  else if constexpr (std::is_same_v<T, Vec2i>) return ValueType::kVec2i;
  else if constexpr (std::is_same_v<T, Vec3i>) return ValueType::kVec3i;
  else if constexpr (std::is_same_v<T, Vec4i>) return ValueType::kVec4i;
  else if constexpr (std::is_same_v<T, Vec2h>) return ValueType::kVec2h;
  else if constexpr (std::is_same_v<T, Vec3h>) return ValueType::kVec3h;
  else if constexpr (std::is_same_v<T, Vec4h>) return ValueType::kVec4h;
  else if constexpr (std::is_same_v<T, Vec2f>) return ValueType::kVec2f;
  else if constexpr (std::is_same_v<T, Vec3f>) return ValueType::kVec3f;
  else if constexpr (std::is_same_v<T, Vec4f>) return ValueType::kVec4f;
  else if constexpr (std::is_same_v<T, Vec2d>) return ValueType::kVec2d;
  else if constexpr (std::is_same_v<T, Vec3d>) return ValueType::kVec3d;
  else if constexpr (std::is_same_v<T, Vec4d>) return ValueType::kVec4d;
  else if constexpr (std::is_same_v<T, Quath>) return ValueType::kQuath;
  else if constexpr (std::is_same_v<T, Quatf>) return ValueType::kQuatf;
  else if constexpr (std::is_same_v<T, Quatd>) return ValueType::kQuatd;
  else if constexpr (std::is_same_v<T, Matrix2d>) return ValueType::kMatrix2d;
  else if constexpr (std::is_same_v<T, Matrix3d>) return ValueType::kMatrix3d;
  else if constexpr (std::is_same_v<T, Matrix4d>) return ValueType::kMatrix4d;
  else return ValueType::kInvalid;
}

// A number exactly an int8 (so -0.0 counts as 0, as OpenUSD's == test does).
template <class C>
bool small_int(C c, std::int8_t& out) {
  double d;
  if constexpr (std::is_same_v<C, Half>) d = c.value;
  else d = static_cast<double>(c);
  if (!(d >= -128 && d <= 127) || d != std::trunc(d)) return false;
  out = static_cast<std::int8_t>(d);
  return true;
}

// The raw element bytes of a fixed-size kind, as the file stores them.
template <class T>
void put_element(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, Half>) {
    put(out, half_bits(v.value));
  } else if constexpr (std::is_same_v<T, TimeCode>) {
    put(out, v.value);
  } else if constexpr (std::is_same_v<T, bool>) {
    put(out, static_cast<std::uint8_t>(v ? 1 : 0));
  } else if constexpr (kIsVec<T>) {
    for (const auto& c : v) put_element(out, c);
  } else if constexpr (kIsQuat<T>) {
    // Text order is (real, i, j, k); the file holds i, j, k, then real.
    put_element(out, v.v[1]);
    put_element(out, v.v[2]);
    put_element(out, v.v[3]);
    put_element(out, v.v[0]);
  } else if constexpr (kIsMatrix<T>) {
    for (double d : v.m) put(out, d);
  } else {
    put(out, v);
  }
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
std::uint64_t hash_bytes(const void* data, std::size_t size, std::uint64_t seed = 0) {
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
std::uint64_t hash_word(std::uint64_t w) {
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

class Writer {
 public:
  explicit Writer(const Layer& layer) : layer_(layer) {}

  // Throws "<spec>: cannot write <what> to a crate file", naming the spec
  // being written (its path, or the layer's metadata).
  [[noreturn]] void cannot_write(const std::string& what) const {
    const std::string where = where_property_ != nullptr
                                  ? where_property_->owner().path().text() + "." + where_property_->name()
                              : where_prim_ != nullptr ? where_prim_->path().text()
                                                       : std::string("layer metadata");
    throw UsdError(where + ": cannot write " + what + " to a crate file");
  }

  std::string write() {
    // One buffer for the whole file, reserved from a generous estimate:
    // growing it by doubling would copy the big arrays again. Only the pages
    // written are ever resident (no huge pages here: the file is small next
    // to its layer, and a 2 MiB page half used is memory the save holds).
    const Counts counts = count();
    out_.reserve(counts.bytes);
    out_.assign(kHeaderSize, '\0');
    // Every spec has a path and a spec entry: sized once, never regrown.
    // The lists of fields and field sets are reserved for the most they can
    // hold: memory never touched costs nothing, a list grown by doubling
    // leaves its old copies behind.
    const std::size_t specs = 1 + counts.prims + counts.properties + counts.variant_sets;
    spec_paths_.reserve(specs);
    spec_sets_.reserve(specs);
    spec_types_.reserve(specs);
    path_nodes_list_.reserve(specs + 1);
    path_nodes_.reserve(specs + 1);
    prim_paths_.reserve(counts.prims);
    field_names_.reserve(counts.fields);
    field_reps_.reserve(counts.fields);
    fieldsets_.reserve(counts.fields + specs);
    blobs_.reserve(2 * specs);
    (void)token(kGuardToken);
    add_pseudo_root();
    for (const auto& prim : layer_.root_prims()) add_prim(*prim, root_path(), 0);
    // Properties come after every prim, in the same order of their owners.
    next_prim_ = 0;
    for (const auto& prim : layer_.root_prims()) add_properties(*prim);
    release_lookup_tables();
    write_sections();
    return std::move(out_);
  }

 private:
  using Fields = std::vector<std::uint32_t>;

  // About the file's size (the bytes of arrays and samples, and a little for
  // every spec), and how many prims (variants included) and properties the
  // layer has.
  struct Counts {
    std::size_t bytes = 0;
    std::size_t prims = 0;
    std::size_t properties = 0;
    std::size_t variant_sets = 0;
    std::size_t fields = 0;  // at most this many fields in all specs
  };
  Counts count() const {
    Counts counts;
    std::size_t total = 4096;
    auto value_bytes = [](const Value& v) -> std::size_t {
      return v.visit([](const auto& x) -> std::size_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (requires { x.data(); x.size(); typename T::value_type; } && !std::is_same_v<T, std::string>) {
          return 16 + x.size() * sizeof(typename T::value_type);
        } else {
          return 16;
        }
      });
    };
    std::function<void(const PrimSpec&)> walk = [&](const PrimSpec& prim) {
      total += 256;
      ++counts.prims;
      counts.fields += 8 + prim.fields().size();
      counts.variant_sets += prim.variant_sets().size();
      for (const auto& p : prim.properties()) {
        total += 128;
        ++counts.properties;
        counts.fields += 6 + p->fields().size();
        if (!p->is_attribute()) continue;
        const auto& attr = static_cast<const AttributeSpec&>(*p);
        if (attr.default_value()) total += value_bytes(*attr.default_value());
        if (attr.has_time_samples()) {
          const TimeSamples& ts = attr.time_samples();
          total += 32 + ts.size() * 16;
          std::visit(
              [&](const auto& values) {
                using V = typename std::decay_t<decltype(values)>::value_type;
                if constexpr (std::is_same_v<V, Value>) {
                  for (const Value& v : values) total += value_bytes(v);
                } else {
                  total += values.size() * sizeof(V);
                }
              },
              ts.values());
        }
      }
      for (const auto& c : prim.children()) walk(*c);
      for (const auto& set : prim.variant_sets()) {
        for (const auto& v : set->variants()) walk(*v);
      }
    };
    for (const auto& p : layer_.root_prims()) walk(*p);
    counts.bytes = total;
    counts.fields += 4 + layer_.fields().size() + counts.variant_sets;
    return counts;
  }

  // ---- tables ----
  // Tokens are kept as the TOKENS section holds them: every text followed
  // by a NUL, in one buffer, with where each starts.
  std::string_view token_text(std::uint32_t t) const {
    return std::string_view(token_bytes_.data() + token_starts_[t], token_starts_[t + 1] - token_starts_[t] - 1);
  }
  std::uint32_t token(std::string_view text) {
    return token_table_.find_or_add(
        hash_bytes(text.data(), text.size()), [&](std::uint32_t t) { return token_text(t) == text; },
        [&] {
          const auto index = static_cast<std::uint32_t>(token_starts_.size() - 1);
          token_bytes_.append(text);
          token_bytes_ += '\0';
          token_starts_.push_back(token_bytes_.size());
          return index;
        },
        [&](std::uint32_t t) {
          const std::string_view known = token_text(t);
          return hash_bytes(known.data(), known.size());
        });
  }
  std::uint32_t string_index(std::string_view text) {
    const std::uint32_t t = token(text);
    if (t >= string_of_token_.size()) string_of_token_.resize(token_starts_.size(), kInvalidIndex);
    std::uint32_t& index = string_of_token_[t];
    if (index == kInvalidIndex) {
      index = static_cast<std::uint32_t>(strings_.size());
      strings_.push_back(t);
    }
    return index;
  }
  // Interns a path and its ancestors; "" is the empty path (a slot without a
  // tree entry).
  std::uint32_t path(std::string_view text) {
    if (text.empty()) {
      if (empty_path_ == kInvalidIndex) empty_path_ = new_path_node(kInvalidIndex, 0, 0);
      return empty_path_;
    }
    if (text == "/") return root_path();
    auto it = path_text_index_.find(text);
    if (it != path_text_index_.end()) return it->second;
    const std::string_view parent = parent_text(text);
    std::string_view rest = text.substr(parent.size());
    char separator = 0;
    if (rest[0] == '/' || rest[0] == '.') {
      separator = rest[0];
      rest.remove_prefix(1);
    }
    const std::uint32_t index = child_path(path(parent), separator, token(rest));
    path_text_index_.emplace(std::string(text), index);
    return index;
  }
  std::uint32_t root_path() {
    if (root_path_ == kInvalidIndex) root_path_ = new_path_node(kInvalidIndex, 0, token(""));
    return root_path_;
  }
  // The path one element below `parent`: `separator` '/' for a prim below a
  // prim, '.' for a property, 0 for a prim below "/" or a variant, and for a
  // variant set or variant ("{set=name}"); `element` the element's token.
  std::uint32_t child_path(std::uint32_t parent, char separator, std::uint32_t element) {
    const std::uint32_t code = (element << 2) | PathNode::separator_code(separator);
    return path_nodes_.find_or_add(
        path_hash(parent, code),
        [&](std::uint32_t p) {
          const PathNode& n = path_nodes_list_[p];
          return n.parent == parent && n.code == code;
        },
        [&] { return new_path_node(parent, separator, element); },
        [&](std::uint32_t p) { return path_hash(path_nodes_list_[p].parent, path_nodes_list_[p].code); });
  }
  static std::uint64_t path_hash(std::uint32_t parent, std::uint32_t code) {
    return hash_word((std::uint64_t{parent} << 32) | code);
  }
  std::uint32_t new_path_node(std::uint32_t parent, char separator, std::uint32_t element) {
    const auto index = static_cast<std::uint32_t>(path_nodes_list_.size());
    // A node holds its element's token in 30 bits.
    if (element >= (std::uint32_t{1} << 30)) cannot_write("more than 2^30 distinct names");
    path_nodes_list_.push_back(PathNode{parent, (element << 2) | PathNode::separator_code(separator)});
    return index;
  }
  // The token of a name the layer holds (a prim's, a property's, a field's
  // key, a type name) or a constant: found again by its address while it
  // stays in a small cache (the layer does not change while it is written),
  // else looked up by its text.
  std::uint32_t name_token(std::string_view owned) {
    const auto address = reinterpret_cast<std::uintptr_t>(owned.data());
    NameSlot& slot = name_cache_[hash_word(address ^ (std::uint64_t{owned.size()} << 48)) & (kNameCacheSize - 1)];
    if (slot.data == owned.data() && slot.size == owned.size()) return slot.token;
    const std::uint32_t t = token(owned);
    slot = NameSlot{owned.data(), owned.size(), t};
    return t;
  }

  // `name` is a constant or a string of the layer (see name_token).
  std::uint32_t field(std::string_view name, ValueRep rep) {
    const std::uint32_t t = name_token(name);
    return field_table_.find_or_add(
        field_hash(t, rep.data), [&](std::uint32_t f) { return field_names_[f] == t && field_reps_[f] == rep.data; },
        [&] {
          const auto index = static_cast<std::uint32_t>(field_names_.size());
          field_names_.push_back(t);
          field_reps_.push_back(rep.data);
          return index;
        },
        [&](std::uint32_t f) { return field_hash(field_names_[f], field_reps_[f]); });
  }
  static std::uint64_t field_hash(std::uint32_t name, std::uint64_t rep) {
    return hash_word(rep ^ (std::uint64_t{name} * 0xC2B2AE3D27D4EB4FULL));
  }
  void add_spec(std::uint32_t spec_path, SpecType type, const Fields& fields) {
    // A field set is found again by its fields; it is stored as where it
    // starts in the list of field sets (each ended by kInvalidIndex).
    const std::size_t n = fields.size();
    const std::uint32_t set = fieldset_table_.find_or_add(
        hash_bytes(fields.data(), n * sizeof(std::uint32_t)),
        [&](std::uint32_t at) {
          return at + n < fieldsets_.size() && fieldsets_[at + n] == kInvalidIndex &&
                 std::equal(fields.begin(), fields.end(), fieldsets_.begin() + at);
        },
        [&] {
          const auto at = static_cast<std::uint32_t>(fieldsets_.size());
          fieldsets_.insert(fieldsets_.end(), fields.begin(), fields.end());
          fieldsets_.push_back(kInvalidIndex);
          return at;
        },
        [&](std::uint32_t at) {
          std::size_t end = at;
          while (fieldsets_[end] != kInvalidIndex) ++end;
          return hash_bytes(fieldsets_.data() + at, (end - at) * sizeof(std::uint32_t));
        });
    spec_paths_.push_back(spec_path);
    spec_sets_.push_back(set);
    spec_types_.push_back(static_cast<std::uint8_t>(type));
  }

  // ---- out-of-line data, stored once ----
  void align8() { out_.resize((out_.size() + 7) & ~std::size_t{7}, '\0'); }

  // The data appended since `start` (aligned by the caller), kept unless the
  // same bytes were stored before under the same flags and type; the rep.
  ValueRep keep_unique(std::size_t start, ValueRep rep_without_offset) {
    const std::string_view bytes(out_.data() + start, out_.size() - start);
    const std::uint32_t found = blob_table_.find_or_add(
        hash_bytes(bytes.data(), bytes.size(), rep_without_offset.data),
        [&](std::uint32_t i) {
          const Blob& b = blobs_[i];
          return b.rep_bits == rep_without_offset.data && b.size == bytes.size() &&
                 std::memcmp(out_.data() + b.offset, bytes.data(), bytes.size()) == 0;
        },
        [&] {
          blobs_.push_back(Blob{rep_without_offset.data, start, bytes.size()});
          return static_cast<std::uint32_t>(blobs_.size() - 1);
        },
        [&](std::uint32_t i) {
          const Blob& b = blobs_[i];
          return hash_bytes(out_.data() + b.offset, b.size, b.rep_bits);
        });
    const Blob& b = blobs_[found];
    if (b.offset != start) out_.resize(blob_begin_);
    return ValueRep{rep_without_offset.data | b.offset};
  }
  // Starts a stored value: aligned (when asked) at the end of the data.
  std::size_t begin_blob(bool aligned) {
    blob_begin_ = out_.size();
    if (aligned) align8();
    return out_.size();
  }

  static ValueRep inline_rep(ValueType type, std::uint64_t payload) {
    return ValueRep::make(type, true, false, payload);
  }

  // ---- scalars ----
  template <class T>
  ValueRep scalar(const T& v) {
    constexpr ValueType type = type_of<T>();
    if constexpr (std::is_same_v<T, bool>) {
      return inline_rep(type, v ? 1 : 0);
    } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t>) {
      return inline_rep(type, v);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      return inline_rep(type, static_cast<std::uint32_t>(v));
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      if (v >= INT32_MIN && v <= INT32_MAX) return inline_rep(type, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      if (v <= UINT32_MAX) return inline_rep(type, v);
    } else if constexpr (std::is_same_v<T, Half>) {
      return inline_rep(type, half_bits(v.value));
    } else if constexpr (std::is_same_v<T, float>) {
      return inline_rep(type, std::bit_cast<std::uint32_t>(v));
    } else if constexpr (std::is_same_v<T, double>) {
      const float f = std::isfinite(v) && std::fabs(v) <= FLT_MAX ? static_cast<float>(v) : static_cast<float>(v);
      if (std::isinf(v) || (std::isfinite(v) && std::fabs(v) <= FLT_MAX && static_cast<double>(f) == v)) {
        return inline_rep(type, std::bit_cast<std::uint32_t>(f));
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      return inline_rep(type, string_index(v));
    } else if constexpr (std::is_same_v<T, Token>) {
      return inline_rep(type, token(v.text));
    } else if constexpr (std::is_same_v<T, AssetPath>) {
      return inline_rep(type, token(v.path));
    } else if constexpr (std::is_same_v<T, Vec2h>) {
      return inline_rep(type, half_bits(v[0].value) | (std::uint64_t{half_bits(v[1].value)} << 16));
    } else if constexpr (kIsVec<T>) {
      std::uint64_t payload = 0;
      bool small = true;
      for (std::size_t i = 0; i < v.size() && small; ++i) {
        std::int8_t c;
        small = small_int(v[i], c);
        payload |= std::uint64_t{static_cast<std::uint8_t>(c)} << (8 * i);
      }
      if (small) return inline_rep(type, payload);
    } else if constexpr (kIsMatrix<T>) {
      constexpr std::size_t n = T{}.m.size() == 4 ? 2 : T{}.m.size() == 9 ? 3 : 4;
      std::uint64_t payload = 0;
      bool diagonal = true;
      for (std::size_t r = 0; r < n && diagonal; ++r) {
        for (std::size_t c = 0; c < n && diagonal; ++c) {
          const double d = v.m[r * n + c];
          if (r != c) {
            diagonal = d == 0;
          } else {
            std::int8_t s = 0;
            diagonal = small_int(d, s);
            payload |= std::uint64_t{static_cast<std::uint8_t>(s)} << (8 * r);
          }
        }
      }
      if (diagonal) return inline_rep(type, payload);
    }
    if constexpr (std::is_same_v<T, TimeCode>) version_ = std::max(version_, kVersion0_9_0);
    if constexpr (sizeof(T) == 8 && std::is_trivially_copyable_v<T>) {
      // Numbers of long series (doubles that are not floats) are many: they
      // are found again through a table of their bits, not the general one.
      std::uint64_t bits;
      std::memcpy(&bits, &v, 8);
      return scalars_.find_or_add(static_cast<std::uint8_t>(type), bits, [&] {
        const std::size_t at = out_.size();
        put(out_, bits);
        return at;
      });
    }
    const std::size_t start = begin_blob(false);
    put_element(out_, v);
    return keep_unique(start, ValueRep::make(type, false, false, 0));
  }

  // ---- arrays ----
  template <class T>
  ValueRep array(const std::vector<T>& v, ValueType type = type_of<T>()) {
    if (v.empty()) return ValueRep::make(type, false, true, 0);
    constexpr bool is_int = std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                            std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>;
    constexpr bool is_float = std::is_same_v<T, Half> || std::is_same_v<T, float> || std::is_same_v<T, double>;
    if constexpr (std::is_same_v<T, TimeCode>) version_ = std::max(version_, kVersion0_9_0);
    if (v.size() >= kMinCompressedArraySize) {
      if constexpr (is_int || is_float) {
        // Small arrays that repeat (every mesh's indexes of one shape) are
        // found again by their elements before they are compressed: each
        // compression costs a fresh LZ4 state.
        if (v.size() * sizeof(T) <= kArrayMemoMaxBytes) {
          const std::string_view elements(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
          const std::uint32_t found = array_memo_table_.find_or_add(
              hash_bytes(elements.data(), elements.size(), static_cast<std::uint64_t>(type)),
              [&](std::uint32_t i) {
                const ArrayMemo& m = array_memo_[i];
                return m.type == type && m.size == elements.size() &&
                       std::memcmp(array_memo_bytes_.data() + m.offset, elements.data(), elements.size()) == 0;
              },
              [&] {
                const ValueRep rep = compressed_array(v, type);
                array_memo_.push_back(ArrayMemo{type, array_memo_bytes_.size(), elements.size(), rep.data});
                array_memo_bytes_.append(elements);
                return static_cast<std::uint32_t>(array_memo_.size() - 1);
              },
              [&](std::uint32_t i) {
                const ArrayMemo& m = array_memo_[i];
                return hash_bytes(array_memo_bytes_.data() + m.offset, m.size, static_cast<std::uint64_t>(m.type));
              });
          return ValueRep{array_memo_[found].rep};
        }
      }
      return compressed_array(v, type);
    }
    return plain_array(v, type);
  }
  // An array of at least kMinCompressedArraySize elements: integer-coded or
  // as whole numbers or a lookup table where its kind allows, else plain.
  template <class T>
  ValueRep compressed_array(const std::vector<T>& v, ValueType type) {
    constexpr bool is_int = std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                            std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>;
    constexpr bool is_float = std::is_same_v<T, Half> || std::is_same_v<T, float> || std::is_same_v<T, double>;
    {
      if constexpr (is_int) {
        const std::size_t start = begin_blob(false);
        put(out_, static_cast<std::uint64_t>(v.size()));
        append_int_block(out_, std::span<const T>(v), &scratch_);
        return keep_unique(start, ValueRep{ValueRep::make(type, false, true, 0).data | ValueRep::kIsCompressedBit});
      } else if constexpr (is_float) {
        const std::size_t start = begin_blob(false);
        put(out_, static_cast<std::uint64_t>(v.size()));
        bool done;
        if constexpr (std::is_same_v<T, Half>) {
          std::vector<std::uint16_t> bits(v.size());
          for (std::size_t i = 0; i < v.size(); ++i) bits[i] = half_bits(v[i].value);
          done = append_compressed_halves(out_, bits);
        } else if constexpr (std::is_same_v<T, float>) {
          done = append_compressed_floats(out_, v);
        } else {
          done = append_compressed_doubles(out_, v);
        }
        if (done) {
          return keep_unique(start, ValueRep{ValueRep::make(type, false, true, 0).data | ValueRep::kIsCompressedBit});
        }
        out_.resize(blob_begin_);
      }
    }
    return plain_array(v, type);
  }
  template <class T>
  ValueRep plain_array(const std::vector<T>& v, ValueType type) {
    constexpr bool is_int = std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                            std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>;
    // Integer arrays are stored unaligned, every other kind at a multiple of 8.
    const std::size_t start = begin_blob(!is_int);
    put(out_, static_cast<std::uint64_t>(v.size()));
    if constexpr (std::is_same_v<T, std::string>) {
      for (const std::string& s : v) put(out_, string_index(s));
    } else if constexpr (std::is_same_v<T, Token>) {
      for (const Token& s : v) put(out_, token(s.text));
    } else if constexpr (std::is_same_v<T, AssetPath>) {
      for (const AssetPath& s : v) put(out_, string_index(s.path));
    } else if constexpr (std::is_same_v<T, bool>) {
      for (bool b : v) put(out_, static_cast<std::uint8_t>(b ? 1 : 0));
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double> || is_int ||
                         std::is_same_v<T, std::uint8_t> || std::is_same_v<T, Vec3f> ||
                         std::is_same_v<T, Vec2f> || std::is_same_v<T, Vec4f> || std::is_same_v<T, Vec2d> ||
                         std::is_same_v<T, Vec3d> || std::is_same_v<T, Vec4d> || std::is_same_v<T, Vec2i> ||
                         std::is_same_v<T, Vec3i> || std::is_same_v<T, Vec4i> || kIsMatrix<T>) {
      // Held exactly as the file stores them: one copy.
      put_span(out_, std::span<const T>(v));
    } else {
      out_.reserve(out_.size() + v.size() * sizeof(T));
      for (const T& x : v) put_element(out_, x);
    }
    return keep_unique(start, ValueRep::make(type, false, true, 0));
  }

  // ---- vectors, list ops, composites ----
  ValueRep token_vector(const std::vector<std::string>& names) {
    const std::size_t start = begin_blob(false);
    put(out_, static_cast<std::uint64_t>(names.size()));
    for (const std::string& n : names) put(out_, token(n));
    return keep_unique(start, ValueRep::make(ValueType::kTokenVector, false, false, 0));
  }
  ValueRep double_vector(std::span<const double> v) {
    const std::size_t start = begin_blob(false);
    put(out_, static_cast<std::uint64_t>(v.size()));
    put_span(out_, v);
    return keep_unique(start, ValueRep::make(ValueType::kDoubleVector, false, false, 0));
  }

  // A nested value record at the end of the data: the distance, the inner
  // value's own data, its rep.
  void nested(const Value& v) {
    const std::size_t p = out_.size();
    put(out_, std::int64_t{0});
    const ValueRep rep = value(v, {});
    const auto d = static_cast<std::int64_t>(out_.size() - p);
    std::memcpy(out_.data() + p, &d, 8);
    put(out_, rep.data);
  }
  void dictionary_body(const Dictionary& dict) {
    std::vector<const DictEntry*> entries;
    for (const DictEntry& e : dict.entries) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->key < b->key; });
    // Keys and values are interned before the body starts, so nothing lands
    // inside it but the nested records' own data.
    put(out_, static_cast<std::uint64_t>(entries.size()));
    for (const DictEntry* e : entries) {
      put(out_, string_index(e->key));
      nested(e->value);
    }
  }
  ValueRep dictionary(const Dictionary& dict) {
    if (dict.empty()) return inline_rep(ValueType::kDictionary, 0);
    // Nested values are written inside the body; it is never shared.
    const std::size_t start = out_.size();
    dictionary_body(dict);
    return ValueRep{ValueRep::make(ValueType::kDictionary, false, false, 0).data | start};
  }

  template <class T, class Item>
  ValueRep list_op(const ListOp<T>& op, ValueType type, Item item) {
    const std::size_t start = out_.size();
    std::uint8_t flags = 0;
    if (op.is_explicit) flags |= kListOpIsExplicit;
    if (!op.explicit_items.empty()) flags |= kListOpHasExplicit;
    if (!op.added.empty()) flags |= kListOpHasAdded;
    if (!op.deleted.empty()) flags |= kListOpHasDeleted;
    if (!op.ordered.empty()) flags |= kListOpHasOrdered;
    if (!op.prepended.empty()) flags |= kListOpHasPrepended;
    if (!op.appended.empty()) flags |= kListOpHasAppended;
    put(out_, flags);
    for (const std::vector<T>* list : {&op.explicit_items, &op.added, &op.prepended, &op.appended, &op.deleted,
                                       &op.ordered}) {
      if (list->empty()) continue;
      put(out_, static_cast<std::uint64_t>(list->size()));
      for (const T& x : *list) item(x);
    }
    return ValueRep{ValueRep::make(type, false, false, 0).data | start};
  }
  ValueRep token_list_op(const TokenListOp& op) {
    return list_op(op, ValueType::kTokenListOp, [this](const Token& t) { put(out_, token(t.text)); });
  }
  ValueRep string_list_op(const StringListOp& op) {
    return list_op(op, ValueType::kStringListOp, [this](const std::string& s) { put(out_, string_index(s)); });
  }
  ValueRep path_list_op(const PathListOp& op) {
    return list_op(op, ValueType::kPathListOp, [this](const Path& p) { put(out_, path(p.text())); });
  }
  ValueRep reference_list_op(const ReferenceListOp& op) {
    return list_op(op, ValueType::kReferenceListOp, [this](const Reference& r) {
      put(out_, string_index(r.asset_path));
      put(out_, path(r.prim_path.text()));
      put(out_, r.offset.offset);
      put(out_, r.offset.scale);
      dictionary_body(r.custom_data);
    });
  }
  void payload_item(const Reference& r) {
    put(out_, string_index(r.asset_path));
    put(out_, path(r.prim_path.text()));
    put(out_, r.offset.offset);
    put(out_, r.offset.scale);
  }
  // A single payload value where OpenUSD stores one: an explicit list of one
  // external payload, or an explicit empty list; a payload list op otherwise.
  ValueRep payload(const ReferenceListOp& op) {
    const bool single = op.is_explicit && op.added.empty() && op.prepended.empty() && op.appended.empty() &&
                        op.deleted.empty() && op.ordered.empty() &&
                        (op.explicit_items.empty() ||
                         (op.explicit_items.size() == 1 && !op.explicit_items[0].asset_path.empty()));
    if (single) {
      const std::size_t start = out_.size();
      payload_item(op.explicit_items.empty() ? Reference{} : op.explicit_items[0]);
      return ValueRep{ValueRep::make(ValueType::kPayload, false, false, 0).data | start};
    }
    return list_op(op, ValueType::kPayloadListOp, [this](const Reference& r) { payload_item(r); });
  }

  // Any value; `as_type` names the attribute's type where the value's kind
  // alone does not tell the crate type (path expressions are strings here).
  ValueRep value(const Value& v, std::string_view as_type) {
    if ((as_type == "pathExpression" || as_type == "pathExpression[]")) {
      if (const auto* s = std::get_if<std::string>(&v.storage())) {
        version_ = std::max(version_, kVersion0_10_0);
        const std::size_t start = begin_blob(false);
        put(out_, string_index(*s));
        return keep_unique(start, ValueRep::make(ValueType::kPathExpression, false, false, 0));
      }
      if (const auto* a = std::get_if<std::vector<std::string>>(&v.storage())) {
        if (!a->empty()) version_ = std::max(version_, kVersion0_10_0);
        return array(*a, ValueType::kPathExpression);
      }
    }
    return v.visit([&](const auto& x) -> ValueRep {
      using T = std::decay_t<decltype(x)>;
      if constexpr (std::is_same_v<T, ValueBlock>) {
        return inline_rep(ValueType::kValueBlock, 0);
      } else if constexpr (type_of<T>() != ValueType::kInvalid) {
        return scalar(x);
      } else if constexpr (std::is_same_v<T, std::vector<Path>>) {
        const std::size_t start = out_.size();
        put(out_, static_cast<std::uint64_t>(x.size()));
        for (const Path& p : x) put(out_, path(p.text()));
        return ValueRep{ValueRep::make(ValueType::kPathVector, false, false, 0).data | start};
      } else if constexpr (requires { typename T::value_type; x.size(); } && !std::is_same_v<T, std::string> &&
                           !std::is_same_v<T, std::vector<SubLayer>>) {
        return array(x);
      } else if constexpr (std::is_same_v<T, Dictionary>) {
        return dictionary(x);
      } else if constexpr (std::is_same_v<T, TokenListOp>) {
        return token_list_op(x);
      } else if constexpr (std::is_same_v<T, StringListOp>) {
        return string_list_op(x);
      } else if constexpr (std::is_same_v<T, PathListOp>) {
        return path_list_op(x);
      } else if constexpr (std::is_same_v<T, ReferenceListOp>) {
        return reference_list_op(x);
      } else if constexpr (std::is_same_v<T, Path>) {
        cannot_write("the path value <" + x.text() + ">");
      } else if constexpr (std::is_same_v<T, RawText>) {
        return raw_value(x.text, as_type);
      } else {
        cannot_write("a list of sublayers as a value");
      }
    });
  }

  // A value kept as its text: the value of an attribute whose type name the
  // text parser does not know (`as_type`: read as OpenUSD reads that name,
  // "vec3f[]" as float3[]), or of metadata nobody modelled: a quoted string,
  // a boolean, a number, an asset path, a list of numbers, strings, asset
  // paths or tuples of numbers is stored as OpenUSD stores that value.
  ValueRep raw_value(const std::string& text, std::string_view as_type) {
    if (!as_type.empty()) {
      if (const std::optional<TypeInfo> type = type_of_name(as_type)) {
        if (std::optional<Value> v = read_value_text(text, *type)) return value(*v, {});
      }
      cannot_write("the value text \"" + text + "\" of type " + std::string(as_type));
    }
    if (!text.empty() && (text[0] == '"' || text[0] == '\'')) return scalar(decode_string(text));
    if (text == "true" || text == "false") return scalar(text == "true");
    std::int64_t i = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    if (ec == std::errc() && end == text.data() + text.size()) {
      if (i >= INT32_MIN && i <= INT32_MAX) return scalar(static_cast<std::int32_t>(i));
      return scalar(i);
    }
    double d = 0;
    auto [dend, dec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (dec == std::errc() && dend == text.data() + text.size()) return scalar(d);
    // Other forms by their first characters, each read as the type that
    // holds them.
    static constexpr std::pair<std::string_view, std::string_view> kForms[] = {
        {"@", "asset"},         {"[@", "asset[]"},       {"[\"", "string[]"},    {"['", "string[]"},
        {"[(", "double2[]"},    {"[(", "double3[]"},     {"[(", "double4[]"},    {"(", "double2"},
        {"(", "double3"},       {"(", "double4"},        {"[", "double[]"},
    };
    for (const auto& [start, type_name] : kForms) {
      if (!text.starts_with(start)) continue;
      if (std::optional<Value> v = read_value_text(text, *find_type_name(type_name))) return value(*v, {});
    }
    cannot_write("the value text \"" + text + "\"");
  }

  ValueRep time_samples(const TimeSamples& samples, std::string_view as_type) {
    // The values first, so that the header holds nothing but reps.
    std::vector<ValueRep> reps;
    reps.reserve(samples.size());
    std::visit(
        [&](const auto& values) {
          using V = typename std::decay_t<decltype(values)>::value_type;
          for (std::size_t i = 0; i < values.size(); ++i) {
            if constexpr (std::is_same_v<V, Value>) reps.push_back(value(values[i], as_type));
            else reps.push_back(scalar(values[i]));
          }
        },
        samples.values());
    const std::size_t p = out_.size();
    put(out_, std::int64_t{0});
    const ValueRep times = double_vector(samples.times());
    const auto a = static_cast<std::int64_t>(out_.size() - p);
    std::memcpy(out_.data() + p, &a, 8);
    put(out_, times.data);
    put(out_, std::int64_t{8});
    put(out_, static_cast<std::uint64_t>(reps.size()));
    for (ValueRep r : reps) put(out_, r.data);
    return ValueRep{ValueRep::make(ValueType::kTimeSamples, false, false, 0).data | p};
  }

  // ---- metadata fields of the text form, under their crate names ----
  static std::string_view raw_word(const Value& v) {
    const auto* raw = std::get_if<RawText>(&v.storage());
    return raw != nullptr ? std::string_view(raw->text) : std::string_view();
  }
  void metadata(Fields& out, const Field& f, bool prim) {
    const std::string_view key = f.key;
    const Value& v = f.value;
    if (key == "permission") {
      const std::string_view w = raw_word(v);
      out.push_back(field(key, inline_rep(ValueType::kPermission, w == "private" ? kPermissionPrivate : kPermissionPublic)));
    } else if (key == "symmetryFunction" || key == "displayUnit") {
      out.push_back(field(key, inline_rep(ValueType::kToken, token(raw_word(v)))));
    } else if (key == "prefixSubstitutions" || key == "suffixSubstitutions") {
      out.push_back(field(key, dictionary(pairs_dictionary(raw_word(v)))));
    } else if (key == "clipSets" && (v.holds<TokenListOp>() || v.holds<RawText>())) {
      out.push_back(field(key, string_list_op(unmodelled_list_op<std::string>(v, [](const std::string& item) { return item; }))));
    } else if (key == "inactiveIds" && (v.holds<TokenListOp>() || v.holds<RawText>())) {
      const ListOp<std::int64_t> ids = unmodelled_list_op<std::int64_t>(v, [&](const std::string& item) {
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
        if (ec != std::errc() || end != item.data() + item.size()) cannot_write("inactiveIds item \"" + item + "\"");
        return n;
      });
      out.push_back(field(key, list_op(ids, ValueType::kInt64ListOp, [this](std::int64_t n) { put(out_, n); })));
    } else if (prim && key == "relocates") {
      cannot_write("prim-level relocates");
    } else if (prim && key == "variants") {
      out.push_back(field(field::kVariantSelection, variant_selection(v)));
    } else if (prim && key == "variantSets") {
      out.push_back(field(field::kVariantSetNames, value(v, {})));
    } else if (prim && key == "inherits") {
      out.push_back(field(field::kInheritPaths, value(v, {})));
    } else if (prim && key == "payload" && v.holds<ReferenceListOp>()) {
      out.push_back(field(field::kPayload, payload(v.get<ReferenceListOp>())));
    } else if (const auto* raw = std::get_if<RawText>(&v.storage())) {
      out.push_back(field(key, metadata_text(key, raw->text)));
    } else {
      out.push_back(field(key, value(v, {})));
    }
  }
  // Metadata kept as its text: a registered field as its registered type,
  // anything else as the value the text holds.
  ValueRep metadata_text(std::string_view key, const std::string& text) {
    if (const std::string_view type = registered_type(key); !type.empty()) {
      if (std::optional<Value> v = read_value_text(text, *find_type_name(type))) return value(*v, {});
    }
    try {
      return raw_value(text, {});
    } catch (const UsdError&) {
      cannot_write("the value text \"" + text + "\" of metadata " + std::string(key));
    }
  }
  // A list edit of a field the text form does not model, as the parser keeps
  // it: edits as a token list op, an explicit list as its text ("[...]" or
  // "None"); items converted by `item`.
  template <class T, class F>
  static ListOp<T> unmodelled_list_op(const Value& v, F item) {
    ListOp<T> out;
    auto conv = [&](const std::vector<Token>& in) {
      std::vector<T> items;
      for (const Token& t : in) items.push_back(item(t.text));
      return items;
    };
    if (const auto* raw = std::get_if<RawText>(&v.storage())) {
      out.is_explicit = true;
      if (raw->text != "None") {
        std::vector<std::string> words = quoted_items(raw->text, '"', '"');
        if (words.empty()) {
          // Numbers: the words between the brackets and commas.
          std::string word;
          for (char c : raw->text) {
            if (c == '[' || c == ']' || c == ',' || c == ' ' || c == '\n') {
              if (!word.empty()) words.push_back(std::move(word));
              word.clear();
            } else {
              word += c;
            }
          }
        }
        for (const std::string& w : words) out.explicit_items.push_back(item(w));
      }
      return out;
    }
    const TokenListOp& op = v.get<TokenListOp>();
    out.is_explicit = op.is_explicit;
    out.explicit_items = conv(op.explicit_items);
    out.added = conv(op.added);
    out.prepended = conv(op.prepended);
    out.appended = conv(op.appended);
    out.deleted = conv(op.deleted);
    out.ordered = conv(op.ordered);
    return out;
  }

  ValueRep variant_selection(const Value& v) {
    const Dictionary& d = v.get<Dictionary>();
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const DictEntry& e : d.entries) pairs.emplace_back(e.key, e.value.as_text().value_or(""));
    std::sort(pairs.begin(), pairs.end());
    const std::size_t start = out_.size();
    put(out_, static_cast<std::uint64_t>(pairs.size()));
    for (const auto& [set, sel] : pairs) {
      put(out_, string_index(set));
      put(out_, string_index(sel));
    }
    return ValueRep{ValueRep::make(ValueType::kVariantSelectionMap, false, false, 0).data | start};
  }
  // The quoted items of a `{ "a": "b", ... }` or `{ </a>: </b> }` text, in order.
  static std::vector<std::string> quoted_items(std::string_view text, char open, char close) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == open && open == '<') {
        const std::size_t end = text.find(close, i + 1);
        if (end == std::string_view::npos) break;
        items.emplace_back(text.substr(i + 1, end - i - 1));
        i = end;
      } else if (open != '<' && (text[i] == '"' || text[i] == '\'')) {
        const char q = text[i];
        std::size_t end = i + 1;
        while (end < text.size() && text[end] != q) end += text[end] == '\\' ? 2 : 1;
        if (end >= text.size()) break;
        items.push_back(decode_string(text.substr(i, end - i + 1)));
        i = end;
      }
    }
    return items;
  }
  static Dictionary pairs_dictionary(std::string_view text) {
    const std::vector<std::string> items = quoted_items(text, '"', '"');
    Dictionary d;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) d.set(items[i], Value(items[i + 1]));
    return d;
  }
  ValueRep relocates(std::string_view text) {
    const std::vector<std::string> items = quoted_items(text, '<', '>');
    const std::size_t start = out_.size();
    put(out_, static_cast<std::uint64_t>(items.size() / 2));
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      version_ = std::max(version_, kVersion0_11_0);
      put(out_, path(items[i]));
      put(out_, path(items[i + 1]));
    }
    return ValueRep{ValueRep::make(ValueType::kRelocates, false, false, 0).data | start};
  }

  // ---- specs ----
  void add_pseudo_root() {
    Fields fields;
    for (const Field& f : layer_.fields()) {
      if (f.key == "subLayers" && f.value.holds<std::vector<SubLayer>>()) {
        const auto& subs = f.value.get<std::vector<SubLayer>>();
        std::vector<std::string> names;
        for (const SubLayer& s : subs) names.push_back(s.asset_path);
        fields.push_back(field(field::kSubLayers, array_like_string_vector(names)));
        const std::size_t start = begin_blob(false);
        put(out_, static_cast<std::uint64_t>(subs.size()));
        for (const SubLayer& s : subs) {
          put(out_, s.offset.offset);
          put(out_, s.offset.scale);
        }
        fields.push_back(field(field::kSubLayerOffsets, keep_unique(start, ValueRep::make(ValueType::kLayerOffsetVector, false, false, 0))));
      } else if (f.key == "relocates") {
        fields.push_back(field(field::kLayerRelocates, relocates(raw_word(f.value))));
      } else {
        metadata(fields, f, false);
      }
    }
    if (!layer_.root_prims().empty()) fields.push_back(field(field::kPrimChildren, name_vector(layer_.root_prims())));
    if (layer_.root_prim_order()) fields.push_back(field(field::kPrimOrder, token_vector(*layer_.root_prim_order())));
    add_spec(root_path(), SpecType::kPseudoRoot, fields);
  }
  ValueRep array_like_string_vector(const std::vector<std::string>& v) {
    const std::size_t start = begin_blob(false);
    put(out_, static_cast<std::uint64_t>(v.size()));
    for (const std::string& s : v) put(out_, string_index(s));
    return keep_unique(start, ValueRep::make(ValueType::kStringVector, false, false, 0));
  }

  // `parent`: the path of the prim or variant above, `separator` as
  // child_path takes it.
  void add_prim(const PrimSpec& prim, std::uint32_t parent, char separator) {
    where_prim_ = &prim;
    where_property_ = nullptr;
    Fields& fields = fields_scratch_;
    fields.clear();
    const bool variant = prim.is_variant();
    if (!variant) {
      const std::uint32_t spec = prim.specifier() == Specifier::def    ? kSpecifierDef
                                 : prim.specifier() == Specifier::over ? kSpecifierOver
                                                                        : kSpecifierClass;
      fields.push_back(field(field::kSpecifier, inline_rep(ValueType::kSpecifier, spec)));
      if (!prim.type_name().empty()) {
        fields.push_back(field(field::kTypeName, inline_rep(ValueType::kToken, name_token(prim.type_name()))));
      }
    }
    for (const Field& f : prim.fields()) metadata(fields, f, true);
    if (!prim.children().empty()) fields.push_back(field(field::kPrimChildren, name_vector(prim.children())));
    if (!prim.properties().empty()) fields.push_back(field(field::kProperties, name_vector(prim.properties())));
    if (!prim.variant_sets().empty()) {
      fields.push_back(field(field::kVariantSetChildren, name_vector(prim.variant_sets())));
    }
    if (prim.name_children_order()) fields.push_back(field(field::kPrimOrder, token_vector(*prim.name_children_order())));
    if (prim.property_order()) fields.push_back(field(field::kPropertyOrder, token_vector(*prim.property_order())));
    // A variant's path is "<prim>{set=name}", made by its set.
    const std::uint32_t here = variant ? parent : child_path(parent, separator, name_token(prim.name()));
    add_spec(here, variant ? SpecType::kVariant : SpecType::kPrim, fields);

    prim_paths_.push_back(here);
    for (const auto& c : prim.children()) add_prim(*c, here, variant ? 0 : '/');
    for (const auto& set : prim.variant_sets()) {
      Fields set_fields;
      set_fields.push_back(field(field::kVariantChildren, name_vector(set->variants())));
      add_spec(child_path(here, 0, token("{" + set->name() + "=}")), SpecType::kVariantSet, set_fields);
      for (const auto& v : set->variants()) {
        add_prim(*v, child_path(here, 0, token("{" + set->name() + "=" + v->name() + "}")), 0);
      }
    }
  }
  // The names of a list of specs as a token vector.
  template <class List>
  ValueRep name_vector(const List& list) {
    const std::size_t start = begin_blob(false);
    put(out_, static_cast<std::uint64_t>(list.size()));
    for (const auto& item : list) put(out_, name_token(item->name()));
    return keep_unique(start, ValueRep::make(ValueType::kTokenVector, false, false, 0));
  }

  // The properties of `prim` and of the prims below it, visited in the
  // order add_prim visited the prims (whose paths it kept).
  void add_properties(const PrimSpec& prim) {
    const std::uint32_t here = prim_paths_[next_prim_++];
    for (const auto& p : prim.properties()) add_property(*p, here);
    for (const auto& c : prim.children()) add_properties(*c);
    for (const auto& set : prim.variant_sets()) {
      for (const auto& v : set->variants()) add_properties(*v);
    }
  }
  // What finds values, names and fields again is not needed once every spec
  // is written: freed before the sections are built.
  void release_lookup_tables() {
    token_table_.release();
    free_memory(string_of_token_);
    path_nodes_.release();
    free_memory(path_text_index_);
    field_table_.release();
    fieldset_table_.release();
    blob_table_.release();
    free_memory(blobs_);
    free_memory(scalars_);
    array_memo_table_.release();
    free_memory(array_memo_);
    free_memory(array_memo_bytes_);
    free_memory(scratch_);
    free_memory(fields_scratch_);
  }

  void add_property(const PropertySpec& prop, std::uint32_t owner) {
    where_property_ = &prop;
    Fields& fields = fields_scratch_;
    fields.clear();
    fields.push_back(field(field::kCustom, inline_rep(ValueType::kBool, prop.custom() ? 1 : 0)));
    if (prop.is_attribute()) {
      const auto& attr = static_cast<const AttributeSpec&>(prop);
      fields.push_back(field(field::kTypeName, inline_rep(ValueType::kToken, name_token(attr.type_name()))));
      fields.push_back(field(field::kVariability, inline_rep(ValueType::kVariability,
                                                             prop.uniform() ? kVariabilityUniform : kVariabilityVarying)));
      if (attr.default_value()) fields.push_back(field(field::kDefault, value(*attr.default_value(), attr.type_name())));
      if (attr.has_time_samples()) {
        fields.push_back(field(field::kTimeSamples, time_samples(attr.time_samples(), attr.type_name())));
      }
      if (!attr.connections().empty()) fields.push_back(field(field::kConnectionPaths, path_list_op(attr.connections())));
    } else {
      const auto& rel = static_cast<const RelationshipSpec&>(prop);
      fields.push_back(field(field::kVariability, inline_rep(ValueType::kVariability,
                                                             prop.uniform() ? kVariabilityUniform : kVariabilityVarying)));
      if (!rel.targets().empty()) fields.push_back(field(field::kTargetPaths, path_list_op(rel.targets())));
    }
    for (const Field& f : prop.fields()) metadata(fields, f, false);
    add_spec(child_path(owner, '.', name_token(prop.name())),
             prop.is_attribute() ? SpecType::kAttribute : SpecType::kRelationship, fields);
  }

  // ---- sections ----
  void write_sections() {
    // The path tree interns its element tokens: built before TOKENS is written.
    prepare_paths();
    const std::size_t path_count = path_nodes_list_.size();
    // Each list is freed once written, for the next section's scratch.
    free_memory(path_nodes_list_);
    std::vector<std::pair<std::string_view, std::pair<std::size_t, std::size_t>>> sections;
    auto section = [&](std::string_view name, auto&& body) {
      const std::size_t start = out_.size();
      body();
      sections.emplace_back(name, std::make_pair(start, out_.size() - start));
    };
    section(kTokensSection, [&] {
      put(out_, static_cast<std::uint64_t>(token_starts_.size() - 1));
      put(out_, static_cast<std::uint64_t>(token_bytes_.size()));
      append_sized_lz4(out_, token_bytes_);
    });
    section(kStringsSection, [&] {
      put(out_, static_cast<std::uint64_t>(strings_.size()));
      put_span(out_, std::span<const std::uint32_t>(strings_));
    });
    section(kFieldsSection, [&] {
      put(out_, static_cast<std::uint64_t>(field_names_.size()));
      append_int_block(out_, std::span<const std::uint32_t>(field_names_));
      append_sized_lz4(out_, std::string_view(reinterpret_cast<const char*>(field_reps_.data()),
                                              field_reps_.size() * sizeof(std::uint64_t)));
      free_memory(field_names_);
      free_memory(field_reps_);
    });
    section(kFieldSetsSection, [&] {
      put(out_, static_cast<std::uint64_t>(fieldsets_.size()));
      append_int_block(out_, std::span<const std::uint32_t>(fieldsets_));
      free_memory(fieldsets_);
    });
    section(kPathsSection, [&] { write_paths(path_count); });
    section(kSpecsSection, [&] {
      put(out_, static_cast<std::uint64_t>(spec_paths_.size()));
      append_int_block(out_, std::span<const std::uint32_t>(spec_paths_));
      append_int_block(out_, std::span<const std::uint32_t>(spec_sets_));
      free_memory(spec_paths_);
      free_memory(spec_sets_);
      const List<std::uint32_t> types(spec_types_.begin(), spec_types_.end());
      append_int_block(out_, std::span<const std::uint32_t>(types));
    });
    const std::size_t toc = out_.size();
    put(out_, static_cast<std::uint64_t>(sections.size()));
    for (const auto& [name, place] : sections) {
      char record_name[kSectionNameSize] = {};
      std::memcpy(record_name, name.data(), name.size());
      out_.append(record_name, kSectionNameSize);
      put(out_, static_cast<std::int64_t>(place.first));
      put(out_, static_cast<std::int64_t>(place.second));
    }
    Bootstrap header{};
    std::memcpy(header.magic, kMagic.data(), kMagic.size());
    header.version[0] = version_.major;
    header.version[1] = version_.minor;
    header.version[2] = version_.patch;
    header.toc_offset = static_cast<std::int64_t>(toc);
    std::memcpy(out_.data(), &header, sizeof header);
  }

  // The path tree, depth first from "/", children in the order of their
  // paths' texts (siblings share the parent's text, so the order of what
  // follows it: separator and element).
  void prepare_paths() {
    const std::uint32_t root = root_path();
    const std::size_t n = path_nodes_list_.size();
    // Children of each node, contiguous (counting sort by parent).
    List<std::uint32_t> first(n + 1, 0);
    for (const PathNode& node : path_nodes_list_) {
      if (node.parent != kInvalidIndex) ++first[node.parent + 1];
    }
    for (std::size_t i = 0; i < n; ++i) first[i + 1] += first[i];
    List<std::uint32_t> kids(first[n]);
    {
      List<std::uint32_t> fill(first.begin(), first.end() - 1);
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t parent = path_nodes_list_[i].parent;
        if (parent != kInvalidIndex) kids[fill[parent]++] = i;
      }
    }
    const auto suffix_less = [this](std::uint32_t a, std::uint32_t b) {
      const PathNode& x = path_nodes_list_[a];
      const PathNode& y = path_nodes_list_[b];
      const std::string_view tx = token_text(x.element());
      const std::string_view ty = token_text(y.element());
      const std::size_t nx = tx.size() + (x.separator() != 0);
      const std::size_t ny = ty.size() + (y.separator() != 0);
      const auto at = [](const PathNode& node, std::string_view text, std::size_t i) {
        return static_cast<unsigned char>(node.separator() != 0 ? (i == 0 ? node.separator() : text[i - 1]) : text[i]);
      };
      for (std::size_t i = 0; i < nx && i < ny; ++i) {
        const unsigned char cx = at(x, tx, i);
        const unsigned char cy = at(y, ty, i);
        if (cx != cy) return cx < cy;
      }
      return nx < ny;
    };
    for (std::size_t i = 0; i < n; ++i) std::sort(kids.begin() + first[i], kids.begin() + first[i + 1], suffix_less);

    List<std::uint32_t> index;
    List<std::int32_t> element;
    List<std::int32_t> jump;
    index.reserve(n);
    element.reserve(n);
    jump.reserve(n);
    // (node, whether a next sibling follows); as deep as the prims nest.
    const auto emit = [&](const auto& self, std::uint32_t p, bool has_sibling) -> void {
      const std::size_t at = index.size();
      index.push_back(p);
      const PathNode& node = path_nodes_list_[p];
      const auto token_index = static_cast<std::int32_t>(node.element());
      element.push_back(node.separator() == '.' ? -token_index : token_index);
      jump.push_back(0);
      const std::uint32_t begin = first[p];
      const std::uint32_t end = first[p + 1];
      for (std::uint32_t k = begin; k < end; ++k) self(self, kids[k], k + 1 < end);
      const bool has_child = begin != end;
      if (has_child && has_sibling) jump[at] = static_cast<std::int32_t>(index.size() - at);
      else if (has_child) jump[at] = kPathJumpChildOnly;
      else if (has_sibling) jump[at] = kPathJumpSiblingOnly;
      else jump[at] = kPathJumpLeaf;
    };
    emit(emit, root, false);
    tree_index_ = std::move(index);
    tree_element_ = std::move(element);
    tree_jump_ = std::move(jump);
  }
  void write_paths(std::size_t path_count) {
    const auto& index = tree_index_;
    const auto& element = tree_element_;
    const auto& jump = tree_jump_;
    put(out_, static_cast<std::uint64_t>(path_count));
    put(out_, static_cast<std::uint64_t>(index.size()));
    append_int_block(out_, std::span<const std::uint32_t>(index));
    append_int_block(out_, std::span<const std::int32_t>(element));
    append_int_block(out_, std::span<const std::int32_t>(jump));
    free_memory(tree_index_);
    free_memory(tree_element_);
    free_memory(tree_jump_);
  }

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

}  // namespace

std::string write_crate(const Layer& layer) { return Writer(layer).write(); }

}  // namespace usd::crate
