// Asset values with their resolved path: anchored to the layer that wrote the
// strongest opinion, empty when no file is there.
#include "usd/asset_resolution.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"
#include "usd/errors.h"

namespace usd {
namespace {

namespace fs = std::filesystem;

// A root layer over a sublayer in layers/, both naming assets, and a
// referenced file in parts/ that names one too.
struct Product {
  test_support::TempDir dir{"usd_asset"};
  fs::path root = dir.write("car.usda", R"(#usda 1.0
(
    defaultPrim = "Car"
    subLayers = [
        @./layers/design.usda@
    ]
)

def Xform "Car" (
    prepend references = @./parts/wheel.usda@
)
{
    asset fromRoot = @./geometry/body.stl@
    asset missing = @./geometry/none.stl@
    asset empty = @@
    string text = "./geometry/body.stl"
    asset[] many = [@./geometry/body.stl@]
    asset blocked = None
}
)");
  fs::path design = dir.write("layers/design.usda", R"(#usda 1.0

over "Car"
{
    asset fromRoot = @./ignored.stl@
    asset fromSublayer = @meshes/body.stl@
    asset blocked = @./geometry/body.stl@
}
)");
  fs::path wheel = dir.write("parts/wheel.usda", R"(#usda 1.0
(
    defaultPrim = "Wheel"
)

def Xform "Wheel"
{
    asset fromReference = @./tyre.stl@
}
)");
  fs::path body = dir.write("geometry/body.stl", "solid body\nendsolid body\n");
  fs::path sub_mesh = dir.write("layers/meshes/body.stl", "solid body\nendsolid body\n");
  fs::path tyre = dir.write("parts/tyre.stl", "solid tyre\nendsolid tyre\n");
  std::shared_ptr<Stage> stage = Stage::open(root);
  [[nodiscard]] std::optional<ResolvedAssetPath> get(std::string_view name) const {
    return get_asset(stage->default_prim().attribute(name));
  }
};

TEST(AssetResolution, AnchoredToTheLayerOfTheStrongestOpinion) {
  Product p;
  EXPECT_EQ(p.get("fromRoot"), (ResolvedAssetPath{"./geometry/body.stl", p.body.string()}));
  // A search-style path ("meshes/...") is anchored too: to the sublayer's folder.
  EXPECT_EQ(p.get("fromSublayer"), (ResolvedAssetPath{"meshes/body.stl", p.sub_mesh.string()}));
  EXPECT_EQ(p.get("fromReference"), (ResolvedAssetPath{"./tyre.stl", p.tyre.string()}));
  // Nothing at the anchored place: the authored path, resolved to "".
  EXPECT_EQ(p.get("missing"), (ResolvedAssetPath{"./geometry/none.stl", ""}));
  EXPECT_EQ(p.get("empty"), (ResolvedAssetPath{"", ""}));
}

TEST(AssetResolution, OnlySingleAssetValues) {
  Product p;
  EXPECT_FALSE(p.get("text").has_value());
  EXPECT_FALSE(p.get("many").has_value());
  EXPECT_FALSE(p.get("blocked").has_value());  // the root's block wins over the sublayer's asset
  EXPECT_THROW((void)p.get("noSuchAttribute"), InvalidObjectError);
}

TEST(AssetResolution, AbsolutePathsAndAnonymousLayers) {
  Product p;
  auto root = p.stage->root_layer();
  EXPECT_EQ(resolve_asset_path(*root, p.body.string()), p.body.string());
  EXPECT_EQ(resolve_asset_path(*root, (p.dir.path() / "geometry/../geometry/body.stl").string()), p.body.string());
  EXPECT_EQ(resolve_asset_path(*root, (p.dir.path() / "nothing.stl").string()), "");
  auto anon = Layer::create_anonymous();
  EXPECT_EQ(resolve_asset_path(*anon, p.body.string()), p.body.string());
  EXPECT_EQ(resolve_asset_path(*anon, ""), "");
}

}  // namespace
}  // namespace usd
