// ensure_chassis_prim: the replay sublayer, its attachment, conversion of
// missing meshes, reference paths and the skipped cases.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <string>

#include "base/errors.h"
#include "base/json_text.h"
#include "usd/layer.h"
#include "usd/layer_edit.h"
#include "usd/layer_registry.h"
#include "usd/stage.h"
#include "viz/trajectory/test_support.h"
#include "viz/trajectory/trajectory.h"

namespace viz::trajectory {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testing::expected;

// Sets or adds the attribute `declaration` on the default prim of the root
// file (a locked edit, as every change of a product layer).
void author_root(const fs::path& root, const std::string& name, const usd::Value& value) {
  usd::edit_layer(root, [&](usd::Layer& layer) {
    usd::PrimSpec* prim = layer.prim_at_path(usd::Path::from_string("/Sedan"));
    prim->create_attribute(name, value.type_name()).set_default(value);
  });
}

std::vector<std::string> sublayers_of(const fs::path& root) {
  auto layer = usd::find_or_open_layer(root);
  layer->reload();
  return layer->sublayer_paths();
}

TEST(ChassisPrim, FirstRunConvertsWritesAndAttaches) {
  testing::FakeConverter converter;
  testing::Product p;
  std::ostringstream out;
  const ChassisPrimResult r = ensure_chassis_prim(p.root, out);

  const fs::path stl = p.folder / "geometry" / "body.stl";
  const fs::path usdc = p.folder / "geometry" / "body.usdc";
  EXPECT_EQ(out.str(), "Converting body.stl -> body.usdc ...\n");
  EXPECT_THAT(converter.fake->calls(),
              ElementsAre(platform::FakeStlToUsd::Call{stl.string(), usdc.string(), "body"}));
  EXPECT_TRUE(fs::exists(usdc));

  base::Record want;
  want["status"] = "created";
  want["reason"] =
      "wrote chassis_geometry.usda with /Chassis/Geometry referencing body.usdc (yaw=180.0 deg, z_offset=-0.52 m)";
  want["chassis_path"] = "/Sedan/Chassis";
  want["geometry_path"] = "/Sedan/Chassis/Geometry";
  want["usdc"] = usdc.string();
  want["yaw_deg"] = 180.0;
  want["z_offset_m"] = -0.54 + 0.02;
  EXPECT_EQ(base::json_text(r), base::json_text(want));

  // The translate holds only dz: cadGeometry is an asset path, so dx = dy = 0;
  // the yaw turns nothing.
  EXPECT_EQ(p.read("chassis_geometry.usda"), expected("chassis_geometry.usda"));
  // The entry goes first; the design-intent sublayer keeps its offset.
  EXPECT_EQ(p.read("sedan.usda"), expected("sedan.usda"));
}

TEST(ChassisPrim, SecondRunRewritesWithoutConverting) {
  testing::FakeConverter converter;
  testing::Product p;
  std::ostringstream first;
  ASSERT_EQ(ensure_chassis_prim(p.root, first)["status"], "created");
  ASSERT_EQ(ensure_chase_camera(p.root)["status"], "added");
  ASSERT_EQ(ensure_ground_plane(p.root)["status"], "added");
  const std::string root_after_first = p.read("sedan.usda");

  std::ostringstream second;
  const ChassisPrimResult r = ensure_chassis_prim(p.root, second);
  EXPECT_EQ(r["status"], "rewritten");
  EXPECT_EQ(second.str(), "");
  EXPECT_EQ(converter.fake->calls().size(), 1u);
  // Camera and ground are gone; the same scaffolding, the same root file.
  EXPECT_EQ(p.read("chassis_geometry.usda"), expected("chassis_geometry.usda"));
  EXPECT_EQ(p.read("sedan.usda"), root_after_first);
}

TEST(ChassisPrim, NegligibleOffsetWritesNoTransform) {
  testing::FakeConverter converter;
  testing::Product p;
  author_root(p.root, "ovimel:geometry:chassis_z_offset_m", usd::Value(5e-10));
  const ChassisPrimResult r = ensure_chassis_prim(p.root, testing::discard());
  EXPECT_EQ(r["reason"],
            "wrote chassis_geometry.usda with /Chassis/Geometry referencing body.usdc (yaw=180.0 deg, "
            "z_offset=5e-10 m)");
  EXPECT_EQ(p.read("chassis_geometry.usda"), expected("chassis_geometry_no_align.usda"));
}

TEST(ChassisPrim, ExistingEntryKeepsItsPlace) {
  testing::FakeConverter converter;
  testing::Product p;
  usd::edit_layer(p.root, [](usd::Layer& root) {
    root.set_sublayer_paths({"./layers/prototype.usda", "./layers/design_intent.usda", "./chassis_geometry.usda"});
  });
  ASSERT_EQ(ensure_chassis_prim(p.root, testing::discard())["status"], "created");
  EXPECT_THAT(sublayers_of(p.root),
              ElementsAre("./layers/prototype.usda", "./layers/design_intent.usda", "./chassis_geometry.usda"));

  // Another spelling of the same file does not count: the exact entry is added.
  usd::edit_layer(p.root, [](usd::Layer& root) { root.set_sublayer_paths({"chassis_geometry.usda"}); });
  ASSERT_EQ(ensure_chassis_prim(p.root, testing::discard())["status"], "rewritten");
  EXPECT_THAT(sublayers_of(p.root), ElementsAre("./chassis_geometry.usda", "chassis_geometry.usda"));
}

TEST(ChassisPrim, ReferencePathsAndMeshNames) {
  testing::FakeConverter converter;
  testing::Product p;
  // A mesh outside the product folder: "../" and no "./" in front.
  p.write("cad/front-body shell.stl", "solid\nendsolid\n");
  author_root(p.root, "cadGeometry", usd::Value(usd::AssetPath{"../cad/front-body shell.stl"}));
  ASSERT_EQ(ensure_chassis_prim(p.root, testing::discard())["status"], "created");
  const fs::path usdc = p.scratch() / "cad" / "front-body shell.usdc";
  ASSERT_EQ(converter.fake->calls().size(), 1u);
  EXPECT_EQ(converter.fake->calls()[0].mesh_name, "front_body_shell");
  EXPECT_EQ(converter.fake->calls()[0].usd, usdc.string());
  EXPECT_THAT(p.read("chassis_geometry.usda"),
              ::testing::HasSubstr("prepend references = @../cad/front-body shell.usdc@"));

  // In the product folder itself: "./" in front.
  p.write("sedan/front-body shell.stl", "solid\nendsolid\n");
  author_root(p.root, "cadGeometry", usd::Value(usd::AssetPath{"./front-body shell.stl"}));
  std::ostringstream out;
  const ChassisPrimResult r = ensure_chassis_prim(p.root, out);
  EXPECT_EQ(out.str(), "Converting front-body shell.stl -> front-body shell.usdc ...\n");
  EXPECT_EQ(r["usdc"], (p.folder / "front-body shell.usdc").string());
  EXPECT_THAT(p.read("chassis_geometry.usda"),
              ::testing::HasSubstr("prepend references = @./front-body shell.usdc@"));
}

TEST(ChassisPrim, ExistingMeshIsUsedWithoutTheConverter) {
  testing::NoConverter none;
  testing::Product p;
  // A stale mesh beside a newer STL is used as it is.
  const std::string stale = "#usda 1.0\n(\n    defaultPrim = \"old\"\n)\n\ndef Mesh \"old\"\n{\n}\n";
  p.write("sedan/geometry/body.usdc", stale);
  std::ostringstream out;
  EXPECT_EQ(ensure_chassis_prim(p.root, out)["status"], "created");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(p.read("geometry/body.usdc"), stale);
}

TEST(ChassisPrim, MissingConverterFailsBeforeAnythingIsWritten) {
  testing::NoConverter none;
  testing::Product p;
  const std::string root_before = p.read("sedan.usda");
  std::ostringstream out;
  EXPECT_THAT([&] { (void)ensure_chassis_prim(p.root, out); },
              ThrowsMessage<base::ImportError>(StrEq("No module named 'core.stl_to_usd'")));
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(fs::exists(p.folder / "chassis_geometry.usda"));
  EXPECT_EQ(p.read("sedan.usda"), root_before);
}

TEST(ChassisPrim, ConverterIsLoadedOnceForTwoConversions) {
  testing::FakeConverter converter;
  testing::Product first;
  testing::Product second;
  ASSERT_EQ(ensure_chassis_prim(first.root, testing::discard())["status"], "created");
  // Whatever the slot holds now, the loaded converter stays in use.
  auto other = std::make_shared<platform::FakeStlToUsd>();
  platform::ScopedService<platform::StlToUsd> swap(platform::stl_to_usd_converter(), other);
  ASSERT_EQ(ensure_chassis_prim(second.root, testing::discard())["status"], "created");
  EXPECT_EQ(converter.fake->calls().size(), 2u);
  EXPECT_TRUE(other->calls().empty());
}

TEST(ChassisPrim, SkippedCases) {
  testing::FakeConverter converter;
  testing::Product p;
  const fs::path missing = p.folder / "missing.usda";
  base::Record want = base::Record::object();
  want["status"] = "skipped";
  want["reason"] = "cannot open " + missing.string();
  EXPECT_EQ(ensure_chassis_prim(missing, testing::discard()), want);

  const fs::path bad = p.write("sedan/bad.usda", "#usda 1.0\ndef \"A\" {\n");
  EXPECT_EQ(ensure_chassis_prim(bad, testing::discard())["reason"], "cannot open " + bad.string());

  const fs::path no_default = p.write("sedan/nodefault.usda", "#usda 1.0\n\ndef Xform \"Sedan\"\n{\n}\n");
  want["reason"] = "no default prim";
  EXPECT_EQ(ensure_chassis_prim(no_default, testing::discard()), want);

  author_root(p.root, "cadGeometry", usd::Value(usd::AssetPath{"./geometry/none.stl"}));
  const std::string root_before = p.read("sedan.usda");
  EXPECT_EQ(base::json_text(ensure_chassis_prim(p.root, testing::discard())),
            R"({"status": "skipped", "reason": "no STLs resolvable from USD geometry attributes", )"
            R"("chassis_path": null, "geometry_path": null, "usdc": null, "yaw_deg": 180.0})");
  EXPECT_FALSE(fs::exists(p.folder / "chassis_geometry.usda"));
  EXPECT_EQ(p.read("sedan.usda"), root_before);
  EXPECT_TRUE(converter.fake->calls().empty());
}

TEST(ChassisPrim, SublayerThatCannotBeCreated) {
  testing::FakeConverter converter;
  testing::Product p;
  // Another unsaved layer object holds the path: the new layer cannot be made.
  const fs::path subfile = p.folder / "chassis_geometry.usda";
  auto held = usd::create_new_layer(subfile);
  const std::string root_before = p.read("sedan.usda");
  const ChassisPrimResult r = ensure_chassis_prim(p.root, testing::discard());
  EXPECT_EQ(base::json_text(r), R"({"status": "skipped", "reason": "cannot create sublayer )" + subfile.string() +
                                    R"(", "chassis_path": null, "geometry_path": null, "usdc": null, "yaw_deg": 180.0})");
  EXPECT_FALSE(fs::exists(subfile));
  EXPECT_EQ(p.read("sedan.usda"), root_before);
  EXPECT_TRUE(fs::exists(p.folder / "geometry" / "body.usdc"));  // the conversion stays
}

TEST(ChassisPrim, BodyComposesAsTheReferencedMesh) {
  testing::FakeConverter converter;
  testing::Product p;
  // A layer written when the body prim was typed Xform, whose local type hid
  // the mesh: a run writes the prim anew without it.
  std::string old_layer = expected("chassis_geometry.usda");
  old_layer.replace(old_layer.find("def \"body\""), 10, "def Xform \"body\"");
  p.write("sedan/chassis_geometry.usda", old_layer);
  usd::edit_layer(p.root, [](usd::Layer& root) {
    std::vector<std::string> subs = root.sublayer_paths();
    subs.insert(subs.begin(), "./chassis_geometry.usda");
    root.set_sublayer_paths(subs);
  });
  ASSERT_EQ(usd::Stage::open(p.root)->prim_at_path("/Sedan/Chassis/Geometry/body").type_name(), "Xform");

  ASSERT_EQ(ensure_chassis_prim(p.root, testing::discard())["status"], "rewritten");
  const usd::Prim body = usd::Stage::open(p.root)->prim_at_path("/Sedan/Chassis/Geometry/body");
  EXPECT_EQ(body.type_name(), "Mesh");
  EXPECT_EQ(body.attribute("points").get()->get<std::vector<usd::Vec3f>>().size(), 3U);
  EXPECT_EQ(usd::Stage::open(p.root)->prim_at_path("/Sedan/Chassis/Geometry").type_name(), "Xform");
}

TEST(ChassisPrim, MeshNameIsAPrimNameMadeFromTheStem) {
  testing::FakeConverter converter;
  testing::Product p;
  struct Case {
    const char* stl;
    const char* mesh_name;
  } cases[] = {
      {"body.stl", "body"},                          // already a prim name: unchanged
      {"Body_2.stl", "Body_2"},                      // likewise
      {"front-body shell.stl", "front_body_shell"},  // "-" and " "
      {"body.v2.stl", "body_v2"},                    // a dot in the stem
      {"3d-body.stl", "_3d_body"},                   // a leading digit
      {"kofferraum-\xC3\xBC.stl", "kofferraum__"},  // one "_" for a two-byte UTF-8 character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stl);
    p.write(std::string("sedan/cad/") + c.stl, "solid\nendsolid\n");
    author_root(p.root, "cadGeometry", usd::Value(usd::AssetPath{std::string("./cad/") + c.stl}));
    ASSERT_NE(ensure_chassis_prim(p.root, testing::discard())["status"], "skipped");
    ASSERT_FALSE(converter.fake->calls().empty());
    EXPECT_EQ(converter.fake->calls().back().mesh_name, c.mesh_name);
  }
  EXPECT_EQ(converter.fake->calls().size(), std::size(cases));
}

TEST(ChassisPrim, ExistingMeshFileThatIsNoLayer) {
  testing::FakeConverter converter;
  testing::Product p;
  const fs::path usdc = p.folder / "geometry" / "body.usdc";
  // A regular file that does not read as a layer is made again.
  for (const std::string_view content : {std::string_view(""), std::string_view("PXR-USDC"),
                                         std::string_view("#usda 1.0\ndef \"A\" {\n")}) {
    SCOPED_TRACE(content);
    p.write("sedan/geometry/body.usdc", content);
    std::ostringstream out;
    EXPECT_NE(ensure_chassis_prim(p.root, out)["status"], "skipped");
    EXPECT_EQ(out.str(), "Converting body.stl -> body.usdc ...\n");
    auto mesh = usd::find_or_open_layer(usdc);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->default_prim(), "body");
  }
  EXPECT_EQ(converter.fake->calls().size(), 3U);
}

TEST(ChassisPrim, MeshPathThatIsNotARegularFileFailsBeforeAnythingIsWritten) {
  testing::FakeConverter converter;
  testing::Product p;
  const fs::path usdc = p.folder / "geometry" / "body.usdc";
  const std::string root_before = p.read("sedan.usda");
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "folder");
    if (fifo) {
      ASSERT_EQ(::mkfifo(usdc.c_str(), 0600), 0);
    } else {
      fs::create_directory(usdc);
    }
    std::ostringstream out;
    EXPECT_THAT([&] { (void)ensure_chassis_prim(p.root, out); },
                ThrowsMessage<base::RuntimeError>(StrEq(usdc.string() + ": not a regular file")));
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(fs::exists(p.folder / "chassis_geometry.usda"));
    EXPECT_EQ(p.read("sedan.usda"), root_before);
    fs::remove(usdc);
  }
  EXPECT_TRUE(converter.fake->calls().empty());
}

}  // namespace
}  // namespace viz::trajectory
