// The crate writer's specs: the pseudo-root with the layer's metadata,
// prims and variants with their variant sets, properties, and the metadata
// fields of the text form under their crate names.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "usd/crate/encode.h"
#include "usd/crate/format.h"
#include "usd/crate/writer_internal.h"
#include "usd/path.h"
#include "usd/usda_lexer.h"

namespace usd::crate::detail {
namespace {

// Gives the text of a value held as RawText and an empty view for any other value, so a caller
// that must tell "not raw" from "raw but empty" also checks holds<RawText>, as the permission and
// name branches below do.
std::string_view raw_word(const Value& v) {
  const auto* raw = std::get_if<RawText>(&v.storage());
  return raw != nullptr ? std::string_view(raw->text) : std::string_view();
}

// The quoted items of a `{ "a": "b", ... }` or `{ </a>: </b> }` text, in order.
std::vector<std::string> quoted_items(std::string_view text, char open, char close) {
  // With open '<' each item is the text between '<' and the next close, so `{ </a>: </b> }` gives
  // "/a" and "/b"; otherwise items are single- or double-quoted strings, and close is not read. An
  // item with no end stops the scan, dropping it and everything after it.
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
      // The item goes to decode_string with its quotes, so escapes are turned into their
      // characters here.
      items.push_back(decode_string(text.substr(i, end - i + 1)));
      i = end;
    }
  }
  return items;
}

Dictionary pairs_dictionary(std::string_view text) {
  const std::vector<std::string> items = quoted_items(text, '"', '"');
  Dictionary d;
  // Items are taken as key and value two at a time: `{ "a": "b", "c": "d" }` gives a to b and c to
  // d, and an odd last item is dropped.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) d.set(items[i], Value(items[i + 1]));
  return d;
}

// A list edit of a field the text form does not model, as the parser keeps
// it: edits as a token list op, an explicit list as its text ("[...]" or
// "None"); items converted by `item`.
template <class T, class F>
ListOp<T> unmodelled_list_op(const Value& v, F item) {
  ListOp<T> out;
  auto conv = [&](const std::vector<Token>& in) {
    std::vector<T> items;
    for (const Token& t : in) items.push_back(item(t.text));
    return items;
  };
  // Raw text is always an explicit list: "None" makes it an empty explicit list, and anything else
  // fills explicit_items from its quoted words or, failing those, its bare words.
  if (const auto* raw = std::get_if<RawText>(&v.storage())) {
    out.is_explicit = true;
    if (raw->text != "None") {
      std::vector<std::string> words = quoted_items(raw->text, '"', '"');
      if (words.empty()) {
        // Numbers: the words between the brackets and commas.
        std::string word;
        // With no quoted words, the text is split at brackets, commas, spaces and newlines: "[1,
        // 2]" gives "1" and "2".
        for (char c : raw->text) {
          if (c == '[' || c == ']' || c == ',' || c == ' ' || c == '\n') {
            if (!word.empty()) words.push_back(std::move(word));
            // Clearing after the move puts the moved-from string back in a known empty state
            // before the next word is built.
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
  // Anything that is not raw text must hold a TokenListOp; each of its six lists is converted item
  // by item, and is_explicit is kept.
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

}  // namespace

// ---- metadata fields of the text form, under their crate names ----
void Writer::metadata(Fields& out, const Field& f, bool prim) {
  const std::string_view key = f.key;
  const Value& v = f.value;
  // The branches are tried in order and the first that matches writes the field. Keys checked only
  // when prim is true fall through to the raw-text or generic value branch on the layer or a
  // property.
  if (key == "permission") {
    // Stored as the permission itself: nothing but these two reads back.
    const std::string_view w = raw_word(v);
    // Only the bare words public and private are accepted; a quoted or other value is refused, so
    // the stored permission always reads back the same.
    if (!v.holds<RawText>() || (w != "public" && w != "private")) {
      cannot_write("metadata permission that is not public or private");
    }
    out.push_back(field(key, inline_rep(ValueType::kPermission, w == "private" ? kPermissionPrivate : kPermissionPublic)));
  } else if (key == "symmetryFunction" || key == "displayUnit") {
    // Bare names in the text form: a reader takes only a name back (or
    // nothing, for symmetryFunction).
    const std::string_view w = raw_word(v);
    // symmetryFunction may be empty, as in "symmetryFunction = ", while displayUnit must be an
    // identifier, so "a:b" is refused.
    if (!v.holds<RawText>() || !(is_valid_identifier(w) || (key == "symmetryFunction" && w.empty()))) {
      cannot_write("metadata " + std::string(key) + " that is not a name");
    }
    out.push_back(field(key, inline_rep(ValueType::kToken, token(w))));
  } else if (key == "prefixSubstitutions" || key == "suffixSubstitutions") {
    // The substitution pairs are read from raw text; a value that is not raw text yields an empty
    // view and so an empty dictionary.
    out.push_back(field(key, dictionary(pairs_dictionary(raw_word(v)))));
  } else if (key == "clipSets" && (v.holds<TokenListOp>() || v.holds<RawText>())) {
    out.push_back(field(key, string_list_op(unmodelled_list_op<std::string>(v, [](const std::string& item) { return item; }))));
  } else if (key == "inactiveIds" && (v.holds<TokenListOp>() || v.holds<RawText>())) {
    const ListOp<std::int64_t> ids = unmodelled_list_op<std::int64_t>(v, [&](const std::string& item) {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
      // Each id must parse whole as an int64: "12x" leaves end short of the item's end and is
      // refused.
      if (ec != std::errc() || end != item.data() + item.size()) cannot_write("inactiveIds item \"" + item + "\"");
      return n;
    });
    out.push_back(field(key, int64_list_op(ids)));
  } else if (prim && key == "relocates") {
    // Relocates are written only at layer level, through relocates() from add_pseudo_root.
    cannot_write("prim-level relocates");
  } else if (prim && key == "variants") {
    out.push_back(field(field::kVariantSelection, variant_selection(v)));
  } else if (prim && key == "variantSets") {
    out.push_back(field(field::kVariantSetNames, value(v, {})));
  } else if (prim && key == "inherits") {
    out.push_back(field(field::kInheritPaths, value(v, {})));
  } else if (prim && key == "references" && v.holds<ReferenceListOp>()) {
    // Read as the prim's arcs, not through a value: no level deeper.
    out.push_back(field(key, reference_list_op(v.get<ReferenceListOp>())));
  } else if (prim && key == "payload" && v.holds<ReferenceListOp>()) {
    out.push_back(field(field::kPayload, payload(v.get<ReferenceListOp>())));
  } else if (const auto* raw = std::get_if<RawText>(&v.storage())) {
    out.push_back(field(key, metadata_text(key, raw->text)));
  } else {
    out.push_back(field(key, value(v, {})));
  }
}

// Collects the <...> paths, writes the pair count and then each source and target path index into
// out_, and returns a relocates rep whose payload is the offset where the count was written.
ValueRep Writer::relocates(std::string_view text) {
  const std::vector<std::string> items = quoted_items(text, '<', '>');
  const std::size_t start = out_.size();
  put(out_, static_cast<std::uint64_t>(items.size() / 2));
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    // The version is raised to at least 0.11.0 only when a pair is written; an empty relocates
    // leaves it as it is.
    version_ = std::max(version_, kVersion0_11_0);
    put(out_, path(items[i]));
    put(out_, path(items[i + 1]));
  }
  return ValueRep{ValueRep::make(ValueType::kRelocates, false, false, 0).data | start};
}

// ---- specs ----
void Writer::add_pseudo_root() {
  Fields fields;
  for (const Field& f : layer_.fields()) {
    // subLayers becomes two fields matched by position: the asset paths as a string vector, and a
    // blob of the count followed by offset and scale for each sublayer.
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

ValueRep Writer::array_like_string_vector(const std::vector<std::string>& v) {
  const std::size_t start = begin_blob(false);
  put(out_, static_cast<std::uint64_t>(v.size()));
  for (const std::string& s : v) put(out_, string_index(s));
  return keep_unique(start, ValueRep::make(ValueType::kStringVector, false, false, 0));
}

void Writer::add_prim(const PrimSpec& prim, std::uint32_t parent, char separator) {
  // These record the spec being written so a refusal names it; clearing the property makes
  // messages name the prim, as in "/A: cannot write an empty variant set".
  where_prim_ = &prim;
  where_property_ = nullptr;
  // Read back, a set with no variants is taken for what naming it in
  // variantSets leaves behind, and dropped.
  for (const auto& set : prim.variant_sets()) {
    // The check runs before any field of this prim is built, so nothing is written for a prim that
    // will be refused.
    if (set->variants().empty()) cannot_write("an empty variant set");
  }
  // The scratch list is shared with add_property and with the recursive calls below, so add_spec
  // takes these fields before any child is visited.
  Fields& fields = fields_scratch_;
  fields.clear();
  const bool variant = prim.is_variant();
  // Variant specs get neither a specifier nor a type name.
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

  // Paths are recorded in visiting order: the prim, its children, then each set's variants.
  // add_properties walks the same order with next_prim_, so it must run after add_prim over the
  // same tree.
  prim_paths_.push_back(here);
  // Under a variant the child joins with no separator, since the variant's path ends in '}':
  // "/A{v=x}" and "B" make "/A{v=x}B".
  for (const auto& c : prim.children()) add_prim(*c, here, variant ? 0 : '/');
  // The recursion into children set where_prim_ to the last child, so it is set back to this prim
  // before its sets are written.
  where_prim_ = &prim;
  for (const auto& set : prim.variant_sets()) {
    Fields set_fields;
    set_fields.push_back(field(field::kVariantChildren, name_vector(set->variants())));
    // With set "look" on "/A", the set spec sits at "/A{look=}" and variant "a" at "/A{look=a}";
    // that path is passed as parent, and the variant takes it as its own.
    add_spec(child_path(here, 0, token("{" + set->name() + "=}")), SpecType::kVariantSet, set_fields);
    for (const auto& v : set->variants()) {
      add_prim(*v, child_path(here, 0, token("{" + set->name() + "=" + v->name() + "}")), 0);
    }
  }
}

template <class Specs>
ValueRep Writer::name_vector(const Specs& list) {
  // Writes the count and then each item's name token, kept as a token vector.
  const std::size_t start = begin_blob(false);
  put(out_, static_cast<std::uint64_t>(list.size()));
  for (const auto& item : list) put(out_, name_token(item->name()));
  return keep_unique(start, ValueRep::make(ValueType::kTokenVector, false, false, 0));
}

void Writer::add_properties(const PrimSpec& prim) {
  // Each call takes the next recorded path, in the order add_prim recorded them.
  const std::uint32_t here = prim_paths_[next_prim_++];
  for (const auto& p : prim.properties()) add_property(*p, here);
  for (const auto& c : prim.children()) add_properties(*c);
  for (const auto& set : prim.variant_sets()) {
    for (const auto& v : set->variants()) add_properties(*v);
  }
}

// Every property gets custom and variability; attributes add typeName and, when present, default,
// timeSamples and connections, while relationships add targets. Metadata is passed with prim
// false, so prim-only keys take the generic branches.
void Writer::add_property(const PropertySpec& prop, std::uint32_t owner) {
  where_property_ = &prop;
  Fields& fields = fields_scratch_;
  fields.clear();
  fields.push_back(field(field::kCustom, inline_rep(ValueType::kBool, prop.custom() ? 1 : 0)));
  if (prop.is_attribute()) {
    // The cast is chosen by is_attribute, so an attribute spec is read as AttributeSpec and any
    // other as RelationshipSpec.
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
  // A property's path joins its owner with '.': "/A" and "x" give "/A.x".
  add_spec(child_path(owner, '.', name_token(prop.name())),
           prop.is_attribute() ? SpecType::kAttribute : SpecType::kRelationship, fields);
}

}  // namespace usd::crate::detail
