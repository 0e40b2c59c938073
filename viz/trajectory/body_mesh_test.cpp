// The replay wiring with the platform's own mesh converter (nothing
// configured): the sample product's binary body STL becomes a crate mesh that
// the composed stage shows under the chassis geometry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/stl_to_usd.h"
#include "tests/support/temp_dir.h"
#include "usd/layer_edit.h"
#include "usd/layer_registry.h"
#include "usd/stage.h"
#include "viz/trajectory/detail/alignment.h"
#include "viz/trajectory/test_support.h"
#include "viz/trajectory/trajectory.h"

namespace viz::trajectory {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A binary STL of `n` triangles in a strip (n + 2 distinct vertices); its
// 80-byte header starts with "solid", as many exporters write it.
std::string strip_stl(std::uint32_t n) {
  std::string out(80, ' ');
  out.replace(0, 5, "solid");
  out.append(reinterpret_cast<const char*>(&n), 4);
  auto vertex = [](std::uint32_t i) {
    return std::array<float, 3>{static_cast<float>(i / 2), static_cast<float>(i % 2), 0.25f};
  };
  for (std::uint32_t t = 0; t < n; ++t) {
    out.append(12, '\0');  // normal
    for (std::uint32_t v = t; v < t + 3; ++v) out.append(reinterpret_cast<const char*>(vertex(v).data()), 12);
    out.append(2, '\0');
  }
  return out;
}

TEST(BodyMesh, DefaultConverterMakesTheCrateMeshTheStageShows) {
  detail::ScopedConverterCacheReset reset;  // the platform's default converter, loaded afresh
  test_support::TempDir dir("body_mesh");
  fs::copy(OVIMEL_TEST_SOURCE_DIR "/../../examples/sedan", dir.path() / "sedan", fs::copy_options::recursive);
  const fs::path root = dir.path() / "sedan" / "sedan.usda";
  dir.write("sedan/geometry/body shell.stl", strip_stl(20));
  usd::edit_layer(root, [](usd::Layer& layer) {
    layer.prim_at_path(usd::Path::from_string("/Sedan_A"))
        ->create_attribute("cadGeometry", "asset")
        .set_default(usd::Value(usd::AssetPath{"./geometry/body shell.stl"}));
  });

  const ChassisPrimResult r = ensure_chassis_prim(root, testing::discard());
  ASSERT_EQ(r.at("status"), "created");
  const fs::path usdc = fs::weakly_canonical(dir.path() / "sedan/geometry/body shell.usdc");
  EXPECT_EQ(r.at("usdc"), usdc.string());
  EXPECT_EQ(test_support::read_text(usdc).substr(0, 8), "PXR-USDC");
  auto mesh = usd::find_or_open_layer(usdc);
  EXPECT_EQ(mesh->default_prim(), "body_shell");
  EXPECT_EQ(mesh->prim_at_path(usd::Path::from_string("/body_shell"))->type_name(), "Mesh");
  EXPECT_EQ(mesh->up_axis(), "Z");

  auto stage = usd::Stage::open(root);
  const usd::Prim body = stage->prim_at_path("/Sedan_A/Chassis/Geometry/body");
  ASSERT_TRUE(body);
  // The replay layer gives the prim no type of its own, so the referenced
  // Mesh is what a viewer draws.
  EXPECT_EQ(body.type_name(), "Mesh");
  const auto counts = body.attribute("faceVertexCounts").get()->get<std::vector<std::int32_t>>();
  EXPECT_EQ(counts, std::vector<std::int32_t>(20, 3));
  const auto indices = body.attribute("faceVertexIndices").get()->get<std::vector<std::int32_t>>();
  ASSERT_EQ(indices.size(), 60U);
  EXPECT_THAT(std::vector<std::int32_t>(indices.begin(), indices.begin() + 6), ElementsAre(0, 1, 2, 1, 2, 3));
  EXPECT_EQ(body.attribute("points").get()->get<std::vector<usd::Vec3f>>().size(), 22U);
  EXPECT_EQ(body.attribute("subdivisionScheme").get()->get<usd::Token>().text, "none");
  EXPECT_EQ(stage->root_layer()->sublayer_paths().at(0), "./chassis_geometry.usda");
}

}  // namespace
}  // namespace viz::trajectory
