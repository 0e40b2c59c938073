// ensure_ground_plane: the chequered ground mesh, its size cap, and the
// errors that leave the replay sublayer as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "base/json_text.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"
#include "viz/trajectory/test_support.h"
#include "viz/trajectory/trajectory.h"

namespace viz::trajectory {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The sample product with its replay sublayer, and the ground prim there.
struct Replay : testing::ReplayProduct {
  // The ground prim spec as the file holds it now, read afresh.
  [[nodiscard]] const usd::PrimSpec& ground() {
    layer_ = reread();
    const usd::PrimSpec* g = layer_->prim_at_path(usd::Path::from_string("/Sedan/Ground"));
    if (g == nullptr) throw std::runtime_error("no ground prim");
    return *g;
  }

 private:
  std::shared_ptr<usd::Layer> layer_;
};

template <class T>
const std::vector<T>& array_of(const usd::PrimSpec& prim, std::string_view name) {
  return prim.attribute(name)->default_value()->get<std::vector<T>>();
}

TEST(GroundPlane, DefaultsGiveAHundredByAHundredCells) {
  Replay r;
  const std::string root_before = r.p.read("sedan.usda");
  EXPECT_EQ(base::json_text(ensure_ground_plane(r.p.root)),
            R"({"status": "added", "ground_path": "/Sedan/Ground", "extent_m": 1000.0, "cells": 10000})");
  EXPECT_EQ(r.p.read("sedan.usda"), root_before);

  const usd::PrimSpec& g = r.ground();
  EXPECT_EQ(g.type_name(), "Mesh");
  const auto& points = array_of<usd::Vec3f>(g, "points");
  const auto& counts = array_of<std::int32_t>(g, "faceVertexCounts");
  const auto& indices = array_of<std::int32_t>(g, "faceVertexIndices");
  const auto& colours = array_of<usd::Vec3f>(g, "primvars:displayColor");
  EXPECT_EQ(points.size(), 10201u);
  EXPECT_EQ(counts.size(), 10000u);
  EXPECT_EQ(indices.size(), 40000u);
  EXPECT_EQ(colours.size(), 10000u);
  EXPECT_EQ(points[0], (usd::Vec3f{-500, -500, 0}));
  EXPECT_EQ(points[1], (usd::Vec3f{-490, -500, 0}));  // x runs fastest
  EXPECT_EQ(points[101], (usd::Vec3f{-500, -490, 0}));
  EXPECT_EQ(points.back(), (usd::Vec3f{500, 500, 0}));
  EXPECT_EQ(counts[0], 4);
  // First quad counter-clockwise from the (-500, -500) corner, then the next one.
  EXPECT_THAT(std::vector<std::int32_t>(indices.begin(), indices.begin() + 8), ElementsAre(0, 1, 102, 101, 1, 2, 103, 102));
  const usd::Vec3f light{0.22F, 0.23F, 0.25F}, dark{0.16F, 0.17F, 0.18F};
  EXPECT_EQ(colours[0], light);
  EXPECT_EQ(colours[1], dark);     // ix = 1
  EXPECT_EQ(colours[100], dark);   // first quad of the second row
  EXPECT_EQ(colours[101], light);
  EXPECT_EQ(g.attribute("primvars:displayColor")->interpolation(), "uniform");
  EXPECT_EQ(g.attribute("subdivisionScheme")->default_value(), usd::Value(usd::Token{"none"}));
  EXPECT_TRUE(g.attribute("subdivisionScheme")->uniform());
  EXPECT_EQ(g.attribute("doubleSided")->default_value(), usd::Value(true));
  EXPECT_EQ(g.attribute("extent"), nullptr);  // no extent, normals or material
}

TEST(GroundPlane, SecondCallUpdatesTheOneGround) {
  Replay r;
  ASSERT_EQ(ensure_ground_plane(r.p.root)["status"], "added");
  // 1000 / 30 gives 33 cells of 30.30 m; the square still ends at +-500.
  EXPECT_EQ(base::json_text(ensure_ground_plane(r.p.root, {.half_size = 500, .grid_spacing = 30})),
            R"({"status": "updated", "ground_path": "/Sedan/Ground", "extent_m": 1000.0, "cells": 1089})");
  const usd::PrimSpec& g = r.ground();
  const auto& points = array_of<usd::Vec3f>(g, "points");
  EXPECT_EQ(points.size(), 34u * 34u);
  EXPECT_EQ(points[33], (usd::Vec3f{500, -500, 0}));
  EXPECT_EQ(array_of<std::int32_t>(g, "faceVertexIndices").size(), 4u * 1089u);
  const usd::PrimSpec* sedan = g.parent();
  int grounds = 0;
  for (const auto& child : sedan->children()) grounds += child->name() == "Ground";
  EXPECT_EQ(grounds, 1);
}

TEST(GroundPlane, LargeGroundsAreCapped) {
  Replay r;
  EXPECT_EQ(base::json_text(ensure_ground_plane(r.p.root, {.half_size = 2000, .grid_spacing = 10})),
            R"({"status": "added", "ground_path": "/Sedan/Ground", "extent_m": 4000.0, "cells": 40000})");
  const auto& points = array_of<usd::Vec3f>(r.ground(), "points");
  EXPECT_EQ(points.size(), 40401u);
  EXPECT_EQ(points[1][0] - points[0][0], 20.0F);  // cells of 20 m instead of 10
}

TEST(GroundPlane, BadSizesFailAndLeaveTheFileAsItWas) {
  Replay r;
  ASSERT_EQ(ensure_ground_plane(r.p.root)["status"], "added");
  const std::string before = r.p.read("chassis_geometry.usda");
  auto call = [&](double half_size, double grid_spacing) {
    return [&r, half_size, grid_spacing] {
      (void)ensure_ground_plane(r.p.root, {.half_size = half_size, .grid_spacing = grid_spacing});
    };
  };
  EXPECT_THAT(call(500, 0), ThrowsMessage<base::ZeroDivisionError>(StrEq("float division")));
  EXPECT_THAT(call(4, 10), ThrowsMessage<base::ZeroDivisionError>(StrEq("float division")));  // n = 0
  EXPECT_THAT(call(0, 10), ThrowsMessage<base::ZeroDivisionError>(StrEq("float division")));
  EXPECT_THAT(call(std::nan(""), 10), ThrowsMessage<base::ValueError>(StrEq("cannot convert float NaN to integer")));
  EXPECT_THAT(call(INFINITY, 10),
              ThrowsMessage<base::OverflowError>(StrEq("cannot convert float infinity to integer")));
  EXPECT_EQ(r.p.read("chassis_geometry.usda"), before);
}

TEST(GroundPlane, NegativeSizesAreRefusedBeforeOpening) {
  for (auto [half_size, grid_spacing] : {std::pair{-500.0, 10.0}, std::pair{500.0, -10.0}}) {
    EXPECT_THAT([&] { (void)ensure_ground_plane("/nowhere/product.usda", {half_size, grid_spacing}); },
                ThrowsMessage<base::ValueError>(StrEq("half_size and grid_spacing must be positive")));
  }
}

TEST(GroundPlane, SkippedWithoutTheReplaySublayer) {
  testing::Product p;
  EXPECT_EQ(base::json_text(ensure_ground_plane(p.root)),
            R"({"status": "skipped", "reason": "chassis_geometry.usda not attached; call ensure_chassis_prim first"})");
  EXPECT_FALSE(fs::exists(p.folder / "chassis_geometry.usda"));
  const fs::path missing = p.folder / "missing.usda";
  EXPECT_EQ(ensure_ground_plane(missing)["reason"], "cannot open " + missing.string());
}

}  // namespace
}  // namespace viz::trajectory
