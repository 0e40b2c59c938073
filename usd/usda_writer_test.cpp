#include "usd/usda_writer.h"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "usd/errors.h"
#include "usd/usda_parser.h"

namespace usd {
namespace {

Path P(std::string_view text) { return Path::from_string(text); }

std::shared_ptr<Layer> parse(const std::string& text) {
  auto layer = Layer::create_anonymous();
  parse_usda(text, "test.usda", *layer);
  return layer;
}

TEST(ValueText, EveryKind) {
  Dictionary nested;
  nested.set("b", Value(1));
  struct Case { Value value; std::string_view want; };
  const Case kCases[] = {
      {Value(true), "1"},
      {Value::make(std::uint8_t{255}), "255"},
      {Value(-7), "-7"},
      {Value(7u), "7"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value::make(Half::from_float(0.1f)), "0.099975586"},
      {Value(0.1f), "0.1"},
      {Value(0.1), "0.1"},
      {Value::make(TimeCode{12.5}), "12.5"},
      {Value("a \"b\""), "'a \"b\"'"},
      {Value(Token{"vertex"}), "\"vertex\""},
      {Value(AssetPath{"./car.usda"}), "@./car.usda@"},
      {Value::make(Vec2i{1, -2}), "(1, -2)"},
      {Value::make(Vec3h{Half{1}, Half{0.5f}, Half{0}}), "(1, 0.5, 0)"},
      {Value::make(Vec3f{0.1f, 2, 3}, "point3f"), "(0.1, 2, 3)"},
      {Value::make(Vec4d{1, 2, 3, 4}), "(1, 2, 3, 4)"},
      {Value::make(Quatf{{1, 0, 0, 0}}), "(1, 0, 0, 0)"},
      {Value::make(Matrix2d{{1, 0, 0, 1}}), "( (1, 0), (0, 1) )"},
      {Value::make(Matrix4d{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1}}),
       "( (1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (5, 6, 7, 1) )"},
      {Value(P("/A/B.c")), "</A/B.c>"},
      {Value::make(std::vector<bool>{false, true}), "[0, 1]"},
      {Value::make(std::vector<std::int32_t>{}), "[]"},
      {Value(std::vector<std::string>{"a", "b\n"}), "[\"a\", \"\"\"b\n\"\"\"]"},
      {Value::make(std::vector<Vec3f>{{1, 2, 3}, {4, 5, 6}}, "normal3f[]"), "[(1, 2, 3), (4, 5, 6)]"},
      {Value::make(std::vector<AssetPath>{{"a"}, {"b@c"}}), "[@a@, @@@b@c@@@]"},
      {Value::block(), "None"},
      {Value(nested), "{\n    int b = 1\n}\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(value_text(c.value), c.want);
  }
  EXPECT_THROW((void)value_text(Value::make(PathListOp{})), UsdError);
}

// One attribute per value kind, written, read back and written again.
TEST(WriteUsda, EveryValueKindRoundTrips) {
  Dictionary custom;
  custom.set("zeta", Value(1.5));
  custom.set("alpha", Value::make(Vec3f{1, 2, 3}, "color3f"));
  Dictionary inner;
  inner.set("flag", Value(true));
  custom.set("inner", Value(inner));
  custom.set("needs quotes", Value(std::vector<std::string>{"x"}));

  struct Case { std::string_view type; Value value; };
  const Case kCases[] = {
      {"bool", Value(true)},
      {"uchar", Value::make(std::uint8_t{200})},
      {"int", Value(-3)},
      {"uint", Value(4000000000u)},
      {"int64", Value(std::numeric_limits<std::int64_t>::min())},
      {"uint64", Value(std::numeric_limits<std::uint64_t>::max())},
      {"half", Value::make(Half::from_float(0.1f))},
      {"float", Value(1.0f / 3)},
      {"double", Value(0.1 + 0.2)},
      {"timecode", Value::make(TimeCode{1e-7})},
      {"string", Value("line one\nline \"\"\" two\\")},
      {"token", Value(Token{"it's"})},
      {"asset", Value(AssetPath{"./a@b.usda"})},
      {"int3", Value::make(Vec3i{1, 2, 3})},
      {"half2", Value::make(Vec2h{Half{1}, Half::from_float(0.3f)})},
      {"color3f", Value::make(Vec3f{0.1f, 0.2f, 0.3f})},
      {"texCoord2d", Value::make(Vec2d{1e16, -0.0})},
      {"quath", Value::make(Quath{{Half{1}, Half{0}, Half{0}, Half{0}}})},
      {"quatd", Value::make(Quatd{{0.5, 0.5, 0.5, 0.5}})},
      {"matrix3d", Value::make(Matrix3d{{1, 2, 3, 4, 5, 6, 7, 8, 9}})},
      {"frame4d", Value::make(Matrix4d{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}})},
      {"bool[]", Value::make(std::vector<bool>{true, false})},
      {"int[]", Value::make(std::vector<std::int32_t>{0, 1, 2})},
      {"double[]", Value(std::vector<double>{})},
      {"point3f[]", Value::make(std::vector<Vec3f>{{1, 2, 3}, {-1e-7f, 0, 1e30f}})},
      {"string[]", Value(std::vector<std::string>{"a", "'b'"})},
      {"token[]", Value::make(std::vector<Token>{{"x"}, {"y"}})},
      {"asset[]", Value::make(std::vector<AssetPath>{{"a.usda"}})},
      {"matrix4d[]", Value::make(std::vector<Matrix4d>{Matrix4d{}})},
      {"float", Value::block()},
  };
  auto layer = Layer::create_anonymous();
  PrimSpec& prim = layer->define_prim(P("/Values"), "Scope");
  int i = 0;
  for (const Case& c : kCases) {
    std::string name = "v" + std::to_string(i++);
    prim.create_attribute(name, c.type, {.custom = false}).set_default(c.value);
  }
  AttributeSpec& sampled = prim.create_attribute("sampled", "double3", {.uniform = false});
  sampled.set_time_sample(0, Value::make(Vec3d{1, 2, 3}));
  sampled.set_time_sample(2.5, Value::block());
  prim.set_custom_data(custom);

  std::string first = write_usda(*layer);
  auto read = parse(first);
  const PrimSpec* back = read->prim_at_path(P("/Values"));
  ASSERT_NE(back, nullptr) << first;
  i = 0;
  for (const Case& c : kCases) {
    std::string name = "v" + std::to_string(i++);
    SCOPED_TRACE(name + " " + std::string(c.type));
    const AttributeSpec* attr = back->attribute(name);
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->type_name(), c.type);
    ASSERT_TRUE(attr->default_value().has_value());
    EXPECT_EQ(*attr->default_value(), c.value);
  }
  EXPECT_EQ(back->attribute("sampled")->time_samples(), sampled.time_samples());
  EXPECT_EQ(back->custom_data(), custom);
  EXPECT_EQ(write_usda(*read), first);  // byte-identical second write
}

TEST(WriteUsda, OpenUsdLayout) {
  auto layer = Layer::create_anonymous();
  layer->set_comment("written by a test");
  layer->set_default_prim("World");
  layer->set_up_axis("Z");
  layer->set_time_codes_per_second(24);
  layer->set_meters_per_unit(0.01);
  layer->set_documentation("Two\nlines");
  layer->set_sublayers({SubLayer{"./a.usda", {}}, SubLayer{"./b.usda", LayerOffset{10, 2}}});
  Dictionary data;
  data.set("creator", Value("ovimel"));
  layer->set_custom_layer_data(data);

  PrimSpec& world = layer->define_prim(P("/World"), "Xform");
  world.set_kind("component");
  world.list_op_field<Reference>("references").prepended.push_back(Reference{"./car.usda", P("/Car"), {}, {}});
  world.list_op_field<Token>("apiSchemas").prepended.push_back(Token{"GeomModelAPI"});
  world.create_attribute("mass", "double").set_default(1200.0);
  AttributeSpec& order = world.create_attribute("xformOpOrder", "token[]", {.custom = false, .uniform = true});
  order.set_default(Value::make(std::vector<Token>{Token{"xformOp:translate"}}));
  AttributeSpec& translate = world.create_attribute("xformOp:translate", "float3", {.custom = false});
  translate.set_time_sample(0, Value::make(Vec3f{0, 0, 0}));
  translate.set_time_sample(1.5, Value::make(Vec3f{1, 2, 3}));
  AttributeSpec& speed = world.create_attribute("speed", "float", {.custom = false});
  speed.set_default(Value(1.5f));
  speed.set_interpolation("constant");
  speed.set_documentation("m/s");
  world.create_relationship("target", {.custom = false}).targets_mut().explicit_items.push_back(P("/World/Other"));
  world.relationship("target")->targets_mut().is_explicit = true;
  world.add_child("Child", Specifier::def);
  layer->define_prim(P("/World/Other"));
  world.add_variant_set("look").add_variant("red").create_attribute("color", "color3f", {.custom = false})
      .set_default(Value::make(Vec3f{1, 0, 0}));
  world.list_op_field<std::string>("variantSets").appended.push_back("look");
  world.set_variant_selection("look", "red");
  layer->override_prim(P("/Extra")).set_active(false);

  const std::string_view kWant = R"(#usda 1.0
(
    "written by a test"
    customLayerData = {
        string creator = "ovimel"
    }
    defaultPrim = "World"
    doc = """Two
lines"""
    metersPerUnit = 0.01
    subLayers = [
        @./a.usda@,
        @./b.usda@ (offset = 10; scale = 2)
    ]
    timeCodesPerSecond = 24
    upAxis = "Z"
)

def Xform "World" (
    prepend apiSchemas = ["GeomModelAPI"]
    kind = "component"
    prepend references = @./car.usda@</Car>
    variants = {
        string look = "red"
    }
    append variantSets = "look"
)
{
    custom double mass = 1200
    uniform token[] xformOpOrder = ["xformOp:translate"]
    float3 xformOp:translate.timeSamples = {
        0: (0, 0, 0),
        1.5: (1, 2, 3),
    }
    float speed = 1.5 (
        doc = "m/s"
        interpolation = "constant"
    )
    rel target = </World/Other>

    def "Child"
    {
    }

    def "Other"
    {
    }
    variantSet "look" = {
        "red" {
            color3f color = (1, 0, 0)

        }
    }
}

over "Extra" (
    active = false
)
{
}

)";
  std::string text = write_usda(*layer);
  EXPECT_EQ(text, kWant);
  EXPECT_EQ(write_usda(*parse(text)), text);
}

TEST(WriteUsda, ListOpsConnectionsAndRelationships) {
  auto layer = Layer::create_anonymous();
  PrimSpec& a = layer->define_prim(P("/A"), "Material");
  auto& inherits = a.list_op_field<Path>("inherits");
  inherits.is_explicit = true;
  inherits.explicit_items = {P("/Base"), P("/Other")};
  Reference lib{"./lib.usda", P("/Lib"), LayerOffset{5, 1}, {}};
  lib.custom_data.set("note", Value("x"));
  auto& refs = a.list_op_field<Reference>("references");
  refs.appended = {lib, Reference{"", P("/Internal"), {}, {}}};
  refs.deleted = {Reference{"./old.usda", Path(), {}, {}}};
  a.create_attribute("outputs:surface", "token", {.custom = false}).connections_mut().prepended = {
      P("/A/Shader.outputs:surface")};
  AttributeSpec& c = a.create_attribute("inputs:c", "float", {.custom = false});
  c.connections_mut().is_explicit = true;
  c.connections_mut().explicit_items = {P("/A/X.out"), P("/A/Y.out")};
  c.set_field("comment", Value("a note"));
  a.create_relationship("material:binding", {.custom = false, .uniform = false}).targets_mut().prepended = {P("/Mat")};
  a.create_relationship("empty");

  const std::string_view kWant = R"(#usda 1.0

def Material "A" (
    inherits = [
        </Base>,
        </Other>
    ]
    delete references = @./old.usda@
    append references = [
        @./lib.usda@</Lib> (
            offset = 5
            customData = {
                string note = "x"
            }
        ),
        </Internal>
    ]
)
{
    prepend token outputs:surface.connect = </A/Shader.outputs:surface>
    float inputs:c (
        "a note"
    )
    float inputs:c.connect = [
        </A/X.out>,
        </A/Y.out>
    ]
    prepend varying rel material:binding = </Mat>
    custom rel empty
}

)";
  std::string text = write_usda(*layer);
  EXPECT_EQ(text, kWant);
  EXPECT_EQ(write_usda(*parse(text)), text);
}

TEST(WriteUsda, CallerTextCannotInjectUsda) {
  auto layer = Layer::create_anonymous();
  PrimSpec& prim = layer->define_prim(P("/A"));
  const std::string kEvil = "x\"\"\"\n}\ndef \"Injected\" {\n'''\\";
  prim.create_attribute("note", "string").set_default(Value(kEvil));
  prim.set_documentation(kEvil);
  prim.set_field("customData", Value([&] {
    Dictionary d;
    d.set(kEvil, Value(Token{kEvil}));
    return d;
  }()));
  std::string text = write_usda(*layer);
  auto read = parse(text);
  ASSERT_EQ(read->root_prims().size(), 1u) << text;
  const PrimSpec* back = read->prim_at_path(P("/A"));
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->children().empty());
  EXPECT_EQ(*back->attribute("note")->default_value(), Value(kEvil));
  EXPECT_EQ(back->documentation(), kEvil);
  EXPECT_EQ(*back->custom_data().find(kEvil), Value(Token{kEvil}));
  EXPECT_EQ(write_usda(*read), text);
}

TEST(WriteUsda, UnknownMetadataSurvivesLoadAndSave) {
  const std::string text = R"(#usda 1.0
(
    customKnob = "kept"
)

def "A" (
    hidden = true
)
{
    double x = 1 (
        displayGroup = "Group"
    )
}

)";
  auto layer = parse(text);
  layer->prim_at_path(P("/A"))->create_attribute("y", "int", {.custom = false}).set_default(2);
  std::string out = write_usda(*layer);
  EXPECT_NE(out.find("customKnob = \"kept\""), std::string::npos) << out;
  EXPECT_NE(out.find("hidden = true"), std::string::npos) << out;
  EXPECT_NE(out.find("displayGroup = \"Group\""), std::string::npos) << out;
  EXPECT_NE(out.find("    int y = 2\n"), std::string::npos) << out;
}

// The writer takes room for each number by its longest text and reserves
// the output from an estimate: the longest numbers, and texts that grow four
// times when escaped, must come out whole.
TEST(WriteUsda, LongestNumbersAndTextsBeyondTheEstimate) {
  using DL = std::numeric_limits<double>;
  using FL = std::numeric_limits<float>;
  const std::vector<double> doubles = {-2.2250738585072014e-308, DL::lowest(), -DL::denorm_min(), -DL::infinity(),
                                       DL::quiet_NaN(), 0.1};
  const std::vector<float> floats = {-1.17549435e-38f, FL::lowest(), -FL::denorm_min(), -FL::infinity(), 0.1f};
  const std::vector<std::int64_t> ints = {std::numeric_limits<std::int64_t>::min(), 0, -1};
  Matrix4d longest;
  longest.m.fill(-2.2250738585072014e-308);
  const std::string escaped(100000, '\x01');  // 4 bytes each when written

  auto layer = Layer::create_anonymous();
  PrimSpec& prim = layer->define_prim(P("/A"), "Scope");
  prim.create_attribute("d", "double[]").set_default(Value(doubles));
  prim.create_attribute("f", "float[]").set_default(Value::make(floats));
  prim.create_attribute("i", "int64[]").set_default(Value::make(ints));
  prim.create_attribute("m", "matrix4d[]").set_default(Value::make(std::vector<Matrix4d>(3000, longest)));
  prim.create_attribute("s", "string").set_default(Value(escaped));
  const std::string text = write_usda(*layer);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_NE(text.find("double[] d = [-2.2250738585072014e-308, -1.7976931348623157e+308, -5e-324, -inf, nan, 0.1]"),
            std::string::npos);
  EXPECT_NE(text.find("float[] f = [-1.1754944e-38, -3.4028235e+38, -1e-45, -inf, 0.1]"), std::string::npos);

  auto back = parse(text);
  const PrimSpec* a = back->prim_at_path(P("/A"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->attribute("f")->default_value()->get<std::vector<float>>(), floats);
  EXPECT_EQ(a->attribute("i")->default_value()->get<std::vector<std::int64_t>>(), ints);
  EXPECT_EQ(a->attribute("m")->default_value()->get<std::vector<Matrix4d>>().back(), longest);
  EXPECT_EQ(a->attribute("s")->default_value()->get<std::string>(), escaped);
  EXPECT_EQ(write_usda(*back), text);
}

TEST(WriteValue, AppendsToTheCallersTextAndLeavesNothingExtraWhenItThrows) {
  std::string out = "x = ";
  write_value(out, Value(std::vector<double>{1, 2.5}));
  EXPECT_EQ(out, "x = [1, 2.5]");

  Dictionary bad;
  bad.set("op", Value::make(TokenListOp{}));  // no USDA type: cannot be a dictionary entry
  out = "y = ";
  EXPECT_THROW(write_value(out, Value(bad)), UsdError);
  EXPECT_EQ(out.substr(0, 4), "y = ");
  EXPECT_EQ(out.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace usd

namespace usd {
namespace {

TEST(WriteUsda, StreamedTextIsTheSameTextInPieces) {
  auto layer = Layer::create_anonymous();
  PrimSpec& prim = layer->define_prim(Path::from_string("/Run/Signals"), "Scope");
  for (int k = 0; k < 3; ++k) {
    std::map<double, Value> samples;
    for (int i = 0; i < 100'000; ++i) samples.emplace(i, Value(i * 0.001 + k));
    prim.create_attribute("signal_" + std::to_string(k), "double").set_time_samples(std::move(samples));
    prim.create_attribute("note_" + std::to_string(k), "string").set_default(Value("n"));
  }
  layer->define_prim(Path::from_string("/Run/After"), "Xform");
  std::string streamed;
  std::size_t pieces = 0, largest = 0;
  write_usda(*layer, [&](std::string_view piece) {
    streamed += piece;
    ++pieces;
    largest = std::max(largest, piece.size());
  });
  EXPECT_EQ(streamed, write_usda(*layer));
  EXPECT_GT(pieces, 3u);                     // several megabytes of text, never held whole
  EXPECT_LT(largest, (std::size_t{1} << 20) + 4096);
}

}  // namespace
}  // namespace usd
