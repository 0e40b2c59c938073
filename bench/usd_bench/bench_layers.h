// The two layer shapes the USD benchmarks measure, as USDA text.
//
// - signal_mesh_layer_text(): a run file: a mesh of one million points and
//   one million quads, and twenty signals of 100 000 time samples each
//   (about 140 MB).
// - product_layer_text(): a product: 10 000 parts, each an Xform with a Mesh
//   below it (20 000 prims), every prim with a handful of attributes, metadata
//   and a reference (about 20 MB), in the writer's own layout.
//
// The first two make each text once per process and keep it; the make_*
// forms make a new one each call.
#pragma once

#include <string>

namespace bench {

[[nodiscard]] const std::string& signal_mesh_layer_text();
[[nodiscard]] const std::string& product_layer_text();
[[nodiscard]] std::string make_signal_mesh_layer_text();
[[nodiscard]] std::string make_product_layer_text();

}  // namespace bench
