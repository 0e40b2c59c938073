/*
 * Parses USDA text into a Layer by recursive descent. Parser pulls tokens from a UsdaLexer, and a
 * ValueReader built on the same lexer reads values, so both advance one shared token stream.
 * parse() checks the header, reads the optional layer metadata, then walks down through prims,
 * variant sets, properties and metadata blocks, writing into the layer's specs as it goes. Every
 * model call goes through guarded, so a model error becomes a parse error at the token that caused
 * it. A depth counter is passed down the recursion and checked against kMaxNesting.
 */
#include "usd/usda_parser.h"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "usd/detail/usda_value_reader.h"
#include "usd/errors.h"
#include "usd/usda_lexer.h"

namespace usd {
namespace {

using detail::kMaxNesting;
using detail::ValueReader;

// Which part of a ListOp a statement writes; explicit_items is used when no list-edit keyword
// comes before the key, as in a plain `key = [...]`.
enum class ListEdit { explicit_items, added, prepended, appended, deleted, ordered };

// Only identifier tokens match, so a quoted "add" is never a keyword; any other word gives
// nullopt, and callers then treat it as an ordinary key or the start of a property.
std::optional<ListEdit> list_edit_keyword(const UsdaToken& t) {
  if (t.kind != UsdaTokenKind::identifier) return std::nullopt;
  if (t.text == "add") return ListEdit::added;
  if (t.text == "prepend") return ListEdit::prepended;
  if (t.text == "append") return ListEdit::appended;
  if (t.text == "delete") return ListEdit::deleted;
  if (t.text == "reorder") return ListEdit::ordered;
  return std::nullopt;
}

template <class T>
void apply_edit(ListOp<T>& op, ListEdit edit, std::vector<T> items) {
  // Replaces the chosen component rather than extending it: a second `prepend` for the same key
  // overwrites the first one's list. Only the explicit case sets is_explicit.
  switch (edit) {
    case ListEdit::explicit_items:
      op.is_explicit = true;
      op.explicit_items = std::move(items);
      break;
    case ListEdit::added: op.added = std::move(items); break;
    case ListEdit::prepended: op.prepended = std::move(items); break;
    case ListEdit::appended: op.appended = std::move(items); break;
    case ListEdit::deleted: op.deleted = std::move(items); break;
    case ListEdit::ordered: op.ordered = std::move(items); break;
  }
}

// Metadata whose value has a fixed type, as OpenUSD's schema registers it.
// Everything else is read untyped and kept as written.
struct KnownField {
  std::string_view key;
  std::string_view type;
};
// Searched in order by known_field_type. Types are written as names and resolved through
// find_type_name, so "token[]" yields the token array type.
constexpr KnownField kKnownFields[] = {
    {"active", "bool"},
    {"hidden", "bool"},
    {"instanceable", "bool"},
    {"hasOwnedSubLayers", "bool"},
    {"kind", "token"},
    {"interpolation", "token"},
    {"upAxis", "token"},
    {"defaultPrim", "token"},
    {"connectability", "token"},
    {"colorSpace", "token"},
    {"renderType", "token"},
    {"bindMaterialAs", "token"},
    {"outputName", "token"},
    {"colorManagementSystem", "token"},
    {"startTimeCode", "double"},
    {"endTimeCode", "double"},
    {"timeCodesPerSecond", "double"},
    {"framesPerSecond", "double"},
    {"metersPerUnit", "double"},
    {"kilogramsPerUnit", "double"},
    {"elementSize", "int"},
    {"displayName", "string"},
    {"displayGroup", "string"},
    {"owner", "string"},
    {"sessionOwner", "string"},
    {"renderSettingsPrimPath", "string"},
    {"comment", "string"},
    {"documentation", "string"},
    {"allowedTokens", "token[]"},
    {"displayGroupOrder", "string[]"},
    {"colorConfiguration", "asset"},
    {"customData", "dictionary"},
    {"customLayerData", "dictionary"},
    {"assetInfo", "dictionary"},
    {"clips", "dictionary"},
    {"sdrMetadata", "dictionary"},
    {"symmetryArguments", "dictionary"},
    {"variants", "dictionary"},
};

std::optional<TypeInfo> known_field_type(std::string_view key) {
  for (const KnownField& f : kKnownFields) {
    // Returns the type of the first matching key, or whatever find_type_name gives for its listed
    // name; keys that are not listed give nullopt.
    if (f.key == key) return find_type_name(f.type);
  }
  return std::nullopt;
}

// "/A{v=x}B" -> "/A/B": relative target paths are anchored at the prim the
// statement belongs to, without the variant selections that led to it.
std::string strip_variant_selections(std::string_view path) {
  // Copies characters until a '{', skips to the next '}', and adds '/' only if more name text
  // follows. Traces: "/A{v=x}B" gives "/A/B"; "/A{v=x}.attr" gives "/A.attr"; "/A{v=x}{w=y}B"
  // gives "/A/B", with no slash between adjacent selections; an unclosed '{' drops the rest of the
  // text.
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '{') {
      out += path[i];
      continue;
    }
    while (i < path.size() && path[i] != '}') ++i;
    if (i + 1 < path.size() && path[i + 1] != '.' && path[i + 1] != '{') out += '/';
  }
  return out;
}

// Where a metadata block sits; only prim context (prims and variant bodies) turns on the list-op
// keys and the merged variants entry.
enum class Context { layer, prim, attribute, relationship };

class Parser {
 private:
  // Runs a model call; a model error (bad name, value that does not fit) is
  // reported as a parse error at the token that caused it.
  template <class F>
  decltype(auto) guarded(const UsdaToken& at, F&& f) {
    // decltype(auto) keeps a reference return type, so callers can bind the PrimSpec& or
    // AttributeSpec& made inside f. ParseError is caught first, so an error that is already
    // located passes through unchanged instead of being reported again at this token.
    try {
      return f();
    } catch (const ParseError&) {
      throw;
    } catch (const UsdError& e) {
      lex_.fail(at, e.what());
    }
  }

 public:
  // values_ reads through the same lexer, so direct lex_ calls and value reads share one position.
  Parser(std::string_view text, std::string_view source_name, Layer& layer)
      : lex_(text, source_name), values_(lex_), layer_(layer) {}

  void parse() {
    // Order matters: the header, then an optional layer metadata block that must open straight
    // after it, then top-level statements until the end of input.
    parse_header();
    if (lex_.peek().is('(')) parse_metadata_block(layer_, Context::layer, 0);
    for (;;) {
      UsdaToken t = lex_.next();
      if (t.kind == UsdaTokenKind::end) break;
      if (is_specifier(t)) {
        // Root prims start at depth 1; each nested prim, variant set or variant body adds one.
        parse_prim(t, nullptr, 1);
      } else if (t.is_word("reorder") && lex_.peek().is_word("rootPrims")) {
        (void)lex_.next();
        values_.expect('=', "after reorder rootPrims");
        // The token is copied before the list is read, so a model error points at the list and not
        // past it.
        const UsdaToken at = lex_.peek();
        std::vector<std::string> names = read_name_list();
        guarded(at, [&] { layer_.set_root_prim_order(std::move(names)); });
      } else {
        values_.fail_expected(t, "'def', 'over' or 'class'");
      }
      // Each top-level statement must be followed by a line break, ';' or the end of input; a prim
      // starting on the same line as the previous statement fails here.
      expect_statement_end(nullptr);
    }
  }

 private:
  static bool is_specifier(const UsdaToken& t) {
    // parse_prim maps a token that passed this test to def, over or class, relying on it being one
    // of these three.
    return t.is_word("def") || t.is_word("over") || t.is_word("class");
  }

  void parse_header() {
    std::string_view header = lex_.header();
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
    if (header.substr(0, 6) != "#usda " || header.size() == 6) {
      UsdaToken first;
      first.line = 1;
      first.column = 1;
      lex_.fail(first, "expected the header '#usda 1.0' on the first line");
    }
  }

  // Statements are separated by a line break or ';'; `closer` ends the
  // enclosing block (nullptr: the end of the file).
  void expect_statement_end(const char* closer) {
    // A ';' is consumed; a line break, the end of input or the closer is accepted but left in
    // place, so the enclosing loop still sees the closer. In `( a = 1; b = 2 )` the ';' is eaten
    // and the ')' ends the block.
    const UsdaToken& t = lex_.peek();
    if (t.is(';')) {
      (void)lex_.next();
      return;
    }
    if (t.kind == UsdaTokenKind::end || t.newline_before) return;
    if (closer != nullptr && t.is(*closer)) return;
    values_.fail_expected(t, "a new line or ';' after the statement");
  }

  // --- metadata ---------------------------------------------------------

  template <class Spec>
  void parse_metadata_block(Spec& spec, Context ctx, int depth) {
    // Entries are read until ')'; `( )` is an empty block, and an end of input inside the block
    // fails in the entry's token check.
    values_.expect('(', "to open the metadata");
    for (;;) {
      const UsdaToken& t = lex_.peek();
      if (t.is(')')) {
        (void)lex_.next();
        return;
      }
      parse_metadata_entry(spec, ctx, depth);
      static constexpr char kClose = ')';
      expect_statement_end(&kClose);
    }
  }

  template <class Spec>
  void parse_metadata_entry(Spec& spec, Context ctx, int depth) {
    UsdaToken t = lex_.next();
    if (t.kind == UsdaTokenKind::string) {
      // The bare string shorthand is the prim or layer comment.
      guarded(t, [&] { spec.set_field("comment", Value(decode_string(t.text))); });
      return;
    }
    if (t.kind != UsdaTokenKind::identifier) values_.fail_expected(t, "a metadata entry or ')'");
    // A list-edit word counts as a keyword only when no '=' follows it: `prepend references = ...`
    // edits references, while `add = 1` stores a field named add.
    if (std::optional<ListEdit> edit = list_edit_keyword(t); edit && !lex_.peek().is('=')) {
      UsdaToken key = lex_.next();
      if (key.kind != UsdaTokenKind::identifier) values_.fail_expected(key, "a metadata name after the list edit");
      values_.expect('=', "after the metadata name");
      parse_list_edit_entry(spec, ctx, *edit, key);
      return;
    }
    values_.expect('=', "after the metadata name");
    parse_metadata_value(spec, ctx, t, depth);
  }

  template <class Spec>
  void parse_metadata_value(Spec& spec, Context ctx, const UsdaToken& key_tok, int depth) {
    const std::string_view key = key_tok.text;
    // The token where the value begins is copied now, before the value is read, so model errors
    // are reported at the value.
    const UsdaToken at = lex_.peek();
    // doc is a shorthand stored under the documentation field.
    if (key == "doc") {
      std::string doc = values_.read_string("a string for doc");
      guarded(at, [&] { spec.set_field("documentation", Value(std::move(doc))); });
      return;
    }
    // Only the branch that matches Spec is instantiated, so each branch needs only the members of
    // its own spec type.
    if constexpr (std::is_same_v<Spec, Layer>) {
      if (key == "subLayers") {
        std::vector<SubLayer> sublayers = read_sublayers();
        guarded(at, [&] { spec.set_field("subLayers", Value::make(std::move(sublayers))); });
        return;
      }
    } else {
      // On a prim, these keys written without a keyword are explicit list edits.
      if (ctx == Context::prim && is_prim_list_op_key(key)) {
        parse_list_edit_entry(spec, ctx, ListEdit::explicit_items, key_tok);
        return;
      }
      if (ctx == Context::prim && key == "variants") {
        // Several `variants` entries merge into one selection dictionary.
        Dictionary selections = values_.read_dictionary(depth);
        guarded(at, [&] {
          // The existing field is kept only if it holds a Dictionary; otherwise the merge starts
          // empty. Each new entry is set into it, so two variants entries that select sets a and b
          // end up holding both selections.
          Dictionary merged = spec.has_field("variants") && spec.field("variants")->template holds<Dictionary>()
                                  ? spec.field("variants")->template get<Dictionary>()
                                  : Dictionary{};
          for (DictEntry& e : selections.entries) merged.set(e.key, std::move(e.value));
          spec.set_field("variants", Value(std::move(merged)));
        });
        return;
      }
    }
    Value value;
    // These take one bare word, stored raw as its text.
    if (key == "permission" || key == "displayUnit") {
      UsdaToken word = lex_.next();
      if (word.kind != UsdaTokenKind::identifier) values_.fail_expected(word, "a name");
      value = Value::raw(std::string(word.text));
    } else if (key == "symmetryFunction") {
      // The value may be left out (an empty function name).
      const UsdaToken& word = lex_.peek();
      std::string name;
      if (word.kind == UsdaTokenKind::identifier && !word.newline_before) name = std::string(lex_.next().text);
      value = Value::raw(std::move(name));
    } else if (key == "prefixSubstitutions" || key == "suffixSubstitutions") {
      // Substitution maps pair strings and relocates pairs paths; both use read_raw_pair_map with
      // the expected element kind.
      value = values_.read_raw_pair_map(UsdaTokenKind::string);
    } else if (key == "relocates") {
      value = values_.read_raw_pair_map(UsdaTokenKind::path);
    } else if (std::optional<TypeInfo> type = known_field_type(key)) {
      // Listed keys are read against their fixed type; unlisted ones are read untyped, with the
      // depth passed along.
      value = values_.read_typed(*type, false);
    } else {
      value = values_.read_untyped(depth);
    }
    guarded(at, [&] { spec.set_field(key, std::move(value)); });
  }

  // Metadata with a syntax of its own (see parse_metadata_value).
  static bool is_special_key(std::string_view key) {
    // parse_list_edit_entry uses this to refuse list edits of keys that have their own syntax; the
    // list-op keys among them are allowed only in prim context.
    return key == "doc" || key == "subLayers" || key == "permission" || key == "displayUnit" ||
           key == "symmetryFunction" || key == "prefixSubstitutions" || key == "suffixSubstitutions" ||
           key == "relocates" || key == "references" || key == "payload" || key == "inherits" ||
           key == "specializes" || key == "variantSets";
  }

  // An edit that leaves a list op with nothing authored removes the field, so
  // the layer reads back the same after a save (an empty op writes nothing).
  template <class Spec, class T>
  void edit_list_op(Spec& spec, std::string_view key, ListEdit edit, std::vector<T> items) {
    // list_op_field gives the op stored under key as ListOp<T>; the edit is applied in place
    // before the emptiness check.
    ListOp<T>& op = spec.template list_op_field<T>(key);
    apply_edit(op, edit, std::move(items));
    if (op.empty()) spec.clear_field(key);
  }

  static bool is_prim_list_op_key(std::string_view key) {
    return key == "references" || key == "payload" || key == "inherits" || key == "specializes" ||
           key == "apiSchemas" || key == "variantSets";
  }

  template <class Spec>
  void parse_list_edit_entry(Spec& spec, Context ctx, ListEdit edit, const UsdaToken& key_tok) {
    const std::string_view key = key_tok.text;
    if constexpr (std::is_same_v<Spec, Layer>) {
      (void)spec;
      (void)ctx;
      (void)edit;
      lex_.fail(key_tok, "list edits of layer metadata are not supported");
    } else {
      // Refuses edits of keys with a fixed type or their own syntax, except the prim list ops on a
      // prim: `prepend active = ...` fails, and so does `prepend references` in an attribute's
      // metadata. Unlisted keys pass and become token lists below.
      if (!(ctx == Context::prim && is_prim_list_op_key(key)) && (known_field_type(key) || is_special_key(key))) {
        lex_.fail(key_tok, "metadata " + std::string(key) + " is not a list and cannot be list-edited");
      }
      const UsdaToken at = lex_.peek();
      // None is accepted only as a plain `key = None`; with add, prepend or the other keywords it
      // fails. Each branch below consumes the None itself or through its reader.
      const bool none = at.is_word("None");
      if (none && edit != ListEdit::explicit_items) {
        values_.fail_expected(at, "a list (None is only allowed without a list edit)");
      }
      if (ctx == Context::prim && (key == "references" || key == "payload")) {
        // The flag chooses reference rules, which allow customData, over payload rules.
        std::vector<Reference> items = read_reference_list(key == "references");
        guarded(at, [&] { edit_list_op<Spec, Reference>(spec, key, edit, std::move(items)); });
      } else if (ctx == Context::prim && (key == "inherits" || key == "specializes")) {
        std::vector<Path> items = read_path_list(anchor_of(spec), /*prims_only=*/true);
        guarded(at, [&] { edit_list_op<Spec, Path>(spec, key, edit, std::move(items)); });
      } else if (ctx == Context::prim && key == "variantSets") {
        std::vector<std::string> items;
        if (none) (void)lex_.next();
        else items = read_name_list();
        guarded(at, [&] { edit_list_op<Spec, std::string>(spec, key, edit, std::move(items)); });
      } else {
        // apiSchemas and list-edited metadata nobody modelled: token lists
        // (of names, or of the numbers of an integer list such as inactiveIds).
        std::vector<usd::Token> items;
        if (none) {
          (void)lex_.next();
        } else {
          read_one_or_list([&] {
            // Numbers are kept as their token text, so `prepend inactiveIds = [3, 7]` stores the
            // tokens "3" and "7".
            if (lex_.peek().kind == UsdaTokenKind::number) {
              items.push_back(usd::Token{std::string(lex_.next().text)});
            } else {
              items.push_back(usd::Token{values_.read_string("a string, a number or ']'")});
            }
          });
        }
        guarded(at, [&] { edit_list_op<Spec, usd::Token>(spec, key, edit, std::move(items)); });
      }
    }
  }

  // The prim path relative targets are anchored at.
  template <class Spec>
  Path anchor_of(const Spec& spec) {
    // On a prim the anchor is the prim itself; on an attribute or relationship it is the owning
    // prim. Variant selections are dropped first, so a prim inside a variant anchors at its plain
    // path.
    const PrimSpec* prim = nullptr;
    if constexpr (std::is_same_v<Spec, PrimSpec>) prim = &spec;
    else prim = &spec.owner();
    return guarded(lex_.peek(), [&] { return Path::from_string(strip_variant_selections(prim->path().text())); });
  }

  // `"a"` or `["a", "b"]`.
  std::vector<std::string> read_name_list() {
    std::vector<std::string> names;
    // A single string without brackets is a one-element list.
    if (!lex_.peek().is('[')) {
      names.push_back(values_.read_string("a string or a list of strings"));
      return names;
    }
    read_one_or_list([&] { names.push_back(values_.read_string("a string or ']'")); });
    return names;
  }

  // One item, or `[item, item, ...]` (a trailing comma allowed): calls
  // `read_one` for each item.
  template <class ReadOne>
  void read_one_or_list(ReadOne&& read_one) {
    // `[a, b,]` reads a and b: after b the ',' loops back and the peeked ']' closes the list,
    // while `[]` closes at the first check. Any other token where a separator belongs fails.
    if (!lex_.peek().is('[')) {
      read_one();
      return;
    }
    (void)lex_.next();
    for (;;) {
      if (lex_.peek().is(']')) {
        (void)lex_.next();
        return;
      }
      read_one();
      UsdaToken sep = lex_.next();
      if (sep.is(']')) return;
      if (!sep.is(',')) values_.fail_expected(sep, "',' or ']'");
    }
  }

  // `None`, `</A>` or `[</A>, </B.c>]`; relative paths are made absolute.
  std::vector<Path> read_path_list(const Path& anchor, bool prims_only) {
    std::vector<Path> paths;
    const UsdaToken& first = lex_.peek();
    // None gives an empty list, which callers cannot tell apart from `[]`.
    if (first.is_word("None")) {
      (void)lex_.next();
      return paths;
    }
    auto read_one = [&] {
      const UsdaToken at = lex_.peek();
      Path p = values_.read_path(prims_only ? "a prim path like </Prim>" : "a path like </Prim.property>");
      // With prims_only, a property path such as </A.b> is refused, and the error is located at
      // the token where the path began.
      if (prims_only && !p.is_prim_path()) lex_.fail(at, "expected a prim path, found " + detail::describe(at));
      // Relative paths resolve against anchor; a model error from make_absolute is reported at
      // that path's token.
      paths.push_back(guarded(at, [&] { return p.make_absolute(anchor); }));
    };
    read_one_or_list(read_one);
    return paths;
  }

  // `(offset = 1; scale = 2)` and, for references, `customData = {...}`.
  void read_layer_offset_params(LayerOffset& offset, Dictionary* custom_data) {
    // Entries are separated like statements and may come in any order; a repeated key overwrites
    // the earlier value. A null custom_data allows only offset and scale, which is how sublayers
    // are read.
    values_.expect('(', "to open the layer offset");
    for (;;) {
      UsdaToken key = lex_.next();
      if (key.is(')')) break;
      if (key.is_word("offset")) {
        values_.expect('=', "after offset");
        offset.offset = values_.read_double();
      } else if (key.is_word("scale")) {
        values_.expect('=', "after scale");
        offset.scale = values_.read_double();
      } else if (custom_data != nullptr && key.is_word("customData")) {
        values_.expect('=', "after customData");
        *custom_data = values_.read_dictionary(1);
      } else {
        values_.fail_expected(key, custom_data ? "offset, scale or customData" : "offset or scale");
      }
      static constexpr char kClose = ')';
      expect_statement_end(&kClose);
    }
  }

  std::vector<SubLayer> read_sublayers() {
    std::vector<SubLayer> out;
    // Brackets are required here, and each item must be an asset path with an optional layer
    // offset; a trailing comma is accepted because the next ']' ends the loop.
    values_.expect('[', "to open the sublayer list");
    for (;;) {
      UsdaToken t = lex_.next();
      if (t.is(']')) break;
      if (t.kind != UsdaTokenKind::asset_path) values_.fail_expected(t, "a sublayer asset path like @layer.usda@");
      SubLayer s;
      s.asset_path = decode_asset_path(t.text);
      if (lex_.peek().is('(')) read_layer_offset_params(s.offset, nullptr);
      out.push_back(std::move(s));
      UsdaToken sep = lex_.next();
      if (sep.is(']')) break;
      if (!sep.is(',')) values_.fail_expected(sep, "',' or ']'");
    }
    return out;
  }

  std::vector<Reference> read_reference_list(bool references) {
    std::vector<Reference> out;
    const UsdaToken& first = lex_.peek();
    // None yields an empty list; parse_list_edit_entry allows it only for a plain assignment.
    if (first.is_word("None")) {
      (void)lex_.next();
      return out;
    }
    auto read_one = [&] {
      UsdaToken t = lex_.next();
      Reference r;
      // Two forms: an asset path with an optional prim path, or a path alone for an internal
      // reference or payload. `@a.usda@</P>` sets both, `</P>` sets only the prim path, and `<>`
      // sets neither.
      if (t.kind == UsdaTokenKind::asset_path) {
        r.asset_path = decode_asset_path(t.text);
        if (r.asset_path.empty()) {
          lex_.fail(t, references ? "a reference's asset path must not be empty (write </Prim> alone for an "
                                    "internal reference)"
                                  : "a payload's asset path must not be empty (write </Prim> alone for an "
                                    "internal payload)");
        }
        // The prim path must follow the asset path directly; only a path token is taken.
        if (lex_.peek().kind == UsdaTokenKind::path) r.prim_path = read_reference_prim_path();
      } else if (t.kind == UsdaTokenKind::path) {
        std::string_view text = decode_path_ref(t.text);
        if (!text.empty()) r.prim_path = checked_prim_path(t, text);
      } else {
        values_.fail_expected(t, references ? "a reference like @file.usda@</Prim>" : "a payload like @file.usda@");
      }
      // Only references accept customData inside the parentheses.
      if (lex_.peek().is('(')) read_layer_offset_params(r.offset, references ? &r.custom_data : nullptr);
      out.push_back(std::move(r));
    };
    read_one_or_list(read_one);
    return out;
  }

  Path read_reference_prim_path() {
    // Called only after a path token has been peeked; an empty `<>` gives a default Path.
    UsdaToken t = lex_.next();
    std::string_view text = decode_path_ref(t.text);
    if (text.empty()) return Path();
    return checked_prim_path(t, text);
  }

  Path checked_prim_path(const UsdaToken& t, std::string_view text) {
    // Parses the text and then refuses property paths; both kinds of error are located at t.
    Path p = guarded(t, [&] { return Path::from_string(text); });
    if (!p.is_prim_path()) lex_.fail(t, "expected a prim path, found " + detail::describe(t));
    return p;
  }

  // --- prims ------------------------------------------------------------

  void parse_prim(const UsdaToken& specifier_tok, PrimSpec* parent, int depth) {
    // The check comes before anything is created, so a prim nested too deeply leaves no spec
    // behind.
    if (depth >= kMaxNesting) lex_.fail(specifier_tok, "prims nested too deeply");
    // is_specifier has already passed, so any word that is neither def nor over is class.
    const Specifier specifier = specifier_tok.text == "def"    ? Specifier::def
                                : specifier_tok.text == "over" ? Specifier::over
                                                               : Specifier::class_;
    std::string type_name;
    // The type name is optional: an identifier before the quoted name is the type, and `def "A"`
    // leaves type_name empty.
    if (lex_.peek().kind == UsdaTokenKind::identifier) {
      type_name = std::string(lex_.next().text);
      while (lex_.peek().is('.')) {  // dotted (Python-qualified) type names
        (void)lex_.next();
        UsdaToken part = lex_.next();
        if (part.kind != UsdaTokenKind::identifier) values_.fail_expected(part, "a type name after '.'");
        type_name += '.';
        type_name += part.text;
      }
    }
    const UsdaToken name_tok = lex_.next();
    if (name_tok.kind != UsdaTokenKind::string) values_.fail_expected(name_tok, "a quoted prim name");
    const std::string name = decode_string(name_tok.text);
    // Children attach to the parent spec and root prims to the layer; a model error is reported at
    // the name token.
    PrimSpec& prim = guarded(name_tok, [&]() -> PrimSpec& {
      return parent != nullptr ? parent->add_child(name, specifier, type_name)
                               : layer_.add_root_prim(name, specifier, type_name);
    });
    // Prim metadata, if present, sits between the name and '{' and keeps the prim's depth.
    if (lex_.peek().is('(')) parse_metadata_block(prim, Context::prim, depth);
    values_.expect('{', "to open the prim");
    parse_prim_body(prim, depth);
  }

  // The statements of a prim or variant body, after its '{', up to its '}'.
  void parse_prim_body(PrimSpec& prim, int depth) {
    static constexpr char kClose = '}';
    for (;;) {
      UsdaToken t = lex_.next();
      if (t.is('}')) return;
      // Reaching the end of input before '}' names the unclosed prim's path in the error.
      if (t.kind == UsdaTokenKind::end) {
        values_.fail_expected(t, "'}' to close " + std::string(prim.path().text()));
      }
      if (is_specifier(t)) {
        parse_prim(t, &prim, depth + 1);
      } else if (t.is_word("variantSet")) {
        parse_variant_set(prim, depth + 1);
      } else if (t.is_word("reorder") &&
                 (lex_.peek().is_word("nameChildren") || lex_.peek().is_word("properties"))) {
        // `reorder` is a statement only when nameChildren or properties follows it; otherwise it
        // goes to parse_property as a list-edit keyword.
        const bool children = lex_.next().text == "nameChildren";
        values_.expect('=', "after the reorder statement");
        const UsdaToken at = lex_.peek();
        std::vector<std::string> names = read_name_list();
        guarded(at, [&] {
          if (children) prim.set_name_children_order(std::move(names));
          else prim.set_property_order(std::move(names));
        });
      } else {
        parse_property(prim, t, depth);
      }
      expect_statement_end(&kClose);
    }
  }

  void parse_variant_set(PrimSpec& prim, int depth) {
    // The variantSet word has already been consumed, so the error is located at the next token.
    if (depth >= kMaxNesting) lex_.fail(lex_.peek(), "variant sets nested too deeply");
    const UsdaToken name_tok = lex_.peek();
    const std::string name = values_.read_string("a quoted variant set name");
    values_.expect('=', "after the variant set name");
    values_.expect('{', "to open the variant set");
    // The set is created only after `= {` has been read, and errors are located at its name token.
    VariantSetSpec& set = guarded(name_tok, [&]() -> VariantSetSpec& { return prim.add_variant_set(name); });
    // Variants follow one another with no separator check: each is a quoted name, optional
    // metadata and a body parsed like a prim's one level deeper. A variantSet in a root prim is at
    // depth 2, its bodies at 3, and a prim inside one at 4.
    for (;;) {
      UsdaToken t = lex_.next();
      if (t.is('}')) break;
      if (t.kind != UsdaTokenKind::string) values_.fail_expected(t, "a quoted variant name or '}'");
      const std::string variant = decode_string(t.text);
      PrimSpec& body = guarded(t, [&]() -> PrimSpec& { return set.add_variant(variant); });
      if (lex_.peek().is('(')) parse_metadata_block(body, Context::prim, depth);
      values_.expect('{', "to open the variant");
      parse_prim_body(body, depth + 1);
    }
  }

  // --- properties -------------------------------------------------------

  void parse_property(PrimSpec& prim, UsdaToken t, int depth) {
    // Keywords come in a fixed order: an optional list-edit word, custom, then varying or
    // uniform/config, then rel or a type name. `first` keeps the opening token so that a misplaced
    // list edit is reported where the statement began.
    std::optional<ListEdit> edit = list_edit_keyword(t);
    const UsdaToken first = t;
    if (edit) t = lex_.next();
    bool custom = false;
    bool uniform = false;
    bool varying = false;
    if (t.is_word("custom")) {
      custom = true;
      t = lex_.next();
    }
    if (t.is_word("varying")) {
      varying = true;
      t = lex_.next();
    } else if (t.is_word("uniform") || t.is_word("config")) {
      // "config" is an old spelling of uniform.
      uniform = true;
      t = lex_.next();
    }
    if (t.is_word("rel")) {
      // A relationship is uniform unless it says "varying"; "uniform rel"
      // is not USDA.
      if (uniform) values_.fail_expected(t, "a value type name");
      // The uniform argument is !varying, so a plain `rel` is uniform and `varying rel` is not.
      parse_relationship(prim, edit, custom, !varying, depth);
      return;
    }
    // varying is accepted only before rel.
    if (varying) values_.fail_expected(t, "'rel' after varying");
    parse_attribute(prim, edit, first, t, custom, uniform, depth);
  }

  void parse_attribute(PrimSpec& prim, std::optional<ListEdit> edit, const UsdaToken& first, const UsdaToken& type_tok,
                       bool custom, bool uniform, int depth) {
    if (type_tok.kind != UsdaTokenKind::identifier) values_.fail_expected(type_tok, "a property or prim statement");
    std::string type_name(type_tok.text);
    // `float[]` becomes the type name "float[]"; the brackets must be empty.
    if (lex_.peek().is('[')) {
      (void)lex_.next();
      values_.expect(']', "after '[' in the type name");
      type_name += "[]";
    }
    // A type name USDA does not know (misspelt, or from a newer release) is
    // kept as written with the text of its values, as OpenUSD keeps it.
    const std::optional<TypeInfo> type = find_type_name(type_name);
    // A dictionary is never an attribute type, and an unknown name is kept only if it is a valid
    // namespaced identifier.
    if ((type && type->kind == ValueKind::kDictionary) ||
        (!type && !is_valid_cxx_namespaced_identifier(type_tok.text))) {
      lex_.fail(type_tok, "expected a value type name, found '" + type_name + "'");
    }
    // An opaque attribute is only declared: it never holds a value.
    const bool opaque = type && type->kind == ValueKind::kOther;
    const UsdaToken name_tok = lex_.next();
    if (name_tok.kind != UsdaTokenKind::identifier) values_.fail_expected(name_tok, "a property name");
    // Known types are stored under their registered name, unknown ones under the text as written.
    AttributeSpec& attr = guarded(name_tok, [&]() -> AttributeSpec& {
      const AttributeOptions options{.custom = custom, .uniform = uniform};
      return type ? prim.create_attribute(name_tok.text, type->name, options)
                  : prim.create_attribute_as_written(name_tok.text, type_name, options);
    });
    // `.connect` and `.timeSamples` return right after their value, so no metadata block is read
    // after them.
    if (lex_.peek().is('.')) {
      (void)lex_.next();
      UsdaToken which = lex_.next();
      if (which.is_word("connect")) {
        values_.expect('=', "after .connect");
        const UsdaToken at = lex_.peek();
        std::vector<Path> paths = read_path_list(anchor_of(prim), /*prims_only=*/false);
        // Without a keyword the connections are set explicitly; with one, only that part of the
        // list op is replaced.
        guarded(at, [&] { apply_edit(attr.connections_mut(), edit.value_or(ListEdit::explicit_items), std::move(paths)); });
        return;
      }
      // timeSamples cannot be list-edited: with a keyword it falls through to the error below,
      // which then asks only for connect.
      if (which.is_word("timeSamples") && !edit) {
        if (opaque) lex_.fail(which, "an opaque attribute holds no values");
        values_.expect('=', "after .timeSamples");
        const UsdaToken at = lex_.peek();
        TimeSamples samples = values_.read_time_samples(type ? &*type : nullptr);
        guarded(at, [&] { attr.set_time_samples(std::move(samples)); });
        return;
      }
      values_.fail_expected(which, edit ? "connect" : "connect or timeSamples");
    }
    // A list-edit keyword is valid only with .connect; `prepend float x = 1` fails here at the
    // keyword.
    if (edit) lex_.fail(first, "expected a .connect statement after a list edit keyword");
    if (lex_.peek().is('=')) {
      if (opaque) lex_.fail(lex_.peek(), "an opaque attribute holds no value");
      (void)lex_.next();
      const UsdaToken at = lex_.peek();
      Value value;
      // An unknown type keeps its value as text, just as it keeps its type name as written.
      if (!type) {
        value = values_.read_kept_text();
      } else if (at.kind == UsdaTokenKind::path) {
        // A path as the default (`token x = </A.outputs:out>`), a form
        // OpenUSD reads whatever the attribute's type; kept as written.
        value = Value(values_.read_path("a path like </Prim.property>"));
      } else {
        value = values_.read_typed(*type, true);
      }
      guarded(at, [&] { attr.set_default(std::move(value)); });
    }
    // Metadata comes after the declaration and any default value.
    if (lex_.peek().is('(')) parse_metadata_block(attr, Context::attribute, depth);
  }

  void parse_relationship(PrimSpec& prim, std::optional<ListEdit> edit, bool custom, bool uniform, int depth) {
    const UsdaToken name_tok = lex_.next();
    if (name_tok.kind != UsdaTokenKind::identifier) values_.fail_expected(name_tok, "a relationship name");
    RelationshipSpec& rel = guarded(name_tok, [&]() -> RelationshipSpec& {
      return prim.create_relationship(name_tok.text, {.custom = custom, .uniform = uniform});
    });
    // `rel r` with no '=' declares the relationship without targets.
    if (lex_.peek().is('=')) {
      (void)lex_.next();
      const UsdaToken at = lex_.peek();
      std::vector<Path> targets = read_path_list(anchor_of(prim), /*prims_only=*/false);
      guarded(at, [&] { apply_edit(rel.targets_mut(), edit.value_or(ListEdit::explicit_items), std::move(targets)); });
    }
    // A list-edited relationship takes no metadata block, so a '(' after it is not read as
    // metadata.
    if (!edit && lex_.peek().is('(')) parse_metadata_block(rel, Context::relationship, depth);
  }

  // lex_ is declared before values_, so it is built first and values_ can bind to it in the
  // constructor; swapping these two members would break that.
  UsdaLexer lex_;
  ValueReader values_;
  // Referenced, not owned: the layer must outlive the parser.
  Layer& layer_;
};

}  // namespace

void parse_usda(std::string_view text, std::string_view source_name, Layer& into) {
  // A temporary Parser reads the whole text into `into` in one pass.
  Parser(text, source_name, into).parse();
}

// Exposes the fixed metadata table: "upAxis" gives the token type, and an unlisted key gives
// nullopt.
std::optional<TypeInfo> metadata_field_type(std::string_view key) { return known_field_type(key); }

}  // namespace usd
