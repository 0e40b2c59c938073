#include "platform/fakes/fake_stl_to_usd.h"

#include <filesystem>

#include "base/errors.h"
#include "usd/layer.h"
#include "usd/path.h"
#include "usd/value.h"

namespace platform {

void FakeStlToUsd::stl_to_usd(const std::string& stl, const std::string& usd, const std::string& mesh_name) {
  calls_.push_back({stl, usd, mesh_name});
  if (!std::filesystem::exists(stl)) throw base::FileNotFoundError("No such file: " + stl);
  auto layer = usd::Layer::create_anonymous();
  usd::PrimSpec& mesh = layer->add_root_prim(mesh_name, usd::Specifier::def, "Mesh");
  layer->set_default_prim(mesh_name);
  mesh.create_attribute("points", "point3f[]", {.custom = false})
      .set_default(usd::Value::make(std::vector<usd::Vec3f>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
  mesh.create_attribute("faceVertexCounts", "int[]", {.custom = false})
      .set_default(usd::Value::make(std::vector<std::int32_t>{3}));
  mesh.create_attribute("faceVertexIndices", "int[]", {.custom = false})
      .set_default(usd::Value::make(std::vector<std::int32_t>{0, 1, 2}));
  layer->export_to(usd);
}

}  // namespace platform
