// USDA type names: the scalar names, their role names and their `[]` arrays.
//
// find_type_name("point3f[]") gives the value kind a value of that type holds
// (ValueKind::kFloat3, array) and the canonical spelling.
//
//   if (auto info = usd::find_type_name("color3f")) { /* info->kind == ValueKind::kFloat3 */ }
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace usd {

// The element kind of a value, without the array-ness. Role names (point3f,
// color3f, ...) share the kind of their base type (float3).
enum class ValueKind : std::uint8_t {
  kBool, kUChar, kInt, kUInt, kInt64, kUInt64, kHalf, kFloat, kDouble, kTimeCode,
  kString, kToken, kAsset,
  kInt2, kInt3, kInt4, kHalf2, kHalf3, kHalf4, kFloat2, kFloat3, kFloat4, kDouble2, kDouble3, kDouble4,
  kQuath, kQuatf, kQuatd, kMatrix2d, kMatrix3d, kMatrix4d,
  kPath,        // a prim or property path (relationship targets, connections)
  kDictionary,  // ordered string keys to values (customData, customLayerData)
  kOther,       // block, list ops, sublayer lists, raw text: no USDA type name
};

// What a USDA type name denotes.
struct TypeInfo {
  std::string_view name;       // canonical spelling, with "[]" for arrays ("point3f[]"); static, nul-terminated
  std::string_view base_name;  // the scalar name ("point3f")
  ValueKind kind = ValueKind::kOther;
  bool is_array = false;
  [[nodiscard]] bool operator==(const TypeInfo&) const = default;
};

// The type named `name` ("float", "point3f[]", "matrix4d", "dictionary"), or
// nullopt when USDA has no such type. Names are case-sensitive. Legacy
// spellings read as their modern type, whose name `name` then holds
// ("Vec3f" -> "float3", "PointFloat[]" -> "point3f[]", "Frame" -> "frame4d").
// Names OpenUSD keeps as written are their own types over a plain kind:
// "PointIndex", "EdgeIndex", "FaceIndex" (int), "Transform" (matrix4d),
// "Schema" (token), "pathExpression" (its text, a string). "opaque" is a
// type that holds no value: its kind is kOther and no array form exists.
[[nodiscard]] std::optional<TypeInfo> find_type_name(std::string_view name);

// True when `name` is a USDA attribute type name (find_type_name finds it).
[[nodiscard]] bool is_valid_type_name(std::string_view name);

// The plain (role-less) scalar name of a kind: "float3" for kFloat3, "" for kOther.
[[nodiscard]] std::string_view kind_name(ValueKind kind);

}  // namespace usd
