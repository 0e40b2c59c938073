// Composition rules, one fixture folder per rule under testdata/compose/: the
// stage of each folder's root.usda is dumped (layer stack, prim stacks,
// resolved values, warnings) and compared with the folder's expected.txt, and
// the flattened stage must read the same as the composed one.
#include "usd/compose.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/value_text.h"
#include "tests/support/temp_dir.h"
#include "usd/layer_registry.h"
#include "usd/layer_stack.h"
#include "usd/stage.h"
#include "usd/usda_parser.h"
#include "usd/usda_writer.h"

namespace usd {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh copy of a fixture folder; removed when the test ends.
class FixtureCopy {
 public:
  explicit FixtureCopy(const std::string& name) : dir_(tmp_ / name) {
    fs::copy(fs::path(OVIMEL_TEST_SOURCE_DIR "/testdata/compose") / name, dir_, fs::copy_options::recursive);
  }
  [[nodiscard]] const fs::path& dir() const { return dir_; }

 private:
  test_support::TempDir tmp_{"usd_compose"};
  fs::path dir_;
};

struct DumpOptions {
  fs::path dir;           // layer identifiers are shown relative to it
  bool with_stacks = true;  // layer stack, prim stacks and warnings
  bool with_inactive = true;  // false: as a flattened layer holds the stage (inactive prims left out)
};

std::string shown_layer(const Layer& layer, const fs::path& dir) {
  std::string id = layer.identifier();
  const std::string prefix = dir.string() + "/";
  if (id.rfind(prefix, 0) == 0) id = id.substr(prefix.size());
  return id;
}

std::string shown_value(const std::optional<Value>& v) { return v ? value_text(*v) : "(none)"; }

void dump_prim(const Prim& prim, const std::vector<double>& probes, const DumpOptions& opt,
               const std::vector<std::string>& traversed, std::ostream& out) {
  if (!opt.with_inactive && !prim.is_active()) return;
  out << prim.path().text() << ": " << specifier_text(prim.specifier());
  if (!prim.type_name().empty()) out << " " << prim.type_name();
  if (!prim.is_active()) out << ", inactive";
  if (!prim.is_defined()) out << ", not defined";
  if (prim.is_abstract()) out << ", abstract";
  if (std::find(traversed.begin(), traversed.end(), prim.path().text()) == traversed.end()) out << ", not traversed";
  out << "\n";
  if (opt.with_stacks) {
    out << "  stack:";
    for (const PrimSpec* spec : prim.prim_stack()) out << " " << shown_layer(spec->layer(), opt.dir) << "<" << spec->path().text() << ">";
    out << "\n";
  }
  std::vector<std::string> all;
  for (const Prim& c : prim.all_children()) {
    if (opt.with_inactive || c.is_active()) all.push_back(c.name());
  }
  std::vector<std::string> kids;
  for (const Prim& c : prim.children()) kids.push_back(c.name());
  if (!all.empty()) {
    out << "  children:";
    for (const auto& n : kids) out << " " << n;
    out << "\n";
    if (all != kids) {
      out << "  all children:";
      for (const auto& n : all) out << " " << n;
      out << "\n";
    }
  }
  for (const Attribute& a : prim.attributes()) {
    out << "  ." << a.name() << " " << a.type_name() << " = " << shown_value(a.get());
    if (!a.has_authored_value()) out << " (no authored value)";
    if (!a.documentation().empty()) out << " doc \"" << a.documentation() << "\"";
    out << "\n";
    if (!a.time_samples().empty()) {
      out << "    samples:";
      for (double t : a.time_samples()) out << " " << format_double(t);
      out << "\n";
    }
    if (!probes.empty()) {
      out << "    at";
      for (double t : probes) out << " " << format_double(t) << ": " << shown_value(a.get(t)) << ";";
      out << "\n";
    }
  }
  for (const Prim& c : prim.all_children()) dump_prim(c, probes, opt, traversed, out);
}

std::string dump_stage(const Stage& stage, const DumpOptions& opt) {
  std::ostringstream out;
  std::vector<double> probes;
  const Dictionary data = stage.root_layer()->custom_layer_data();
  if (const Value* p = data.find("probeTimes")) probes = p->get<std::vector<double>>();
  std::vector<std::string> traversed;
  for (const Prim& p : stage.traverse()) traversed.push_back(p.path().text());
  if (opt.with_stacks) {
    out << "rule: " << stage.root_layer()->documentation() << "\n";
    out << "layer stack:";
    for (const auto& layer : stage.layer_stack()) out << " " << shown_layer(*layer, opt.dir);
    out << "\n";
  }
  for (const Prim& p : stage.pseudo_root().all_children()) dump_prim(p, probes, opt, traversed, out);
  if (opt.with_stacks && !stage.warnings().empty()) {
    out << "warnings:\n";
    for (std::string w : stage.warnings()) {
      const std::string dir = opt.dir.string();
      for (std::size_t at; (at = w.find(dir)) != std::string::npos;) w.replace(at, dir.size(), "<dir>");
      out << "  " << w << "\n";
    }
  }
  return out.str();
}

// A layer's text as our writer writes its data, without the layer's doc.
std::string without_doc(const std::string& text, const std::string& source) {
  auto layer = Layer::create_anonymous("expected");
  parse_usda(text, source, *layer);
  layer->clear_field("documentation");
  return write_usda(*layer);
}

class ComposeFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(ComposeFixture, DumpMatchesExpectedAndFlattenReadsTheSame) {
  const std::string name = GetParam();
  FixtureCopy copy(name);
  auto stage = Stage::open(copy.dir() / "root.usda");
  const std::string dump = dump_stage(*stage, {.dir = copy.dir()});
  const fs::path expected = fs::path(OVIMEL_TEST_SOURCE_DIR "/testdata/compose") / name / "expected.txt";
  if (std::getenv("USD_UPDATE_EXPECTED")) std::ofstream(expected, std::ios::binary) << dump;
  EXPECT_EQ(dump, read_text(expected));

  // Where the folder holds OpenUSD's flatten of the root layer, ours holds
  // the same data (compared as one writer writes both, the generated doc
  // line, which names the folder, left out).
  const fs::path expected_flat = fs::path(OVIMEL_TEST_SOURCE_DIR "/testdata/compose") / name / "expected.flat.usda";
  if (fs::exists(expected_flat)) {
    EXPECT_EQ(without_doc(write_usda(*stage->flatten()), "flatten of " + name),
              without_doc(read_text(expected_flat), expected_flat.string()));
  }

  // The flattened layer, reopened as a stage, gives the same prims and values
  // (inactive prims are left out of it).
  auto flat_stage = Stage::open(stage->flatten());
  EXPECT_TRUE(flat_stage->warnings().empty());
  EXPECT_EQ(dump_stage(*flat_stage, {.dir = copy.dir(), .with_stacks = false}),
            dump_stage(*stage, {.dir = copy.dir(), .with_stacks = false, .with_inactive = false}));
}

std::vector<std::string> fixture_names() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(OVIMEL_TEST_SOURCE_DIR "/testdata/compose")) {
    if (e.is_directory()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Rules, ComposeFixture, ::testing::ValuesIn(fixture_names()),
                         [](const auto& info) { return info.param; });

TEST(LayerStackTime, EachLayerMapsIntoTheRootThroughRatiosAndOffsets) {
  test_support::TempDir dir("usd_layer_time");
  // root (24) > a (48, offset 5) > b (12, scale 3); root > bad (scale -1) and nan (offset nan).
  const fs::path root = dir.write("root.usda",
                                  "#usda 1.0\n(\n    subLayers = [@a.usda@ (offset = 5), @bad.usda@ (scale = -1), "
                                  "@nan.usda@ (offset = nan), @fps.usda@]\n)\n");
  dir.write("a.usda", "#usda 1.0\n(\n    timeCodesPerSecond = 48\n    subLayers = [@b.usda@ (scale = 3)]\n)\n");
  dir.write("b.usda", "#usda 1.0\n(\n    timeCodesPerSecond = 12\n)\n");
  dir.write("bad.usda", "#usda 1.0\n(\n    timeCodesPerSecond = 12\n)\n");
  dir.write("nan.usda", "#usda 1.0\n");
  dir.write("fps.usda", "#usda 1.0\n(\n    framesPerSecond = 12\n)\n");  // the rate when none is given
  std::vector<std::string> warnings;
  auto stack = LayerStack::build(find_or_open_layer(root), warnings);
  struct Want { std::string_view name; LayerOffset offset; };
  const Want kWant[] = {
      {"root.usda", {0, 1}},
      {"a.usda", {5, 0.5}},    // 24 / 48, then offset 5
      {"b.usda", {5, 6}},      // 48 / 12 = 4, scale 3, then a's map: 5 + 0.5 * 12 t
      {"bad.usda", {0, 2}},    // the offset is ignored, the rate ratio stays
      {"nan.usda", {0, 1}},
      {"fps.usda", {0, 2}},
  };
  ASSERT_EQ(stack->layers().size(), std::size(kWant));
  for (std::size_t i = 0; i < std::size(kWant); ++i) {
    SCOPED_TRACE(kWant[i].name);
    EXPECT_EQ(fs::path(stack->layers()[i]->identifier()).filename(), kWant[i].name);
    EXPECT_EQ(stack->offsets()[i], kWant[i].offset);
    EXPECT_EQ(stack->offset_of(stack->layers()[i].get()), kWant[i].offset);
  }
  const std::string id = stack->root()->identifier();
  EXPECT_THAT(warnings, ::testing::ElementsAre(
                            id + ": layer offset (offset = 0; scale = -1) of sublayer @bad.usda@ ignored: it must be "
                                 "finite with a positive scale",
                            id + ": layer offset (offset = nan; scale = 1) of sublayer @nan.usda@ ignored: it must be "
                                 "finite with a positive scale"));

  // The documented example: 24 over 8 with offset 10 and scale 2 gives 10 at 70.
  EXPECT_EQ(arc_time_offset({10, 2}, 24, 8)->apply(10), 70.0);
  EXPECT_EQ(arc_time_offset({10, 2}, 24, 0), (LayerOffset{10, 2}));  // an unusable rate scales nothing
  EXPECT_FALSE(arc_time_offset({0, 0}, 24, 24));
  EXPECT_FALSE(arc_time_offset({INFINITY, 1}, 24, 24));
}

TEST(DictionaryLess, SortsAsOpenUsdDocumentsIt) {
  // The documented example, and the rules it rests on.
  const std::vector<std::string> sorted = {"abacus", "Albert", "albert", "baby", "Bert",
                                           "file01", "file001", "file2",  "file10"};
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
    SCOPED_TRACE(sorted[i] + " < " + sorted[i + 1]);
    EXPECT_TRUE(dictionary_less(sorted[i], sorted[i + 1]));
    EXPECT_FALSE(dictionary_less(sorted[i + 1], sorted[i]));
  }
  struct Case { std::string_view less, more; };
  constexpr Case kCases[] = {
      {"ab", "a_b"},            // '_' after every letter
      {"zeta", "_under"},       // even 'z'
      {"a2", "ab"},             // digits before letters
      {"ovimel:a", "ovimelA"},  // ':' before letters
      {"a", "ab"},              // prefix first
      {"x9", "x10"},            // digit runs by value
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.less) + " < " + std::string(c.more));
    EXPECT_TRUE(dictionary_less(c.less, c.more));
    EXPECT_FALSE(dictionary_less(c.more, c.less));
  }
  EXPECT_FALSE(dictionary_less("same", "same"));
}

TEST(Interpolate, InterpolatingKindsAndHeldOnes) {
  EXPECT_EQ(interpolate(Value(1.0), Value(3.0), 0.25), Value(1.5));
  EXPECT_EQ(interpolate(Value(1.0f), Value(2.0f), 0.5), Value(1.5f));
  EXPECT_EQ(interpolate(Value::make(Vec3f{0, 0, 0}, "point3f"), Value::make(Vec3f{4, 8, 12}, "point3f"), 0.25),
            Value::make(Vec3f{1, 2, 3}));
  EXPECT_EQ(interpolate(Value::make(Vec3f{0, 0, 0}, "color3f"), Value::make(Vec3f{1, 1, 1}), 0.5)->type_name(),
            "color3f");
  Matrix2d m0{{0, 0, 0, 0}};
  Matrix2d m1{{2, 4, 6, 8}};
  EXPECT_EQ(interpolate(Value::make(m0), Value::make(m1), 0.5), Value::make(Matrix2d{{1, 2, 3, 4}}));
  EXPECT_EQ(interpolate(Value::make(TimeCode{0}), Value::make(TimeCode{10}), 0.5), Value::make(TimeCode{5}));
  EXPECT_EQ(interpolate(Value(std::vector<double>{0, 10}), Value(std::vector<double>{10, 20}), 0.5),
            Value(std::vector<double>{5, 15}));

  // Spherical: a quarter of the way along a 90 degree turn is 22.5 degrees
  // (a normalised lerp would give 18.4).
  auto q = interpolate(Value::make(Quatd{{1, 0, 0, 0}}), Value::make(Quatd{{0, 0, 0, 1}}), 0.25);
  ASSERT_TRUE(q);
  EXPECT_NEAR(q->get<Quatd>().v[0], std::cos(M_PI / 8), 1e-12);
  EXPECT_NEAR(q->get<Quatd>().v[3], std::sin(M_PI / 8), 1e-12);

  // Held: kinds that do not interpolate, different kinds, different lengths.
  EXPECT_FALSE(interpolate(Value(1), Value(3), 0.5));
  EXPECT_FALSE(interpolate(Value(std::string("a")), Value(std::string("b")), 0.5));
  EXPECT_FALSE(interpolate(Value(true), Value(false), 0.5));
  EXPECT_FALSE(interpolate(Value(1.0), Value(1.0f), 0.5));
  EXPECT_FALSE(interpolate(Value(std::vector<double>{0}), Value(std::vector<double>{1, 2}), 0.5));
}

TEST(SampleValue, EndsBlocksAndExactTimes) {
  const std::map<double, Value> samples = {{0, Value(0.0)}, {10, Value(100.0)}, {20, Value::block()}, {30, Value(7.0)}};
  struct Case { double time; std::optional<double> want; };
  const Case kCases[] = {
      {-5, 0.0},     // before the first sample: the first
      {0, 0.0},      // exact
      {2.5, 25.0},   // between: linear
      {15, 100.0},   // the later sample is a block: the earlier one is held
      {20, std::nullopt},  // the block itself
      {25, std::nullopt},  // after a block
      {30, 7.0},
      {99, 7.0},     // after the last: the last
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.time);
    std::optional<Value> v = sample_value(samples, c.time);
    if (c.want) {
      ASSERT_TRUE(v);
      EXPECT_EQ(v->get<double>(), *c.want);
    } else {
      EXPECT_FALSE(v);
    }
  }
}

namespace usd {
namespace {

// Relationship targets and connections authored inside an arc's target read
// in the composed prim's namespace: a class's paths move under the instance
// (other paths stay, as for every class arc), a variant maps nothing, a
// reference moves its prim's namespace and leaves out paths outside it.
TEST(ComposePaths, TargetsAndConnectionsMapThroughEveryArc) {
  test_support::TempDir dir("usd_compose_paths");
  dir.write("model.usda", R"(#usda 1.0

def "Model" (
    variants = {
        string v = "a"
    }
    variantSets = "v"
)
{
    variantSet "v" = {
        "a" {
            double input.connect = </Model/Engine.power>
            rel outside = </Other>
        }
    }
}
)");
  const auto root = dir.write("root.usda", R"(#usda 1.0

class "_class_Car"
{
    rel driver = </_class_Car/Seat>
    rel ground = </Ground>
}

def "Car" (
    inherits = </_class_Car>
    references = @./model.usda@</Model>
)
{
}

def "Ground"
{
}
)");
  auto stage = Stage::open(root);
  EXPECT_TRUE(stage->warnings().empty());
  auto flat = stage->flatten();
  const PrimSpec* car = flat->prim_at_path(Path::from_string("/Car"));
  ASSERT_NE(car, nullptr);
  ASSERT_NE(car->relationship("driver"), nullptr);
  EXPECT_THAT(car->relationship("driver")->targets().explicit_items,
              ::testing::ElementsAre(Path::from_string("/Car/Seat")));
  EXPECT_THAT(car->relationship("ground")->targets().explicit_items,
              ::testing::ElementsAre(Path::from_string("/Ground")));
  ASSERT_NE(car->attribute("input"), nullptr);
  EXPECT_THAT(car->attribute("input")->connections().explicit_items,
              ::testing::ElementsAre(Path::from_string("/Car/Engine.power")));
  ASSERT_NE(car->relationship("outside"), nullptr);
  EXPECT_TRUE(car->relationship("outside")->targets().explicit_items.empty());
  // The class keeps its own paths.
  EXPECT_THAT(flat->prim_at_path(Path::from_string("/_class_Car"))->relationship("driver")->targets().explicit_items,
              ::testing::ElementsAre(Path::from_string("/_class_Car/Seat")));
}

}  // namespace
}  // namespace usd

// An asset that fails for any reason is skipped with a warning naming it, by
// every kind of arc, and the rest composes: a file too big for memory (a
// sparse 1 TB file: reading it asks for 1 TB, and std::bad_alloc is caught
// like our own errors) and a malformed one, as sublayer, reference and payload.
TEST(ComposeFailingAssets, SkippedByEveryArcWithAWarningNamingThem) {
  test_support::TempDir dir("usd_compose_failing");
  std::filesystem::resize_file(dir.write("huge.usda", ""), std::uintmax_t{1} << 40);
  dir.write("broken.usda", "#usda 1.0\ndef \"X\" {\n");
  dir.write("good.usda", "#usda 1.0\n\ndef \"X\"\n{\n    double fromGood = 2\n}\n");
  const auto root = dir.write("root.usda", R"(#usda 1.0
(
    subLayers = [
        @./huge.usda@,
        @./broken.usda@,
        @./good.usda@
    ]
)

def "Car" (
    references = [@./huge.usda@</X>, @./broken.usda@</X>, @./good.usda@</X>]
    payload = [@./huge.usda@</X>, @./broken.usda@</X>]
)
{
    double own = 1
}
)");
  auto stage = Stage::open(root);
  const std::string huge = (dir / "huge.usda").string();
  const std::string broken = (dir / "broken.usda").string();
  const std::vector<std::pair<std::string, std::string>> kArcs = {
      {"sublayer @./huge.usda@", huge}, {"sublayer @./broken.usda@", broken},
      {"reference @./huge.usda@</X> on </Car>", huge}, {"reference @./broken.usda@</X> on </Car>", broken},
      {"payload @./huge.usda@</X> on </Car>", huge}, {"payload @./broken.usda@</X> on </Car>", broken},
  };
  ASSERT_EQ(stage->warnings().size(), kArcs.size()) << ::testing::PrintToString(stage->warnings());
  for (const auto& [arc, file] : kArcs) {
    SCOPED_TRACE(arc);
    const std::string prefix = root.string() + ": " + arc + " skipped: " + file + ":";
    EXPECT_THAT(stage->warnings(), ::testing::Contains(::testing::StartsWith(prefix)));
  }
  EXPECT_THAT(stage->warnings(),
              ::testing::Contains(root.string() + ": sublayer @./huge.usda@ skipped: " + huge +
                                  ": cannot read file: File too large"));
  // The layers and arcs that could be read compose as usual.
  EXPECT_EQ(stage->layer_stack().size(), 2u);
  const Prim car = stage->prim_at_path("/Car");
  EXPECT_EQ(car.attribute("own").get(), Value(1.0));
  EXPECT_EQ(car.attribute("fromGood").get(), Value(2.0));
  EXPECT_EQ(stage->prim_at_path("/X").attribute("fromGood").get(), Value(2.0));
}

// Runs `work` on a thread with a small stack (256 KiB), where composing that
// recursed once per arc or per sublayer would overflow.
// A count in a file or prim name.
std::string text_of(int n) { return base::integer_text(std::int64_t{n}); }

void on_small_stack(const std::function<void()>& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{256} << 10);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* w) -> void* {
                  (*static_cast<const std::function<void()>*>(w))();
                  return nullptr;
                },
                const_cast<std::function<void()>*>(&work)),
            0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

// Long chains compose whole, each link's opinion kept, and need no more stack
// than a short one: a chain of references to root prims, one of sublayers, and
// one of references to prims below a root prim whose ancestors carry the next
// such reference (each link's ancestral opinions are composed before it).
TEST(ComposeDeepChains, EveryLinkComposesOnASmallStack) {
  test_support::TempDir dir("usd_compose_chains");
  constexpr int kLinks = 300;
  for (int i = 0; i < kLinks; ++i) {
    const std::string n = text_of(i);
    const std::string next = text_of(i + 1);
    const bool last = i + 1 == kLinks;
    dir.write("ref" + n + ".usda", "#usda 1.0\n(\n    defaultPrim = \"M\"\n)\n\ndef \"M\"" +
                                       (last ? std::string() : " (\n    references = @./ref" + next + ".usda@\n)") +
                                       "\n{\n    double v" + n + " = " + n + "\n}\n");
    dir.write("sub" + n + ".usda", "#usda 1.0\n" +
                                       (last ? std::string() : "(\n    subLayers = [@./sub" + next + ".usda@]\n)\n") +
                                       "\nover \"S\"\n{\n    double v" + n + " = " + n + "\n}\n");
    dir.write("nest" + n + ".usda", "#usda 1.0\n\ndef \"X\"" +
                                        (last ? std::string() : " (\n    references = @./nest" + next + ".usda@</X/C>\n)") +
                                        "\n{\n    double x" + n + " = " + n + "\n\n    def \"C\"\n    {\n        double c" +
                                        n + " = " + n + "\n    }\n}\n");
  }
  const auto root = dir.write("root.usda", R"(#usda 1.0
(
    subLayers = [@./sub0.usda@]
)

def "A" (
    references = @./ref0.usda@
)
{
}

def "N" (
    references = @./nest0.usda@</X>
)
{
}
)");
  on_small_stack([&] {
    auto stage = Stage::open(root);
    EXPECT_THAT(stage->warnings(), ::testing::IsEmpty());
    EXPECT_EQ(stage->layer_stack().size(), std::size_t{kLinks + 1});
    const Prim a = stage->prim_at_path("/A");
    const Prim s = stage->prim_at_path("/S");
    for (int i = 0; i < kLinks; ++i) {
      const std::string name = "v" + text_of(i);
      EXPECT_EQ(a.attribute(name).get(), Value(double(i))) << name;
      EXPECT_EQ(s.attribute(name).get(), Value(double(i))) << name;
    }
    // N holds nest0's X and, through it, nest1's X/C.
    const Prim n = stage->prim_at_path("/N");
    EXPECT_EQ(n.attribute("x0").get(), Value(0.0));
    EXPECT_EQ(n.attribute("c1").get(), Value(1.0));
  });
}

// A graph that doubles at every level (each layer's two prims both reference
// both prims of the next layer) stops at the capacity of one prim index, and
// the warning names it.
TEST(ComposeDeepChains, ARunawayDiamondStopsAtTheIndexCapacity) {
  test_support::TempDir dir("usd_compose_diamond");
  constexpr int kLevels = 16;  // 2^16 sites, more than the capacity
  for (int i = 0; i < kLevels; ++i) {
    std::string text = "#usda 1.0\n";
    for (const char* prim : {"P", "Q"}) {
      text += std::string("\ndef \"") + prim + "\"";
      if (i + 1 < kLevels) {
        const std::string next = "@./d" + text_of(i + 1) + ".usda@";
        text += " (\n    references = [" + next + "</P>, " + next + "</Q>]\n)";
      }
      text += "\n{\n}\n";
    }
    dir.write("d" + text_of(i) + ".usda", text);
  }
  const auto root = dir.write("root.usda", "#usda 1.0\n\ndef \"A\" (\n    references = @./d0.usda@</P>\n)\n{\n}\n");
  auto stage = Stage::open(root);
  ASSERT_TRUE(stage->prim_at_path("/A"));
  EXPECT_THAT(stage->warnings(),
              ::testing::Contains(::testing::HasSubstr(" skipped: the prim index is full (its capacity is 20000 nodes)")));
}

}  // namespace
}  // namespace usd
