// Test support: small crate files that make a reader work, or make bytes,
// far beyond their size unless it counts that work and those bytes (the
// shapes of the shared samples hostile/a*, b_*, c_*, d_*, at any size and
// with other carriers). Valid files but for the empty path elements of
// empty_chain(). Header-only; the tests and bench/crate_hostile_bench build
// them.
//
//   std::vector<std::uint8_t> bytes = test_support::hostile::prims_sharing_one_set(2'000, 1'000'000);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/crate_builder.h"

namespace test_support::hostile {

using usd::crate::SpecType;
using usd::crate::ValueType;

// `prims` root prims sharing one field set that names one `specifier`
// field `copies` times.
inline std::vector<std::uint8_t> prims_sharing_one_set(std::size_t prims, std::size_t copies) {
  CrateBuilder crate;
  const std::uint32_t def =
      crate.field("specifier", CrateBuilder::inline_rep(ValueType::kSpecifier, usd::crate::kSpecifierDef));
  const std::uint32_t shared = crate.field_set(std::vector<std::uint32_t>(copies, def));
  std::vector<std::uint32_t> children;
  for (std::size_t i = 0; i < prims; ++i) {
    children.push_back(crate.path(crate.root(), "P" + std::to_string(i)));
    crate.spec(children.back(), shared, SpecType::kPrim);
  }
  crate.pseudo_root(children);
  return crate.bytes();
}

// Prim /A whose `properties` name one property `times` times: attribute
// `int x` (a relationship `r` when `relationship`) whose field set is its
// type name and `copies` copies of one `custom` field.
inline std::vector<std::uint8_t> property_listed_again(bool relationship, std::size_t times, std::size_t copies) {
  CrateBuilder crate;
  const std::uint32_t a = crate.path(crate.root(), "A");
  const char* name = relationship ? "r" : "x";
  std::vector<std::uint32_t> set;
  if (!relationship) set.push_back(crate.type_name_field("int"));
  set.insert(set.end(), copies, crate.field("custom", CrateBuilder::inline_rep(ValueType::kBool, 0)));
  crate.spec(crate.path(a, name, true), crate.field_set(set),
             relationship ? SpecType::kRelationship : SpecType::kAttribute);
  const std::vector<std::uint32_t> names(times, crate.token(name));
  crate.def_prim(a, {crate.field("properties", crate.token_vector(names))});
  crate.pseudo_root({a});
  return crate.bytes();
}

// What names the paths below a chain of empty elements.
enum class ChainCarrier { kTargets, kConnections, kPrimRelocates, kLayerRelocates };

// A chain of `depth` path elements with empty names under the root, then
// `named` elements `x` below its end, each of which prim /A names through
// `carrier` (relocates name each from itself).
inline std::vector<std::uint8_t> empty_chain(std::size_t depth, std::size_t named, ChainCarrier carrier) {
  CrateBuilder crate;
  std::uint32_t end = crate.root();
  for (std::size_t i = 0; i < depth; ++i) end = crate.path(end, "");
  std::vector<std::uint32_t> xs;
  for (std::size_t i = 0; i < named; ++i) xs.push_back(crate.path(end, "x"));
  const std::uint32_t a = crate.path(crate.root(), "A");
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::uint32_t x : xs) pairs.emplace_back(x, x);
  std::vector<std::uint32_t> a_fields, root_fields;
  switch (carrier) {
    case ChainCarrier::kTargets:
      crate.spec(crate.path(a, "r", true), crate.field_set({crate.field("targetPaths", crate.path_list(xs))}),
                 SpecType::kRelationship);
      a_fields.push_back(crate.field("properties", crate.token_vector({crate.token("r")})));
      break;
    case ChainCarrier::kConnections:
      crate.spec(crate.path(a, "c", true),
                 crate.field_set({crate.type_name_field("float"), crate.field("connectionPaths", crate.path_list(xs))}),
                 SpecType::kAttribute);
      a_fields.push_back(crate.field("properties", crate.token_vector({crate.token("c")})));
      break;
    case ChainCarrier::kPrimRelocates:
      a_fields.push_back(crate.field("relocates", crate.relocates(pairs)));
      break;
    case ChainCarrier::kLayerRelocates:
      root_fields.push_back(crate.field("layerRelocates", crate.relocates(pairs)));
      break;
  }
  crate.def_prim(a, a_fields);
  crate.pseudo_root({a}, root_fields);
  return crate.bytes();
}

// Prim /A with attribute `x` of type `type_name` whose default is
// CrateBuilder::zeros_array(type, count, code): `count` values claimed.
inline std::vector<std::uint8_t> zeros_attribute(ValueType type, const char* type_name, std::size_t count,
                                                 char code = 'i') {
  CrateBuilder crate;
  const std::uint32_t a = crate.path(crate.root(), "A");
  const std::uint32_t zeros = crate.field("default", crate.zeros_array(type, count, code));
  crate.spec(crate.path(a, "x", true), crate.field_set({crate.type_name_field(type_name), zeros}),
             SpecType::kAttribute);
  crate.def_prim(a, {crate.field("properties", crate.token_vector({crate.token("x")}))});
  crate.pseudo_root({a});
  return crate.bytes();
}

// Relocates of `pairs` pairs from a path of a `name_bytes` name to another:
// on prim /A, or of the layer when `of_layer`.
inline std::vector<std::uint8_t> long_relocates(bool of_layer, std::size_t pairs, std::size_t name_bytes) {
  CrateBuilder crate;
  const std::uint32_t a = crate.path(crate.root(), "A");
  const std::uint32_t from = crate.path(crate.root(), std::string(name_bytes, 'a'));
  const std::uint32_t to = crate.path(crate.root(), std::string(name_bytes, 'b'));
  const std::uint32_t relocates =
      crate.field(of_layer ? "layerRelocates" : "relocates",
                  crate.relocates(std::vector<std::pair<std::uint32_t, std::uint32_t>>(pairs, {from, to})));
  crate.def_prim(a, of_layer ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{relocates});
  crate.pseudo_root({a}, of_layer ? std::vector<std::uint32_t>{relocates} : std::vector<std::uint32_t>{});
  return crate.bytes();
}

// Prim /A with variant set `v` whose `variantChildren` names `x` `times`
// times; /A{v=x} holds attribute `int p = 7`, and `slots` more path slots
// with no spec lie below it.
inline std::vector<std::uint8_t> variant_listed_again(std::size_t times, std::size_t slots) {
  CrateBuilder crate;
  const std::uint32_t a = crate.path(crate.root(), "A");
  const std::uint32_t set = crate.path(a, "{v=}");
  const std::uint32_t x = crate.path(a, "{v=x}");
  const std::uint32_t seven = crate.field("default", CrateBuilder::inline_rep(ValueType::kInt, 7));
  crate.spec(crate.path(x, "p", true), crate.field_set({crate.type_name_field("int"), seven}), SpecType::kAttribute);
  for (std::size_t i = 0; i < slots; ++i) (void)crate.path(x, "s");
  crate.spec(set,
             crate.field_set({crate.field("variantChildren",
                                          crate.token_vector(std::vector<std::uint32_t>(times, crate.token("x"))))}),
             SpecType::kVariantSet);
  crate.spec(x, crate.field_set({crate.field("properties", crate.token_vector({crate.token("p")}))}),
             SpecType::kVariant);
  crate.def_prim(a, {crate.field("variantSetChildren", crate.token_vector({crate.token("v")}))});
  crate.pseudo_root({a});
  return crate.bytes();
}

}  // namespace test_support::hostile
