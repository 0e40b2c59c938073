// Test support: a crate file (version 0.9.0) built section by section, for
// files the project's writer never makes: damaged ones, and small ones that
// make a reader do much work or hold much data. Header-only.
//
//   test_support::CrateBuilder crate;
//   const std::uint32_t a = crate.path(crate.root(), "A");
//   crate.spec(a, crate.field_set({crate.field("specifier", rep)}), usd::crate::SpecType::kPrim);
//   crate.spec(crate.root(), crate.field_set({crate.field("primChildren", children)}),
//              usd::crate::SpecType::kPseudoRoot);
//   std::vector<std::uint8_t> bytes = crate.bytes();
//
// Values are written by the test into `values`, which starts right after the
// header (value_offset(at) is the file offset of byte `at` of it).
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "usd/crate/encode.h"
#include "usd/crate/format.h"

namespace test_support {

struct CrateBuilder {
  // Token 0 is the guard OpenUSD writes, token 1 the root's empty element.
  std::vector<std::string> tokens = {";-)", ""};
  std::uint64_t extra_empty_tokens = 0;  // empty tokens after the listed ones
  std::vector<std::uint32_t> strings;
  std::string values;
  std::vector<std::pair<std::uint32_t, usd::crate::ValueRep>> fields;  // name token, value
  std::vector<std::uint32_t> field_sets;                               // each ends with kInvalidIndex
  struct Spec {
    std::uint32_t path;
    std::uint32_t field_set;
    usd::crate::SpecType type;
  };
  std::vector<Spec> specs;
  // The path tree: slot i's parent (none for slot 0, the root) and element
  // (a token, negative for a property), children in the order added.
  struct Slot {
    std::uint32_t parent;
    std::int32_t element;
  };
  std::vector<Slot> slots;
  std::string paths;  // replaces the PATHS section when set

  // The token of `text`, added on first use.
  std::uint32_t token(std::string_view text) {
    if (token_index_.empty()) {
      for (std::size_t i = 0; i < tokens.size(); ++i) token_index_.emplace(tokens[i], static_cast<std::uint32_t>(i));
    }
    auto [it, fresh] = token_index_.try_emplace(std::string(text), static_cast<std::uint32_t>(tokens.size()));
    if (fresh) tokens.emplace_back(text);
    return it->second;
  }
  std::uint32_t string(std::string_view text) {
    strings.push_back(token(text));
    return static_cast<std::uint32_t>(strings.size() - 1);
  }
  [[nodiscard]] static std::uint64_t value_offset(std::size_t at) { return usd::crate::kHeaderSize + at; }
  // The offset of the next value written to `values`.
  [[nodiscard]] std::uint64_t next_value_offset() const { return value_offset(values.size()); }

  std::uint32_t field(std::string_view name, usd::crate::ValueRep rep) {
    fields.emplace_back(token(name), rep);
    return static_cast<std::uint32_t>(fields.size() - 1);
  }
  std::uint32_t field_set(std::span<const std::uint32_t> set) {
    const auto start = static_cast<std::uint32_t>(field_sets.size());
    field_sets.insert(field_sets.end(), set.begin(), set.end());
    field_sets.push_back(usd::crate::kInvalidIndex);
    return start;
  }
  std::uint32_t field_set(std::initializer_list<std::uint32_t> set) {
    return field_set(std::span<const std::uint32_t>(set.begin(), set.size()));
  }

  std::uint32_t root() {
    if (slots.empty()) slots.push_back({usd::crate::kInvalidIndex, 1});
    return 0;
  }
  std::uint32_t path(std::uint32_t parent, std::string_view element, bool property = false) {
    const auto t = static_cast<std::int32_t>(token(element));
    slots.push_back({parent, property ? -t : t});
    return static_cast<std::uint32_t>(slots.size() - 1);
  }
  void spec(std::uint32_t path, std::uint32_t set, usd::crate::SpecType type) { specs.push_back({path, set, type}); }

  // ---- values: each appended to `values`, giving its rep ----

  static usd::crate::ValueRep inline_rep(usd::crate::ValueType type, std::uint64_t payload) {
    return usd::crate::ValueRep::make(type, true, false, payload);
  }
  static usd::crate::ValueRep rep_at(usd::crate::ValueType type, std::uint64_t offset, bool array = false) {
    return usd::crate::ValueRep::make(type, false, array, offset);
  }
  usd::crate::ValueRep token_vector(const std::vector<std::uint32_t>& token_indexes) {
    const std::uint64_t at = next_value_offset();
    usd::crate::put<std::uint64_t>(values, token_indexes.size());
    for (std::uint32_t t : token_indexes) usd::crate::put(values, t);
    return rep_at(usd::crate::ValueType::kTokenVector, at);
  }
  // An explicit path list op (targets, connections) naming the paths of `slots`.
  usd::crate::ValueRep path_list(const std::vector<std::uint32_t>& path_slots) {
    const std::uint64_t at = next_value_offset();
    usd::crate::put(values, std::uint8_t{usd::crate::kListOpIsExplicit | usd::crate::kListOpHasExplicit});
    usd::crate::put<std::uint64_t>(values, path_slots.size());
    for (std::uint32_t slot : path_slots) usd::crate::put(values, slot);
    return rep_at(usd::crate::ValueType::kPathListOp, at);
  }
  // Relocates: each pair the paths of two slots.
  usd::crate::ValueRep relocates(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
    const std::uint64_t at = next_value_offset();
    usd::crate::put<std::uint64_t>(values, pairs.size());
    for (const auto& [from, to] : pairs) {
      usd::crate::put(values, from);
      usd::crate::put(values, to);
    }
    return rep_at(usd::crate::ValueType::kRelocates, at);
  }
  // An array of `count` zeros of `type` (half, float, double or int),
  // stored compressed: a floating type as integers ('i') or through a
  // lookup table of one value ('t'), int as its integers. The integer
  // coding of zeros is a common delta and 2-bit codes, all zero, so a
  // claim of a hundred million values takes about a hundred kilobytes.
  usd::crate::ValueRep zeros_array(usd::crate::ValueType type, std::size_t count, char code = 'i') {
    using usd::crate::ValueType;
    const std::uint64_t at = next_value_offset();
    usd::crate::put<std::uint64_t>(values, count);
    if (type != ValueType::kInt) {
      usd::crate::put(values, static_cast<std::int8_t>(code));
      if (code == 't') {
        usd::crate::put<std::uint32_t>(values, 1);
        values.append(type == ValueType::kDouble ? 8 : type == ValueType::kHalf ? 2 : 4, '\0');
      }
    }
    usd::crate::append_sized_lz4(values, std::string(4 + (2 * count + 7) / 8, '\0'));
    return usd::crate::ValueRep{rep_at(type, at, true).data | usd::crate::ValueRep::kIsCompressedBit};
  }

  // ---- specs ----

  // The field of an attribute's type name.
  std::uint32_t type_name_field(std::string_view type_name) {
    return field("typeName", inline_rep(usd::crate::ValueType::kToken, token(type_name)));
  }
  // A `def` prim spec at `path` with the fields of `more`.
  void def_prim(std::uint32_t path, std::vector<std::uint32_t> more = {}) {
    const auto def = inline_rep(usd::crate::ValueType::kSpecifier, usd::crate::kSpecifierDef);
    more.insert(more.begin(), field("specifier", def));
    spec(path, field_set(more), usd::crate::SpecType::kPrim);
  }
  // The pseudo-root spec listing the prims of `children` (slots under the
  // root), with the fields of `more`.
  void pseudo_root(const std::vector<std::uint32_t>& children, std::vector<std::uint32_t> more = {}) {
    std::vector<std::uint32_t> names;
    for (std::uint32_t slot : children) names.push_back(static_cast<std::uint32_t>(slots[slot].element));
    more.push_back(field("primChildren", token_vector(names)));
    spec(root(), field_set(more), usd::crate::SpecType::kPseudoRoot);
  }

  [[nodiscard]] std::vector<std::uint8_t> bytes() const {
    using usd::crate::put;
    std::string out(usd::crate::kHeaderSize, '\0');
    std::memcpy(out.data(), "PXR-USDC", 8);
    out[9] = 9;  // 0.9.0
    out += values;
    std::vector<std::pair<std::string, std::string>> sections;
    {
      std::string text;
      for (const std::string& t : tokens) text += t + '\0';
      text.append(extra_empty_tokens, '\0');
      std::string s;
      put<std::uint64_t>(s, tokens.size() + extra_empty_tokens);
      put<std::uint64_t>(s, text.size());
      usd::crate::append_sized_lz4(s, text);
      sections.emplace_back("TOKENS", s);
    }
    {
      std::string s;
      put<std::uint64_t>(s, strings.size());
      for (std::uint32_t i : strings) put(s, i);
      sections.emplace_back("STRINGS", s);
    }
    {
      std::vector<std::uint32_t> names;
      std::string reps;
      for (const auto& [name, rep] : fields) {
        names.push_back(name);
        put(reps, rep.data);
      }
      std::string s;
      put<std::uint64_t>(s, names.size());
      usd::crate::append_int_block(s, std::span<const std::uint32_t>(names));
      usd::crate::append_sized_lz4(s, reps);
      sections.emplace_back("FIELDS", s);
    }
    {
      std::string s;
      put<std::uint64_t>(s, field_sets.size());
      usd::crate::append_int_block(s, std::span<const std::uint32_t>(field_sets));
      sections.emplace_back("FIELDSETS", s);
    }
    sections.emplace_back("PATHS", paths.empty() ? path_tree() : paths);
    {
      std::vector<std::uint32_t> path, set, type;
      for (const Spec& s : specs) {
        path.push_back(s.path);
        set.push_back(s.field_set);
        type.push_back(static_cast<std::uint32_t>(s.type));
      }
      std::string s;
      put<std::uint64_t>(s, specs.size());
      usd::crate::append_int_block(s, std::span<const std::uint32_t>(path));
      usd::crate::append_int_block(s, std::span<const std::uint32_t>(set));
      usd::crate::append_int_block(s, std::span<const std::uint32_t>(type));
      sections.emplace_back("SPECS", s);
    }
    std::string toc;
    put<std::uint64_t>(toc, sections.size());
    for (const auto& [name, data] : sections) {
      char record_name[16] = {};
      std::memcpy(record_name, name.data(), name.size());
      toc.append(record_name, 16);
      put<std::int64_t>(toc, static_cast<std::int64_t>(out.size()));
      put<std::int64_t>(toc, static_cast<std::int64_t>(data.size()));
      out += data;
    }
    const auto toc_offset = static_cast<std::int64_t>(out.size());
    std::memcpy(out.data() + 16, &toc_offset, 8);
    out += toc;
    return {out.begin(), out.end()};
  }

 private:
  // The compressed path tree: slots in depth-first order, each with its
  // jump (its subtree's size when it has both a child and a next sibling).
  // Made without recursion, so chains of any depth can be built.
  [[nodiscard]] std::string path_tree() const {
    const std::size_t n = slots.size();
    std::vector<std::vector<std::uint32_t>> children(n);
    for (std::uint32_t i = 1; i < n; ++i) children[slots[i].parent].push_back(i);
    // A parent is added before its children: sizes add up from the end.
    std::vector<std::int32_t> size(n, 1);
    for (std::size_t i = n; i-- > 1;) size[slots[i].parent] += size[i];
    std::vector<std::uint32_t> index;
    std::vector<std::int32_t> element, jump;
    std::vector<std::pair<std::uint32_t, bool>> stack;  // slot, has a next sibling
    if (n != 0) stack.emplace_back(0, false);
    while (!stack.empty()) {
      const auto [slot, has_sibling] = stack.back();
      stack.pop_back();
      const bool has_child = !children[slot].empty();
      index.push_back(slot);
      element.push_back(slots[slot].element);
      jump.push_back(has_child && has_sibling ? size[slot]
                     : has_child              ? usd::crate::kPathJumpChildOnly
                     : has_sibling            ? usd::crate::kPathJumpSiblingOnly
                                              : usd::crate::kPathJumpLeaf);
      const std::vector<std::uint32_t>& below = children[slot];
      for (std::size_t k = below.size(); k-- > 0;) stack.emplace_back(below[k], k + 1 < below.size());
    }
    using usd::crate::put;
    std::string s;
    put<std::uint64_t>(s, n);
    put<std::uint64_t>(s, n);
    usd::crate::append_int_block(s, std::span<const std::uint32_t>(index));
    usd::crate::append_int_block(s, std::span<const std::int32_t>(element));
    usd::crate::append_int_block(s, std::span<const std::int32_t>(jump));
    return s;
  }

  std::unordered_map<std::string, std::uint32_t> token_index_;
};

}  // namespace test_support
