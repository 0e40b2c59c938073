#include "usd/type_name.h"

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

namespace usd {
namespace {

struct Entry {
  std::string_view name;
  ValueKind kind;
};

// Scalar names; each also exists as "<name>[]". Role names share the kind of
// their base type, as in OpenUSD's value type registry.
constexpr std::array kScalars{
    Entry{"bool", ValueKind::kBool},         Entry{"uchar", ValueKind::kUChar},
    Entry{"int", ValueKind::kInt},           Entry{"uint", ValueKind::kUInt},
    Entry{"int64", ValueKind::kInt64},       Entry{"uint64", ValueKind::kUInt64},
    Entry{"half", ValueKind::kHalf},         Entry{"float", ValueKind::kFloat},
    Entry{"double", ValueKind::kDouble},     Entry{"timecode", ValueKind::kTimeCode},
    Entry{"string", ValueKind::kString},     Entry{"token", ValueKind::kToken},
    Entry{"asset", ValueKind::kAsset},
    Entry{"int2", ValueKind::kInt2},         Entry{"int3", ValueKind::kInt3},
    Entry{"int4", ValueKind::kInt4},         Entry{"half2", ValueKind::kHalf2},
    Entry{"half3", ValueKind::kHalf3},       Entry{"half4", ValueKind::kHalf4},
    Entry{"float2", ValueKind::kFloat2},     Entry{"float3", ValueKind::kFloat3},
    Entry{"float4", ValueKind::kFloat4},     Entry{"double2", ValueKind::kDouble2},
    Entry{"double3", ValueKind::kDouble3},   Entry{"double4", ValueKind::kDouble4},
    Entry{"quath", ValueKind::kQuath},       Entry{"quatf", ValueKind::kQuatf},
    Entry{"quatd", ValueKind::kQuatd},       Entry{"matrix2d", ValueKind::kMatrix2d},
    Entry{"matrix3d", ValueKind::kMatrix3d}, Entry{"matrix4d", ValueKind::kMatrix4d},
    // Role names.
    Entry{"point3h", ValueKind::kHalf3},     Entry{"point3f", ValueKind::kFloat3},
    Entry{"point3d", ValueKind::kDouble3},   Entry{"vector3h", ValueKind::kHalf3},
    Entry{"vector3f", ValueKind::kFloat3},   Entry{"vector3d", ValueKind::kDouble3},
    Entry{"normal3h", ValueKind::kHalf3},    Entry{"normal3f", ValueKind::kFloat3},
    Entry{"normal3d", ValueKind::kDouble3},  Entry{"color3h", ValueKind::kHalf3},
    Entry{"color3f", ValueKind::kFloat3},    Entry{"color3d", ValueKind::kDouble3},
    Entry{"color4h", ValueKind::kHalf4},     Entry{"color4f", ValueKind::kFloat4},
    Entry{"color4d", ValueKind::kDouble4},   Entry{"texCoord2h", ValueKind::kHalf2},
    Entry{"texCoord2f", ValueKind::kFloat2}, Entry{"texCoord2d", ValueKind::kDouble2},
    Entry{"texCoord3h", ValueKind::kHalf3},  Entry{"texCoord3f", ValueKind::kFloat3},
    Entry{"texCoord3d", ValueKind::kDouble3}, Entry{"frame4d", ValueKind::kMatrix4d},
    // Names OpenUSD keeps as written: old index and transform types, the
    // schema token, and path expressions (their text is a string).
    Entry{"PointIndex", ValueKind::kInt},    Entry{"EdgeIndex", ValueKind::kInt},
    Entry{"FaceIndex", ValueKind::kInt},     Entry{"Transform", ValueKind::kMatrix4d},
    Entry{"Schema", ValueKind::kToken},      Entry{"pathExpression", ValueKind::kString},
};

// Legacy spellings, read as the modern type (and so written with its name).
struct Alias {
  std::string_view legacy;
  std::string_view modern;
};
constexpr Alias kAliases[] = {
    {"Vec2i", "int2"},       {"Vec2h", "half2"},          {"Vec2f", "float2"},        {"Vec2d", "double2"},
    {"Vec3i", "int3"},       {"Vec3h", "half3"},          {"Vec3f", "float3"},        {"Vec3d", "double3"},
    {"Vec4i", "int4"},       {"Vec4h", "half4"},          {"Vec4f", "float4"},        {"Vec4d", "double4"},
    {"Point", "point3d"},    {"PointFloat", "point3f"},   {"Normal", "normal3d"},     {"NormalFloat", "normal3f"},
    {"Vector", "vector3d"},  {"VectorFloat", "vector3f"}, {"Color", "color3d"},       {"ColorFloat", "color3f"},
    {"Quath", "quath"},      {"Quatf", "quatf"},          {"Quatd", "quatd"},         {"Matrix2d", "matrix2d"},
    {"Matrix3d", "matrix3d"}, {"Matrix4d", "matrix4d"},   {"Frame", "frame4d"},
};

// Canonical "<name>[]" spellings, built once so TypeInfo can hold views.
const std::array<std::string, kScalars.size()>& array_names() {
  static const auto names = [] {
    std::array<std::string, kScalars.size()> out;
    for (std::size_t i = 0; i < kScalars.size(); ++i) out[i] = std::string(kScalars[i].name) + "[]";
    return out;
  }();
  return names;
}

// Every spelling find_type_name knows, built once: the parser asks for a
// type name several times per attribute.
class TypeTable {
 public:
  TypeTable() {
    for (std::size_t i = 0; i < kScalars.size(); ++i) {
      add(kScalars[i].name, scalar(i, false));
      add(array_names()[i], scalar(i, true));
    }
    alias_arrays_.reserve(std::size(kAliases));
    for (const Alias& a : kAliases) {
      const std::size_t modern = index_of(a.modern);
      alias_arrays_.push_back(std::string(a.legacy) + "[]");
      add(a.legacy, scalar(modern, false));
      add(alias_arrays_.back(), scalar(modern, true));
    }
    add("dictionary", TypeInfo{"dictionary", "dictionary", ValueKind::kDictionary, false});
    add("opaque", TypeInfo{"opaque", "opaque", ValueKind::kOther, false});
  }
  [[nodiscard]] std::optional<TypeInfo> find(std::string_view name) const {
    auto it = table_.find(name);
    if (it == table_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static std::size_t index_of(std::string_view scalar_name) {
    for (std::size_t i = 0; i < kScalars.size(); ++i) {
      if (kScalars[i].name == scalar_name) return i;
    }
    return kScalars.size();
  }
  static TypeInfo scalar(std::size_t i, bool is_array) {
    TypeInfo info;
    info.name = is_array ? std::string_view(array_names()[i]) : kScalars[i].name;
    info.base_name = kScalars[i].name;
    info.kind = kScalars[i].kind;
    info.is_array = is_array;
    return info;
  }
  void add(std::string_view name, const TypeInfo& info) { table_.emplace(name, info); }

  std::unordered_map<std::string_view, TypeInfo> table_;
  // "<legacy>[]" keys; reserved up front so the views stay valid.
  std::vector<std::string> alias_arrays_;
};

}  // namespace

std::optional<TypeInfo> find_type_name(std::string_view name) {
  static const TypeTable table;
  return table.find(name);
}

bool is_valid_type_name(std::string_view name) { return find_type_name(name).has_value(); }

std::string_view kind_name(ValueKind kind) {
  if (kind == ValueKind::kDictionary) return "dictionary";
  for (const Entry& e : kScalars) {
    if (e.kind == kind) return e.name;  // base names come before role names
  }
  return "";
}

}  // namespace usd
