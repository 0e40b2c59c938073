#include "usd/usda_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "usd/errors.h"
#include "usd/layer.h"
#include "usd/usda_lexer.h"
#include "usd/usda_writer.h"

namespace usd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::shared_ptr<Layer> parse(std::string_view text, std::string_view name = "test.usda") {
  auto layer = Layer::create_anonymous();
  parse_usda(text, name, *layer);
  return layer;
}

std::string parse_error(std::string_view text) {
  try {
    (void)parse(text);
  } catch (const ParseError& e) {
    return e.what();
  }
  return "no error";
}

std::vector<std::filesystem::path> corpus(const std::string& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator("testdata/" + folder)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".usda") && !name.ends_with(".expected.usda")) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// --- corpora ------------------------------------------------------------

TEST(UsdaCorpus, GoodFilesRoundTripByteIdentically) {
  const auto files = corpus("good");
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const std::string first = write_usda(*parse(read_file(file), file.filename().string()));
    std::filesystem::path expected_file = file;
    expected_file.replace_extension(".expected.usda");
    EXPECT_EQ(first, read_file(expected_file));
    const std::string second = write_usda(*parse(first, "first_save.usda"));
    EXPECT_EQ(second, first);
  }
}

TEST(UsdaCorpus, BadFilesGiveAPositionedParseError) {
  const auto files = corpus("bad");
  ASSERT_FALSE(files.empty());
  const std::regex positioned("^[a-z_]+\\.usda:[0-9]+:[0-9]+: .+");
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const std::string name = file.filename().string();
    try {
      (void)parse(read_file(file), name);
      ADD_FAILURE() << "parsed without error";
    } catch (const ParseError& e) {
      EXPECT_TRUE(std::regex_match(std::string(e.what()), positioned)) << e.what();
      EXPECT_THAT(e.what(), StartsWith(name + ":"));
    }
  }
}

// --- errors -------------------------------------------------------------

TEST(UsdaParser, ErrorsNameLineColumnAndWhatWasExpected) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case kCases[] = {
      // no header
      {"def \"A\" {\n}\n", "test.usda:1:1: expected the header '#usda 1.0' on the first line"},
      // binary crate file
      {"PXR-USDC", "test.usda:1:1: expected the header '#usda 1.0' on the first line"},
      // prim not closed
      {"#usda 1.0\ndef \"A\"\n{\n", "test.usda:4:1: expected '}' to close /A, found end of file"},
      // unquoted prim name
      {"#usda 1.0\ndef A {\n}\n", "test.usda:2:7: expected a quoted prim name, found '{'"},
      // prim name that is not an identifier
      {"#usda 1.0\ndef \"1a\" {\n}\n", "test.usda:2:5: invalid prim name: 1a"},
      // duplicate prim
      {"#usda 1.0\ndef \"A\" {\n}\ndef \"A\" {\n}\n", "test.usda:4:5: prim /A already exists"},
      // unknown attribute type
      {"#usda 1.0\ndef \"A\" {\n    flaot x = 1\n}\n",
       "test.usda:3:5: expected a value type name, found 'flaot'"},
      // string for an int
      {"#usda 1.0\ndef \"A\" {\n    int x = \"1\"\n}\n",
       "test.usda:3:13: expected an integer for int, found '\"1\"'"},
      // int out of range
      {"#usda 1.0\ndef \"A\" {\n    int x = 2147483648\n}\n", "test.usda:3:13: integer out of range for int"},
      // negative uint
      {"#usda 1.0\ndef \"A\" {\n    uint x = -1\n}\n", "test.usda:3:14: integer out of range for uint"},
      // fraction for an int
      {"#usda 1.0\ndef \"A\" {\n    int x = 1.5\n}\n",
       "test.usda:3:13: expected an integer for int, found '1.5'"},
      // beyond even a long double
      {"#usda 1.0\ndef \"A\" {\n    float x = 1e99999\n}\n", "test.usda:3:15: number out of range"},
      // short tuple
      {"#usda 1.0\ndef \"A\" {\n    float3 x = (1, 2)\n}\n",
       "test.usda:3:21: expected ',' (the tuple has 3 elements), found ')'"},
      // two statements on one line
      {"#usda 1.0\ndef \"A\" {\n    int x = 1 int y = 2\n}\n",
       "test.usda:3:15: expected a new line or ';' after the statement, found 'int'"},
      // unterminated string
      {"#usda 1.0\ndef \"A\" (\n    doc = \"abc\n)\n{\n}\n",
       "test.usda:3:11: expected \" to close the string on the same line"},
      // unterminated triple-quoted string
      {"#usda 1.0\n(\n    doc = '''abc\n", "test.usda:3:11: expected ''' to close the string"},
      // unterminated block comment
      {"#usda 1.0\n/* x\n", "test.usda:2:1: expected '*/' to close this comment"},
      // asset path across lines
      {"#usda 1.0\n(\n    subLayers = [@a\n@]\n)\n",
       "test.usda:3:18: expected @ to close the asset path on the same line"},
      // asset path ending in '@', which cannot be written back
      {"#usda 1.0\ndef \"A\" {\n    asset a = @@@x@@@@\n}\n", "test.usda:3:15: asset paths cannot end with '@'"},
      // control character in an asset path
      {"#usda 1.0\ndef \"A\" {\n    asset a = @x\ty@\n}\n",
       "test.usda:3:17: asset paths cannot hold control characters"},
      // stray byte
      {"#usda 1.0\ndef \"A\" {\n    double x = 1 ?\n}\n", "test.usda:3:18: unexpected '?'"},
      // list edit on a plain value
      {"#usda 1.0\ndef \"A\" {\n    prepend double x = 1\n}\n",
       "test.usda:3:5: expected a .connect statement after a list edit keyword"},
      // None in a list edit
      {"#usda 1.0\ndef \"A\" (\n    prepend references = None\n)\n{\n}\n",
       "test.usda:3:26: expected a list (None is only allowed without a list edit), found 'None'"},
      // list edit of metadata that is not a list
      {"#usda 1.0\ndef \"A\" (\n    append doc = [\"x\"]\n)\n{\n}\n",
       "test.usda:3:12: metadata doc is not a list and cannot be list-edited"},
      // empty reference asset
      {"#usda 1.0\ndef \"A\" (\n    references = @@\n)\n{\n}\n",
       "test.usda:3:18: a reference's asset path must not be empty (write </Prim> alone for an internal "
       "reference)"},
      // same property with another type
      {"#usda 1.0\ndef \"A\" {\n    double x\n    int x\n}\n",
       "test.usda:4:9: property /A.x already exists with type double"},
      // time sample at an infinite time
      {"#usda 1.0\ndef \"A\" {\n    double x.timeSamples = {\n        inf: 1,\n    }\n}\n",
       "test.usda:4:9: a time sample's time must be a finite number"},
      // layer offset with a wrong key
      {"#usda 1.0\n(\n    subLayers = [@a.usda@ (offst = 1)]\n)\n",
       "test.usda:3:28: expected offset or scale, found 'offst'"},
      // dictionary entry without a type
      {"#usda 1.0\n(\n    customLayerData = {\n        x = 1\n    }\n)\n",
       "test.usda:4:9: expected a value type name (x is not one), found 'x'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.want);
  }
}

TEST(UsdaParser, HostileNestingFailsCleanly) {
  struct Case {
    std::string text;
    std::string_view want;
  };
  const Case kCases[] = {
      {"#usda 1.0\n" + [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "def \"A\" {\n";
         return s;
       }(),
       "prims nested too deeply"},
      {"#usda 1.0\n(\n    x = " + std::string(1000000, '[') + "\n)\n", "values nested too deeply"},
      {"#usda 1.0\ndef \"A\" {\n    double[] x = " + std::string(1000000, '[') + "\n}\n",
       "expected a number, found '['"},
      {[] {
         std::string s = "#usda 1.0\n(\n    customLayerData = {\n";
         for (int i = 0; i < 10000; ++i) s += "dictionary d = {\n";
         return s;
       }(),
       "dictionaries nested too deeply"},
      {[] {
         std::string s = "#usda 1.0\ndef \"A\" {\n";
         for (int i = 0; i < 10000; ++i) s += "variantSet \"v\" = {\n\"x\" {\n";
         return s;
       }(),
       "nested too deeply"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_THAT(parse_error(c.text), HasSubstr(c.want));
  }
}

// --- what the model receives ----------------------------------------------

TEST(UsdaParser, LayerMetadataFillsTheTypedAccessors) {
  auto layer = parse(read_file("testdata/good/layer_metadata.usda"));
  EXPECT_EQ(layer->default_prim(), "World");
  EXPECT_EQ(layer->time_codes_per_second(), 24.0);
  EXPECT_EQ(layer->frames_per_second(), 24.0);
  EXPECT_EQ(layer->start_time_code(), 1.0);
  EXPECT_EQ(layer->end_time_code(), 240.0);
  EXPECT_EQ(layer->meters_per_unit(), 0.01);
  EXPECT_EQ(layer->up_axis(), "Z");
  EXPECT_EQ(layer->comment(), "The bare string at the top is the layer's doc.");
  const std::vector<SubLayer> want = {{"./layers/prototype.usda", {10, 2}},
                                      {"./layers/design_intent.usda", {}},
                                      {"odd@name.usda", {}}};
  EXPECT_EQ(layer->sublayers(), want);
  const Dictionary data = layer->custom_layer_data();
  ASSERT_NE(data.find("author"), nullptr);
  EXPECT_EQ(data.find("author")->get<std::string>(), "ovimel");
  const Value* build = data.find("build");
  ASSERT_NE(build, nullptr);
  EXPECT_EQ(build->get<Dictionary>().find("number")->get<std::int32_t>(), 42);
  EXPECT_EQ(build->get<Dictionary>().find("weights")->get<std::vector<double>>(), (std::vector<double>{0.5, 0.25}));
}

TEST(UsdaParser, StringsAndAssetPathsDecodeEveryQuoting) {
  auto layer = parse(read_file("testdata/good/comments_and_strings.usda"));
  const PrimSpec* prim = layer->prim_at_path(Path::from_string("/Strings"));
  ASSERT_NE(prim, nullptr);
  EXPECT_EQ(prim->documentation(), "Triple-quoted doc\nwith a second line and \"quotes\" inside.");
  struct Case {
    std::string_view attr;
    std::string_view want;
  };
  const Case kCases[] = {
      {"double_quoted", "tab\there, quote \" and backslash \\"},
      {"single_quoted", "a 'single' quote and \"double\" ones"},
      {"triple_single", "one\ntwo"},
      {"empty", ""},
      {"empty_single", ""},
      {"escapes", "AA\n\r\a\b\f\v"},
      {"unicode", "Grüße, 車"},
      {"tok", "a:b"},
      {"plain", "textures/wood.png"},
      {"with_at", "weird@path@@.png"},
      {"empty_asset", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.attr);
    const AttributeSpec* a = prim->attribute(c.attr);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->default_value().has_value());
    EXPECT_EQ(a->default_value()->as_text(), std::string(c.want));
  }
}

TEST(UsdaParser, NumbersKeepTheirExactValueAndKind) {
  auto layer = parse(read_file("testdata/good/values.usda"));
  const PrimSpec* prim = layer->prim_at_path(Path::from_string("/Values"));
  ASSERT_NE(prim, nullptr);
  auto value = [&](std::string_view name) { return *prim->attribute(name)->default_value(); };
  EXPECT_EQ(value("small").get<std::uint8_t>(), 255);
  EXPECT_EQ(value("count").get<std::int32_t>(), -7);
  EXPECT_EQ(value("ucount").get<std::uint32_t>(), 4000000000u);
  EXPECT_EQ(value("big").get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(value("ubig").get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(value("f").get<float>(), 0.1f);  // read as a 32-bit float, not rounded twice
  EXPECT_EQ(value("d").get<double>(), 0.1);
  EXPECT_EQ(value("tiny").get<double>(), 1e-300);
  EXPECT_TRUE(std::signbit(value("negzero").get<double>()));
  EXPECT_EQ(value("posinf").get<double>(), INFINITY);
  EXPECT_EQ(value("neginf").get<double>(), -INFINITY);
  EXPECT_TRUE(std::isnan(value("notanumber").get<double>()));
  EXPECT_EQ(value("exp").get<double>(), 6.02214076e23);
  EXPECT_EQ(value("leading_dot").get<double>(), 0.5);
  EXPECT_EQ(value("trailing_dot").get<double>(), 3.0);
  EXPECT_EQ(value("t").get<TimeCode>().value, 12.5);
  EXPECT_EQ(value("h").get<Half>().value, 0.5f);
  EXPECT_EQ(value("i3").get<Vec3i>(), (Vec3i{1, 2, 3}));
  EXPECT_EQ(value("p").type_name(), "point3f");
  EXPECT_EQ(value("c").get<Vec3f>(), (Vec3f{0.25f, 0.5f, 1.0f}));
  EXPECT_EQ(value("qf").get<Quatf>().v, (std::array<float, 4>{0.7071068f, 0, 0.7071068f, 0}));
  EXPECT_EQ(value("xform").get<Matrix4d>().m[12], 10.0);  // rows as written: translation in the last row
  EXPECT_EQ(value("fr").type_name(), "frame4d");
}

TEST(UsdaParser, NumbersBeyondTheirRangeBecomeZeroOrInfinityAsInOpenUsd) {
  auto layer = parse(
      "#usda 1.0\ndef \"A\" {\n    double a = 1e-400\n    double b = -1e400\n    float c = 1e-50\n"
      "    float d = 1e39\n    float e = 1e-45\n}\n");
  const PrimSpec* prim = layer->prim_at_path(Path::from_string("/A"));
  auto value = [&](std::string_view name) { return *prim->attribute(name)->default_value(); };
  EXPECT_EQ(value("a").get<double>(), 0.0);
  EXPECT_EQ(value("b").get<double>(), -INFINITY);
  EXPECT_EQ(value("c").get<float>(), 0.0f);
  EXPECT_EQ(value("d").get<float>(), INFINITY);
  EXPECT_EQ(value("e").get<float>(), 1e-45f);  // subnormals are in range
}

TEST(UsdaParser, ArraysGoStraightIntoVectors) {
  auto layer = parse(read_file("testdata/good/arrays.usda"));
  const PrimSpec* mesh = layer->prim_at_path(Path::from_string("/Arrays"));
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->type_name(), "Mesh");
  auto value = [&](std::string_view name) { return *mesh->attribute(name)->default_value(); };
  EXPECT_EQ(value("faceVertexIndices").get<std::vector<std::int32_t>>(),
            (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));  // trailing comma allowed
  EXPECT_TRUE(value("empty").get<std::vector<std::int32_t>>().empty());
  EXPECT_EQ(value("flags").get<std::vector<bool>>(), (std::vector<bool>{true, false}));
  EXPECT_EQ(value("points").get<std::vector<Vec3f>>().size(), 4u);
  EXPECT_EQ(value("points").type_name(), "point3f[]");
  EXPECT_EQ(value("names").get<std::vector<std::string>>(), (std::vector<std::string>{"a", "b", "c"}));
  const AttributeSpec* st = mesh->attribute("primvars:st");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->interpolation(), "faceVarying");
  EXPECT_EQ(mesh->attribute("primvars:displayColor")->element_size(), 1);
}

TEST(UsdaParser, AttributesKeepKeywordsSamplesBlocksAndConnections) {
  auto layer = parse(read_file("testdata/good/attributes.usda"));
  const PrimSpec* prim = layer->prim_at_path(Path::from_string("/Attributes"));
  ASSERT_NE(prim, nullptr);
  const AttributeSpec* cd = prim->attribute("ovimel:current:cd");
  ASSERT_NE(cd, nullptr);
  EXPECT_TRUE(cd->custom());
  EXPECT_EQ(cd->documentation(), "Drag coefficient.");
  EXPECT_EQ(cd->custom_data().find("source")->get<std::string>(), "wind tunnel");
  EXPECT_TRUE(prim->attribute("purpose")->uniform());
  EXPECT_FALSE(prim->attribute("purpose")->custom());
  EXPECT_TRUE(prim->attribute("legacy")->uniform());  // config is read as uniform
  EXPECT_TRUE(prim->attribute("blocked")->default_value()->is_block());
  EXPECT_FALSE(prim->attribute("declared_only")->default_value().has_value());

  const auto& samples = prim->attribute("samples")->time_samples();
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples.begin()->first, -2.0);  // ordered by time
  EXPECT_TRUE(samples.at(10.0).is_block());
  EXPECT_EQ(samples.at(1.5).get<double>(), 2.5);
  const AttributeSpec* both = prim->attribute("both");
  EXPECT_EQ(both->default_value()->get<double>(), 5.0);
  EXPECT_EQ(both->time_samples().size(), 1u);

  EXPECT_EQ(prim->attribute("input")->connections().explicit_items,
            std::vector<Path>{Path::from_string("/Source.output")});
  const PathListOp& edited = prim->attribute("edited")->connections();
  EXPECT_EQ(edited.prepended, std::vector<Path>{Path::from_string("/Source.c")});
  EXPECT_EQ(edited.deleted, std::vector<Path>{Path::from_string("/Source.d")});
  EXPECT_TRUE(prim->attribute("none_connect")->connections().is_explicit);
  EXPECT_TRUE(prim->attribute("none_connect")->connections().explicit_items.empty());
  EXPECT_EQ(prim->attribute("annotated")->field("comment")->get<std::string>(),
            "A bare string is the attribute's comment.");
}

TEST(UsdaParser, RelationshipsAndRelativeTargets) {
  auto layer = parse(
      "#usda 1.0\n"
      "def \"A\" {\n"
      "    def \"B\" {\n"
      "        rel r = [<../C>, <.x>, </D.y>]\n"
      "        prepend rel p = </E>\n"
      "        rel declared\n"
      "        rel cleared = None\n"
      "        custom varying rel v\n"
      "    }\n"
      "}\n");
  const PrimSpec* b = layer->prim_at_path(Path::from_string("/A/B"));
  ASSERT_NE(b, nullptr);
  const std::vector<Path> want = {Path::from_string("/A/C"), Path::from_string("/A/B.x"),
                                  Path::from_string("/D.y")};
  EXPECT_EQ(b->relationship("r")->targets().explicit_items, want);
  EXPECT_EQ(b->relationship("p")->targets().prepended, std::vector<Path>{Path::from_string("/E")});
  EXPECT_TRUE(b->relationship("declared")->targets().empty());
  EXPECT_TRUE(b->relationship("cleared")->targets().is_explicit);
  EXPECT_TRUE(b->relationship("r")->uniform());
  EXPECT_FALSE(b->relationship("r")->custom());
  EXPECT_FALSE(b->relationship("v")->uniform());
  EXPECT_TRUE(b->relationship("v")->custom());

  // Inside variants, targets are anchored at the prim without the selections.
  auto nested = parse(
      "#usda 1.0\n"
      "def \"V\" {\n"
      "    variantSet \"a\" = {\n"
      "        \"x\" {\n"
      "            variantSet \"b\" = {\n"
      "                \"y\" {\n"
      "                    rel r = <.p>\n"
      "                    def \"C\" {\n"
      "                        rel s = <../D>\n"
      "                    }\n"
      "                }\n"
      "            }\n"
      "        }\n"
      "    }\n"
      "}\n");
  const PrimSpec* y = nested->prim_at_path(Path::from_string("/V{a=x}{b=y}"));
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->relationship("r")->targets().explicit_items, std::vector<Path>{Path::from_string("/V.p")});
  EXPECT_EQ(y->child("C")->relationship("s")->targets().explicit_items,
            std::vector<Path>{Path::from_string("/V/D")});
}

TEST(UsdaParser, CompositionListOpsAreFilledOneStatementAtATime) {
  auto layer = parse(read_file("testdata/good/list_ops.usda"));
  const PrimSpec* exp = layer->prim_at_path(Path::from_string("/Explicit"));
  ASSERT_NE(exp, nullptr);
  const ReferenceListOp refs = exp->references();
  ASSERT_TRUE(refs.is_explicit);
  ASSERT_EQ(refs.explicit_items.size(), 3u);
  EXPECT_EQ(refs.explicit_items[0].asset_path, "./car.usda");
  EXPECT_EQ(refs.explicit_items[0].prim_path, Path::from_string("/Car"));
  EXPECT_EQ(refs.explicit_items[0].offset, (LayerOffset{10, 0.5}));
  EXPECT_EQ(refs.explicit_items[2].asset_path, "");
  EXPECT_EQ(refs.explicit_items[2].prim_path, Path::from_string("/Internal"));
  EXPECT_EQ(exp->payloads().explicit_items.at(0).offset.offset, 5.0);
  EXPECT_EQ(exp->inherits().explicit_items, std::vector<Path>{Path::from_string("/_BaseCar")});

  const PrimSpec* edits = layer->prim_at_path(Path::from_string("/Edits"));
  ASSERT_NE(edits, nullptr);
  const TokenListOp schemas = edits->api_schemas();
  EXPECT_EQ(schemas.prepended, (std::vector<Token>{{"MaterialBindingAPI"}, {"ovimelPhysicsAPI"}}));
  EXPECT_EQ(schemas.deleted, std::vector<Token>{{"OldAPI"}});
  EXPECT_EQ(edits->references().added.at(0).asset_path, "./added.usda");
  EXPECT_EQ(edits->references().deleted.at(0).prim_path, Path::from_string("/Gone"));
  EXPECT_EQ(edits->references().ordered.size(), 2u);
  EXPECT_EQ(edits->variant_set_names().appended, std::vector<std::string>{"look"});

  const PrimSpec* cleared = layer->prim_at_path(Path::from_string("/Cleared"));
  EXPECT_TRUE(cleared->inherits().is_explicit);
  EXPECT_TRUE(cleared->references().explicit_items.empty());
  const PrimSpec* with_data = layer->prim_at_path(Path::from_string("/WithCustomData"));
  EXPECT_EQ(with_data->references().explicit_items.at(0).custom_data.find("note")->get<std::string>(), "kept");
}

TEST(UsdaParser, VariantSetsHoldPrimBodies) {
  auto layer = parse(read_file("testdata/good/variants.usda"));
  const PrimSpec* car = layer->prim_at_path(Path::from_string("/Car"));
  ASSERT_NE(car, nullptr);
  EXPECT_EQ(car->variant_selections(), (std::map<std::string, std::string>{{"look", "red"}, {"trim", "sport"}}));
  ASSERT_EQ(car->variant_sets().size(), 2u);
  const VariantSetSpec* look = car->variant_set("look");
  ASSERT_NE(look, nullptr);
  ASSERT_EQ(look->variants().size(), 2u);
  const PrimSpec* red = look->variant("red");
  EXPECT_EQ(red->documentation(), "The default look.");
  EXPECT_NE(red->attribute("color"), nullptr);
  EXPECT_NE(layer->prim_at_path(Path::from_string("/Car{look=red}Badge")), nullptr);
  const PrimSpec* sport = car->variant_set("trim")->variant("sport");
  EXPECT_NE(sport->variant_set("wheels"), nullptr);
}

TEST(UsdaParser, PrimMetadataOrderAndUnknownEntriesAreKept) {
  auto layer = parse(read_file("testdata/good/prims.usda"));
  EXPECT_EQ(layer->root_prim_order(), (std::vector<std::string>{"World", "_class"}));
  const PrimSpec* world = layer->prim_at_path(Path::from_string("/World"));
  ASSERT_NE(world, nullptr);
  EXPECT_EQ(world->specifier(), Specifier::def);
  EXPECT_EQ(world->kind(), "assembly");
  EXPECT_EQ(world->active(), true);
  EXPECT_EQ(world->name_children_order(), (std::vector<std::string>{"Car", "Ground"}));
  EXPECT_EQ(world->property_order(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(layer->prim_at_path(Path::from_string("/World/Car"))->active(), false);
  EXPECT_EQ(layer->prim_at_path(Path::from_string("/_class"))->specifier(), Specifier::class_);
  EXPECT_EQ(layer->prim_at_path(Path::from_string("/World/Car/Wheel"))->specifier(), Specifier::over);
  EXPECT_NE(layer->prim_at_path(Path::from_string("/keyword_names"))->attribute("def"), nullptr);

  auto unknown = parse(read_file("testdata/good/unknown_metadata.usda"));
  const PrimSpec* prim = unknown->prim_at_path(Path::from_string("/Prim"));
  ASSERT_NE(prim, nullptr);
  EXPECT_EQ(prim->field("ovimelTag")->get<RawText>().text, "3.5");
  EXPECT_EQ(prim->field("permission")->get<RawText>().text, "private");
  EXPECT_EQ(prim->field("symmetryFunction")->get<RawText>().text, "");
  EXPECT_EQ(prim->field("prefixSubstitutions")->get<RawText>().text, "{\"$SRC\": \"/src\"}");
  EXPECT_TRUE(prim->field("sdrMetadata")->holds<Dictionary>());
  EXPECT_EQ(prim->attribute("x")->field("allowedTokens")->get<std::vector<Token>>().size(), 2u);
  EXPECT_EQ(prim->attribute("x")->field("ovimelUnits")->get<RawText>().text, "\"m\"");
  EXPECT_EQ(unknown->field("ovimelCustom")->get<RawText>().text, "\"kept as written\"");
}

TEST(UsdaParser, UntypedValuesAreKeptInCanonicalSpacing) {
  auto layer = parse("#usda 1.0\n(\n    a = [ 1 ,(2,3) , [ ] ,\n  \"x\" , ]  // c\n    b = None\n)\n");
  EXPECT_EQ(layer->field("a")->get<RawText>().text, "[1, (2, 3), [], \"x\"]");
  EXPECT_EQ(layer->field("b")->get<RawText>().text, "None");

  // An edit that leaves nothing authored leaves no field (a save writes none).
  auto edited = parse("#usda 1.0\ndef \"A\" (\n    append ovimelTags = []\n)\n{\n}\n");
  EXPECT_FALSE(edited->prim_at_path(Path::from_string("/A"))->has_field("ovimelTags"));
}

TEST(UsdaLexer, TracksLinesAndColumnsAcrossLineEndingsAndComments) {
  const std::string_view text = "#usda 1.0\r\n/* a\r\nb */ x\r  y // z\n\t\"s\"";
  UsdaLexer lex(text, "t.usda");
  EXPECT_EQ(lex.header(), "#usda 1.0");
  struct Want {
    std::string_view text;
    std::uint32_t line, column;
    bool newline_before;
  };
  const Want kWant[] = {{"x", 3, 6, true}, {"y", 4, 3, true}, {"\"s\"", 5, 2, true}};
  for (const Want& w : kWant) {
    const UsdaToken t = lex.next();
    EXPECT_EQ(t.text, w.text);
    EXPECT_EQ(t.line, w.line);
    EXPECT_EQ(t.column, w.column);
    EXPECT_EQ(t.newline_before, w.newline_before);
  }
  EXPECT_EQ(lex.next().kind, UsdaTokenKind::end);
}

TEST(UsdaLexer, TokenKindsAtTheirEdges) {
  struct Case {
    std::string_view text;
    UsdaTokenKind kind;
    std::string_view token;
  };
  const Case kCases[] = {
      {"a:b:c = 1", UsdaTokenKind::identifier, "a:b:c"},
      {"a: 1", UsdaTokenKind::identifier, "a"},  // a time-sample-like colon does not join
      {"Foo::Bar x", UsdaTokenKind::identifier, "Foo::Bar"},
      {"-inf,", UsdaTokenKind::number, "-inf"},
      {"-infinite", UsdaTokenKind::punct, "-"},
      {"1.e5]", UsdaTokenKind::number, "1.e5"},
      {".5)", UsdaTokenKind::number, ".5"},
      {".connect", UsdaTokenKind::punct, "."},
      {"1e", UsdaTokenKind::number, "1"},
      {"\"\"\"a\"b\"\"c\"\"\"", UsdaTokenKind::string, "\"\"\"a\"b\"\"c\"\"\""},
      {"'''it\\'''s''' x", UsdaTokenKind::string, "'''it\\'''s'''"},
      {"@@@a@b@@c@@@ x", UsdaTokenKind::asset_path, "@@@a@b@@c@@@"},
      {"@@@a\\@@@b@@@", UsdaTokenKind::asset_path, "@@@a\\@@@b@@@"},
      {"</A/B.c> x", UsdaTokenKind::path, "</A/B.c>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    UsdaLexer lex(c.text, "t");
    const UsdaToken t = lex.next();
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.text, c.token);
  }
  EXPECT_EQ(decode_asset_path("@@@a\\@@@b@@@"), "a@@@b");
  EXPECT_EQ(decode_string("\"\\q\\x4a\\0\""), std::string("qJ\0", 3));
}

}  // namespace
}  // namespace usd
