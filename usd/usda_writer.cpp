#include "usd/usda_writer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <span>
#include <type_traits>

#include "usd/detail/huge_pages.h"
#include "usd/detail/short_numbers.h"
#include "usd/errors.h"

namespace usd {
namespace {

// ---- the output ----------------------------------------------------------------

// A streamed write hands the text on in pieces of about this size.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
// Numbers are written in runs of at most this many bytes, with one check for
// room per run; a streamed piece overshoots kPieceBytes by less than a run.
constexpr std::size_t kRunBytes = 4096;

// The output string is lengthened by as much as it holds, from 64 bytes up
// to this much at a time: a short text (one value's) stays short.
constexpr std::size_t kGrowBytes = 64 * 1024;
constexpr std::size_t kFirstGrowBytes = 64;

using Sink = std::function<void(std::string_view)>;

// The text being written, appended straight into the bytes of the output
// string: numbers go from std::to_chars into it, quoted strings are escaped
// into it. The string's length runs ahead of the text by at most a chunk
// (zero bytes, inside the capacity reserved from the layer's estimated size,
// so nothing moves) and is cut back to the text when the Out goes, also when
// the writer throws. With a sink, the text is handed on in pieces and the
// same bytes are filled again.
class Out {
 public:
  // `before_growing`, when given, is called with the bytes of each new room
  // the string takes, before it takes it (see value_text).
  explicit Out(std::string& s, const Sink* sink = nullptr,
               const std::function<void(std::size_t)>* before_growing = nullptr)
      : s_(s), sink_(sink), before_growing_(before_growing), p_(s.data() + s.size()), end_(p_) {}
  ~Out() { s_.resize(size()); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  [[nodiscard]] std::size_t size() const { return static_cast<std::size_t>(p_ - s_.data()); }
  // Room for `n` bytes at the end of the text: write them, then advance().
  [[nodiscard]] char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void advance(char* to) { p_ = to; }
  // Drops the text after the first `size` bytes.
  void truncate(std::size_t size) { p_ = s_.data() + size; }

  void put(char c) {
    *room(1) = c;
    ++p_;
  }
  void put(std::string_view text) {
    if (text.empty()) return;
    std::memcpy(room(text.size()), text.data(), text.size());
    p_ += text.size();
  }
  void spaces(std::size_t n) {
    std::memset(room(n), ' ', n);
    p_ += n;
  }

  // Hands the text to the sink once it has grown to a piece (nothing
  // without a sink). Not while a part of the text may still be taken back.
  void flush_if_full() {
    if (sink_ != nullptr && size() >= kPieceBytes) flush();
  }
  // Hands the rest of the text to the sink.
  void flush() {
    if (size() != 0) (*sink_)(std::string_view(s_.data(), size()));
    p_ = s_.data();
  }

 private:
  void grow(std::size_t n) {
    const std::size_t used = size();
    const std::size_t want = used + std::max(n, std::clamp(used, kFirstGrowBytes, kGrowBytes));
    if (before_growing_ != nullptr && want > s_.capacity()) {
      // At least twice the old room, as the string itself would take, so the
      // bytes reported are the bytes allocated (and the terminator).
      const std::size_t room = std::max(want, 2 * s_.capacity());
      (*before_growing_)(room + 1);
      s_.reserve(room);
    }
    s_.resize(want);
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  const Sink* sink_;
  const std::function<void(std::size_t)>* before_growing_;
  char* p_;
  char* end_;
};

// The longest text of one element of kind T (a number's longest shortest
// form: "-1.17549435e-38" for a float, "-2.2250738585072014e-308" for a
// double), 0 for kinds of varying length.
template <class T>
constexpr std::size_t element_bound() {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::uint8_t>) return 3;
  else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t>) return 11;
  else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) return 20;
  else if constexpr (std::is_same_v<T, Half> || std::is_same_v<T, float>) return 15;
  else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, TimeCode>) return 24;
  else if constexpr (requires(T t) { t.v; }) return 4 * (element_bound<typename decltype(T::v)::value_type>() + 2) + 2;
  else if constexpr (requires(T t) { t.m; }) return std::tuple_size_v<decltype(T::m)> * 26 + 16;
  else if constexpr (requires { std::tuple_size<T>::value; typename T::value_type; })
    return std::tuple_size_v<T> * (element_bound<typename T::value_type>() + 2) + 2;
  else return 0;
}

template <class F>
char* write_float(char* p, F v) {
  if (std::isnan(v)) {
    std::memcpy(p, "nan", 3);
    return p + 3;
  }
  if (std::isinf(v)) {
    if (v < 0) *p++ = '-';
    std::memcpy(p, "inf", 3);
    return p + 3;
  }
  if constexpr (std::is_same_v<F, float> || std::is_same_v<F, double>) {
    if (char* q = detail::write_short_decimal(p, v)) return q;
  }
  return std::to_chars(p, p + element_bound<F>(), v).ptr;
}

// One element of a fixed-length kind at `p`, which has element_bound<T>() bytes.
template <class T>
char* write_element(char* p, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    *p++ = v ? '1' : '0';  // OpenUSD writes bool values as 0 and 1
    return p;
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return std::to_chars(p, p + 3, static_cast<unsigned>(v)).ptr;
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_chars(p, p + element_bound<T>(), v).ptr;
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return write_float(p, v);
  } else if constexpr (std::is_same_v<T, Half> || std::is_same_v<T, TimeCode>) {
    return write_float(p, v.value);
  } else if constexpr (requires { v.v; }) {  // quaternions
    *p++ = '(';
    for (std::size_t i = 0; i < 4; ++i) {
      if (i) {
        *p++ = ',';
        *p++ = ' ';
      }
      p = write_element(p, v.v[i]);
    }
    *p++ = ')';
    return p;
  } else if constexpr (requires { v.m; }) {  // matrices
    constexpr std::size_t cells = std::tuple_size_v<decltype(T::m)>;
    constexpr std::size_t n = cells == 4 ? 2 : cells == 9 ? 3 : 4;
    *p++ = '(';
    *p++ = ' ';
    for (std::size_t r = 0; r < n; ++r) {
      if (r) {
        *p++ = ',';
        *p++ = ' ';
      }
      *p++ = '(';
      for (std::size_t c = 0; c < n; ++c) {
        if (c) {
          *p++ = ',';
          *p++ = ' ';
        }
        p = write_float(p, v.m[r * n + c]);
      }
      *p++ = ')';
    }
    *p++ = ' ';
    *p++ = ')';
    return p;
  } else {  // std::array tuples
    *p++ = '(';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) {
        *p++ = ',';
        *p++ = ' ';
      }
      p = write_element(p, v[i]);
    }
    *p++ = ')';
    return p;
  }
}

// OpenUSD's dictionary-order comparison of field names: case-insensitive,
// digit runs compared as numbers, ties broken by plain byte order.
bool dictionary_less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    if (std::isdigit(ca) && std::isdigit(cb)) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
      while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
      std::string_view na = a.substr(i, ie - i), nb = b.substr(j, je - j);
      while (na.size() > 1 && na[0] == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb[0] == '0') nb.remove_prefix(1);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ie;
      j = je;
      continue;
    }
    int la = std::tolower(ca), lb = std::tolower(cb);
    if (la != lb) return la < lb;
    ++i;
    ++j;
  }
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  return a < b;
}

// Pointers to some of a spec's fields (or a dictionary's entries) in the
// order they are written, stably sorted by `less` on their keys. A spec has
// few fields, so they usually fit inline and no memory is taken per spec.
template <class T>
class Sorted {
 public:
  template <class Keep, class Less>
  Sorted(const std::vector<T>& items, Keep keep, Less less) {
    for (const T& item : items) {
      if (keep(item)) push(&item);
    }
    const T** first = data();
    const T** last = first + n_;
    auto by_key = [&less](const T* a, const T* b) { return less(a->key, b->key); };
    if (n_ <= kInline) {
      // Insertion sort: stable, and free of the buffer std::stable_sort takes.
      for (const T** i = first + 1; i < last; ++i) {
        for (const T** j = i; j > first && by_key(*j, *(j - 1)); --j) std::swap(*j, *(j - 1));
      }
    } else {
      std::stable_sort(first, last, by_key);
    }
  }
  [[nodiscard]] bool empty() const { return n_ == 0; }
  [[nodiscard]] std::span<const T* const> items() const { return {heap_.empty() ? inline_.data() : heap_.data(), n_}; }

 private:
  static constexpr std::size_t kInline = 16;
  const T** data() { return heap_.empty() ? inline_.data() : heap_.data(); }
  void push(const T* p) {
    if (heap_.empty() && n_ < kInline) {
      inline_[n_++] = p;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(n_));
    heap_.push_back(p);
    ++n_;
  }
  std::array<const T*, kInline> inline_{};
  std::vector<const T*> heap_;
  std::size_t n_ = 0;
};

// The text of a string, token or asset path value, as Value::as_text gives it
// but without a copy.
std::optional<std::string_view> text_view(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v.storage())) return *s;
  if (const auto* t = std::get_if<Token>(&v.storage())) return t->text;
  if (const auto* a = std::get_if<AssetPath>(&v.storage())) return a->path;
  return std::nullopt;
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---- the size estimate -----------------------------------------------------------

// Bytes of the text of `v` as written: the longest form for numbers, the
// plain length plus quotes for texts. Only used to reserve the output.
std::size_t value_size(const Value& v);

template <class T>
std::size_t item_size(const T& x) {
  if constexpr (constexpr std::size_t bound = element_bound<T>(); bound != 0) return bound;
  else if constexpr (std::is_same_v<T, std::string>) return x.size() + 2;
  else if constexpr (std::is_same_v<T, Token>) return x.text.size() + 2;
  else if constexpr (std::is_same_v<T, AssetPath>) return x.path.size() + 2;
  else if constexpr (std::is_same_v<T, Path>) return x.text().size() + 2;
  else if constexpr (std::is_same_v<T, Reference>) return x.asset_path.size() + x.prim_path.text().size() + 64;
  else if constexpr (std::is_same_v<T, SubLayer>) return x.asset_path.size() + 64;
  else return 0;
}

template <class T>
std::size_t items_size(const std::vector<T>& items) {
  if constexpr (constexpr std::size_t bound = element_bound<T>(); bound != 0) {
    return 2 + items.size() * (bound + 2);
  } else {
    std::size_t n = 2;
    for (const T& x : items) n += item_size(x) + 2;
    return n;
  }
}

template <class T>
std::size_t list_op_size(const ListOp<T>& op) {
  return 96 + items_size(op.explicit_items) + items_size(op.added) + items_size(op.prepended) +
         items_size(op.appended) + items_size(op.deleted) + items_size(op.ordered);
}

std::size_t dictionary_size(const Dictionary& d) {
  std::size_t n = 4;
  for (const DictEntry& e : d.entries) n += 48 + e.key.size() + value_size(e.value);
  return n;
}

std::size_t value_size(const Value& v) {
  return v.visit([](const auto& x) -> std::size_t {
    using T = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<T, RawText>) return x.text.size();
    else if constexpr (std::is_same_v<T, Dictionary>) return dictionary_size(x);
    else if constexpr (std::is_same_v<T, std::vector<bool>>) return 2 + 3 * x.size();
    else if constexpr (requires { x.explicit_items; }) return list_op_size(x);
    else if constexpr (IsVector<T>::value) return items_size(x);
    else if constexpr (std::is_same_v<T, ValueBlock>) return 4;
    else return item_size(x);
  });
}

std::size_t fields_size(const std::vector<Field>& fields) {
  std::size_t n = 0;
  for (const Field& f : fields) n += 32 + f.key.size() + value_size(f.value);
  return n;
}

std::size_t prim_size(const PrimSpec& p, std::size_t depth);

std::size_t prim_body_size(const PrimSpec& p, std::size_t depth) {
  const std::size_t indent = 4 * (depth + 1);
  std::size_t n = 0;
  for (const auto& prop : p.properties()) {
    n += 2 * (indent + 48 + prop->name().size()) + fields_size(prop->fields());
    if (prop->is_attribute()) {
      const auto& a = static_cast<const AttributeSpec&>(*prop);
      n += 2 * a.type_name().size();
      if (a.default_value()) n += value_size(*a.default_value());
      std::visit(
          [&](const auto& values) {
            using V = typename std::decay_t<decltype(values)>::value_type;
            if constexpr (std::is_same_v<V, Value>) {
              for (const Value& sample : values) n += indent + 32 + value_size(sample);
            } else {
              n += values.size() * (indent + 32 + element_bound<V>());
            }
          },
          a.time_samples().values());
      n += list_op_size(a.connections());
    } else {
      n += list_op_size(static_cast<const RelationshipSpec&>(*prop).targets());
    }
  }
  for (const auto& child : p.children()) n += prim_size(*child, depth + 1);
  for (const auto& set : p.variant_sets()) {
    n += indent + 32 + set->name().size();
    for (const auto& variant : set->variants()) n += prim_size(*variant, depth + 1);
  }
  return n;
}

std::size_t prim_size(const PrimSpec& p, std::size_t depth) {
  return 2 * (4 * depth) + 32 + p.name().size() + p.type_name().size() + fields_size(p.fields()) +
         prim_body_size(p, depth);
}

std::size_t layer_size(const Layer& layer) {
  std::size_t n = 64 + fields_size(layer.fields());
  for (const auto& prim : layer.root_prims()) n += prim_size(*prim, 0);
  return n;
}

// ---- the writer ------------------------------------------------------------------

// A statement's name in parts, so that "uniform double3 a.connect" is written
// without building it first.
using KeyParts = std::span<const std::string_view>;

class Writer {
 public:
  explicit Writer(Out& out) : out_(out) {}

  void layer(const Layer& layer) {
    out_.put("#usda 1.0\n");
    // The metadata block is dropped again when it turns out empty.
    const std::size_t block = out_.size();
    out_.put("(\n");
    layer_metadata(layer);
    if (out_.size() == block + 2) out_.truncate(block);
    else out_.put(")\n");
    if (const auto& order = layer.root_prim_order()) {
      out_.put("\nreorder rootPrims = ");
      name_vector(*order);
      out_.put('\n');
    }
    for (const auto& prim : layer.root_prims()) {
      out_.put('\n');
      this->prim(*prim, 0);
    }
    out_.put('\n');
  }

  void value(const Value& v) {
    v.visit([this](const auto& x) {
      using T = std::decay_t<decltype(x)>;
      if constexpr (std::is_same_v<T, ValueBlock>) {
        out_.put("None");
      } else if constexpr (std::is_same_v<T, RawText>) {
        out_.put(x.text);
      } else if constexpr (std::is_same_v<T, Dictionary>) {
        dictionary(x, 0);
      } else if constexpr (std::is_same_v<T, TokenListOp> || std::is_same_v<T, StringListOp> ||
                           std::is_same_v<T, PathListOp> || std::is_same_v<T, ReferenceListOp> ||
                           std::is_same_v<T, std::vector<SubLayer>>) {
        throw UsdError("a list op or sublayer list is not a single value");
      } else if constexpr (IsVector<T>::value) {
        array(x);
      } else {
        scalar(x);
      }
    });
  }

 private:
  void indent(std::size_t depth) { out_.spaces(4 * depth); }

  void quoted(std::string_view text) {
    char* p = out_.room(detail::quoted_size_bound(text.size()));
    out_.advance(detail::write_quoted_string(p, text));
  }
  void asset_path(std::string_view path) {
    char* p = out_.room(detail::quoted_size_bound(path.size()));
    out_.advance(detail::write_quoted_asset_path(p, path));
  }
  void path(const Path& p) {
    out_.put('<');
    out_.put(p.text());
    out_.put('>');
  }
  void number(double v) { out_.advance(write_float(out_.room(element_bound<double>()), v)); }

  // One element of a value.
  template <class T>
  void scalar(const T& v) {
    if constexpr (element_bound<T>() != 0) {
      out_.advance(write_element(out_.room(element_bound<T>()), v));
    } else if constexpr (std::is_same_v<T, std::string>) {
      quoted(v);
    } else if constexpr (std::is_same_v<T, Token>) {
      quoted(v.text);
    } else if constexpr (std::is_same_v<T, AssetPath>) {
      asset_path(v.path);
    } else {
      static_assert(std::is_same_v<T, Path>);
      path(v);
    }
  }

  template <class T>
  void array(const std::vector<T>& v) {
    out_.put('[');
    if constexpr (constexpr std::size_t bound = element_bound<T>(); bound != 0) {
      // Room is taken for a run of elements at a time, so the loop writes
      // numbers without a check per element.
      constexpr std::size_t kRun = std::max<std::size_t>(1, kRunBytes / (bound + 2));
      for (std::size_t i = 0; i < v.size();) {
        const std::size_t end = std::min(v.size(), i + kRun);
        char* p = out_.room((end - i) * (bound + 2));
        for (; i < end; ++i) {
          if (i) {
            *p++ = ',';
            *p++ = ' ';
          }
          if constexpr (std::is_same_v<T, bool>) p = write_element(p, static_cast<bool>(v[i]));
          else p = write_element(p, v[i]);
        }
        out_.advance(p);
        out_.flush_if_full();
      }
    } else {
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out_.put(", ");
        scalar(v[i]);
      }
    }
    out_.put(']');
  }

  // ---- metadata ----

  void layer_metadata(const Layer& layer) {
    const Value* comment = layer.field("comment");
    if (comment != nullptr) {
      if (std::optional<std::string_view> text = text_view(*comment); text && !text->empty()) {
        indent(1);
        quoted(*text);
        out_.put('\n');
      }
    }
    // Layer fields are sorted by plain byte order in OpenUSD's layer header.
    const Sorted<Field> fields(
        layer.fields(), [](const Field& f) { return f.key != "comment"; },
        [](std::string_view a, std::string_view b) { return a < b; });
    for (const Field* f : fields.items()) {
      if (f->key == "subLayers" && f->value.holds<std::vector<SubLayer>>()) {
        const auto& subs = f->value.get<std::vector<SubLayer>>();
        indent(1);
        out_.put("subLayers = [\n");
        for (std::size_t i = 0; i < subs.size(); ++i) {
          indent(2);
          asset_path(subs[i].asset_path);
          layer_offset_inline(subs[i].offset);
          out_.put(i + 1 < subs.size() ? ",\n" : "\n");
        }
        indent(1);
        out_.put("]\n");
      } else {
        field(*f, 1);
      }
    }
  }

  // One metadata entry at `depth`, ending with a newline.
  void field(const Field& f, std::size_t depth) {
    const Value& v = f.value;
    const std::string_view key = f.key == "documentation" ? std::string_view("doc") : std::string_view(f.key);
    const KeyParts parts(&key, 1);
    if (v.holds<TokenListOp>()) return list_op(parts, v.get<TokenListOp>(), depth);
    if (v.holds<StringListOp>()) return list_op(parts, v.get<StringListOp>(), depth);
    if (v.holds<PathListOp>()) return list_op(parts, v.get<PathListOp>(), depth);
    if (v.holds<ReferenceListOp>()) return list_op(parts, v.get<ReferenceListOp>(), depth);
    indent(depth);
    out_.put(key);
    out_.put(" = ");
    if (v.holds<Dictionary>()) {
      dictionary(v.get<Dictionary>(), depth);
      return;
    }
    if (v.holds<bool>()) {
      out_.put(v.get<bool>() ? "true" : "false");  // metadata booleans are words
    } else if (v.holds<std::vector<SubLayer>>()) {
      throw UsdError("sublayers are layer metadata only");
    } else {
      value(v);
    }
    out_.put('\n');
  }

  // "{\n" entries "}\n": keys sorted, each with its type name.
  void dictionary(const Dictionary& d, std::size_t depth) {
    const Sorted<DictEntry> entries(
        d.entries, [](const DictEntry&) { return true; },
        [](std::string_view a, std::string_view b) { return a < b; });
    out_.put("{\n");
    for (const DictEntry* e : entries.items()) {
      indent(depth + 1);
      if (e->value.holds<Dictionary>()) {
        out_.put("dictionary ");
        dictionary_key(e->key);
        out_.put(" = ");
        dictionary(e->value.get<Dictionary>(), depth + 1);
        continue;
      }
      if (std::string_view role = e->value.role_type_name(); !role.empty()) {
        out_.put(role);
      } else {
        const std::string_view base = kind_name(e->value.kind());
        if (base.empty()) {
          throw UsdError("dictionary entry " + quote_string(e->key) + " holds a value with no USDA type");
        }
        out_.put(base);
        if (e->value.is_array()) out_.put("[]");
      }
      out_.put(' ');
      dictionary_key(e->key);
      out_.put(" = ");
      value(e->value);
      out_.put('\n');
    }
    indent(depth);
    out_.put("}\n");
  }

  void dictionary_key(std::string_view key) {
    if (is_valid_identifier(key)) out_.put(key);
    else quoted(key);
  }

  void layer_offset_inline(const LayerOffset& o) {
    if (o.is_identity()) return;
    out_.put(" (");
    if (o.offset != 0) {
      out_.put("offset = ");
      number(o.offset);
    }
    if (o.scale != 1) {
      if (o.offset != 0) out_.put("; ");
      out_.put("scale = ");
      number(o.scale);
    }
    out_.put(')');
  }

  void list_item(const Token& t, std::size_t) { quoted(t.text); }
  void list_item(const std::string& s, std::size_t) { quoted(s); }
  void list_item(const Path& p, std::size_t depth) {
    indent(depth);
    path(p);
  }
  void list_item(const Reference& r, std::size_t depth) {
    indent(depth);
    if (!r.asset_path.empty()) {
      asset_path(r.asset_path);
      if (!r.prim_path.empty()) path(r.prim_path);
    } else {
      path(r.prim_path);  // an internal reference always names a path, "<>" for the default prim
    }
    if (r.custom_data.empty()) {
      layer_offset_inline(r.offset);
      return;
    }
    out_.put(" (\n");
    if (r.offset.offset != 0) {
      indent(depth + 1);
      out_.put("offset = ");
      number(r.offset.offset);
      out_.put('\n');
    }
    if (r.offset.scale != 1) {
      indent(depth + 1);
      out_.put("scale = ");
      number(r.offset.scale);
      out_.put('\n');
    }
    indent(depth + 1);
    out_.put("customData = ");
    dictionary(r.custom_data, depth + 1);
    indent(depth);
    out_.put(')');
  }

  template <class T>
  static constexpr bool kItemPerLine = std::is_same_v<T, Path> || std::is_same_v<T, Reference>;

  template <class T>
  void list(const std::vector<T>& items, std::size_t depth) {
    if (items.empty()) {
      out_.put("None");
      return;
    }
    bool single_bare = items.size() == 1 && ((std::is_same_v<T, Path>) ||
                                            (std::is_same_v<T, Reference> && bare_reference(items[0])));
    if (single_bare) {
      list_item(items[0], 0);
      return;
    }
    if constexpr (kItemPerLine<T>) {
      out_.put("[\n");
      for (std::size_t i = 0; i < items.size(); ++i) {
        list_item(items[i], depth + 1);
        out_.put(i + 1 < items.size() ? ",\n" : "\n");
      }
      indent(depth);
      out_.put(']');
    } else {
      out_.put('[');
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out_.put(", ");
        list_item(items[i], 0);
      }
      out_.put(']');
    }
  }

  template <class T>
  static bool bare_reference(const T& item) {
    if constexpr (std::is_same_v<T, Reference>) return item.custom_data.empty();
    return false;
  }

  // "variantSets" uses OpenUSD's name-vector form: one name bare, more in brackets.
  void name_vector(const std::vector<std::string>& names) {
    if (names.size() == 1) {
      quoted(names[0]);
      return;
    }
    out_.put('[');
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out_.put(", ");
      quoted(names[i]);
    }
    out_.put(']');
  }

  template <class T>
  void list_op_line(std::string_view op, KeyParts key, const std::vector<T>& items, std::size_t depth) {
    indent(depth);
    if (!op.empty()) {
      out_.put(op);
      out_.put(' ');
    }
    for (std::string_view part : key) out_.put(part);
    out_.put(" = ");
    if constexpr (std::is_same_v<T, std::string>) {
      if (key.size() == 1 && key[0] == "variantSets" && !items.empty()) {
        name_vector(items);
        out_.put('\n');
        return;
      }
    }
    list(items, depth);
    out_.put('\n');
  }

  template <class T>
  void list_op(KeyParts key, const ListOp<T>& op, std::size_t depth) {
    if (op.is_explicit) return list_op_line("", key, op.explicit_items, depth);
    if (!op.deleted.empty()) list_op_line("delete", key, op.deleted, depth);
    if (!op.added.empty()) list_op_line("add", key, op.added, depth);
    if (!op.prepended.empty()) list_op_line("prepend", key, op.prepended, depth);
    if (!op.appended.empty()) list_op_line("append", key, op.appended, depth);
    if (!op.ordered.empty()) list_op_line("reorder", key, op.ordered, depth);
  }

  // " (\n" comment and sorted fields ")" after a declaration; nothing when empty.
  void metadata_block(const SpecFields& spec, std::size_t depth) {
    if (spec.fields().empty()) return;
    const Value* comment = spec.field("comment");
    const std::optional<std::string_view> comment_text = comment != nullptr ? text_view(*comment) : std::nullopt;
    const bool has_comment = comment_text && !comment_text->empty();
    const Sorted<Field> fields(
        spec.fields(), [](const Field& f) { return f.key != "comment"; },
        [](std::string_view a, std::string_view b) { return dictionary_less(a, b); });
    if (!has_comment && fields.empty()) return;
    out_.put(" (\n");
    if (has_comment) {
      indent(depth + 1);
      quoted(*comment_text);
      out_.put('\n');
    }
    for (const Field* f : fields.items()) field(*f, depth + 1);
    indent(depth);
    out_.put(')');
  }

  // ---- specs ----

  void prim(const PrimSpec& p, std::size_t depth) {
    indent(depth);
    out_.put(specifier_text(p.specifier()));
    if (!p.type_name().empty()) {
      out_.put(' ');
      out_.put(p.type_name());
    }
    out_.put(' ');
    quoted(p.name());
    metadata_block(p, depth);
    out_.put('\n');
    indent(depth);
    out_.put("{\n");
    prim_body(p, depth);
    indent(depth);
    out_.put("}\n");
  }

  void prim_body(const PrimSpec& p, std::size_t depth) {
    if (const auto& order = p.property_order()) {
      indent(depth + 1);
      out_.put("reorder properties = ");
      name_vector(*order);
      out_.put('\n');
    }
    if (const auto& order = p.name_children_order()) {
      indent(depth + 1);
      out_.put("reorder nameChildren = ");
      name_vector(*order);
      out_.put('\n');
    }
    for (const auto& prop : p.properties()) {
      if (prop->is_attribute()) {
        attribute(static_cast<const AttributeSpec&>(*prop), depth + 1);
      } else {
        relationship(static_cast<const RelationshipSpec&>(*prop), depth + 1);
      }
      out_.flush_if_full();
    }
    if (!p.properties().empty() && !p.children().empty()) out_.put('\n');
    bool first = true;
    for (const auto& child : p.children()) {
      if (!first) out_.put('\n');
      first = false;
      prim(*child, depth + 1);
    }
    for (const auto& set : p.variant_sets()) variant_set(*set, depth + 1);
  }

  void variant_set(const VariantSetSpec& set, std::size_t depth) {
    indent(depth);
    out_.put("variantSet ");
    quoted(set.name());
    out_.put(" = {\n");
    for (const auto& variant : set.variants()) {
      indent(depth + 1);
      quoted(variant->name());
      metadata_block(*variant, depth + 1);
      out_.put(" {\n");
      prim_body(*variant, depth + 1);
      // OpenUSD leaves a blank line before a variant's closing brace.
      out_.put('\n');
      indent(depth + 1);
      out_.put("}\n");
    }
    indent(depth);
    out_.put("}\n");
  }

  void attribute(const AttributeSpec& a, std::size_t depth) {
    const std::string_view variability = a.uniform() ? "uniform " : "";
    const bool has_meta = !a.fields().empty();
    const bool has_default = a.default_value().has_value();
    const bool has_samples = a.has_time_samples();
    const bool has_connections = !a.connections().empty();
    // The declaration line carries custom, the default and the metadata, so
    // it is written whenever one of them (or nothing else) is authored.
    if (has_meta || has_default || a.custom() || (!has_samples && !has_connections)) {
      indent(depth);
      if (a.custom()) out_.put("custom ");
      out_.put(variability);
      out_.put(a.type_name());
      out_.put(' ');
      out_.put(a.name());
      if (has_default) {
        out_.put(" = ");
        value(*a.default_value());
      }
      metadata_block(a, depth);
      out_.put('\n');
    }
    if (has_samples) {
      indent(depth);
      out_.put(variability);
      out_.put(a.type_name());
      out_.put(' ');
      out_.put(a.name());
      const TimeSamples& samples = a.time_samples();
      if (samples.empty()) {
        out_.put(".timeSamples = { }\n");  // an authored, empty set of samples
      } else {
        out_.put(".timeSamples = {\n");
        std::visit([&](const auto& values) { time_samples(samples.times(), values, depth + 1); }, samples.values());
        indent(depth);
        out_.put("}\n");
      }
    }
    if (has_connections) {
      const std::string_view key[] = {variability, a.type_name(), " ", a.name(), ".connect"};
      list_op(key, a.connections(), depth);
    }
  }

  // "<time>: <value>,\n" per sample at `depth`.
  template <class V>
  void time_samples(std::span<const double> times, const std::vector<V>& values, std::size_t depth) {
    if constexpr (std::is_same_v<V, Value>) {
      for (std::size_t i = 0; i < times.size(); ++i) {
        indent(depth);
        number(times[i]);
        out_.put(": ");
        value(values[i]);
        out_.put(",\n");
        out_.flush_if_full();
      }
    } else {
      // A plain series: room for a run of samples at a time, as for arrays.
      const std::size_t per_sample = 4 * depth + element_bound<double>() + element_bound<V>() + 4;
      const std::size_t run = std::max<std::size_t>(1, kRunBytes / per_sample);
      for (std::size_t i = 0; i < times.size();) {
        const std::size_t end = std::min(times.size(), i + run);
        char* p = out_.room((end - i) * per_sample);
        for (; i < end; ++i) {
          std::memset(p, ' ', 4 * depth);
          p = write_float(p + 4 * depth, times[i]);
          *p++ = ':';
          *p++ = ' ';
          p = write_element(p, values[i]);
          *p++ = ',';
          *p++ = '\n';
        }
        out_.advance(p);
        out_.flush_if_full();
      }
    }
  }

  void relationship(const RelationshipSpec& r, std::size_t depth) {
    // Plain `rel` is uniform; a varying relationship says so.
    const std::string_view decl[] = {r.uniform() ? "" : "varying ", "rel ", r.name()};
    const PathListOp& targets = r.targets();
    const bool has_meta = !r.fields().empty();
    auto declaration = [&] {
      indent(depth);
      if (r.custom()) out_.put("custom ");
      for (std::string_view part : decl) out_.put(part);
    };
    if (targets.is_explicit) {
      declaration();
      out_.put(" = ");
      list(targets.explicit_items, depth);
      metadata_block(r, depth);
      out_.put('\n');
      return;
    }
    if (has_meta || r.custom() || targets.empty()) {
      declaration();
      metadata_block(r, depth);
      out_.put('\n');
    }
    list_op(decl, targets, depth);
  }

  Out& out_;
};

}  // namespace

std::string write_usda(const Layer& layer) {
  std::string text;
  text.reserve(layer_size(layer));
  detail::prefer_huge_pages(text.data(), text.capacity());
  {
    Out out(text);
    Writer(out).layer(layer);
  }
  return text;
}

void write_usda(const Layer& layer, const std::function<void(std::string_view)>& sink) {
  std::string text;
  text.reserve(kPieceBytes + 2 * kGrowBytes);
  Out out(text, &sink);
  Writer(out).layer(layer);
  out.flush();
}

void write_value(std::string& out, const Value& value) {
  Out o(out);
  Writer(o).value(value);
}

std::string value_text(const Value& value) { return value_text(value, {}); }

std::string value_text(const Value& value, const std::function<void(std::size_t)>& before_growing) {
  std::string out;
  {
    Out o(out, nullptr, before_growing ? &before_growing : nullptr);
    Writer(o).value(value);
  }
  // Kept by callers (as raw value text): it holds only its own size.
  if (out.capacity() > out.size()) {
    if (before_growing) before_growing(out.size() + 1);
    out.shrink_to_fit();
  }
  return out;
}

}  // namespace usd
