#include "usd/geom.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "usd/errors.h"
#include "usd/schema_registry.h"

namespace usd::geom {

namespace {

constexpr std::string_view kOpOrder = "xformOpOrder";
constexpr std::string_view kResetXformStack = "!resetXformStack!";
constexpr std::string_view kInvertPrefix = "!invert!";

void require_xformable(const Prim& prim) {
  const PrimDefinition* def = find_prim_definition(prim.type_name());  // throws for an invalid prim
  if (def == nullptr || def->attribute(kOpOrder) == nullptr) {
    throw AuthoringError(prim.path().text() + " is not xformable");
  }
}

void set_order(const Prim& prim, const std::vector<std::string>& order) {
  std::vector<Token> tokens;
  tokens.reserve(order.size());
  for (const std::string& name : order) tokens.push_back(Token{name});
  prim.attribute(kOpOrder).set(Value::make(std::move(tokens)));
}

// OpenUSD's AddXformOp: the attribute is created not custom, and the new
// operation goes to the end of the order as it is composed now.
Attribute add_op(const Prim& prim, std::string_view op_type, std::string_view suffix, std::string_view value_type) {
  require_xformable(prim);
  std::string name = "xformOp:" + std::string(op_type);
  if (!suffix.empty()) name += ":" + std::string(suffix);
  std::vector<std::string> order = xform_op_order(prim);
  if (std::find(order.begin(), order.end(), name) != order.end()) {
    throw AuthoringError(name + " is already in the xformOpOrder of " + prim.path().text());
  }
  Attribute attr = prim.create_attribute(name, value_type, /*custom=*/false);
  order.push_back(std::move(name));
  set_order(prim, order);
  return attr;
}

// The attribute spec of `name` on the prim in the stage's edit target.
AttributeSpec* edit_target_spec(const Prim& prim, std::string_view name) {
  PrimSpec* spec = prim.stage()->edit_target()->prim_at_path(prim.path());
  return spec ? spec->attribute(name) : nullptr;
}

}  // namespace

Attribute add_translate_op(const Prim& prim, std::string_view suffix) {
  return add_op(prim, "translate", suffix, "double3");
}

Attribute add_transform_op(const Prim& prim, std::string_view suffix) {
  return add_op(prim, "transform", suffix, "matrix4d");
}

std::vector<std::string> xform_op_order(const Prim& prim) {
  std::vector<std::string> out;
  const Attribute attr = prim.attribute(kOpOrder);
  if (!attr) return out;
  const std::optional<Value> value = attr.get();
  if (!value || !value->holds<std::vector<Token>>()) return out;
  for (const Token& t : value->get<std::vector<Token>>()) out.push_back(t.text);
  return out;
}

std::vector<Attribute> xform_ops(const Prim& prim) {
  std::vector<Attribute> out;
  for (std::string_view name : xform_op_order(prim)) {
    if (name == kResetXformStack) continue;
    if (name.starts_with(kInvertPrefix)) name.remove_prefix(kInvertPrefix.size());
    if (Attribute attr = prim.attribute(name)) out.push_back(std::move(attr));
  }
  return out;
}

void clear_xform_op_order(const Prim& prim) {
  require_xformable(prim);
  set_order(prim, {});
}

Attribute focal_length_attr(const Prim& camera) { return camera.attribute("focalLength"); }
Attribute clipping_range_attr(const Prim& camera) { return camera.attribute("clippingRange"); }
Attribute points_attr(const Prim& mesh) { return mesh.attribute("points"); }
Attribute face_vertex_counts_attr(const Prim& mesh) { return mesh.attribute("faceVertexCounts"); }
Attribute face_vertex_indices_attr(const Prim& mesh) { return mesh.attribute("faceVertexIndices"); }
Attribute subdivision_scheme_attr(const Prim& mesh) { return mesh.attribute("subdivisionScheme"); }
Attribute double_sided_attr(const Prim& gprim) { return gprim.attribute("doubleSided"); }

Attribute create_display_color_primvar(const Prim& gprim, std::string_view interpolation) {
  static constexpr std::array<std::string_view, 5> kInterpolations = {"constant", "uniform", "varying", "vertex",
                                                                      "faceVarying"};
  if (!interpolation.empty() &&
      std::find(kInterpolations.begin(), kInterpolations.end(), interpolation) == kInterpolations.end()) {
    throw AuthoringError("invalid interpolation: " + std::string(interpolation));
  }
  constexpr std::string_view kName = "primvars:displayColor";
  Attribute attr = gprim.create_attribute(kName, "color3f[]", /*custom=*/false);
  if (!interpolation.empty()) edit_target_spec(gprim, kName)->set_interpolation(std::string(interpolation));
  return attr;
}

void add_reference(const Prim& prim, std::string_view asset_path) {
  (void)quote_asset_path(asset_path);  // refuse now what the writer could not write later
  PrimSpec& spec = prim.stage()->edit_target()->override_prim(prim.path());
  ReferenceListOp& refs = spec.list_op_field<Reference>("references");
  Reference ref;
  ref.asset_path = std::string(asset_path);
  if (std::find(refs.prepended.begin(), refs.prepended.end(), ref) == refs.prepended.end()) {
    refs.prepended.push_back(std::move(ref));
  }
}

}  // namespace usd::geom
