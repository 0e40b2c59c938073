#include "usd/usda_writer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <string_view>

#include "usd/errors.h"

namespace usd {
namespace {

// Four blanks per level.
void indent(std::string& out, std::size_t depth) { out.append(depth * 4, ' '); }

// A streamed write hands the text on in pieces of about this size.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// Numbers are appended in place (no temporary strings): big arrays of points
// and long sample lists are most of a large layer.
template <class F>
void append_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

template <class I>
void append_int(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_path(std::string& out, const Path& p) {
  out += '<';
  out += p.text();
  out += '>';
}

// One element of a value.
template <class T>
void append_scalar(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? '1' : '0';  // OpenUSD writes bool values as 0 and 1
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    append_int(out, static_cast<unsigned>(v));
  } else if constexpr (std::is_integral_v<T>) {
    append_int(out, v);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    append_float(out, v);
  } else if constexpr (std::is_same_v<T, Half>) {
    append_float(out, v.value);
  } else if constexpr (std::is_same_v<T, TimeCode>) {
    append_float(out, v.value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += quote_string(v);
  } else if constexpr (std::is_same_v<T, Token>) {
    out += quote_string(v.text);
  } else if constexpr (std::is_same_v<T, AssetPath>) {
    out += quote_asset_path(v.path);
  } else if constexpr (std::is_same_v<T, Path>) {
    append_path(out, v);
  } else if constexpr (std::is_same_v<T, Quath> || std::is_same_v<T, Quatf> || std::is_same_v<T, Quatd>) {
    out += '(';
    for (std::size_t i = 0; i < 4; ++i) {
      if (i) out += ", ";
      append_scalar(out, v.v[i]);
    }
    out += ')';
  } else if constexpr (std::is_same_v<T, Matrix2d> || std::is_same_v<T, Matrix3d> || std::is_same_v<T, Matrix4d>) {
    constexpr std::size_t n = std::is_same_v<T, Matrix2d> ? 2 : std::is_same_v<T, Matrix3d> ? 3 : 4;
    out += "( ";
    for (std::size_t r = 0; r < n; ++r) {
      if (r) out += ", ";
      out += '(';
      for (std::size_t c = 0; c < n; ++c) {
        if (c) out += ", ";
        append_float(out, v.m[r * n + c]);
      }
      out += ')';
    }
    out += " )";
  } else {
    // std::array tuples
    out += '(';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      append_scalar(out, v[i]);
    }
    out += ')';
  }
}

template <class T>
void append_array(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    append_scalar(out, static_cast<const T&>(v[i]));
  }
  out += ']';
}

void append_bool_array(std::string& out, const std::vector<bool>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += v[i] ? '1' : '0';
  }
  out += ']';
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

class Writer {
 public:
  explicit Writer(std::string& out, const std::function<void(std::string_view)>* sink = nullptr)
      : out_(out), sink_(sink) {}

  // Hands the text made so far to the sink once it has grown past a piece.
  // Called only between lines, where nothing is waiting to be completed.
  void flush_if_full() {
    if (sink_ != nullptr && out_.size() >= kChunkBytes) {
      (*sink_)(out_);
      out_.clear();
    }
  }

  void layer(const Layer& layer) {
    out_ += "#usda 1.0\n";
    std::string header;
    {
      Writer h(header);
      h.layer_metadata(layer);
    }
    if (!header.empty()) {
      out_ += "(\n";
      out_ += header;
      out_ += ")\n";
    }
    if (const auto& order = layer.root_prim_order()) {
      out_ += "\nreorder rootPrims = ";
      name_vector(*order);
      out_ += '\n';
    }
    for (const auto& prim : layer.root_prims()) {
      out_ += '\n';
      this->prim(*prim, 0);
    }
    out_ += '\n';
  }

  void value(const Value& v) {
    v.visit(
        [this](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, ValueBlock>) {
            out_ += "None";
          } else if constexpr (std::is_same_v<T, RawText>) {
            out_ += x.text;
          } else if constexpr (std::is_same_v<T, Dictionary>) {
            dictionary(x, 0);
          } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
            append_bool_array(out_, x);
          } else if constexpr (std::is_same_v<T, TokenListOp> || std::is_same_v<T, StringListOp> ||
                               std::is_same_v<T, PathListOp> || std::is_same_v<T, ReferenceListOp> ||
                               std::is_same_v<T, std::vector<SubLayer>>) {
            throw UsdError("a list op or sublayer list is not a single value");
          } else if constexpr (requires { x.size(); x.begin(); typename T::allocator_type; } &&
                               !std::is_same_v<T, std::string>) {
            append_array(out_, x);
          } else {
            append_scalar(out_, x);
          }
        });
  }

 private:
  // ---- metadata ----

  static std::vector<const Field*> sorted_fields(const std::vector<Field>& fields,
                                                 std::initializer_list<std::string_view> skip) {
    std::vector<const Field*> out;
    for (const Field& f : fields) {
      if (std::find(skip.begin(), skip.end(), f.key) == skip.end()) out.push_back(&f);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Field* a, const Field* b) { return dictionary_less(a->key, b->key); });
    return out;
  }

  void layer_metadata(const Layer& layer) {
    const Value* comment = layer.field("comment");
    if (comment != nullptr && comment->as_text() && !comment->as_text()->empty()) {
      indent(out_, 1);
      out_ += quote_string(*comment->as_text());
      out_ += '\n';
    }
    // Layer fields are sorted by plain byte order in OpenUSD's layer header.
    std::vector<const Field*> fields;
    for (const Field& f : layer.fields()) {
      if (f.key != "comment") fields.push_back(&f);
    }
    std::stable_sort(fields.begin(), fields.end(), [](const Field* a, const Field* b) { return a->key < b->key; });
    for (const Field* f : fields) {
      if (f->key == "subLayers" && f->value.holds<std::vector<SubLayer>>()) {
        const auto& subs = f->value.get<std::vector<SubLayer>>();
        indent(out_, 1);
        out_ += "subLayers = [\n";
        for (std::size_t i = 0; i < subs.size(); ++i) {
          indent(out_, 2);
          out_ += quote_asset_path(subs[i].asset_path);
          layer_offset_inline(subs[i].offset);
          out_ += i + 1 < subs.size() ? ",\n" : "\n";
        }
        indent(out_, 1);
        out_ += "]\n";
      } else {
        field(*f, 1);
      }
    }
  }

  // One metadata entry at `depth`, ending with a newline.
  void field(const Field& f, std::size_t depth) {
    const Value& v = f.value;
    std::string_view key = f.key == "documentation" ? std::string_view("doc") : std::string_view(f.key);
    if (v.holds<TokenListOp>()) return list_op(key, v.get<TokenListOp>(), depth);
    if (v.holds<StringListOp>()) return list_op(key, v.get<StringListOp>(), depth);
    if (v.holds<PathListOp>()) return list_op(key, v.get<PathListOp>(), depth);
    if (v.holds<ReferenceListOp>()) return list_op(key, v.get<ReferenceListOp>(), depth);
    indent(out_, depth);
    out_ += key;
    out_ += " = ";
    if (v.holds<Dictionary>()) {
      dictionary(v.get<Dictionary>(), depth);
      return;
    }
    if (v.holds<bool>()) {
      out_ += v.get<bool>() ? "true" : "false";  // metadata booleans are words
    } else if (v.holds<std::vector<SubLayer>>()) {
      throw UsdError("sublayers are layer metadata only");
    } else {
      value(v);
    }
    out_ += '\n';
  }

  // "{\n" entries "}\n": keys sorted, each with its type name.
  void dictionary(const Dictionary& d, std::size_t depth) {
    std::vector<const DictEntry*> entries;
    for (const DictEntry& e : d.entries) entries.push_back(&e);
    std::stable_sort(entries.begin(), entries.end(), [](const DictEntry* a, const DictEntry* b) { return a->key < b->key; });
    out_ += "{\n";
    for (const DictEntry* e : entries) {
      std::string key = is_valid_identifier(e->key) ? e->key : quote_string(e->key);
      indent(out_, depth + 1);
      if (e->value.holds<Dictionary>()) {
        out_ += "dictionary ";
        out_ += key;
        out_ += " = ";
        dictionary(e->value.get<Dictionary>(), depth + 1);
        continue;
      }
      std::string type = e->value.type_name();
      if (type.empty()) {
        throw UsdError("dictionary entry " + quote_string(e->key) + " holds a value with no USDA type");
      }
      out_ += type;
      out_ += ' ';
      out_ += key;
      out_ += " = ";
      value(e->value);
      out_ += '\n';
    }
    indent(out_, depth);
    out_ += "}\n";
  }

  void layer_offset_inline(const LayerOffset& o) {
    if (o.is_identity()) return;
    out_ += " (";
    if (o.offset != 0) {
      out_ += "offset = ";
      append_float(out_, o.offset);
    }
    if (o.scale != 1) {
      if (o.offset != 0) out_ += "; ";
      out_ += "scale = ";
      append_float(out_, o.scale);
    }
    out_ += ')';
  }

  void list_item(const Token& t, std::size_t) { out_ += quote_string(t.text); }
  void list_item(const std::string& s, std::size_t) { out_ += quote_string(s); }
  void list_item(const Path& p, std::size_t depth) {
    indent(out_, depth);
    append_path(out_, p);
  }
  void list_item(const Reference& r, std::size_t depth) {
    indent(out_, depth);
    if (!r.asset_path.empty()) {
      out_ += quote_asset_path(r.asset_path);
      if (!r.prim_path.empty()) append_path(out_, r.prim_path);
    } else {
      append_path(out_, r.prim_path);  // an internal reference always names a path, "<>" for the default prim
    }
    if (r.custom_data.empty()) {
      layer_offset_inline(r.offset);
      return;
    }
    out_ += " (\n";
    if (r.offset.offset != 0) {
      indent(out_, depth + 1);
      out_ += "offset = ";
      append_float(out_, r.offset.offset);
      out_ += '\n';
    }
    if (r.offset.scale != 1) {
      indent(out_, depth + 1);
      out_ += "scale = ";
      append_float(out_, r.offset.scale);
      out_ += '\n';
    }
    indent(out_, depth + 1);
    out_ += "customData = ";
    dictionary(r.custom_data, depth + 1);
    indent(out_, depth);
    out_ += ')';
  }

  template <class T>
  static constexpr bool kItemPerLine = std::is_same_v<T, Path> || std::is_same_v<T, Reference>;

  template <class T>
  void list(const std::vector<T>& items, std::size_t depth) {
    if (items.empty()) {
      out_ += "None";
      return;
    }
    bool single_bare = items.size() == 1 && ((std::is_same_v<T, Path>) ||
                                            (std::is_same_v<T, Reference> && bare_reference(items[0])));
    if (single_bare) {
      list_item(items[0], 0);
      return;
    }
    if constexpr (kItemPerLine<T>) {
      out_ += "[\n";
      for (std::size_t i = 0; i < items.size(); ++i) {
        list_item(items[i], depth + 1);
        out_ += i + 1 < items.size() ? ",\n" : "\n";
      }
      indent(out_, depth);
      out_ += ']';
    } else {
      out_ += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out_ += ", ";
        list_item(items[i], 0);
      }
      out_ += ']';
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
      out_ += quote_string(names[0]);
      return;
    }
    out_ += '[';
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out_ += ", ";
      out_ += quote_string(names[i]);
    }
    out_ += ']';
  }

  template <class T>
  void list_op_line(std::string_view op, std::string_view key, const std::vector<T>& items, std::size_t depth) {
    indent(out_, depth);
    if (!op.empty()) {
      out_ += op;
      out_ += ' ';
    }
    out_ += key;
    out_ += " = ";
    if constexpr (std::is_same_v<T, std::string>) {
      if (key == "variantSets" && !items.empty()) {
        name_vector(items);
        out_ += '\n';
        return;
      }
    }
    list(items, depth);
    out_ += '\n';
  }

  template <class T>
  void list_op(std::string_view key, const ListOp<T>& op, std::size_t depth) {
    if (op.is_explicit) return list_op_line("", key, op.explicit_items, depth);
    if (!op.deleted.empty()) list_op_line("delete", key, op.deleted, depth);
    if (!op.added.empty()) list_op_line("add", key, op.added, depth);
    if (!op.prepended.empty()) list_op_line("prepend", key, op.prepended, depth);
    if (!op.appended.empty()) list_op_line("append", key, op.appended, depth);
    if (!op.ordered.empty()) list_op_line("reorder", key, op.ordered, depth);
  }

  // " (\n" comment and sorted fields ")" after a declaration; nothing when empty.
  void metadata_block(const SpecFields& spec, std::size_t depth) {
    const Value* comment = spec.field("comment");
    std::optional<std::string> comment_text = comment != nullptr ? comment->as_text() : std::nullopt;
    bool has_comment = comment_text && !comment_text->empty();
    std::vector<const Field*> fields = sorted_fields(spec.fields(), {"comment"});
    if (!has_comment && fields.empty()) return;
    out_ += " (\n";
    if (has_comment) {
      indent(out_, depth + 1);
      out_ += quote_string(*comment_text);
      out_ += '\n';
    }
    for (const Field* f : fields) field(*f, depth + 1);
    indent(out_, depth);
    out_ += ')';
  }

  // ---- specs ----

  void prim(const PrimSpec& p, std::size_t depth) {
    indent(out_, depth);
    out_ += specifier_text(p.specifier());
    if (!p.type_name().empty()) {
      out_ += ' ';
      out_ += p.type_name();
    }
    out_ += ' ';
    out_ += quote_string(p.name());
    metadata_block(p, depth);
    out_ += '\n';
    indent(out_, depth);
    out_ += "{\n";
    prim_body(p, depth);
    indent(out_, depth);
    out_ += "}\n";
  }

  void prim_body(const PrimSpec& p, std::size_t depth) {
    if (const auto& order = p.property_order()) {
      indent(out_, depth + 1);
      out_ += "reorder properties = ";
      name_vector(*order);
      out_ += '\n';
    }
    if (const auto& order = p.name_children_order()) {
      indent(out_, depth + 1);
      out_ += "reorder nameChildren = ";
      name_vector(*order);
      out_ += '\n';
    }
    for (const auto& prop : p.properties()) {
      if (prop->is_attribute()) {
        attribute(static_cast<const AttributeSpec&>(*prop), depth + 1);
      } else {
        relationship(static_cast<const RelationshipSpec&>(*prop), depth + 1);
      }
      flush_if_full();
    }
    if (!p.properties().empty() && !p.children().empty()) out_ += '\n';
    bool first = true;
    for (const auto& child : p.children()) {
      if (!first) out_ += '\n';
      first = false;
      prim(*child, depth + 1);
    }
    for (const auto& set : p.variant_sets()) variant_set(*set, depth + 1);
  }

  void variant_set(const VariantSetSpec& set, std::size_t depth) {
    indent(out_, depth);
    out_ += "variantSet ";
    out_ += quote_string(set.name());
    out_ += " = {\n";
    for (const auto& variant : set.variants()) {
      indent(out_, depth + 1);
      out_ += quote_string(variant->name());
      metadata_block(*variant, depth + 1);
      out_ += " {\n";
      prim_body(*variant, depth + 1);
      // OpenUSD leaves a blank line before a variant's closing brace.
      out_ += '\n';
      indent(out_, depth + 1);
      out_ += "}\n";
    }
    indent(out_, depth);
    out_ += "}\n";
  }

  void attribute(const AttributeSpec& a, std::size_t depth) {
    std::string_view variability = a.uniform() ? "uniform " : "";
    bool has_meta = !a.fields().empty();
    bool has_default = a.default_value().has_value();
    bool has_samples = a.has_time_samples();
    bool has_connections = !a.connections().empty();
    // The declaration line carries custom, the default and the metadata, so
    // it is written whenever one of them (or nothing else) is authored.
    if (has_meta || has_default || a.custom() || (!has_samples && !has_connections)) {
      indent(out_, depth);
      if (a.custom()) out_ += "custom ";
      out_ += variability;
      out_ += a.type_name();
      out_ += ' ';
      out_ += a.name();
      if (has_default) {
        out_ += " = ";
        value(*a.default_value());
      }
      metadata_block(a, depth);
      out_ += '\n';
    }
    if (has_samples) {
      indent(out_, depth);
      out_ += variability;
      out_ += a.type_name();
      out_ += ' ';
      out_ += a.name();
      if (a.time_samples().empty()) {
        out_ += ".timeSamples = { }\n";  // an authored, empty set of samples
      } else {
        out_ += ".timeSamples = {\n";
        for (const auto& [time, sample] : a.time_samples()) {
          indent(out_, depth + 1);
          append_float(out_, time);
          out_ += ": ";
          value(sample);
          out_ += ",\n";
          flush_if_full();
        }
        indent(out_, depth);
        out_ += "}\n";
      }
    }
    if (has_connections) {
      std::string key = std::string(variability) + a.type_name() + " " + a.name() + ".connect";
      list_op(key, a.connections(), depth);
    }
  }

  void relationship(const RelationshipSpec& r, std::size_t depth) {
    // Plain `rel` is uniform; a varying relationship says so.
    std::string decl = std::string(r.uniform() ? "" : "varying ") + "rel " + r.name();
    const PathListOp& targets = r.targets();
    bool has_meta = !r.fields().empty();
    if (targets.is_explicit) {
      indent(out_, depth);
      if (r.custom()) out_ += "custom ";
      out_ += decl;
      out_ += " = ";
      list(targets.explicit_items, depth);
      metadata_block(r, depth);
      out_ += '\n';
      return;
    }
    if (has_meta || r.custom() || targets.empty()) {
      indent(out_, depth);
      if (r.custom()) out_ += "custom ";
      out_ += decl;
      metadata_block(r, depth);
      out_ += '\n';
    }
    list_op(decl, targets, depth);
  }

  std::string& out_;
  const std::function<void(std::string_view)>* sink_;
};

}  // namespace

std::string write_usda(const Layer& layer) {
  std::string out;
  Writer(out).layer(layer);
  return out;
}

void write_usda(const Layer& layer, const std::function<void(std::string_view)>& sink) {
  std::string out;
  out.reserve(kChunkBytes + (kChunkBytes >> 4));
  Writer(out, &sink).layer(layer);
  if (!out.empty()) sink(out);
}

void write_value(std::string& out, const Value& value) { Writer(out).value(value); }

std::string value_text(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace usd
