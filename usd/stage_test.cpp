// The stage API: opening, handles and their errors, authoring through the
// edit target, defining and overriding prims, flattening, saving.
// The composition rules themselves are tested on fixtures in compose_test.cpp.
#include "usd/stage.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "usd/errors.h"
#include "usd/layer_registry.h"
#include "usd/usda_writer.h"

namespace usd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A scratch folder that also reads back the files written into it.
class TempDir : public test_support::TempDir {
 public:
  // Passes the folder name to the shared scratch-folder base, which supplies path() and write().
  TempDir() : test_support::TempDir("usd_stage") {}
  // Returns the text of a file under this folder, so a test can compare a layer's bytes before and
  // after a save.
  [[nodiscard]] std::string read(const std::string& name) const { return test_support::read_text(path() / name); }
};
// A root layer over one sublayer that defines /Car with a Body child.
struct Layered {
  // Members are initialised in declaration order, so `dir` must stay declared before `root` and
  // `base`: both call dir.write while being built, and moving `dir` below them would write into an
  // unconstructed folder.
  TempDir dir;
  // The root layer only overrides /Car: its drag of 0.3 is stronger than the sublayer's 0.35, and
  // the sublayer path is resolved against the root's own folder.
  fs::path root = dir.write("root.usda", R"(#usda 1.0
(
    defaultPrim = "Car"
    subLayers = [
        @./layers/base.usda@
    ]
)

over "Car"
{
    double drag = 0.3
}
)");
  // The sublayer holds the only def of /Car and /Car/Body, plus an over for /Ghost that no layer
  // defines, so /Ghost composes but is never defined.
  fs::path base = dir.write("layers/base.usda", R"(#usda 1.0

def Xform "Car"
{
    double drag = 0.35
    double mass = 1200

    def "Body"
    {
        uniform token look = "red"
    }
}

over "Ghost"
{
}
)");
};

// Layer and spec lookups take a Path, while Stage::prim_at_path also takes text, so spec checks
// below go through this helper.
Path P(std::string_view text) { return Path::from_string(text); }

// Each way the root layer can fail to open reports a different error type; only the missing file's
// message is checked word for word.
TEST(StageOpen, MissingAndMalformedRootLayer) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing.usda";
  EXPECT_THAT([&] { (void)Stage::open(missing); },
              ThrowsMessage<UsdError>(StrEq("cannot open stage: no such file: " + missing.string())));
  // The prim's opening brace is never closed, which the parser reports as a ParseError rather than
  // a general UsdError.
  const fs::path bad = dir.write("bad.usda", "#usda 1.0\ndef \"A\" {\n");
  EXPECT_THROW((void)Stage::open(bad), ParseError);
  // A null layer pointer is refused as a UsdError.
  EXPECT_THROW((void)Stage::open(std::shared_ptr<Layer>()), UsdError);
}

TEST(StageOpen, RootLayerStackAndDefaultPrim) {
  Layered f;
  auto stage = Stage::open(f.root);
  // Strongest first: the root layer at index 0, then its one sublayer.
  ASSERT_EQ(stage->layer_stack().size(), 2u);
  EXPECT_EQ(stage->layer_stack()[0], stage->root_layer());
  // The stage uses the registry's layer objects.
  EXPECT_EQ(stage->layer_stack()[1], find_layer(f.base));
  EXPECT_EQ(stage->default_prim().path(), P("/Car"));
  EXPECT_EQ(stage->default_prim().type_name(), "Xform");
  EXPECT_TRUE(stage->warnings().empty());
  // Neither layer authors timeCodesPerSecond, so the stage reports 24.
  EXPECT_EQ(stage->time_codes_per_second(), 24.0);
}

TEST(StageOpen, NoDefaultPrimGivesAnInvalidPrim) {
  TempDir dir;
  // defaultPrim names a prim that no layer authors.
  auto stage = Stage::open(dir.write("flat.usda", "#usda 1.0\n(\n    defaultPrim = \"Nope\"\n)\n\ndef \"A\"\n{\n}\n"));
  // The handle is invalid yet still carries the named path, so callers can report which prim was
  // missing.
  EXPECT_FALSE(stage->default_prim());
  EXPECT_EQ(stage->default_prim().path(), P("/Nope"));
}

TEST(StageHandles, InvalidPrimThrowsNamingThePath) {
  Layered f;
  auto stage = Stage::open(f.root);
  Prim none = stage->prim_at_path("/Car/Nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.path(), P("/Car/Nope"));
  // Every accessor of an invalid prim throws the same message naming its path; the label of each
  // pair goes into SCOPED_TRACE so a failure shows which call did not throw.
  const std::vector<std::pair<std::string, std::function<void()>>> uses = {
      {"name", [&] { (void)none.name(); }},
      {"type_name", [&] { (void)none.type_name(); }},
      {"specifier", [&] { (void)none.specifier(); }},
      {"is_active", [&] { (void)none.is_active(); }},
      {"is_defined", [&] { (void)none.is_defined(); }},
      {"parent", [&] { (void)none.parent(); }},
      {"children", [&] { (void)none.children(); }},
      {"child", [&] { (void)none.child("X"); }},
      {"attribute", [&] { (void)none.attribute("mass"); }},
      {"attributes", [&] { (void)none.attributes(); }},
      {"create_attribute", [&] { (void)none.create_attribute("mass", "double"); }},
      {"prim_stack", [&] { (void)none.prim_stack(); }},
      {"stage", [&] { (void)none.stage(); }},
  };
  for (const auto& [what, use] : uses) {
    SCOPED_TRACE(what);
    EXPECT_THAT(use, ThrowsMessage<InvalidObjectError>(StrEq("invalid prim: /Car/Nope")));
  }
  // A default-constructed Prim has no path at all, and its message says so in place of one.
  EXPECT_THAT([] { (void)Prim().name(); }, ThrowsMessage<InvalidObjectError>(StrEq("invalid prim: (no path)")));
  // Not a path at all: an invalid prim, not an error.
  EXPECT_FALSE(stage->prim_at_path("not a path"));
  // A property path is not a prim path, so it also gives an invalid prim.
  EXPECT_FALSE(stage->prim_at_path("/Car.drag"));
}

TEST(StageHandles, InvalidAttributeThrowsNamingThePath) {
  Layered f;
  auto stage = Stage::open(f.root);
  // Looking up a missing attribute on a valid prim gives an invalid handle whose path is built
  // from the prim and the name.
  Attribute none = stage->default_prim().attribute("nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.path(), P("/Car.nope"));
  const std::vector<std::function<void()>> uses = {
      [&] { (void)none.get(); },           [&] { (void)none.get(1.0); },
      [&] { (void)none.type_name(); },     [&] { (void)none.time_samples(); },
      [&] { (void)none.has_value(); },     [&] { none.set(Value(1.0)); },
      [&] { none.set(Value(1.0), 2.0); },
  };
  // Reading, inspecting and setting all throw on the invalid attribute, with or without a time.
  for (const auto& use : uses) EXPECT_THAT(use, ThrowsMessage<InvalidObjectError>(StrEq("invalid attribute: /Car.nope")));
  // A handle whose specs were removed since: no value, and no authoring.
  Attribute drag = stage->default_prim().attribute("drag");
  // Both layers author drag, so it is removed from every layer in the stack; the handle taken
  // beforehand then reads as empty rather than throwing, but refuses to author.
  for (const auto& layer : stage->layer_stack()) layer->prim_at_path(P("/Car"))->remove_property("drag");
  EXPECT_FALSE(drag.get());
  EXPECT_THAT([&] { drag.set(Value(1.0)); }, ThrowsMessage<InvalidObjectError>(StrEq("invalid attribute: /Car.drag")));
  // A relationship is not an attribute.
  TempDir dir;
  // The layer authors only a relationship, so neither attribute() nor attributes() may report it.
  auto rel_stage = Stage::open(dir.write("r.usda", "#usda 1.0\n\ndef \"A\"\n{\n    rel target = </A>\n}\n"));
  EXPECT_FALSE(rel_stage->prim_at_path("/A").attribute("target"));
  EXPECT_TRUE(rel_stage->prim_at_path("/A").attributes().empty());
}

TEST(StageHandles, TreeNavigation) {
  Layered f;
  auto stage = Stage::open(f.root);
  Prim body = stage->prim_at_path("/Car/Body");
  ASSERT_TRUE(body);
  EXPECT_EQ(body.name(), "Body");
  EXPECT_EQ(body.parent().path(), P("/Car"));
  // A top-level prim's parent is the pseudo-root "/".
  EXPECT_EQ(body.parent().parent().path(), P("/"));
  // The pseudo-root has no parent: its parent() is an invalid prim.
  EXPECT_FALSE(stage->pseudo_root().parent());
  EXPECT_EQ(stage->default_prim().child("Body").path(), P("/Car/Body"));
  EXPECT_FALSE(stage->default_prim().child("Nope"));
  EXPECT_EQ(body.stage(), stage);
  // Ghost is only an over: composed, but not defined and not traversed.
  EXPECT_TRUE(stage->prim_at_path("/Ghost"));
  EXPECT_FALSE(stage->prim_at_path("/Ghost").is_defined());
  std::vector<std::string> traversed;
  for (const Prim& p : stage->traverse()) traversed.push_back(p.path().text());
  // Only defined prims are traversed, so the over-only /Ghost is absent.
  EXPECT_THAT(traversed, ::testing::ElementsAre("/Car", "/Car/Body"));
}

// The root layer has no spec for /Car/Body, so set has to create over specs in it instead of
// changing the sublayer that defines the prim.
TEST(StageAuthoring, SetGoesToTheRootLayerAsOverSpecs) {
  Layered f;
  auto stage = Stage::open(f.root);
  Attribute look = stage->prim_at_path("/Car/Body").attribute("look");
  look.set(Value(Token{"blue"}));
  EXPECT_EQ(look.get(), Value(Token{"blue"}));

  const PrimSpec* spec = stage->root_layer()->prim_at_path(P("/Car/Body"));
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->specifier(), Specifier::over);
  const AttributeSpec* attr = spec->attribute("look");
  ASSERT_NE(attr, nullptr);
  // The new spec takes the composed definition: type and variability.
  EXPECT_EQ(attr->type_name(), "token");
  EXPECT_TRUE(attr->uniform());
  // The sublayer keeps its own opinion.
  auto base = find_layer(f.base);
  EXPECT_EQ(base->prim_at_path(P("/Car/Body"))->attribute("look")->default_value(), Value(Token{"red"}));

  // A value of the wrong kind is refused before anything changes.
  EXPECT_THAT([&] { stage->default_prim().attribute("mass").set(Value(std::string("heavy"))); },
              ThrowsMessage<AuthoringError>(StrEq("value of type string does not fit attribute /Car.mass of type double")));
  EXPECT_EQ(stage->default_prim().attribute("mass").get(), Value(1200.0));
  EXPECT_EQ(stage->root_layer()->prim_at_path(P("/Car"))->attribute("mass"), nullptr);

  // A value set at time 10 becomes a time sample on a new root spec that has no default value.
  stage->default_prim().attribute("mass").set(Value(1300.0), 10.0);
  EXPECT_EQ(stage->default_prim().attribute("mass").get(10.0), Value(1300.0));
  // Reading at the default time skips the root spec's samples and falls through to the sublayer's
  // default of 1200.
  EXPECT_EQ(stage->default_prim().attribute("mass").get(), Value(1200.0));  // default time ignores samples
  EXPECT_THAT(stage->default_prim().attribute("mass").time_samples(), ::testing::ElementsAre(10.0));
}

// The stage lives in its own block so it is destroyed before the files are read back.
TEST(StageAuthoring, EditTargetAndSave) {
  Layered f;
  const std::string base_before = f.dir.read("layers/base.usda");
  {
    auto stage = Stage::open(f.root);
    EXPECT_EQ(stage->edit_target(), stage->root_layer());
    Attribute drag = stage->default_prim().attribute("drag");
    drag.set(Value(0.28));
    stage->save();
  }
  EXPECT_THAT(f.dir.read("root.usda"), HasSubstr("double drag = 0.28"));
  // Only the changed root layer is written; the sublayer's bytes stay as they were.
  EXPECT_EQ(f.dir.read("layers/base.usda"), base_before);  // a clean layer is not written

  auto stage = Stage::open(f.root);
  EXPECT_EQ(stage->default_prim().attribute("drag").get(), Value(0.28));
  auto base = stage->layer_stack()[1];
  // Once the sublayer is the edit target, set writes into it, and the root layer still has no mass
  // spec.
  stage->set_edit_target(base);
  stage->default_prim().attribute("mass").set(Value(1250.0));
  EXPECT_EQ(base->prim_at_path(P("/Car"))->attribute("mass")->default_value(), Value(1250.0));
  EXPECT_EQ(stage->root_layer()->prim_at_path(P("/Car"))->attribute("mass"), nullptr);

  auto stranger = Layer::create_anonymous();
  // A layer outside the stage's layer stack is refused, and the edit target is left unchanged.
  EXPECT_THROW(stage->set_edit_target(stranger), UsdError);
  EXPECT_EQ(stage->edit_target(), base);
}

TEST(StageAuthoring, ClearRemovesValuesFromTheEditTargetOnly) {
  Layered f;
  auto stage = Stage::open(f.root);
  Attribute drag = stage->default_prim().attribute("drag");
  // Two samples are authored on the root's drag spec, which already has a default of 0.3; clear
  // then removes all three.
  drag.set(Value(0.29), 1.0);
  drag.set(Value(0.27), 2.0);
  drag.clear();
  // The root layer's spec stays, empty; the sublayer's value shows again.
  const AttributeSpec* spec = stage->root_layer()->prim_at_path(P("/Car"))->attribute("drag");
  ASSERT_NE(spec, nullptr);
  EXPECT_FALSE(spec->default_value().has_value());
  EXPECT_TRUE(spec->time_samples().empty());
  EXPECT_EQ(spec->type_name(), "double");
  EXPECT_EQ(drag.get(), Value(0.35));
  EXPECT_TRUE(drag.time_samples().empty());

  // No spec in the edit target: nothing changes, the weaker value stays.
  Attribute mass = stage->default_prim().attribute("mass");
  // The root layer has no mass spec, so clear creates nothing and the sublayer's 1200 stays.
  mass.clear();
  EXPECT_EQ(stage->root_layer()->prim_at_path(P("/Car"))->attribute("mass"), nullptr);
  EXPECT_EQ(mass.get(), Value(1200.0));
  // Clearing through an invalid handle throws like the other accessors.
  EXPECT_THROW(stage->default_prim().attribute("none").clear(), InvalidObjectError);
}

TEST(StageAuthoring, CreateAttributeDefineAndOverride) {
  Layered f;
  auto stage = Stage::open(f.root);
  // The third argument makes the attribute non-custom; it exists at once but has no value until
  // set is called.
  Attribute added = stage->prim_at_path("/Car/Body").create_attribute("ovimel:current:cd", "double", false);
  ASSERT_TRUE(added);
  EXPECT_FALSE(added.has_value());
  EXPECT_FALSE(added.custom());
  added.set(Value(0.29));
  EXPECT_EQ(stage->prim_at_path("/Car/Body").attribute("ovimel:current:cd").get(), Value(0.29));
  // A name containing a space and an unknown type name are both refused with AuthoringError.
  EXPECT_THROW((void)stage->default_prim().create_attribute("bad name", "double"), AuthoringError);
  EXPECT_THROW((void)stage->default_prim().create_attribute("x", "notatype"), AuthoringError);

  // define_prim: the prim and its missing ancestors become def.
  Prim wheel = stage->define_prim(P("/Chassis/Wheel"), "Xform");
  // /Chassis did not exist either, so define_prim also authors it as a def in the root layer.
  ASSERT_TRUE(wheel);
  EXPECT_TRUE(wheel.is_defined());
  EXPECT_EQ(wheel.type_name(), "Xform");
  EXPECT_EQ(stage->root_layer()->prim_at_path(P("/Chassis"))->specifier(), Specifier::def);
  // An over-only prim from a sublayer becomes defined by a def in the root.
  Prim ghost = stage->define_prim(P("/Ghost"));
  // An over-only prim from the sublayer becomes defined through a new def spec in the edit target.
  EXPECT_TRUE(ghost.is_defined());
  EXPECT_EQ(stage->root_layer()->prim_at_path(P("/Ghost"))->specifier(), Specifier::def);
  // A defined prim is returned as it is: its over spec is not made a def.
  EXPECT_TRUE(stage->define_prim(P("/Car/Body")));
  EXPECT_EQ(stage->root_layer()->prim_at_path(P("/Car/Body"))->specifier(), Specifier::over);

  // override_prim: over specs, the prim exists but is not defined.
  Prim over = stage->override_prim(P("/Extra/Thing"));
  // override_prim authors over specs for the prim and its missing ancestor, so the prim composes
  // but is not defined.
  ASSERT_TRUE(over);
  EXPECT_FALSE(over.is_defined());
  EXPECT_EQ(stage->root_layer()->prim_at_path(P("/Extra"))->specifier(), Specifier::over);
  // A property path and an empty path are refused as prim paths.
  EXPECT_THROW((void)stage->define_prim(P("/Car.drag")), AuthoringError);
  EXPECT_THROW((void)stage->override_prim(Path()), AuthoringError);

  std::vector<std::string> traversed;
  for (const Prim& p : stage->traverse()) traversed.push_back(p.path().text());
  // The over-only /Extra/Thing is left out, while the newly defined /Ghost and /Chassis subtree
  // appear.
  EXPECT_THAT(traversed, ::testing::ElementsAre("/Car", "/Car/Body", "/Ghost", "/Chassis", "/Chassis/Wheel"));
}

// A stage on an anonymous layer is built and edited entirely in memory.
TEST(StageAuthoring, InMemoryStage) {
  auto root = Layer::create_anonymous();
  auto stage = Stage::open(root);
  Prim car = stage->define_prim(P("/Car"), "Xform");
  car.create_attribute("speed", "double").set(Value(1.0), 0.0);
  car.attribute("speed").set(Value(3.0), 10.0);
  // With samples 1 at time 0 and 3 at time 10, time 5 interpolates linearly to 2.
  EXPECT_EQ(car.attribute("speed").get(5.0), Value(2.0));
  // No default was authored, so get() at the default time is empty, while has_value still counts
  // the samples.
  EXPECT_FALSE(car.attribute("speed").get());
  EXPECT_TRUE(car.attribute("speed").has_value());
  stage->save();  // anonymous layers are not saved, and that is not an error
}

// The sublayer's offset of 10 and scale of 2 map a layer time t to stage time t * 2 + 10: samples
// 0, 5 and 10 become 10, 20 and 30, and marker's time 1 becomes 12.
TEST(StageValues, TimeSampleValuesAgreeWithGetAtEachSampleTime) {
  TempDir dir;
  dir.write("weak.usda", R"(#usda 1.0
over "Car"
{
    double speed.timeSamples = {
        0: 1,
        5: None,
        10: 3,
    }
    timecode marker.timeSamples = {
        1: 4,
    }
}
)");
  const fs::path root = dir.write("root.usda", R"(#usda 1.0
(
    subLayers = [
        @./weak.usda@ (offset = 10; scale = 2)
    ]
)

def "Car"
{
    double held = 4
}
)");
  auto stage = Stage::open(root);
  const Prim car = stage->prim_at_path("/Car");
  for (const char* name : {"speed", "marker"}) {
    const Attribute attr = car.attribute(name);
    const auto pairs = attr.time_sample_values();
    // There must be one value pair for each sample time, each matching what get returns at that
    // time.
    ASSERT_EQ(pairs.size(), attr.time_samples().size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      SCOPED_TRACE(pairs[i].first);
      EXPECT_EQ(pairs[i].first, attr.time_samples()[i]);  // stage times: t * 2 + 10
      EXPECT_EQ(pairs[i].second, attr.get(pairs[i].first));
    }
  }
  // The second sample, authored at 5, sits at stage time 5 * 2 + 10 = 20, and its None block reads
  // as no value.
  EXPECT_EQ(car.attribute("speed").time_sample_values()[1].first, 20.0);
  EXPECT_EQ(car.attribute("speed").time_sample_values()[1].second, std::nullopt);  // the blocked sample
  // A timecode value is mapped like a time: 4 * 2 + 10 = 18.
  EXPECT_EQ(car.attribute("marker").time_sample_values()[0].second, Value::make(TimeCode{18}));
  // held has only a default value, so there are no samples to pair.
  EXPECT_TRUE(car.attribute("held").time_sample_values().empty());
}

// a.usda and b.usda list each other, gone.usda does not exist, and the root's prims reference one
// another or a child of themselves.
TEST(StageWarnings, MissingSublayerAndCycles) {
  TempDir dir;
  dir.write("a.usda", "#usda 1.0\n(\n    subLayers = [\n        @./b.usda@\n    ]\n)\n");
  dir.write("b.usda", "#usda 1.0\n(\n    subLayers = [\n        @./a.usda@\n    ]\n)\n\nover \"A\"\n{\n    double x = 2\n}\n");
  const fs::path root = dir.write("root.usda", R"(#usda 1.0
(
    subLayers = [
        @./gone.usda@,
        @./a.usda@
    ]
)

def "A" (
    references = </B>
)
{
}

def "B" (
    references = </A>
)
{
}

def "Self" (
    references = </Self/Child>
)
{
    def "Child"
    {
    }
}
)");
  auto stage = Stage::open(root);
  const std::string d = dir.path().string();
  // Warnings come in the order composition meets them: the sublayers first, then the reference
  // arcs.
  EXPECT_THAT(stage->warnings(),
              ::testing::ElementsAre(
                  d + "/root.usda: sublayer @./gone.usda@ skipped: file not found: " + d + "/gone.usda",
                  d + "/b.usda: sublayer @./a.usda@ skipped: it lists itself through its sublayers (cycle)",
                  // Composing /A follows </B> and meets the way back on /B.
                  d + "/root.usda: reference </A> on </B> skipped: it leads back to itself (cycle)",
                  d + "/root.usda: reference </B> on </A> skipped: it leads back to itself (cycle)",
                  d + "/root.usda: reference </Self/Child> on </Self> skipped: it leads back to itself (cycle)"));
  // The cycle is cut only at b's entry for a, so b stays in the stack and its over on /A still
  // gives x = 2.
  EXPECT_EQ(stage->prim_at_path("/A").attribute("x").get(), Value(2.0));
}

// Composition reads only regular files: a FIFO would wait for a writer for
// ever (or read an endless one until memory runs out), and a directory is no
// layer. Such assets are skipped with a warning, as an unreadable one is. The
// root layer itself may come from a FIFO the user names (usd_cat's input).
TEST(StageWarnings, AssetsThatAreNotRegularFilesAreSkipped) {
  // Four named pipes, the root among them, and a directory stand in for layers that are not
  // regular files.
  TempDir dir;
  const std::string d = dir.path().string();
  dir.write("good.usda", "#usda 1.0\n\nover \"Car\"\n{\n    double mass = 1500\n}\n");
  dir.write("part.usda",
            "#usda 1.0\n(\n    defaultPrim = \"Part\"\n)\n\ndef \"Part\"\n{\n    double radius = 0.3\n}\n");
  for (const char* fifo : {"pipe_sub.usda", "pipe_ref.usda", "pipe_payload.usda", "root.usda"}) {
    // mkfifo returns 0 on success.
    ASSERT_EQ(::mkfifo((dir / fifo).c_str(), 0600), 0) << fifo;
  }
  // A directory with a layer's file name is equally not a regular file.
  fs::create_directory(dir / "folder.usda");
  // Opening a FIFO for writing blocks until a reader opens it, so the root's text is written from
  // another thread while the stage reads it.
  std::thread root_writer([&] {
    std::ofstream(dir / "root.usda", std::ios::binary) << R"(#usda 1.0
(
    subLayers = [
        @./pipe_sub.usda@,
        @./folder.usda@,
        @./good.usda@
    ]
)

def "Car" (
    payload = @./pipe_payload.usda@
    references = [@./pipe_ref.usda@, @./folder.usda@, @./part.usda@]
)
{
}
)";
  });
  // The root is opened through the stream-accepting call; the other pipes never get a writer, so
  // opening any of them would hang the test.
  auto stage = Stage::open(find_or_open_layer_or_stream(dir / "root.usda"));
  // The writer finishes once the reader has consumed the text, so joining after the open returns.
  root_writer.join();
  EXPECT_THAT(stage->warnings(),
              ::testing::ElementsAre(
                  d + "/root.usda: sublayer @./pipe_sub.usda@ skipped: " + d + "/pipe_sub.usda: not a regular file",
                  d + "/root.usda: sublayer @./folder.usda@ skipped: " + d + "/folder.usda: not a regular file",
                  d + "/root.usda: reference @./pipe_ref.usda@ on </Car> skipped: " + d +
                      "/pipe_ref.usda: not a regular file",
                  d + "/root.usda: reference @./folder.usda@ on </Car> skipped: " + d +
                      "/folder.usda: not a regular file",
                  d + "/root.usda: payload @./pipe_payload.usda@ on </Car> skipped: " + d +
                      "/pipe_payload.usda: not a regular file"));
  const Prim car = stage->prim_at_path("/Car");
  // The regular files still compose: good.usda's mass through the sublayer and part.usda's radius
  // through the reference's defaultPrim.
  EXPECT_EQ(car.attribute("mass").get(), Value(1500.0));
  EXPECT_EQ(car.attribute("radius").get(), Value(0.3));
  // Only the root and good.usda remain in the layer stack.
  EXPECT_EQ(stage->layer_stack().size(), 2u);
}

TEST(StageFlatten, OneLayerWithoutArcsOrSublayers) {
  TempDir dir;
  dir.write("parts/wheel.usda", R"(#usda 1.0
(
    defaultPrim = "Wheel"
)

def Xform "Wheel" (
    customData = {
        string maker = "acme"
        string size = "17"
    }
)
{
    double radius.timeSamples = {
        0: 0.3,
        10: 0.31,
    }
    double spoke.connect = </Wheel.radius>
    rel hub = [
        </Wheel/Hub>,
        </Elsewhere>,
    ]

    def "Hub"
    {
    }
}
)");
  dir.write("sub.usda", R"(#usda 1.0

over "Car"
{
    double mass = 1500
}
)");
  const fs::path root = dir.write("root.usda", R"(#usda 1.0
(
    defaultPrim = "Car"
    upAxis = "Z"
    timeCodesPerSecond = 100
    subLayers = [
        @./sub.usda@
    ]
)

def Xform "Car"
{
    def "Wheel" (
        customData = {
            string size = "18"
        }
        references = @./parts/wheel.usda@
    )
    {
    }
}
)");
  auto stage = Stage::open(root);
  auto flat = stage->flatten();
  // The flattened result is a new anonymous layer with no sublayers, carrying the root's layer
  // metadata.
  EXPECT_TRUE(flat->is_anonymous());
  EXPECT_TRUE(flat->sublayer_paths().empty());
  EXPECT_EQ(flat->default_prim(), "Car");
  EXPECT_EQ(flat->up_axis(), "Z");
  EXPECT_EQ(flat->time_codes_per_second(), 100.0);
  const PrimSpec* wheel = flat->prim_at_path(P("/Car/Wheel"));
  ASSERT_NE(wheel, nullptr);
  // The reference arc is gone, its opinions merged in, and the prim takes its type from the
  // referenced prim.
  EXPECT_TRUE(wheel->references().empty());
  EXPECT_EQ(wheel->type_name(), "Xform");
  // Dictionary metadata merges key by key, the stronger value winning.
  EXPECT_EQ(*wheel->custom_data().find("size"), Value(std::string("18")));
  EXPECT_EQ(*wheel->custom_data().find("maker"), Value(std::string("acme")));
  ASSERT_NE(wheel->attribute("radius"), nullptr);
  EXPECT_EQ(wheel->attribute("radius")->time_samples().size(), 2u);
  // The sublayer's mass is merged into the single flattened /Car.
  EXPECT_EQ(flat->prim_at_path(P("/Car"))->attribute("mass")->default_value(), Value(1500.0));
  // Paths authored inside the referenced prim move with it; a path outside
  // it names nothing of this stage and is left out, as OpenUSD leaves it out.
  ASSERT_NE(wheel->relationship("hub"), nullptr);
  // The target inside the referenced prim is remapped under /Car/Wheel; </Elsewhere> lies outside
  // it and is dropped.
  EXPECT_THAT(wheel->relationship("hub")->targets().explicit_items, ::testing::ElementsAre(P("/Car/Wheel/Hub")));
  EXPECT_THAT(wheel->attribute("spoke")->connections().explicit_items, ::testing::ElementsAre(P("/Car/Wheel.radius")));
  const std::string text = write_usda(*flat);
  EXPECT_THAT(text, Not(HasSubstr("references")));
  EXPECT_THAT(text, Not(HasSubstr("subLayers")));
  // The written text carries the generated documentation line naming the root layer.
  EXPECT_THAT(text, HasSubstr("Generated from Composed Stage of root layer " + root.string()));
}

TEST(StageFlatten, KeepsTheRootDocAndAnchorsAssetPathsToTheirLayers) {
  TempDir dir;
  dir.write("layers/look.usda", R"(#usda 1.0

over "Car" (
    customData = {
        asset swatch = @./swatches/red.png@
    }
)
{
    asset texture = @./tex/paint.png@
    asset[] decals = [@decal.png@, @/abs/logo.png@, @https://example.com/x.png@, @@]
    asset sampled.timeSamples = {
        0: @../a.png@,
    }
}
)");
  const fs::path root = dir.write("root.usda", R"(#usda 1.0
(
    doc = "The car."
    colorConfiguration = @./config/ocio.config@
    subLayers = [
        @./layers/look.usda@
    ]
)

def "Car"
{
    asset sky = "sky.png"
}
)");
  // A search path ("decal.png") is anchored only where its file exists.
  dir.write("layers/decal.png", "");
  // decal.png now exists beside look.usda, so the search path in decals anchors there.
  auto flat = Stage::open(root)->flatten();
  // The root's doc is kept, followed by a blank line and the generated line.
  EXPECT_EQ(flat->documentation(), "The car.\n\nGenerated from Composed Stage of root layer " + root.string() + "\n");
  const fs::path d = root.parent_path();
  auto asset = [](const Value& v) { return v.get<AssetPath>().path; };
  // Layer metadata asset paths are anchored to the root layer's folder.
  EXPECT_EQ(asset(*flat->field("colorConfiguration")), (d / "config/ocio.config").string());
  const PrimSpec* car = flat->prim_at_path(P("/Car"));
  ASSERT_NE(car, nullptr);
  // Nothing exists at sky.png, so the search path stays as written.
  EXPECT_EQ(asset(*car->attribute("sky")->default_value()), "sky.png");  // nothing there: as written
  EXPECT_EQ(asset(*car->attribute("texture")->default_value()), (d / "layers/tex/paint.png").string());
  // Time-sampled asset values are anchored too: ../a.png from the layers folder becomes d/a.png.
  EXPECT_EQ(asset(car->attribute("sampled")->time_samples().at(0)), (d / "a.png").string());
  // Asset values inside customData are anchored to the folder of the layer that authored them.
  EXPECT_EQ(asset(*car->custom_data().find("swatch")), (d / "layers/swatches/red.png").string());
  // Absolute paths, URIs and the empty path stay as written.
  EXPECT_EQ(car->attribute("decals")->default_value(),
            Value::make(std::vector<AssetPath>{
                {(d / "layers/decal.png").string()}, {"/abs/logo.png"}, {"https://example.com/x.png"}, {""}}));

  // Saved elsewhere, the flattened layer still names the same files.
  const fs::path moved = dir.path() / "elsewhere/flat.usda";
  // The layer is exported to a different folder; the paths stored in it are already absolute, so
  // anchoring them against the new location gives back the same files.
  flat->export_to(moved);
  auto reread = find_or_open_layer(moved);
  EXPECT_EQ(anchor_asset_path(*reread, asset(*reread->prim_at_path(P("/Car"))->attribute("texture")->default_value())),
            (d / "layers/tex/paint.png").string());
}

}  // namespace
}  // namespace usd
