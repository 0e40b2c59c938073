/*
 * Reads the spec section and builds the layer's prim hierarchy from the path slots and field sets.
 * read_specs runs after the path tree is read and attaches each spec's field set and type to its
 * slot. count_shared_values then totals how many spec fields name each out-of-line value of a
 * shareable type. build_layer starts at the pseudo-root and turns its fields into layer metadata
 * and sublayers. It then recurses through fill_prim, which looks up the children, properties and
 * variant sets a spec lists among its slot's children and fills in prims, attributes and
 * relationships. metadata converts any field that has no handling of its own into the value the
 * text form holds, and memory is charged before each piece is made.
 */
#include "usd/crate/reader_internal.h"

namespace usd::crate::read_detail {

void Reader::read_specs() {
  Cursor c = section(5);
  // These tables reuse blocks_, the same tables read_paths decodes into, so their earlier contents
  // are overwritten.
  Table<std::uint32_t>& path = blocks_[0];
  Table<std::uint32_t>& field_set = blocks_[1];
  Table<std::uint32_t>& type = blocks_[2];
  if (compressed_sections()) {
    const std::uint64_t count = c.read<std::uint64_t>();
    // A count above four times what the remaining bytes could decompress to is refused before
    // decoding.
    if (count > max_lz4_output(c.remaining()) * 4) throw FormatError("spec count exceeds the data");
    const std::size_t n = static_cast<std::size_t>(count);
    read_int_block_into(c, n, path);
    read_int_block_into(c, n, field_set);
    read_int_block_into(c, n, type);
  } else {
    // Records take 16 bytes, whose four leading bytes are skipped, in versions before 0.1.0, and
    // 12 bytes after.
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
    // field_sets_ lists each set's field indices followed by kInvalidIndex, so a set index must be
    // 0 or come right after a terminator. Example: in [3, 5, end, 2, end], only 0 and 3 name sets.
    if (field_set[i] >= field_sets_.size() || (field_set[i] != 0 && field_sets_[field_set[i] - 1] != kInvalidIndex)) {
      throw FormatError("spec names no field set");
    }
    // Spec types run from 1 to kMaxSpecType; 0 is refused, and it also marks a slot with no spec.
    if (type[i] == 0 || type[i] > kMaxSpecType) throw FormatError("bad spec type " + std::to_string(type[i]));
    PathSlot& slot = slots_[path[i]];
    // Target and connection specs (old files) are implied by their lists;
    // a second spec of a path is ignored.
    if (slot.kind == PathSlot::kUnfilled || slot.under_target || slot.spec_type != 0) continue;
    slot.field_set = field_set[i];
    slot.spec_type = static_cast<std::uint8_t>(type[i]);
  }
}

void Reader::count_shared_values() {
  // Uses of each field set first (specs share them), then of each field
  // (one step per field of each set), then of each value that may be
  // shared, by rep: fields with the same value add up.
  std::vector<std::uint32_t> set_uses;
  std::vector<std::uint32_t> field_uses;
  charge((field_sets_.size() + field_reps_.size()) * sizeof(std::uint32_t));
  set_uses.resize(field_sets_.size());
  field_uses.resize(field_reps_.size());
  for (const PathSlot& s : slots_) {
    // set_uses is indexed by the set's start in field_sets_, the value read_specs checked.
    if (s.spec_type != 0) ++set_uses[s.field_set];
  }
  std::uint32_t uses = 0;  // of the set the walk is in
  for (std::size_t i = 0; i < field_sets_.size(); ++i) {
    // At each set start the walk takes that set's spec count, and every field of the set gains it.
    // Example: a set used by two specs adds 2 to each of its fields.
    if (i == 0 || field_sets_[i - 1] == kInvalidIndex) uses = set_uses[i];
    if (field_sets_[i] != kInvalidIndex) field_uses[field_sets_[i]] += uses;
  }
  // Only the values named more than once are kept in rep_uses_.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reps;
  for (std::size_t k = 0; k < field_reps_.size(); ++k) {
    if (field_uses[k] == 0) continue;
    const ValueRep rep{field_reps_[k]};
    // Inlined values and arrays are never counted; only the types listed below are.
    if (rep.is_inlined() || rep.is_array()) continue;
    switch (rep.type()) {
      case ValueType::kDictionary:
      case ValueType::kTokenListOp:
      case ValueType::kStringListOp:
      case ValueType::kPathListOp:
      case ValueType::kReferenceListOp:
      case ValueType::kPayload:
      case ValueType::kPayloadListOp:
      case ValueType::kIntListOp:
      case ValueType::kInt64ListOp:
      case ValueType::kUIntListOp:
      case ValueType::kUInt64ListOp:
      case ValueType::kPathVector:
      case ValueType::kUnregisteredValue:
      case ValueType::kUnregisteredValueListOp:
        // When the vector is full, growth is charged as room for as many entries again, or 16 at
        // first.
        if (reps.size() == reps.capacity()) charge((reps.empty() ? 16 : reps.size()) * sizeof(reps[0]));
        reps.emplace_back(rep.data, field_uses[k]);
        break;
      default: break;
    }
  }
  // Sorting by rep.data brings fields that name the same stored value together so their uses can
  // be summed. Example: two fields naming one dictionary, each used by one spec, total 2 and are
  // kept; a single field used by three specs is kept too.
  std::sort(reps.begin(), reps.end());
  for (std::size_t i = 0; i < reps.size();) {
    std::size_t j = i;
    std::uint64_t uses = 0;
    for (; j < reps.size() && reps[j].first == reps[i].first; ++j) uses += reps[j].second;
    if (uses > 1) {
      charge(kKeptEntryBytes);
      rep_uses_.emplace(reps[i].first, uses);
    }
    i = j;
  }
}

// Caches field types by the key's address, but only for keys that view into token_text_, where
// each token's text has a fixed address; any other key is looked up on every call.
std::optional<TypeInfo> Reader::metadata_type(std::string_view key) {
  const char* const text = token_text_;
  if (key.data() < text || key.data() >= text + token_text_size_) return metadata_field_type(key);
  auto [known, fresh] = field_types_.try_emplace(key.data());
  if (fresh) known->second = metadata_field_type(key);
  return known->second;
}

// Turns a metadata field into the value the text form holds for it and refuses values that form
// could not write. Keys with special handling come first; then a typed field must match its type,
// and the rest are kept as they are or rewritten as text.
Value Reader::metadata(std::string_view key, ValueRep rep) {
  const ValueType type = rep.type();
  if (key == "permission" || key == "displayUnit" || key == "symmetryFunction") {
    // Bare names in the text form.
    Value v = value(rep, {}, 0);
    // The name comes from a token or from raw text; any other value gives an empty name, which is
    // accepted only for symmetryFunction.
    std::string name = type == ValueType::kToken ? scalar<Token>(rep).text
                       : v.holds<RawText>()      ? std::move(v.get_mutable<RawText>().text)
                                                 : "";
    if (!is_valid_identifier(name) && !(key == "symmetryFunction" && name.empty())) {
      throw FormatError("metadata " + std::string(key) + " is not a name");
    }
    return raw_value(std::move(name));
  }
  if (key == "prefixSubstitutions" || key == "suffixSubstitutions") {
    const Value v = value(rep, {}, 0);
    if (!v.holds<Dictionary>()) throw FormatError("metadata " + std::string(key) + " is not a dictionary");
    // Written as {"a": "b", ...} with every key and value quoted; an empty dictionary gives {}.
    TextBuilder out(*this);
    out.add("{");
    bool first = true;
    for (const DictEntry& e : v.get<Dictionary>().entries) {
      if (!e.value.holds<std::string>()) throw FormatError("metadata " + std::string(key) + " maps to non-strings");
      if (!first) out.add(", ");
      first = false;
      out.add_quoted(e.key);
      out.add(": ");
      out.add_quoted(e.value.get<std::string>());
    }
    out.add("}");
    return out.take();
  }
  // A relocates value is accepted only under the relocates key, and that key only with such a
  // value.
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
    // An empty explicit list is written as None.
    if (items.empty()) return Value::raw("None");
    // Items are written unquoted when the rep's type lies between kIntListOp and kUInt64ListOp,
    // for example [1, 2], and quoted otherwise.
    const bool numbers = type >= ValueType::kIntListOp && type <= ValueType::kUInt64ListOp;
    TextBuilder out(*this);
    out.add("[");
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out.add(", ");
      if (numbers) out.add(items[i].text);
      else out.add_quoted(items[i].text);
    }
    out.add("]");
    return out.take();
  }
  // Dictionaries, raw text and token list ops that are not explicit are returned as they are.
  if (v.holds<Dictionary>() || v.holds<RawText>() || v.holds<TokenListOp>()) return v;
  if (v.holds<StringListOp>()) {
    const StringListOp& s = v.get<StringListOp>();
    // Made from a copy of the op's items, the size of the op itself.
    charge(heap_bytes(v));
    if (s.is_explicit) return s.explicit_items.empty() ? Value::raw("None") : text_value(Value(s.explicit_items));
    // String edits that are not explicit become token edits, with each string turned into a token.
    return Value::make(token_edits(s, [](const std::string& x) { return Token{x}; }));
  }
  if (v.holds<PathListOp>()) {
    // Path lists of metadata the text parser does not model: `key = [</a>]`
    // is kept as text, list edits as lists of the paths' texts.
    const PathListOp& p = v.get<PathListOp>();
    if (p.is_explicit) {
      if (p.explicit_items.empty()) return Value::raw("None");
      // Each item needs at most its text plus four characters (", <" or "[<", then ">"), plus one
      // for "]". For example, </a> alone reserves 7 for the 6 characters of [</a>].
      std::size_t size = 1;
      for (const Path& item : p.explicit_items) size += item.text().size() + 4;
      charge(text_heap_bytes(size));
      std::string out;
      out.reserve(size);
      for (std::size_t i = 0; i < p.explicit_items.size(); ++i) {
        out += i != 0 ? ", <" : "[<";
        out += p.explicit_items[i].text();
        out += '>';
      }
      out += ']';
      return Value::raw(std::move(out));
    }
    charge(heap_bytes(v));
    return Value::make(token_edits(p, [](const Path& x) { return Token{x.text()}; }));
  }
  if (v.holds<ReferenceListOp>() || v.holds<std::vector<SubLayer>>()) {
    throw FormatError("metadata " + std::string(key) + " holds references or layer offsets");
  }
  // Any other value is written as text.
  return text_value(v);
}

template <class Spec, class T>
void Reader::set_list_op(Spec& spec, std::string_view key, ListOp<T> op) {
  // An empty op sets no field, so nothing of it appears in the layer.
  if (op.empty()) return;
  set_field(spec, key, Value::make(std::move(op)));
}

void Reader::build_layer(Layer& layer) {
  // The root slot must exist and hold a pseudo-root spec; otherwise the file is refused.
  if (root_slot_ == kInvalidIndex || slots_[root_slot_].spec_type != static_cast<std::uint8_t>(SpecType::kPseudoRoot)) {
    throw FormatError("no pseudo-root spec");
  }
  const SpecEntry root = spec_at(root_slot_);
  // The root prim list uses depth 0, and fill_prim uses depth 1 and below.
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
      charge(heap_bytes(v));  // the copy below
      // A subLayers field of another value type leaves the path list empty but still sets
      // subLayers.
      if (v.holds<std::vector<std::string>>()) sublayer_paths = v.get<std::vector<std::string>>();
    } else if (key == field::kSubLayerOffsets) {
      const Value v = value(rep, {}, 0);
      charge(heap_bytes(v));  // the copy below
      if (v.holds<std::vector<SubLayer>>()) sublayer_offsets = v.get<std::vector<SubLayer>>();
    } else if (key == field::kLayerRelocates) {
      set_field(layer, "relocates", raw_value(relocates_text(rep)));
    } else {
      set_field(layer, key, metadata(key, rep));
    }
  });
  // Offsets pair with paths by position: extra offsets are dropped, and paths without one keep a
  // default offset.
  if (has_sublayers) {
    charge(sublayer_paths.size() * sizeof(SubLayer));
    std::vector<SubLayer> sublayers;
    sublayers.reserve(sublayer_paths.size());
    for (std::size_t i = 0; i < sublayer_paths.size(); ++i) {
      SubLayer s{std::move(sublayer_paths[i]), {}};
      if (i < sublayer_offsets.size()) s.offset = sublayer_offsets[i].offset;
      sublayers.push_back(std::move(s));
    }
    set_field(layer, "subLayers", Value::make(std::move(sublayers)));
  }
  Children specs(*this, root_slot_, lists);
  // Names without a spec, or whose spec is not a prim, are skipped; a root prim's path is "/" plus
  // its name, hence the 1 + size charge.
  for (std::string_view name : children) {
    const std::optional<SpecEntry> spec = specs.find(PathSlot::kChild, name);
    if (!spec || spec->type != SpecType::kPrim) continue;
    const PrimHead head = prim_head(*spec);
    charge_prim(1 + name.size(), name, head.type_name);
    PrimSpec& prim = layer.add_root_prim(name, head.specifier, head.type_name);
    fill_prim(prim, *spec, 1);
  }
}

Reader::PrimHead Reader::prim_head(const SpecEntry& spec) {
  PrimHead head;
  for_each_field(spec, [&](std::string_view key, ValueRep rep) {
    if (key == field::kSpecifier) {
      const auto v = static_cast<std::uint32_t>(rep.payload());
      // Any specifier value other than def or class reads as over.
      head.specifier = v == kSpecifierDef ? Specifier::def : v == kSpecifierClass ? Specifier::class_ : Specifier::over;
    } else if (key == field::kTypeName) {
      head.type_name = token_of(rep);
    }
  });
  return head;
}

void Reader::expect_type(ValueRep rep, std::string_view key, std::initializer_list<ValueType> types) {
  // Arrays are refused even when their element type is listed.
  if (rep.is_array() || std::find(types.begin(), types.end(), rep.type()) == types.end()) {
    throw FormatError("field " + std::string(key) + " of type " + std::to_string(static_cast<int>(rep.type())));
  }
}

void Reader::fill_prim(PrimSpec& prim, const SpecEntry& spec, int depth) {
  if (depth > kMaxPrimDepth) throw FormatError("prims nested too deeply");
  // Each depth has its own lists, so the recursion below leaves this prim's name lists intact
  // while its children are filled.
  PrimLists& lists = lists_at(depth);
  std::vector<std::string_view>& children = lists.children;
  std::vector<std::string_view>& properties = lists.properties;
  std::vector<std::string_view>& variant_sets = lists.variant_sets;
  children.clear();
  properties.clear();
  variant_sets.clear();
  for_each_field(spec, [&](std::string_view key, ValueRep rep) {
    // These two fields were already read by prim_head.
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
      set_field(prim, "variants", value(rep, {}, 0));
    } else {
      set_field(prim, key, metadata(key, rep));
    }
  });
  // A prim that names no properties, children or variant sets needs no lookups among its children.
  if (properties.empty() && children.empty() && variant_sets.empty()) return;
  // Names are looked up among the children of this prim's slot, and a name with no matching spec
  // is skipped.
  Children specs(*this, spec.path, lists);
  for (std::string_view name : properties) {
    const std::optional<SpecEntry> p = specs.find(PathSlot::kProperty, name);
    if (!p || !built_once(*p)) continue;
    if (p->type == SpecType::kAttribute) fill_attribute(prim, name, *p);
    else if (p->type == SpecType::kRelationship) fill_relationship(prim, name, *p);
  }
  for (std::string_view name : children) {
    const std::optional<SpecEntry> c = specs.find(PathSlot::kChild, name);
    if (!c || c->type != SpecType::kPrim) continue;
    const PrimHead head = prim_head(*c);
    // The child's path is this prim's text, a '/' and the name, with no '/' after a variant
    // selection, as in joint.
    charge_prim(prim.path().text().size() + (prim.is_variant() ? 0 : 1) + name.size(), name, head.type_name);
    PrimSpec& child = prim.add_child(name, head.specifier, head.type_name);
    fill_prim(child, *c, depth + 1);
  }
  for (std::string_view set_name : variant_sets) {
    // The elements looked up are made from the names: counted like the rest.
    charge(text_heap_bytes(set_name.size() + 3));
    // The set's spec sits under the element "{set=}", which is three characters longer than the
    // set name.
    const std::optional<SpecEntry> s = specs.find(PathSlot::kVariant, "{" + std::string(set_name) + "=}");
    if (!s || s->type != SpecType::kVariantSet || !built_once(*s)) continue;
    std::vector<std::string_view> variants;
    for_each_field(*s, [&](std::string_view key, ValueRep rep) {
      if (key == field::kVariantChildren) token_views(rep, variants);
    });
    // A set with no variants is what naming it in variantSets leaves
    // behind; the text form has no statement for it.
    if (variants.empty()) continue;
    charge(sizeof(VariantSetSpec) + kSpecEntryBytes + text_heap_bytes(set_name.size()));
    VariantSetSpec& set = prim.add_variant_set(set_name);
    for (std::string_view variant_name : variants) {
      // A variant's element is "{set=variant}"; for example, set "look" and variant "red" give
      // "{look=red}", 4+3+3 = 10 characters.
      const std::size_t element_size = set_name.size() + variant_name.size() + 3;
      charge(text_heap_bytes(element_size));
      const std::optional<SpecEntry> v =
          specs.find(PathSlot::kVariant, "{" + std::string(set_name) + "=" + std::string(variant_name) + "}");
      if (!v || v->type != SpecType::kVariant || !built_once(*v)) continue;
      // The variant prim's path is the prim's text with the element appended directly.
      charge_prim(prim.path().text().size() + element_size, variant_name, {});
      fill_prim(set.add_variant(variant_name), *v, depth + 1);
    }
  }
}

void Reader::fill_attribute(PrimSpec& prim, std::string_view name, const SpecEntry& spec) {
  std::string_view type_name;
  bool custom = false;
  bool uniform = false;
  // This first pass reads only what the attribute is created from. custom and uniform default to
  // false, and any variability other than varying makes the attribute uniform.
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
  // Only the part before '[' is checked, so an array type such as "rel[]" is refused as "rel".
  const std::string_view base = type_name.substr(0, type_name.find('['));
  if (std::any_of(std::begin(kKeywords), std::end(kKeywords),
                  [base](std::string_view k) { return k.size() == base.size() && k == base; })) {
    throw FormatError("attribute type name " + std::string(type_name));
  }
  // The attribute, its entry and both texts are charged before the attribute is made.
  charge(sizeof(AttributeSpec) + kSpecEntryBytes + text_heap_bytes(name.size()) + text_heap_bytes(type_name.size()));
  AttributeSpec& attr = prim.create_attribute_as_written(name, type_name, {.custom = custom, .uniform = uniform});
  // Type names are interned: each is looked up once per read.
  auto [known, fresh] = type_infos_.try_emplace(&attr.type_name());
  if (fresh) known->second = find_type_name(attr.type_name());
  const std::optional<TypeInfo> info = known->second;
  const std::string_view role = info ? info->name : std::string_view();
  // A type USDA does not know holds its values as text.
  auto typed = [&](ValueRep rep) {
    // A known type reads its values under the type's role; an unknown type reads them untyped, and
    // any value that is not a block becomes text.
    Value v = value(rep, info ? role : std::string_view(), 0);
    if (!info && !v.is_block()) v = text_value(v);
    return v;
  };
  for_each_field(spec, [&](std::string_view key, ValueRep rep) {
    // Fields read in the first pass, and the connection children list, are skipped in this second
    // pass.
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
        // For an unknown type each sample becomes text while blocked samples stay blocks, and the
        // times and values are copied into a new series.
        TimeSamples s = time_samples(rep, {});
        charge(s.size() * (sizeof(double) + sizeof(Value)));
        std::vector<double> times(s.times().begin(), s.times().end());
        std::vector<Value> values;
        values.reserve(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
          Value v = s.value(i);
          values.push_back(v.is_block() ? v : text_value(v));
        }
        attr.set_time_samples(TimeSamples::series(std::move(times), std::move(values)));
      }
    } else if (key == field::kConnectionPaths) {
      // connectionPaths replaces the attribute's connection list outright.
      attr.connections_mut() = path_list_op(rep);
    } else {
      set_field(attr, key, metadata(key, rep));
    }
  });
}

void Reader::fill_relationship(PrimSpec& prim, std::string_view name, const SpecEntry& spec) {
  bool custom = false;
  // Relationships default to uniform, and only a varying variability clears it.
  bool uniform = true;
  for_each_field(spec, [&](std::string_view key, ValueRep rep) {
    if (key == field::kCustom) custom = scalar<bool>(rep);
    else if (key == field::kVariability) uniform = static_cast<std::uint32_t>(rep.payload()) != kVariabilityVarying;
  });
  charge(sizeof(RelationshipSpec) + kSpecEntryBytes + text_heap_bytes(name.size()));
  RelationshipSpec& rel = prim.create_relationship(name, {.custom = custom, .uniform = uniform});
  for_each_field(spec, [&](std::string_view key, ValueRep rep) {
    // Fields read in the first pass and the target children list are skipped; targetPaths become
    // the relationship's targets, and every other field goes through metadata.
    if (key == field::kCustom || key == field::kVariability || key == field::kTargetChildren) return;
    if (key == field::kTargetPaths) {
      rel.set_targets(path_list_op(rep));
    } else {
      set_field(rel, key, metadata(key, rep));
    }
  });
}

}  // namespace usd::crate::read_detail
