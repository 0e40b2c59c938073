// The alignment readers, the body STL resolution and the converter cache.
#include "viz/trajectory/detail/alignment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/errors.h"
#include "tests/support/temp_dir.h"
#include "viz/trajectory/test_support.h"

namespace viz::trajectory::detail {
namespace {

namespace fs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Stages over one-prim root files: `body` goes inside `def Xform "P"`, the
// default prim.
class Stages {
 public:
  std::shared_ptr<usd::Stage> with(std::string_view body, bool default_prim = true) {
    const std::string name = "p" + std::to_string(++count_) + ".usda";
    std::string text = "#usda 1.0\n";
    if (default_prim) text += "(\n    defaultPrim = \"P\"\n)\n";
    text += "\ndef Xform \"P\"\n{\n    " + std::string(body) + "\n}\n";
    return usd::Stage::open(dir_.write(name, text));
  }
  [[nodiscard]] const fs::path& folder() const { return dir_.path(); }
  fs::path write(std::string_view name, std::string_view text) { return dir_.write(name, text); }

 private:
  test_support::TempDir dir_{"trajectory_align"};
  int count_ = 0;
};

TEST(Alignment, NumericReading) {
  struct Case {
    std::string_view declaration;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"double ovimel:geometry:chassis_yaw_deg = 180", 180.0},
      {"string ovimel:geometry:chassis_yaw_deg = \"180\"", 180.0},  // a text that reads as a number
      {"token ovimel:geometry:chassis_yaw_deg = \" 7.5 \"", 7.5},
      {"int ovimel:geometry:chassis_yaw_deg = 90", 90.0},
      {"float ovimel:geometry:chassis_yaw_deg = 12.5", 12.5},
      {"bool ovimel:geometry:chassis_yaw_deg = 1", 1.0},
      {"string ovimel:geometry:chassis_yaw_deg = \"abc\"", std::nullopt},  // not a number
      {"asset ovimel:geometry:chassis_yaw_deg = @180@", std::nullopt},     // an asset path
      {"double3 ovimel:geometry:chassis_yaw_deg = (1, 2, 3)", std::nullopt},
      {"double[] ovimel:geometry:chassis_yaw_deg = [180]", std::nullopt},
      {"double ovimel:geometry:chassis_yaw_deg", std::nullopt},          // declared only
      {"double ovimel:geometry:chassis_yaw_deg = None", std::nullopt},   // blocked
      {"double ovimel:geometry:chassis_yaw_deg.timeSamples = {0: 5}", std::nullopt},  // no default value
  };
  Stages stages;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declaration);
    auto stage = stages.with(c.declaration);
    EXPECT_EQ(read_double_attr(stage->default_prim(), "ovimel:geometry:chassis_yaw_deg"), c.want);
    EXPECT_EQ(get_geometry_yaw_deg(*stage), c.want.value_or(0.0));
  }
  // A schema fallback alone is no authored value: a Camera's focalLength.
  auto stage = stages.with("");
  auto camera = stage->define_prim(usd::Path::from_string("/P/Cam"), "Camera");
  EXPECT_EQ(read_double_attr(camera, "focalLength"), std::nullopt);
  EXPECT_EQ(read_double_attr(camera, {"missing", "focalLength"}), std::nullopt);
}

TEST(Alignment, VerticalOffset) {
  struct Case {
    std::string_view body;
    double want;
  };
  const Case cases[] = {
      // The explicit offset wins, even at zero.
      {"double ovimel:geometry:chassis_z_offset_m = 0\n double cgHeight = 0.54", 0.0},
      {"string ovimel:geometry:chassis_z_offset_m = \"-.3\"", -0.3},
      {"double cgHeight = 0.54", -0.54},
      {"double cgHeight = 0.54\n double ovimel:replay:z_trim_m = 0.02", -0.54 + 0.02},  // -0.52
      {"double ovimel:replay:z_trim_m = 0.05", 0.05},  // a trim without any centre-of-mass height
      {"double cg_height = 0.5", -0.5},
      {"string cgHeight = \"n/a\"\n double cg_height = 0.5", -0.5},  // the first name is not numeric
      {"string ovimel:geometry:chassis_z_offset_m = \"auto\"\n double cgHeight = 0.6", -0.6},
      {"double mass = 1500", 0.0},  // neither
  };
  Stages stages;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(get_geometry_z_offset_m(*stages.with(c.body)), c.want);
  }
}

TEST(Alignment, HorizontalOffsetFromCadGeometryJson) {
  struct Case {
    std::string_view body;
    std::pair<double, double> want;
  };
  const Case cases[] = {
      // The third origin has too few items, the fourth member is no object.
      {R"(string cadGeometry = '{"front": {"origin": [1.0, 0.5, 0.2]}, "rear": {"origin": [3.0, 1.5]}, )"
       R"("roof": {"origin": [7.0]}, "count": 4}')",
       {-2.0, -1.0}},
      {R"(string cadGeometry = '{"a": {"origin": ["1.5", 2]}}')", {-1.5, -2.0}},  // texts convert
      {R"(string cadGeometry = '{"a": {"origin": {"x": 1, "y": 2}}}')", {0.0, 0.0}},  // origin not a list
      {"asset cadGeometry = @./geometry/body.stl@", {0.0, 0.0}},  // the body-mesh form
      {"string cadGeometry = 'null'", {0.0, 0.0}},
      {"string cadGeometry = '[[1, 2], [3, 4]]'", {0.0, 0.0}},
      {"string cadGeometry = '42'", {0.0, 0.0}},
      {"string cadGeometry = 'not json'", {0.0, 0.0}},
      {R"(string cadGeometry = '{"a": {"origin": [1e400, 0]}}')", {0.0, 0.0}},  // beyond a double
      {"string cadGeometry", {0.0, 0.0}},  // no value
      {"double mass = 1", {0.0, 0.0}},     // no cadGeometry
  };
  Stages stages;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(get_body_xy_offset_m(*stages.with(c.body)), c.want);
  }
}

TEST(Alignment, HorizontalOffsetOriginItemsThatAreNotNumbers) {
  Stages stages;
  auto null_item = stages.with(R"(string cadGeometry = '{"a": {"origin": [null, 1]}}')");
  EXPECT_THAT([&] { (void)get_body_xy_offset_m(*null_item); },
              ThrowsMessage<base::TypeError>(StrEq("float() argument must be a string or a real number, not 'NoneType'")));
  auto list_item = stages.with(R"(string cadGeometry = '{"a": {"origin": [1, [2]]}}')");
  EXPECT_THAT([&] { (void)get_body_xy_offset_m(*list_item); },
              ThrowsMessage<base::TypeError>(StrEq("float() argument must be a string or a real number, not 'list'")));
  auto text_item = stages.with(R"(string cadGeometry = '{"a": {"origin": ["abc", 1]}}')");
  EXPECT_THAT([&] { (void)get_body_xy_offset_m(*text_item); },
              ThrowsMessage<base::ValueError>(StrEq("could not convert string to float: 'abc'")));
}

TEST(Alignment, NoDefaultPrimGivesNeutralResults) {
  Stages stages;
  auto stage = stages.with("double cgHeight = 0.54\n asset cadGeometry = @./body.stl@", /*default_prim=*/false);
  stages.write("body.stl", "solid\nendsolid\n");
  EXPECT_EQ(get_geometry_yaw_deg(*stage), 0.0);
  EXPECT_EQ(get_geometry_z_offset_m(*stage), 0.0);
  EXPECT_EQ(get_body_xy_offset_m(*stage), std::make_pair(0.0, 0.0));
  EXPECT_EQ(resolve_body_stl(*stage, stage->root_layer()->real_path()), std::nullopt);
  EXPECT_TRUE(resolve_patch_stls(*stage, stage->root_layer()->real_path()).empty());
}

TEST(Alignment, BodyStlResolution) {
  testing::Product p;
  auto stage = usd::Stage::open(p.root);
  const fs::path body = p.folder / "geometry" / "body.stl";
  EXPECT_EQ(resolve_body_stl(*stage, p.root), body);
  EXPECT_EQ(resolve_patch_stls(*stage, p.root), (std::vector<std::pair<std::string, fs::path>>{{"body", body}}));

  Stages stages;
  const fs::path meshes = stages.write("meshes/body.stl", "solid\nendsolid\n");
  stages.write("upper/BODY.STL", "solid\nendsolid\n");
  struct Case {
    std::string body;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"asset cadGeometry = @./meshes/body.stl@", meshes},
      {"asset cadGeometry = @./meshes/../meshes/body.stl@", meshes},
      {"asset cadGeometry = @" + meshes.string() + "@", meshes},  // absolute
      {"asset cadGeometry = @./upper/BODY.STL@", std::nullopt},   // upper-case suffix
      {"asset cadGeometry = @./meshes/missing.stl@", std::nullopt},
      {"string cadGeometry = \"./meshes/body.stl\"", std::nullopt},  // not an asset path
      {"asset cadGeometry", std::nullopt},                          // no value
      {"asset cadGeometry = @./meshes/body.obj@", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto s = stages.with(c.body);
    EXPECT_EQ(resolve_body_stl(*s, s->root_layer()->real_path()), c.want);
  }
}

TEST(Alignment, UnresolvedRelativeStlIsTakenFromTheRootFolder) {
  // Authored in a sublayer, meshes/body.stl resolves against layers/ (where
  // nothing is) and is then looked for under the root file's folder.
  Stages stages;
  const fs::path body = stages.write("product/meshes/body.stl", "solid\nendsolid\n");
  stages.write("product/layers/geometry.usda", "#usda 1.0\n\nover \"P\"\n{\n    asset cadGeometry = @meshes/body.stl@\n}\n");
  const fs::path root = stages.write(
      "product/root.usda",
      "#usda 1.0\n(\n    defaultPrim = \"P\"\n    subLayers = [\n        @./layers/geometry.usda@\n    ]\n)\n\ndef Xform \"P\"\n{\n}\n");
  auto stage = usd::Stage::open(root);
  EXPECT_EQ(resolve_body_stl(*stage, root), body);
}

TEST(Alignment, ConverterIsLoadedOnceAndOnlyWhenInstalled) {
  {
    testing::NoConverter none;
    EXPECT_THAT([] { (void)get_converter(); },
                ThrowsMessage<base::ImportError>(StrEq("No module named 'core.stl_to_usd'")));
  }
  testing::FakeConverter first;  // the failed look-up cached nothing
  EXPECT_EQ(get_converter(), first.fake);
  auto second = std::make_shared<platform::FakeStlToUsd>();
  platform::ScopedService<platform::StlToUsd> swap(platform::stl_to_usd_converter(), second);
  EXPECT_EQ(get_converter(), first.fake);  // kept for the process
}

}  // namespace
}  // namespace viz::trajectory::detail
