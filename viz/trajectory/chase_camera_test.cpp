// ensure_chase_camera: the camera prim, its fixed or orbiting placement, the
// sample times kept exactly, and the cases that skip or fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/errors.h"
#include "base/json_text.h"
#include "usd/geom.h"
#include "usd/gf_math.h"
#include "usd/layer.h"
#include "usd/layer_edit.h"
#include "usd/layer_registry.h"
#include "usd/stage.h"
#include "viz/trajectory/test_support.h"
#include "viz/trajectory/trajectory.h"

namespace viz::trajectory {
namespace {

namespace fs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

using Replay = testing::ReplayProduct;

const usd::AttributeSpec& transform_spec(const usd::Layer& layer) {
  const usd::PrimSpec* camera = layer.prim_at_path(usd::Path::from_string("/Sedan/Chassis/ChaseCamera"));
  if (camera == nullptr || camera->attribute("xformOp:transform") == nullptr) {
    throw std::runtime_error("no camera transform in " + layer.identifier());
  }
  return *camera->attribute("xformOp:transform");
}

void expect_matrix_near(const usd::Value& got, const usd::Matrix4d& want) {
  const usd::Matrix4d& m = got.get<usd::Matrix4d>();
  for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(m.m[i], want.m[i], 1e-9) << "element " << i;
}

TEST(ChaseCamera, DefaultOrbitSamplesEveryFrame) {
  Replay r;
  const std::string root_before = r.p.read("sedan.usda");
  const ChaseCameraResult result = ensure_chase_camera(r.p.root);
  EXPECT_EQ(base::json_text(result),
            R"({"status": "added", "camera_path": "/Sedan/Chassis/ChaseCamera", "offset": [-15.0, 0.0, 5.0], )"
            R"("focal_length_mm": 24.0, "orbit_period_s": 20.0, "samples": 801})");
  EXPECT_EQ(r.p.read("sedan.usda"), root_before);  // the root file is never written

  // After a save and a reload: 801 time codes t * fps, unrounded.
  auto layer = r.reread();
  const auto& samples = transform_spec(*layer).time_samples();
  ASSERT_EQ(samples.size(), 801u);
  EXPECT_FALSE(transform_spec(*layer).default_value().has_value());
  EXPECT_EQ(samples.count(7.000000000000001), 1u);
  EXPECT_EQ(samples.count(28.999999999999996), 1u);
  EXPECT_EQ(samples.count(7.0), 0u);
  int off_integer = 0;
  for (const auto& [time, value] : samples) off_integer += time != std::round(time);
  EXPECT_EQ(off_integer, 72);
  EXPECT_EQ(samples.begin()->first, 0.0);
  EXPECT_EQ(samples.times().back(), 800.0);

  // Yaw 180 (a body authored nose at -X) puts the eye ahead at (15, 0, 5),
  // looking back and down at (0, 0, 1). Rows: the camera's x, y, z axes and
  // its position in the chassis frame.
  const double s = std::sqrt(241.0);
  expect_matrix_near(samples.begin()->second, usd::Matrix4d{{0, 1, 0, 0,            //
                                                             -4 / s, 0, 15 / s, 0,  //
                                                             15 / s, 0, 4 / s, 0,   //
                                                             15, 0, 5, 1}});
  // 8 s at 0.1 pi rad/s: 144 degrees on, counter-clockwise seen from above.
  expect_matrix_near(samples.value(samples.size() - 1),
                     usd::Matrix4d{{-0.5877852522924732, -0.8090169943749473, 0, 0,             //
                                    0.2084534631190024, -0.1514503060659523, 0.9662349396012463, 0,  //
                                    -0.7817004866962591, 0.5679386477473212, 0.25766265056033233, 0,  //
                                    -12.13525491562421, 8.816778784387099, 5, 1}});

  const usd::PrimSpec* camera = layer->prim_at_path(usd::Path::from_string("/Sedan/Chassis/ChaseCamera"));
  EXPECT_EQ(camera->type_name(), "Camera");
  EXPECT_EQ(camera->attribute("focalLength")->default_value(), usd::Value(24.0F));
  EXPECT_EQ(camera->attribute("clippingRange")->default_value(), usd::Value::make(usd::Vec2f{0.1F, 10000.0F}));
  EXPECT_EQ(camera->attribute("xformOpOrder")->default_value(),
            usd::Value::make(std::vector<usd::Token>{{"xformOp:transform"}}));
}

TEST(ChaseCamera, SecondCallReplacesThePlacement) {
  Replay r;
  ASSERT_EQ(ensure_chase_camera(r.p.root)["status"], "added");
  const ChaseCameraResult result =
      ensure_chase_camera(r.p.root, {.offset = {-10.0, 0.0, 3.0}, .focal_length = 35.0, .orbit_period_s = {}});
  EXPECT_EQ(base::json_text(result),
            R"({"status": "updated", "camera_path": "/Sedan/Chassis/ChaseCamera", "offset": [-10.0, 0.0, 3.0], )"
            R"("focal_length_mm": 35.0, "orbit_period_s": null, "samples": 0})");
  auto layer = r.reread();
  const usd::AttributeSpec& op = transform_spec(*layer);
  EXPECT_TRUE(op.time_samples().empty());  // the orbit's samples are gone
  ASSERT_TRUE(op.default_value().has_value());
  // Yaw 180: the eye 10 m ahead, 3 m up.
  EXPECT_NEAR(op.default_value()->get<usd::Matrix4d>().m[12], 10.0, 1e-9);
  EXPECT_NEAR(op.default_value()->get<usd::Matrix4d>().m[14], 3.0, 1e-9);
  EXPECT_EQ(layer->prim_at_path(usd::Path::from_string("/Sedan/Chassis/ChaseCamera"))
                ->attribute("focalLength")
                ->default_value(),
            usd::Value(35.0F));
}

TEST(ChaseCamera, FixedCameraForNoPositivePeriod) {
  struct Case {
    std::optional<double> period;
    std::string_view reported;
  };
  const Case cases[] = {{std::nullopt, "null"}, {0.0, "0.0"}, {-5.0, "-5.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    Replay r;
    // fps is not used on the fixed path: 0 does no harm.
    const ChaseCameraResult result = ensure_chase_camera(r.p.root, {.orbit_period_s = c.period, .fps = 0});
    EXPECT_EQ(result["samples"], 0);
    EXPECT_EQ(base::json_text(result["orbit_period_s"]), c.reported);
    const auto layer = r.reread();
    const usd::AttributeSpec& op = transform_spec(*layer);
    EXPECT_TRUE(op.time_samples().empty());
    ASSERT_TRUE(op.default_value().has_value());
    EXPECT_NEAR(op.default_value()->get<usd::Matrix4d>().m[12], 15.0, 1e-9);
  }
}

TEST(ChaseCamera, SampleCounts) {
  struct Case {
    double duration_s;
    base::Record fps;
    std::int64_t samples;
  };
  const Case cases[] = {
      {0.0, 100, 1},       // one sample, at time code 0
      {8.0, 24.9, 193},    // fps truncated to 24
      {8.0, -100, -799},   // nothing sampled, the count reported
      {-1.0, 100, -99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    Replay r;
    const ChaseCameraResult result = ensure_chase_camera(r.p.root, {.duration_s = c.duration_s, .fps = c.fps});
    EXPECT_EQ(result["samples"], c.samples);
    const auto layer = r.reread();
    const usd::AttributeSpec& op = transform_spec(*layer);
    EXPECT_EQ(op.time_samples().size(), static_cast<std::size_t>(std::max<std::int64_t>(c.samples, 0)));
    EXPECT_FALSE(op.default_value().has_value());
    if (c.samples == 1) {
      EXPECT_EQ(op.time_samples().begin()->first, 0.0);
    }
  }
}

TEST(ChaseCamera, ZeroFpsOnTheOrbitFailsAndWritesNothing) {
  Replay r;
  ASSERT_EQ(ensure_chase_camera(r.p.root)["status"], "added");
  const std::string before = r.p.read("chassis_geometry.usda");
  EXPECT_THAT([&] { (void)ensure_chase_camera(r.p.root, {.fps = 0}); },
              ThrowsMessage<base::ZeroDivisionError>(StrEq("float division")));
  EXPECT_EQ(r.p.read("chassis_geometry.usda"), before);
  // The layer in memory matches the file again: a later call works.
  EXPECT_EQ(ensure_chase_camera(r.p.root)["status"], "updated");
}

TEST(ChaseCamera, ArgumentKindsAreCheckedBeforeOpening) {
  EXPECT_THAT([] { (void)ensure_chase_camera("/nowhere/product.usda", {.fps = "100"}); },
              ThrowsMessage<base::TypeError>(StrEq("fps must be an int, not 'str'")));
  EXPECT_THAT([] { (void)ensure_chase_camera("/nowhere/product.usda", {.fps = nullptr}); },
              ThrowsMessage<base::TypeError>(StrEq("fps must be an int, not 'NoneType'")));
}

TEST(ChaseCamera, SkippedCases) {
  testing::Product p;
  const std::string root_before = p.read("sedan.usda");
  EXPECT_EQ(base::json_text(ensure_chase_camera(p.root)),
            R"({"status": "skipped", "reason": "chassis_geometry.usda not attached; call ensure_chassis_prim first"})");
  EXPECT_FALSE(fs::exists(p.folder / "chassis_geometry.usda"));
  EXPECT_EQ(p.read("sedan.usda"), root_before);

  // Listed but missing: not attached either.
  usd::edit_layer(p.root, [](usd::Layer& root) { root.set_sublayer_paths({"./chassis_geometry.usda"}); });
  EXPECT_EQ(ensure_chase_camera(p.root)["reason"], "chassis_geometry.usda not attached; call ensure_chassis_prim first");

  const fs::path missing = p.folder / "missing.usda";
  EXPECT_EQ(ensure_chase_camera(missing)["reason"], "cannot open " + missing.string());
  const fs::path no_default = p.write("sedan/nodefault.usda", "#usda 1.0\n\ndef Xform \"Sedan\"\n{\n}\n");
  EXPECT_EQ(ensure_chase_camera(no_default)["reason"], "no default prim");
}

TEST(ChaseCamera, FirstMatchingSublayerEntryWins) {
  testing::Product p;
  const std::string layer = "#usda 1.0\n";
  p.write("sedan/replay/chassis_geometry.usda", layer);
  p.write("sedan/other/chassis_geometry.usda", layer);
  usd::edit_layer(p.root, [](usd::Layer& root) {
    root.set_sublayer_paths({"./layers/prototype.usda", "./replay/chassis_geometry.usda",
                             "./other/chassis_geometry.usda"});
  });
  EXPECT_EQ(ensure_chase_camera(p.root, {.orbit_period_s = {}})["status"], "added");
  EXPECT_THAT(p.read("replay/chassis_geometry.usda"), ::testing::HasSubstr("def Camera \"ChaseCamera\""));
  EXPECT_EQ(p.read("other/chassis_geometry.usda"), layer);
}

TEST(ChaseCamera, StraightAboveTheTargetStaysFinite) {
  Replay r;
  ASSERT_EQ(ensure_chase_camera(r.p.root, {.offset = {0.0, 0.0, 5.0}, .orbit_period_s = {}})["status"], "added");
  const auto layer = r.reread();
  const usd::Matrix4d& m = transform_spec(*layer).default_value()->get<usd::Matrix4d>();
  for (double v : m.m) EXPECT_TRUE(std::isfinite(v));
  // Looking straight down from (0, 0, 5), the chassis's +X at the top.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(usd::gf::transform_point({0, 0, 0}, m)[i], (usd::Vec3d{0, 0, 5})[i], 1e-12);
    EXPECT_NEAR(usd::gf::transform_direction({0, 0, -1}, m)[i], (usd::Vec3d{0, 0, -1})[i], 1e-12);
    EXPECT_NEAR(usd::gf::transform_direction({0, 1, 0}, m)[i], (usd::Vec3d{1, 0, 0})[i], 1e-12);
  }
}

}  // namespace
}  // namespace viz::trajectory
