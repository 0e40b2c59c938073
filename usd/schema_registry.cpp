#include "usd/schema_registry.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

namespace usd {

namespace {

// One schema of the table: its own attributes and the schema it inherits
// from ("" for none). Abstract schemas only contribute to concrete ones.
struct SchemaEntry {
  std::string_view name;
  std::string_view base;
  bool concrete;
  std::vector<SchemaAttribute> attributes;
};

SchemaAttribute attr(std::string name, std::string type, bool uniform, std::optional<Value> fallback = std::nullopt,
                     std::vector<std::string> allowed = {}) {
  return SchemaAttribute{std::move(name), std::move(type), uniform, std::move(fallback), std::move(allowed)};
}

constexpr bool kUniform = true;
constexpr bool kVarying = false;

Value token(std::string text) { return Value(Token{std::move(text)}); }
Value extent(Vec3f min, Vec3f max) { return Value::make(std::vector<Vec3f>{min, max}); }
Value empty_ints() { return Value::make(std::vector<std::int32_t>{}); }
Value empty_floats() { return Value::make(std::vector<float>{}); }

SchemaAttribute axis_attr() { return attr("axis", "token", kUniform, token("Z"), {"X", "Y", "Z"}); }

// UsdGeom's schema definitions (usdGeom/schema.usda) and UsdShade's basics:
// names, types, variability, fallbacks and allowed tokens as written there.
std::vector<SchemaEntry> build_table() {
  std::vector<SchemaEntry> t;
  t.push_back({"Imageable", "", false,
               {attr("visibility", "token", kVarying, token("inherited"), {"inherited", "invisible"}),
                attr("purpose", "token", kUniform, token("default"), {"default", "render", "proxy", "guide"})}});
  t.push_back({"Xformable", "Imageable", false, {attr("xformOpOrder", "token[]", kUniform)}});
  t.push_back({"Scope", "Imageable", true, {}});
  t.push_back({"Xform", "Xformable", true, {}});
  t.push_back({"Boundable", "Xformable", false, {attr("extent", "float3[]", kVarying)}});
  t.push_back({"Gprim", "Boundable", false,
               {attr("primvars:displayColor", "color3f[]", kVarying),
                attr("primvars:displayOpacity", "float[]", kVarying),
                attr("doubleSided", "bool", kUniform, Value(false)),
                attr("orientation", "token", kUniform, token("rightHanded"), {"rightHanded", "leftHanded"})}});
  const Value unit_extent = extent({-1, -1, -1}, {1, 1, 1});
  t.push_back({"Cube", "Gprim", true,
               {attr("size", "double", kVarying, Value(2.0)), attr("extent", "float3[]", kVarying, unit_extent)}});
  t.push_back({"Sphere", "Gprim", true,
               {attr("radius", "double", kVarying, Value(1.0)), attr("extent", "float3[]", kVarying, unit_extent)}});
  t.push_back({"Cylinder", "Gprim", true,
               {attr("height", "double", kVarying, Value(2.0)), attr("radius", "double", kVarying, Value(1.0)),
                axis_attr(), attr("extent", "float3[]", kVarying, unit_extent)}});
  t.push_back({"Capsule", "Gprim", true,
               {attr("height", "double", kVarying, Value(1.0)), attr("radius", "double", kVarying, Value(0.5)),
                axis_attr(), attr("extent", "float3[]", kVarying, extent({-0.5F, -0.5F, -1}, {0.5F, 0.5F, 1}))}});
  t.push_back({"Cone", "Gprim", true,
               {attr("height", "double", kVarying, Value(2.0)), attr("radius", "double", kVarying, Value(1.0)),
                axis_attr(), attr("extent", "float3[]", kVarying, unit_extent)}});
  t.push_back({"Plane", "Gprim", true,
               {attr("doubleSided", "bool", kUniform, Value(true)), attr("width", "double", kVarying, Value(2.0)),
                attr("length", "double", kVarying, Value(2.0)), axis_attr(),
                attr("extent", "float3[]", kVarying, extent({-1, -1, 0}, {1, 1, 0}))}});
  t.push_back({"PointBased", "Gprim", false,
               {attr("points", "point3f[]", kVarying), attr("velocities", "vector3f[]", kVarying),
                attr("accelerations", "vector3f[]", kVarying), attr("normals", "normal3f[]", kVarying)}});
  t.push_back({"Mesh", "PointBased", true,
               {attr("faceVertexIndices", "int[]", kVarying), attr("faceVertexCounts", "int[]", kVarying),
                attr("subdivisionScheme", "token", kUniform, token("catmullClark"),
                     {"catmullClark", "loop", "bilinear", "none"}),
                attr("interpolateBoundary", "token", kVarying, token("edgeAndCorner"),
                     {"none", "edgeOnly", "edgeAndCorner"}),
                attr("faceVaryingLinearInterpolation", "token", kVarying, token("cornersPlus1"),
                     {"none", "cornersOnly", "cornersPlus1", "cornersPlus2", "boundaries", "all"}),
                attr("triangleSubdivisionRule", "token", kVarying, token("catmullClark"), {"catmullClark", "smooth"}),
                attr("holeIndices", "int[]", kVarying, empty_ints()),
                attr("cornerIndices", "int[]", kVarying, empty_ints()),
                attr("cornerSharpnesses", "float[]", kVarying, empty_floats()),
                attr("creaseIndices", "int[]", kVarying, empty_ints()),
                attr("creaseLengths", "int[]", kVarying, empty_ints()),
                attr("creaseSharpnesses", "float[]", kVarying, empty_floats())}});
  t.push_back({"Curves", "PointBased", false,
               {attr("curveVertexCounts", "int[]", kVarying), attr("widths", "float[]", kVarying)}});
  t.push_back({"BasisCurves", "Curves", true,
               {attr("type", "token", kUniform, token("cubic"), {"linear", "cubic"}),
                attr("basis", "token", kUniform, token("bezier"), {"bezier", "bspline", "catmullRom"}),
                attr("wrap", "token", kUniform, token("nonperiodic"), {"nonperiodic", "periodic", "pinned"})}});
  t.push_back({"Points", "PointBased", true,
               {attr("widths", "float[]", kVarying), attr("ids", "int64[]", kVarying)}});
  t.push_back({"Camera", "Xformable", true,
               {attr("projection", "token", kVarying, token("perspective"), {"perspective", "orthographic"}),
                attr("horizontalAperture", "float", kVarying, Value(20.955F)),
                attr("verticalAperture", "float", kVarying, Value(15.2908F)),
                attr("horizontalApertureOffset", "float", kVarying, Value(0.0F)),
                attr("verticalApertureOffset", "float", kVarying, Value(0.0F)),
                attr("focalLength", "float", kVarying, Value(50.0F)),
                attr("clippingRange", "float2", kVarying, Value::make(Vec2f{1, 1000000})),
                attr("clippingPlanes", "float4[]", kVarying, Value::make(std::vector<Vec4f>{})),
                attr("units", "token", kVarying, token("sceneTenths"), {"sceneTenths", "millimeters"}),
                attr("fStop", "float", kVarying, Value(0.0F)),
                attr("focusDistance", "float", kVarying, Value(0.0F)),
                attr("stereoRole", "token", kUniform, token("mono"), {"mono", "left", "right"}),
                attr("shutter:open", "double", kVarying, Value(0.0)),
                attr("shutter:close", "double", kVarying, Value(0.0)),
                attr("exposure", "float", kVarying, Value(0.0F)),
                attr("exposure:iso", "float", kVarying, Value(100.0F)),
                attr("exposure:time", "float", kVarying, Value(1.0F)),
                attr("exposure:fStop", "float", kVarying, Value(1.0F)),
                attr("exposure:responsivity", "float", kVarying, Value(1.0F))}});
  const Value empty_ids = Value::make(std::vector<std::int64_t>{});
  t.push_back({"PointInstancer", "Boundable", true,
               {attr("protoIndices", "int[]", kVarying), attr("ids", "int64[]", kVarying),
                attr("positions", "point3f[]", kVarying), attr("orientations", "quath[]", kVarying),
                attr("orientationsf", "quatf[]", kVarying), attr("scales", "float3[]", kVarying),
                attr("velocities", "vector3f[]", kVarying), attr("accelerations", "vector3f[]", kVarying),
                attr("angularVelocities", "vector3f[]", kVarying),
                attr("invisibleIds", "int64[]", kVarying, empty_ids)}});
  // GeomSubset is typed but not imageable: no visibility or purpose.
  t.push_back({"GeomSubset", "", true,
               {attr("elementType", "token", kUniform, token("face"), {"face", "point", "edge", "segment", "tetrahedron"}),
                attr("indices", "int[]", kVarying, empty_ints()),
                attr("familyName", "token", kUniform, token(""))}});
  // UsdShade's basics (usdShade/schema.usda): a material's terminal outputs
  // and a shader's identity. Neither is imageable.
  t.push_back({"NodeGraph", "", true, {}});
  t.push_back({"Material", "NodeGraph", true,
               {attr("outputs:surface", "token", kVarying), attr("outputs:displacement", "token", kVarying),
                attr("outputs:volume", "token", kVarying)}});
  t.push_back({"Shader", "", true,
               {attr("info:implementationSource", "token", kUniform, token("id"), {"id", "sourceAsset", "sourceCode"}),
                attr("info:id", "token", kUniform)}});
  return t;
}

// Flattens each concrete schema with its bases: a derived schema's
// attribute replaces the base's of the same name.
std::map<std::string, PrimDefinition, std::less<>> build_definitions() {
  const std::vector<SchemaEntry> table = build_table();
  auto find = [&](std::string_view name) -> const SchemaEntry* {
    for (const SchemaEntry& e : table) {
      if (e.name == name) return &e;
    }
    return nullptr;
  };
  std::map<std::string, PrimDefinition, std::less<>> out;
  for (const SchemaEntry& entry : table) {
    if (!entry.concrete) continue;
    std::vector<SchemaAttribute> attrs;
    for (const SchemaEntry* e = &entry; e != nullptr; e = e->base.empty() ? nullptr : find(e->base)) {
      for (const SchemaAttribute& a : e->attributes) {
        const bool known = std::any_of(attrs.begin(), attrs.end(), [&](const SchemaAttribute& b) { return b.name == a.name; });
        if (!known) attrs.push_back(a);
      }
    }
    out.emplace(std::string(entry.name), PrimDefinition(std::string(entry.name), std::move(attrs)));
  }
  return out;
}

const std::map<std::string, PrimDefinition, std::less<>>& definitions() {
  static const std::map<std::string, PrimDefinition, std::less<>> defs = build_definitions();
  return defs;
}

}  // namespace

const SchemaAttribute* PrimDefinition::attribute(std::string_view name) const {
  for (const SchemaAttribute& a : attributes_) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

const PrimDefinition* find_prim_definition(std::string_view type_name) {
  const auto& defs = definitions();
  auto it = defs.find(type_name);
  return it == defs.end() ? nullptr : &it->second;
}

std::vector<std::string> schema_type_names() {
  std::vector<std::string> out;
  for (const auto& [name, def] : definitions()) out.push_back(name);
  return out;
}

}  // namespace usd
