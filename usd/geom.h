// UsdGeom authoring on top of the stage: transform operations and their
// order, the camera and mesh attributes the replay scene writes, the display
// colour primvar, and references by asset path. Everything is authored into
// the stage's edit target, with the types and variability of the schema
// table (schema_registry.h), as OpenUSD's UsdGeom classes author it.
//
//   usd::Prim geometry = stage->define_prim(path, "Xform");
//   usd::geom::add_translate_op(geometry, "bodyAlign").set(usd::Value::make(usd::Vec3d{0, 0, -0.52}));
//   // double3 xformOp:translate:bodyAlign = (0, 0, -0.52)
//   // uniform token[] xformOpOrder = ["xformOp:translate:bodyAlign"]
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "usd/stage.h"

namespace usd::geom {

// ---- transform operations ---------------------------------------------------

// Adds the operation "xformOp:translate[:<suffix>]" in double precision
// (double3) and appends it to the prim's xformOpOrder; returns its attribute
// (no value is set). An existing attribute spec of that name and type in the
// edit target is reused. Throws usd::AuthoringError "<path> is not xformable"
// for a prim whose type has no xformOpOrder (untyped, Scope, GeomSubset),
// "<op> is already in the xformOpOrder of <path>" when the order lists it,
// and the errors of Prim::create_attribute (a bad suffix, another type in the
// edit target). Throws usd::InvalidObjectError for an invalid prim.
Attribute add_translate_op(const Prim& prim, std::string_view suffix = {});
// The same for "xformOp:transform[:<suffix>]", a matrix4d.
Attribute add_transform_op(const Prim& prim, std::string_view suffix = {});

// The composed xformOpOrder; empty when nothing is authored.
[[nodiscard]] std::vector<std::string> xform_op_order(const Prim& prim);
// The attributes the order names, in order (OpenUSD's GetOrderedXformOps):
// "!resetXformStack!" is skipped, an "!invert!" entry gives the attribute it
// inverts, and names without an attribute are skipped.
[[nodiscard]] std::vector<Attribute> xform_ops(const Prim& prim);
// Authors an empty xformOpOrder in the edit target (the operations'
// attributes stay). Same prim errors as add_translate_op.
void clear_xform_op_order(const Prim& prim);

// ---- schema attributes ------------------------------------------------------
// The attribute handles; valid on a prim of the schema's type (or where the
// attribute is authored). Set them with Attribute::set.

// Camera: float focalLength (mm); float2 clippingRange (near, far).
[[nodiscard]] Attribute focal_length_attr(const Prim& camera);
[[nodiscard]] Attribute clipping_range_attr(const Prim& camera);
// Mesh: point3f[] points; int[] faceVertexCounts and faceVertexIndices;
// uniform token subdivisionScheme; uniform bool doubleSided.
[[nodiscard]] Attribute points_attr(const Prim& mesh);
[[nodiscard]] Attribute face_vertex_counts_attr(const Prim& mesh);
[[nodiscard]] Attribute face_vertex_indices_attr(const Prim& mesh);
[[nodiscard]] Attribute subdivision_scheme_attr(const Prim& mesh);
[[nodiscard]] Attribute double_sided_attr(const Prim& gprim);

// Creates "primvars:displayColor" (color3f[], not custom) in the edit target,
// or reuses the spec there, and sets its "interpolation" metadata when
// `interpolation` is not empty. Throws usd::AuthoringError "invalid
// interpolation: <text>" for a word other than constant, uniform, varying,
// vertex and faceVarying.
Attribute create_display_color_primvar(const Prim& gprim, std::string_view interpolation = {});

// ---- references -------------------------------------------------------------

// Prepends a reference to `asset_path` with no prim path (the file's default
// prim) to the prim's references in the edit target: `prepend references =
// @<asset_path>@`. An asset already prepended there is not added again.
// Throws usd::AuthoringError for an asset path that cannot be written (see
// quote_asset_path) and usd::InvalidObjectError for an invalid prim.
void add_reference(const Prim& prim, std::string_view asset_path);

}  // namespace usd::geom
