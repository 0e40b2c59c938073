// What Stage::flatten writes beyond the composition arcs (schema types,
// inactive prims, asset paths, layer relocates), and the warnings a stage
// gives for what it does not compose (relocates, value clips).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "usd/asset_resolution.h"
#include "usd/layer_registry.h"
#include "usd/stage.h"
#include "usd/usda_parser.h"
#include "usd/usda_writer.h"

namespace usd {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

Path P(std::string_view text) { return Path::from_string(text); }

class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("usd_flatten") {}
};

// Warnings that contain `part`.
std::vector<std::string> warnings_with(const Stage& stage, std::string_view part) {
  std::vector<std::string> out;
  for (const std::string& w : stage.warnings()) {
    if (w.find(part) != std::string::npos) out.push_back(w);
  }
  return out;
}

TEST(FlattenSchemaTypes, SchemaPropertiesKeepTheSchemasTypeAndVariability) {
  TempDir dir;
  dir.write("weak.usda", R"(#usda 1.0

over "Ball"
{
    float radius = 2.5
    float height.timeSamples = {
        0: 1.5,
    }
}

over "Cloud"
{
    int[] ids = [7, 8]
    float3[] points = [(1, 2, 3)]
}

over "Car"
{
    double mass = 1200
}
)");
  const fs::path root = dir.write("root.usda", R"(#usda 1.0
(
    subLayers = [
        @./weak.usda@
    ]
)

def Xform "Car"
{
    uniform token visibility = "invisible"
    custom uniform float mass = 1500
}

def Sphere "Ball"
{
    custom double size = 3
}

def Mesh "Body"
{
    bool doubleSided = 1
    float3[] points = [(0, 0, 0)]
    uniform token subdivisionScheme = "none"
}

def Points "Cloud"
{
}

def Cylinder "Tube"
{
    float radius.timeSamples = {
        0: 1,
        1: 2,
    }
}

def "Untyped"
{
    uniform token visibility = "invisible"
}
)");
  auto flat = Stage::open(root)->flatten();
  struct Case {
    const char* attr;  // "/Prim.name"
    const char* type;
    bool uniform;
    bool custom;
  };
  const Case cases[] = {
      {"/Car.visibility", "token", false, false},       // a layer's `uniform` does not win over the schema
      {"/Car.mass", "float", true, true},               // no schema: the strongest spec decides
      {"/Ball.radius", "double", false, false},         // a weaker layer's float under the schema's double
      {"/Ball.size", "double", false, true},            // Sphere does not define it: as authored
      {"/Ball.height", "float", false, false},
      {"/Body.doubleSided", "bool", true, false},       // the schema's uniform
      {"/Body.points", "point3f[]", false, false},      // the schema's role
      {"/Body.subdivisionScheme", "token", true, false},
      {"/Cloud.ids", "int64[]", false, false},          // the schema's width
      {"/Cloud.points", "point3f[]", false, false},
      {"/Tube.radius", "double", false, false},
      {"/Untyped.visibility", "token", true, false},    // no type, no schema
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attr);
    const Path path = P(c.attr);
    const PrimSpec* prim = flat->prim_at_path(path.parent());
    ASSERT_NE(prim, nullptr);
    const AttributeSpec* a = prim->attribute(path.name());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type_name(), c.type);
    EXPECT_EQ(a->uniform(), c.uniform);
    EXPECT_EQ(a->custom(), c.custom);
  }
  // Values authored with another numeric type are held in the schema's.
  EXPECT_EQ(flat->prim_at_path(P("/Ball"))->attribute("radius")->default_value(), Value(2.5));
  EXPECT_EQ(flat->prim_at_path(P("/Cloud"))->attribute("ids")->default_value(),
            Value::make(std::vector<std::int64_t>{7, 8}));
  EXPECT_EQ(flat->prim_at_path(P("/Tube"))->attribute("radius")->time_samples().value(1), Value(2.0));
  EXPECT_EQ(flat->prim_at_path(P("/Car"))->attribute("visibility")->default_value(), Value(Token{"invisible"}));

  // The text reads back with the same types and values.
  const std::string text = write_usda(*flat);
  EXPECT_THAT(text, HasSubstr("    token visibility = \"invisible\"\n"));
  EXPECT_THAT(text, HasSubstr("    double radius = 2.5\n"));
  EXPECT_THAT(text, HasSubstr("    uniform bool doubleSided = 1\n"));
  EXPECT_THAT(text, HasSubstr("    int64[] ids = [7, 8]\n"));
  auto reread = Layer::create_anonymous();
  parse_usda(text, "flat.usda", *reread);
  auto stage = Stage::open(reread);
  EXPECT_EQ(stage->prim_at_path("/Ball").attribute("radius").get(), Value(2.5));
  EXPECT_EQ(stage->prim_at_path("/Tube").attribute("radius").get(0.5), Value(1.5));
}

TEST(FlattenSchemaTypes, ValuesTheTypeCannotHoldAndBlocks) {
  auto layer = Layer::create_anonymous();
  parse_usda(R"(#usda 1.0

def Sphere "Ball"
{
    string radius = "big"
    int[] extent = [1, 2]
    uniform token purpose = None
    custom double weight = None
}
)",
             "root.usda", *layer);
  auto flat = Stage::open(layer)->flatten();
  const PrimSpec* ball = flat->prim_at_path(P("/Ball"));
  ASSERT_NE(ball, nullptr);
  // The spec stays (with the schema's type), the value it cannot hold does not.
  ASSERT_NE(ball->attribute("radius"), nullptr);
  EXPECT_EQ(ball->attribute("radius")->type_name(), "double");
  EXPECT_FALSE(ball->attribute("radius")->default_value().has_value());
  // int[] under float3[]: not a numeric conversion of like shape.
  EXPECT_FALSE(ball->attribute("extent")->default_value().has_value());
  // A block is written as what it reads: the fallback, or the block itself.
  EXPECT_EQ(ball->attribute("purpose")->default_value(), Value(Token{"default"}));
  EXPECT_TRUE(ball->attribute("weight")->default_value()->is_block());
}

TEST(FlattenInactivePrims, LeftOutWithTheirSubtrees) {
  TempDir dir;
  dir.write("parts/wheel.usda", R"(#usda 1.0
(
    defaultPrim = "Wheel"
)

def Xform "Wheel"
{
    double radius = 0.3

    def "Hub"
    {
    }
}
)");
  const fs::path root = dir.write("root.usda", R"(#usda 1.0

def Xform "Car"
{
    def "Spare" (
        active = false
        references = @./parts/wheel.usda@
    )
    {
        def "Cover"
        {
        }
    }

    def "Front" (
        references = @./parts/wheel.usda@
    )
    {
        over "Hub" (
            active = false
        )
        {
        }
    }
}
)");
  auto stage = Stage::open(root);
  // What callers see: the inactive prim is on the stage, its subtree is not,
  // and default traversals skip it.
  EXPECT_TRUE(stage->prim_at_path("/Car/Spare"));
  EXPECT_FALSE(stage->prim_at_path("/Car/Spare").is_active());
  EXPECT_FALSE(stage->prim_at_path("/Car/Spare/Cover"));
  EXPECT_FALSE(stage->prim_at_path("/Car/Spare/Hub"));
  std::vector<std::string> names;
  for (const Prim& p : stage->traverse()) names.push_back(p.path().text());
  EXPECT_THAT(names, ElementsAre("/Car", "/Car/Front"));

  auto flat = stage->flatten();
  EXPECT_EQ(flat->prim_at_path(P("/Car/Spare")), nullptr);
  EXPECT_EQ(flat->prim_at_path(P("/Car/Spare/Cover")), nullptr);
  ASSERT_NE(flat->prim_at_path(P("/Car/Front")), nullptr);
  EXPECT_EQ(flat->prim_at_path(P("/Car/Front/Hub")), nullptr);  // made inactive across a reference
  EXPECT_THAT(write_usda(*flat), Not(HasSubstr("active")));
  // Read back, the flattened stage has the same prims to traverse.
  auto reread = Layer::create_anonymous();
  parse_usda(write_usda(*flat), "flat.usda", *reread);
  std::vector<std::string> again;
  for (const Prim& p : Stage::open(reread)->traverse()) again.push_back(p.path().text());
  EXPECT_EQ(again, names);
}

TEST(FlattenAssetPaths, AnchoredAsOpenUsdsResolverMakesIdentifiers) {
  TempDir dir;
  dir.write("layers/tex/there.png", "");
  dir.write("only_at_root.png", "");
  const fs::path root = dir.write("root.usda", R"(#usda 1.0
(
    subLayers = [
        @./layers/look.usda@
    ]
)

def "Car"
{
}
)");
  dir.write("layers/look.usda", R"(#usda 1.0

over "Car"
{
    asset fileRelativeMissing = @./tex/missing.png@
    asset parentMissing = @../missing.png@
    asset searchThere = @tex/there.png@
    asset searchMissing = @tex/missing.png@
    asset searchAtRoot = @only_at_root.png@
    asset absolute = @/abs/x.png@
    asset[] list = [@tex/there.png@, @tex/missing.png@]
}
)");
  const fs::path d = root.parent_path();
  auto stage = Stage::open(root);
  auto flat = stage->flatten();
  const PrimSpec* car = flat->prim_at_path(P("/Car"));
  ASSERT_NE(car, nullptr);
  struct Case {
    const char* attr;
    std::string flattened;  // the asset path the flattened layer holds
    std::string resolved;   // get_asset's resolved path
  };
  const Case cases[] = {
      // "./" and "../" paths are anchored whether or not anything is there.
      {"fileRelativeMissing", (d / "layers/tex/missing.png").string(), ""},
      {"parentMissing", (d / "missing.png").string(), ""},
      // Search paths: anchored only where the file exists, else as written.
      {"searchThere", (d / "layers/tex/there.png").string(), (d / "layers/tex/there.png").string()},
      {"searchMissing", "tex/missing.png", ""},
      // Not beside the layer, but in the root layer's folder: the stage's
      // resolver finds it there; the flattened path stays as written.
      {"searchAtRoot", "only_at_root.png", (d / "only_at_root.png").string()},
      {"absolute", "/abs/x.png", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attr);
    ASSERT_NE(car->attribute(c.attr), nullptr);
    EXPECT_EQ(car->attribute(c.attr)->default_value()->get<AssetPath>().path, c.flattened);
    std::optional<ResolvedAssetPath> asset = get_asset(stage->prim_at_path("/Car").attribute(c.attr));
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->resolved_path, c.resolved);
  }
  EXPECT_EQ(car->attribute("list")->default_value(),
            Value::make(std::vector<AssetPath>{{(d / "layers/tex/there.png").string()}, {"tex/missing.png"}}));
}

TEST(FlattenRelocates, AppliedInTheFlattenWarnedByTheStage) {
  TempDir dir;
  dir.write("rig.usda", R"(#usda 1.0
(
    defaultPrim = "Rig"
)

def "Rig"
{
    def "Anim"
    {
        double speed = 1
    }

    def "Geom"
    {
        def "Body"
        {
            double mass = 10
        }
    }

    def "Unused"
    {
    }
}
)");
  const fs::path root = dir.write("root.usda", R"(#usda 1.0
(
    relocates = {
        </Char/Rig/Anim>: </Char/Anim>,
        </Char/Rig/Geom/Body>: </Char/Body>,
        </Char/Rig/Unused>: <>
    }
)

def "Char"
{
    def "Rig" (
        references = @./rig.usda@
    )
    {
    }

    over "Body"
    {
        double mass = 20
    }

    def "Driver"
    {
        rel body = </Char/Rig/Geom/Body>
        double speed.connect = </Char/Rig/Anim.speed>
    }
}
)");
  auto stage = Stage::open(root);
  // Composition does not apply them, and says so once, naming the layer.
  EXPECT_THAT(warnings_with(*stage, "relocates"),
              ElementsAre(root.string() +
                          ": relocates are not composed (only a flatten applies them): prims they move are found at "
                          "their source paths, unlike in OpenUSD"));
  EXPECT_TRUE(stage->prim_at_path("/Char/Rig/Anim"));

  auto flat = stage->flatten();
  EXPECT_EQ(flat->field("relocates"), nullptr);
  EXPECT_THAT(write_usda(*flat), Not(HasSubstr("relocates")));
  EXPECT_EQ(flat->prim_at_path(P("/Char/Rig/Anim")), nullptr);
  EXPECT_EQ(flat->prim_at_path(P("/Char/Rig/Geom/Body")), nullptr);
  EXPECT_EQ(flat->prim_at_path(P("/Char/Rig/Unused")), nullptr);  // relocated to nothing: deleted
  ASSERT_NE(flat->prim_at_path(P("/Char/Anim")), nullptr);
  EXPECT_EQ(flat->prim_at_path(P("/Char/Anim"))->attribute("speed")->default_value(), Value(1.0));
  // Opinions authored at the target are stronger than the moved prim's.
  const PrimSpec* body = flat->prim_at_path(P("/Char/Body"));
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->specifier(), Specifier::def);
  EXPECT_EQ(body->attribute("mass")->default_value(), Value(20.0));
  // Paths naming moved prims follow them.
  const PrimSpec* driver = flat->prim_at_path(P("/Char/Driver"));
  EXPECT_THAT(driver->relationship("body")->targets().explicit_items, ElementsAre(P("/Char/Body")));
  EXPECT_THAT(driver->attribute("speed")->connections().explicit_items, ElementsAre(P("/Char/Anim.speed")));
}

TEST(StageWarnings, ValueClipsAreNamedOncePerPrim) {
  TempDir dir;
  dir.write("sub.usda", R"(#usda 1.0

over "Anim" (
    clips = {
        dictionary default = {
            asset[] assetPaths = [@./clip.usda@]
            string primPath = "/Clip"
        }
    }
)
{
}
)");
  const fs::path root = dir.write("root.usda", R"(#usda 1.0
(
    subLayers = [
        @./sub.usda@
    ]
)

def "Anim" (
    clipSets = ["default"]
)
{
    double speed = 2

    def "Child"
    {
    }
}

def "Plain"
{
}
)");
  auto stage = Stage::open(root);
  // The strongest spec with clip metadata names the prim, once.
  EXPECT_THAT(stage->warnings(),
              ElementsAre(root.string() +
                          ": prim </Anim> has value clips (clipSets), which are not composed: its values may differ "
                          "from OpenUSD's"));
  EXPECT_EQ(stage->prim_at_path("/Anim").attribute("speed").get(), Value(2.0));
}

TEST(FlattenInstancing, AnInstanceablePrimComposesAsAnOrdinaryPrim) {
  TempDir dir;
  dir.write("bolt.usda", R"(#usda 1.0
(
    defaultPrim = "Bolt"
)

def Xform "Bolt"
{
    def Cylinder "Shaft"
    {
        double radius = 0.01
    }
}
)");
  const fs::path root = dir.write("root.usda", R"(#usda 1.0

def Xform "Wheel"
{
    def "Bolt1" (
        instanceable = true
        references = @./bolt.usda@
    )
    {
    }
}
)");
  auto stage = Stage::open(root);
  EXPECT_THAT(stage->warnings(), IsEmpty());
  // The values an instance proxy gives.
  EXPECT_EQ(stage->prim_at_path("/Wheel/Bolt1/Shaft").attribute("radius").get(), Value(0.01));
  auto flat = stage->flatten();
  EXPECT_EQ(flat->prim_at_path(P("/Wheel/Bolt1"))->instanceable(), true);
  ASSERT_NE(flat->prim_at_path(P("/Wheel/Bolt1/Shaft")), nullptr);
}

TEST(FlattenLayout, AsOpenUsdWritesAFlattenedPrim) {
  auto layer = Layer::create_anonymous();
  parse_usda(R"(#usda 1.0

def "A"
{
    reorder properties = ["z", "f"]
    reorder nameChildren = ["y", "x"]
    double z
    double f
    double a
    custom rel targets = </A/x>

    def "x"
    {
    }

    def "y"
    {
    }
}
)",
             "root.usda", *layer);
  const std::string text = write_usda(*Stage::open(layer)->flatten());
  // Properties in dictionary order with the reorder statement kept, children
  // in composed order with theirs, a relationship's `custom` kept.
  EXPECT_THAT(text, HasSubstr(R"(    reorder properties = ["z", "f"]
    reorder nameChildren = ["y", "x"]
    double a
    double f
    custom rel targets = </A/x>
    double z

    def "y"
)"));
}

// Layers from OpenUSD's own test data, read in place.
class SharedSamples : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(src_)) GTEST_SKIP() << "shared samples not found: " << src_;
  }
  const fs::path src_ = fs::path(OVIMEL_SHARED_DIR) / "usdc-samples" / "src";
};

TEST_F(SharedSamples, RelocatesLayer) {
  auto stage = Stage::open(src_ / "relocates.usda");
  EXPECT_EQ(warnings_with(*stage, "relocates").size(), 1u);
  auto flat = stage->flatten();
  EXPECT_EQ(flat->field("relocates"), nullptr);
  EXPECT_NE(flat->prim_at_path(P("/Char/Anim")), nullptr);
  EXPECT_NE(flat->prim_at_path(P("/Char/Body")), nullptr);
  EXPECT_EQ(flat->prim_at_path(P("/Char/Rig/Anim")), nullptr);
  EXPECT_EQ(flat->prim_at_path(P("/Char/Rig/Geom/Body")), nullptr);
  EXPECT_EQ(flat->prim_at_path(P("/Char/Rig/Unused")), nullptr);
  EXPECT_NE(flat->prim_at_path(P("/Char/Rig/Geom")), nullptr);
}

TEST_F(SharedSamples, ClipSetsAndFlattenRoot) {
  auto clips = Stage::open(src_ / "corpus_clipset_listedits.usda");
  const auto clip_warnings = warnings_with(*clips, "value clips");
  EXPECT_THAT(clip_warnings, Contains(HasSubstr("</DefaultOrderTest> has value clips (clips)")));
  EXPECT_THAT(clip_warnings, Contains(HasSubstr("</ReorderTest> has value clips (clipSets)")));
  EXPECT_THAT(clip_warnings, Contains(HasSubstr("</DeleteTest> has value clips (clipSets)")));
  EXPECT_EQ(clip_warnings.size(), 3u);

  auto root = Stage::open(src_ / "corpus_flatten_root.usda");
  EXPECT_THAT(warnings_with(*root, "relocates"),
              ElementsAre(HasSubstr("corpus_flatten_root.usda: relocates are not composed")));
  EXPECT_THAT(write_usda(*root->flatten()), Not(HasSubstr("relocates")));
}

TEST_F(SharedSamples, SchemaTypedLayersFlattenWithTheSchemasTypes) {
  // Every attribute a known schema defines is written with its type and
  // variability, whatever the corpus layers wrote.
  for (const char* name :
       {"corpus_nested_point_instancers.usda", "corpus_cube_generic_primvars.usda", "mesh_scene.usda"}) {
    SCOPED_TRACE(name);
    auto stage = Stage::open(src_ / name);
    auto flat = stage->flatten();
    int checked = 0;
    for (const Prim& prim : stage->traverse()) {
      const PrimSpec* spec = flat->prim_at_path(prim.path());
      ASSERT_NE(spec, nullptr) << prim.path().text();
      for (const Attribute& a : prim.attributes()) {
        const SchemaAttribute* schema = a.schema_attribute();
        const AttributeSpec* written = spec->attribute(a.name());
        if (!schema || !written) continue;
        EXPECT_EQ(written->type_name(), schema->type_name) << a.path().text();
        EXPECT_EQ(written->uniform(), schema->uniform) << a.path().text();
        ++checked;
      }
    }
    EXPECT_GT(checked, 0);
  }
}

}  // namespace
}  // namespace usd
