/*
 * Tests the USDA reader end to end by feeding text to parse_usda and checking either the resulting
 * Layer model, the exact ParseError message, or the text write_usda produces from that layer.
 * Small helpers sit on top of one another: parse builds a fresh anonymous layer per input,
 * parse_error turns a throw into a comparable string, corpus lists the testdata inputs, and
 * read_back wraps one attribute statement in a prim and checks that two write/read passes agree.
 * Most tests are tables of cases walked with SCOPED_TRACE, so one failing case names itself and
 * the rest still run. The last two tests drive UsdaLexer directly and check token kinds, positions
 * and the string and asset-path decoders.
 */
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

// Reads the whole file in binary mode, so "\r\n" bytes reach the parser unchanged; the
// byte-identical comparisons below depend on that. A file that cannot be opened reads as an empty
// string, which then fails the comparison instead of throwing.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each call starts from a new anonymous layer, so no state leaks between cases. The shared_ptr is
// returned so PrimSpec and AttributeSpec pointers taken from it stay valid. The default source
// name is why every expected message below begins with "test.usda:".
std::shared_ptr<Layer> parse(std::string_view text, std::string_view name = "test.usda") {
  auto layer = Layer::create_anonymous();
  parse_usda(text, name, *layer);
  return layer;
}

// Only ParseError is caught; any other exception escapes and fails the test. A successful parse
// returns the "no error" sentinel, so EXPECT_EQ still prints a readable mismatch.
std::string parse_error(std::string_view text) {
  try {
    (void)parse(text);
  } catch (const ParseError& e) {
    return e.what();
  }
  return "no error";
}

// Lists the inputs directly inside testdata/<folder>, without recursing into subfolders. The path
// is built by literal concatenation with the compile-time source-directory macro.
std::vector<std::filesystem::path> corpus(const std::string& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(OVIMEL_TEST_SOURCE_DIR "/testdata/" + folder)) {
    const std::string name = e.path().filename().string();
    // Both checks are needed because "car.expected.usda" also ends in ".usda". Those companion
    // files are expected outputs, not inputs.
    if (name.ends_with(".usda") && !name.ends_with(".expected.usda")) files.push_back(e.path());
  }
  // directory_iterator yields entries in no fixed order, so sorting keeps the run order and the
  // failure output the same from run to run.
  std::sort(files.begin(), files.end());
  return files;
}

// --- corpora ------------------------------------------------------------

TEST(UsdaCorpus, GoodFilesRoundTripByteIdentically) {
  const auto files = corpus("good");
  // Guards against a wrong source directory or an empty folder, which would otherwise let the loop
  // pass without testing anything.
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    // The file's own name is passed as the source name, so a parse error in a corpus file points
    // at that file rather than at "test.usda".
    const std::string first = write_usda(*parse(read_file(file), file.filename().string()));
    std::filesystem::path expected_file = file;
    // replace_extension swaps only the last extension: "car.usda" becomes "car.expected.usda".
    expected_file.replace_extension(".expected.usda");
    EXPECT_EQ(first, read_file(expected_file));
    // Parsing the first output and writing it again must give the same bytes, so the writer's
    // output is a fixed point of read-then-write.
    const std::string second = write_usda(*parse(first, "first_save.usda"));
    EXPECT_EQ(second, first);
  }
}

TEST(UsdaCorpus, BadFilesGiveAPositionedParseError) {
  const auto files = corpus("bad");
  ASSERT_FALSE(files.empty());
  // Requires "<name>.usda:<line>:<column>: <message>". The name part allows only lowercase letters
  // and underscores, so a bad-corpus file named with digits or capitals fails here even if its
  // error is correct.
  const std::regex positioned("^[a-z_]+\\.usda:[0-9]+:[0-9]+: .+");
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const std::string name = file.filename().string();
    try {
      (void)parse(read_file(file), name);
      // ADD_FAILURE records the failure and continues, so the remaining bad files are still
      // checked.
      ADD_FAILURE() << "parsed without error";
    } catch (const ParseError& e) {
      EXPECT_TRUE(std::regex_match(std::string(e.what()), positioned)) << e.what();
      // Confirms the message names the source name that was passed in, not the default
      // "test.usda".
      EXPECT_THAT(e.what(), StartsWith(name + ":"));
    }
  }
}

// --- errors -------------------------------------------------------------

TEST(UsdaParser, ErrorsNameLineColumnAndWhatWasExpected) {
  // The string_views point into string literals, which live for the whole program, so the table
  // never dangles.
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
      // a property name where the type name goes (unknown type names are kept, these are not names)
      {"#usda 1.0\ndef \"A\" {\n    a:b x = 1\n}\n",
       "test.usda:3:5: expected a value type name, found 'a:b'"},
      // dictionary is metadata only
      {"#usda 1.0\ndef \"A\" {\n    dictionary d = {}\n}\n",
       "test.usda:3:5: expected a value type name, found 'dictionary'"},
      // a dictionary as the value of an unknown type
      {"#usda 1.0\ndef \"A\" {\n    flaot x = {}\n}\n", "test.usda:3:15: expected a value, found '{'"},
      // opaque attributes hold no value
      {"#usda 1.0\ndef \"A\" {\n    opaque o = None\n}\n", "test.usda:3:14: an opaque attribute holds no value"},
      {"#usda 1.0\ndef \"A\" {\n    opaque o.timeSamples = {}\n}\n",
       "test.usda:3:14: an opaque attribute holds no values"},
      // not a boolean spelling
      {"#usda 1.0\ndef \"A\" {\n    bool b = maybe\n}\n", "test.usda:3:14: expected true or false, found 'maybe'"},
      {"#usda 1.0\ndef \"A\" (\n    active = \"on\"\n)\n{\n}\n",
       "test.usda:3:14: expected true or false, found '\"on\"'"},
      // an asset path given as something else than text
      {"#usda 1.0\ndef \"A\" {\n    asset a = 1\n}\n",
       "test.usda:3:15: expected an asset path like @file.usda@, found '1'"},
      // a path default must name a path
      {"#usda 1.0\ndef \"A\" {\n    token t = <>\n}\n",
       "test.usda:3:15: expected a path like </Prim.property>, found '<>'"},
      // string for an int
      {"#usda 1.0\ndef \"A\" {\n    int x = \"1\"\n}\n",
       "test.usda:3:13: expected an integer for int, found '\"1\"'"},
      // int out of range
      {"#usda 1.0\ndef \"A\" {\n    int x = 2147483648\n}\n", "test.usda:3:13: integer out of range for int"},
      // negative uint
      {"#usda 1.0\ndef \"A\" {\n    uint x = -1\n}\n", "test.usda:3:14: integer out of range for uint"},
      // a decimal truncates toward zero, but must still fit
      {"#usda 1.0\ndef \"A\" {\n    int x = 2147483648.5\n}\n", "test.usda:3:13: integer out of range for int"},
      {"#usda 1.0\ndef \"A\" {\n    uint x = -1.5\n}\n", "test.usda:3:14: integer out of range for uint"},
      {"#usda 1.0\ndef \"A\" {\n    int x = -inf\n}\n", "test.usda:3:13: integer out of range for int"},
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
    // Exact equality: any change to a message's wording or position has to be made in this table
    // too.
    EXPECT_EQ(parse_error(c.text), c.want);
  }
}

// Each input nests far past the 256-level limit documented in the header. The test expects an
// ordinary ParseError rather than a stack overflow or an exhausted allocation.
TEST(UsdaParser, HostileNestingFailsCleanly) {
  struct Case {
    std::string text;
    std::string_view want;
  };
  // The texts are std::string because they are built at run time, some by lambdas called in place.
  // The typed-array case fails on the first inner '[' with a plain "expected a number" error,
  // since a double[] value admits no nested arrays at all.
  const Case kCases[] = {
      {"#usda 1.0\n" + [] {
         std::string s;
         // 100000 prims are opened and never closed, so the depth error has to arrive long before
         // the missing '}' would be reported at end of file.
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
         // Each round opens a variant set and a variant body, two levels per iteration. The
         // expectation is only "nested too deeply", so it does not pin down which of the limits
         // trips first.
         for (int i = 0; i < 10000; ++i) s += "variantSet \"v\" = {\n\"x\" {\n";
         return s;
       }(),
       "nested too deeply"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    // HasSubstr is used because the line and column depend on where the limit happens to trip.
    EXPECT_THAT(parse_error(c.text), HasSubstr(c.want));
  }
}

// --- what the model receives ----------------------------------------------

TEST(UsdaParser, LayerMetadataFillsTheTypedAccessors) {
  // The typed accessors must return values read from the file's layer metadata, not the defaults
  // of an empty layer.
  auto layer = parse(read_file(OVIMEL_TEST_SOURCE_DIR "/testdata/good/layer_metadata.usda"));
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
  // ASSERT before dereferencing find's result, so a missing key stops the test instead of crashing
  // it.
  ASSERT_NE(data.find("author"), nullptr);
  EXPECT_EQ(data.find("author")->get<std::string>(), "ovimel");
  const Value* build = data.find("build");
  ASSERT_NE(build, nullptr);
  // "number" was declared as an int inside the dictionary, so it is read as std::int32_t; get with
  // another type would not match.
  EXPECT_EQ(build->get<Dictionary>().find("number")->get<std::int32_t>(), 42);
  EXPECT_EQ(build->get<Dictionary>().find("weights")->get<std::vector<double>>(), (std::vector<double>{0.5, 0.25}));
}

TEST(UsdaParser, StringsAndAssetPathsDecodeEveryQuoting) {
  auto layer = parse(read_file(OVIMEL_TEST_SOURCE_DIR "/testdata/good/comments_and_strings.usda"));
  const PrimSpec* prim = layer->prim_at_path(Path::from_string("/Strings"));
  ASSERT_NE(prim, nullptr);
  // A triple-quoted string keeps its line break and its unescaped double quotes.
  EXPECT_EQ(prim->documentation(), "Triple-quoted doc\nwith a second line and \"quotes\" inside.");
  struct Case {
    std::string_view attr;
    std::string_view want;
  };
  // Each attribute name maps to the decoded text expected after quoting and escapes are removed.
  // The strings, the token and the asset paths are all compared through as_text.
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
    // has_value is asserted first, because dereferencing an empty optional default would be
    // undefined.
    EXPECT_EQ(a->default_value()->as_text(), std::string(c.want));
  }
}

TEST(UsdaParser, NumbersKeepTheirExactValueAndKind) {
  auto layer = parse(read_file(OVIMEL_TEST_SOURCE_DIR "/testdata/good/values.usda"));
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
  // Negative zero compares equal to 0.0, so signbit is the only way to see that the sign was kept.
  EXPECT_TRUE(std::signbit(value("negzero").get<double>()));
  EXPECT_EQ(value("posinf").get<double>(), INFINITY);
  EXPECT_EQ(value("neginf").get<double>(), -INFINITY);
  // NaN never equals itself, so it is checked with isnan rather than EXPECT_EQ.
  EXPECT_TRUE(std::isnan(value("notanumber").get<double>()));
  EXPECT_EQ(value("exp").get<double>(), 6.02214076e23);
  EXPECT_EQ(value("leading_dot").get<double>(), 0.5);
  EXPECT_EQ(value("trailing_dot").get<double>(), 3.0);
  EXPECT_EQ(value("t").get<TimeCode>().value, 12.5);
  // A half is compared through its float value; 0.5 is exact in half precision.
  EXPECT_EQ(value("h").get<Half>().value, 0.5f);
  EXPECT_EQ(value("i3").get<Vec3i>(), (Vec3i{1, 2, 3}));
  // A role type such as point3f keeps its own name on the value even though it holds the same data
  // as float3.
  EXPECT_EQ(value("p").type_name(), "point3f");
  EXPECT_EQ(value("c").get<Vec3f>(), (Vec3f{0.25f, 0.5f, 1.0f}));
  EXPECT_EQ(value("qf").get<Quatf>().v, (std::array<float, 4>{0.7071068f, 0, 0.7071068f, 0}));
  EXPECT_EQ(value("xform").get<Matrix4d>().m[12], 10.0);  // rows as written: translation in the last row
  EXPECT_EQ(value("fr").type_name(), "frame4d");
}

// Out-of-range decimals round to zero or infinity instead of failing, unlike integer overflow.
// Only a number too large even for long double ("1e99999" in the error table) is rejected.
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
  auto layer = parse(read_file(OVIMEL_TEST_SOURCE_DIR "/testdata/good/arrays.usda"));
  const PrimSpec* mesh = layer->prim_at_path(Path::from_string("/Arrays"));
  ASSERT_NE(mesh, nullptr);
  // The prim's type name comes from the "def Mesh" form, separate from its path name.
  EXPECT_EQ(mesh->type_name(), "Mesh");
  auto value = [&](std::string_view name) { return *mesh->attribute(name)->default_value(); };
  EXPECT_EQ(value("faceVertexIndices").get<std::vector<std::int32_t>>(),
            (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));  // trailing comma allowed
  EXPECT_TRUE(value("empty").get<std::vector<std::int32_t>>().empty());
  EXPECT_EQ(value("flags").get<std::vector<bool>>(), (std::vector<bool>{true, false}));
  EXPECT_EQ(value("points").get<std::vector<Vec3f>>().size(), 4u);
  // The role suffix survives on arrays too: the type name stays point3f[] rather than float3[].
  EXPECT_EQ(value("points").type_name(), "point3f[]");
  EXPECT_EQ(value("names").get<std::vector<std::string>>(), (std::vector<std::string>{"a", "b", "c"}));
  const AttributeSpec* st = mesh->attribute("primvars:st");
  ASSERT_NE(st, nullptr);
  // Attribute metadata such as interpolation and elementSize is read into typed accessors.
  EXPECT_EQ(st->interpolation(), "faceVarying");
  EXPECT_EQ(mesh->attribute("primvars:displayColor")->element_size(), 1);
}

TEST(UsdaParser, AttributesKeepKeywordsSamplesBlocksAndConnections) {
  auto layer = parse(read_file(OVIMEL_TEST_SOURCE_DIR "/testdata/good/attributes.usda"));
  const PrimSpec* prim = layer->prim_at_path(Path::from_string("/Attributes"));
  ASSERT_NE(prim, nullptr);
  // The property name contains namespace colons, which are part of the name and need no quoting.
  const AttributeSpec* cd = prim->attribute("ovimel:current:cd");
  ASSERT_NE(cd, nullptr);
  EXPECT_TRUE(cd->custom());
  EXPECT_EQ(cd->documentation(), "Drag coefficient.");
  EXPECT_EQ(cd->custom_data().find("source")->get<std::string>(), "wind tunnel");
  EXPECT_TRUE(prim->attribute("purpose")->uniform());
  EXPECT_FALSE(prim->attribute("purpose")->custom());
  EXPECT_TRUE(prim->attribute("legacy")->uniform());  // config is read as uniform
  // "= None" authors a block, which has a value, whereas a bare declaration leaves the default
  // empty; these are different states.
  EXPECT_TRUE(prim->attribute("blocked")->default_value()->is_block());
  EXPECT_FALSE(prim->attribute("declared_only")->default_value().has_value());

  // The samples are keyed by time and iterate in ascending order whatever order they were written
  // in. at() throws when a time is missing, which fails the test.
  const auto& samples = prim->attribute("samples")->time_samples();
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples.begin()->first, -2.0);  // ordered by time
  EXPECT_TRUE(samples.at(10.0).is_block());
  EXPECT_EQ(samples.at(1.5).get<double>(), 2.5);
  const AttributeSpec* both = prim->attribute("both");
  // One attribute may carry both a default and time samples; neither replaces the other.
  EXPECT_EQ(both->default_value()->get<double>(), 5.0);
  EXPECT_EQ(both->time_samples().size(), 1u);

  EXPECT_EQ(prim->attribute("input")->connections().explicit_items,
            std::vector<Path>{Path::from_string("/Source.output")});
  // List-edit keywords on .connect fill separate lists of the same PathListOp.
  const PathListOp& edited = prim->attribute("edited")->connections();
  EXPECT_EQ(edited.prepended, std::vector<Path>{Path::from_string("/Source.c")});
  EXPECT_EQ(edited.deleted, std::vector<Path>{Path::from_string("/Source.d")});
  // "= None" on a connection makes an explicit, empty list, which differs from leaving connections
  // unauthored.
  EXPECT_TRUE(prim->attribute("none_connect")->connections().is_explicit);
  EXPECT_TRUE(prim->attribute("none_connect")->connections().explicit_items.empty());
  EXPECT_EQ(prim->attribute("annotated")->field("comment")->get<std::string>(),
            "A bare string is the attribute's comment.");
}

// Relative targets resolve against the owning prim /A/B: <../C> becomes /A/C and <.x> becomes
// /A/B.x, while </D.y> is already absolute.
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
  // "rel declared" leaves the list op empty, whereas "= None" makes it explicit and empty.
  EXPECT_TRUE(b->relationship("declared")->targets().empty());
  EXPECT_TRUE(b->relationship("cleared")->targets().is_explicit);
  // A relationship without "varying" reads as uniform, and one without "custom" is not custom.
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
  // The variant prim's path carries both selections. <.p> resolves to /V.p and <../D> from C to
  // /V/D, so the selections are dropped from the anchor.
  const PrimSpec* y = nested->prim_at_path(Path::from_string("/V{a=x}{b=y}"));
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->relationship("r")->targets().explicit_items, std::vector<Path>{Path::from_string("/V.p")});
  EXPECT_EQ(y->child("C")->relationship("s")->targets().explicit_items,
            std::vector<Path>{Path::from_string("/V/D")});
}

TEST(UsdaParser, CompositionListOpsAreFilledOneStatementAtATime) {
  auto layer = parse(read_file(OVIMEL_TEST_SOURCE_DIR "/testdata/good/list_ops.usda"));
  const PrimSpec* exp = layer->prim_at_path(Path::from_string("/Explicit"));
  ASSERT_NE(exp, nullptr);
  // The list op is copied, so the checks below read a snapshot rather than a reference into the
  // layer.
  const ReferenceListOp refs = exp->references();
  ASSERT_TRUE(refs.is_explicit);
  ASSERT_EQ(refs.explicit_items.size(), 3u);
  EXPECT_EQ(refs.explicit_items[0].asset_path, "./car.usda");
  EXPECT_EQ(refs.explicit_items[0].prim_path, Path::from_string("/Car"));
  EXPECT_EQ(refs.explicit_items[0].offset, (LayerOffset{10, 0.5}));
  // An internal reference has an empty asset path and only a prim path; "@@" written alone is
  // rejected in the error table.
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
  // The reorder list is kept as its own list, here holding two entries.
  EXPECT_EQ(edits->references().ordered.size(), 2u);
  EXPECT_EQ(edits->variant_set_names().appended, std::vector<std::string>{"look"});

  const PrimSpec* cleared = layer->prim_at_path(Path::from_string("/Cleared"));
  EXPECT_TRUE(cleared->inherits().is_explicit);
  EXPECT_TRUE(cleared->references().explicit_items.empty());
  const PrimSpec* with_data = layer->prim_at_path(Path::from_string("/WithCustomData"));
  // Custom data attached to a single reference item is kept on that item.
  EXPECT_EQ(with_data->references().explicit_items.at(0).custom_data.find("note")->get<std::string>(), "kept");
}

TEST(UsdaParser, VariantSetsHoldPrimBodies) {
  auto layer = parse(read_file(OVIMEL_TEST_SOURCE_DIR "/testdata/good/variants.usda"));
  const PrimSpec* car = layer->prim_at_path(Path::from_string("/Car"));
  ASSERT_NE(car, nullptr);
  // The selections come back as a std::map, so they compare in key order.
  EXPECT_EQ(car->variant_selections(), (std::map<std::string, std::string>{{"look", "red"}, {"trim", "sport"}}));
  ASSERT_EQ(car->variant_sets().size(), 2u);
  const VariantSetSpec* look = car->variant_set("look");
  ASSERT_NE(look, nullptr);
  ASSERT_EQ(look->variants().size(), 2u);
  const PrimSpec* red = look->variant("red");
  EXPECT_EQ(red->documentation(), "The default look.");
  EXPECT_NE(red->attribute("color"), nullptr);
  // A prim inside a variant is also reachable by a path that combines the selection with the
  // child's name.
  EXPECT_NE(layer->prim_at_path(Path::from_string("/Car{look=red}Badge")), nullptr);
  const PrimSpec* sport = car->variant_set("trim")->variant("sport");
  EXPECT_NE(sport->variant_set("wheels"), nullptr);
}

TEST(UsdaParser, PrimMetadataOrderAndUnknownEntriesAreKept) {
  auto layer = parse(read_file(OVIMEL_TEST_SOURCE_DIR "/testdata/good/prims.usda"));
  // The root order lists "World" before "_class", so it is not alphabetical.
  EXPECT_EQ(layer->root_prim_order(), (std::vector<std::string>{"World", "_class"}));
  const PrimSpec* world = layer->prim_at_path(Path::from_string("/World"));
  ASSERT_NE(world, nullptr);
  EXPECT_EQ(world->specifier(), Specifier::def);
  EXPECT_EQ(world->kind(), "assembly");
  EXPECT_EQ(world->active(), true);
  EXPECT_EQ(world->name_children_order(), (std::vector<std::string>{"Car", "Ground"}));
  // "b" before "a": the property order is not alphabetical either.
  EXPECT_EQ(world->property_order(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(layer->prim_at_path(Path::from_string("/World/Car"))->active(), false);
  EXPECT_EQ(layer->prim_at_path(Path::from_string("/_class"))->specifier(), Specifier::class_);
  EXPECT_EQ(layer->prim_at_path(Path::from_string("/World/Car/Wheel"))->specifier(), Specifier::over);
  // A keyword such as "def" is accepted as a property name.
  EXPECT_NE(layer->prim_at_path(Path::from_string("/keyword_names"))->attribute("def"), nullptr);

  auto unknown = parse(read_file(OVIMEL_TEST_SOURCE_DIR "/testdata/good/unknown_metadata.usda"));
  const PrimSpec* prim = unknown->prim_at_path(Path::from_string("/Prim"));
  ASSERT_NE(prim, nullptr);
  // Metadata the parser does not model is kept as RawText, exactly as written. An empty text
  // counts as a value, and quotes stay part of the text.
  EXPECT_EQ(prim->field("ovimelTag")->get<RawText>().text, "3.5");
  EXPECT_EQ(prim->field("permission")->get<RawText>().text, "private");
  EXPECT_EQ(prim->field("symmetryFunction")->get<RawText>().text, "");
  EXPECT_EQ(prim->field("prefixSubstitutions")->get<RawText>().text, "{\"$SRC\": \"/src\"}");
  // Unmodelled metadata written as a dictionary is kept as a Dictionary rather than as raw text.
  EXPECT_TRUE(prim->field("sdrMetadata")->holds<Dictionary>());
  EXPECT_EQ(prim->attribute("x")->field("allowedTokens")->get<std::vector<Token>>().size(), 2u);
  EXPECT_EQ(prim->attribute("x")->field("ovimelUnits")->get<RawText>().text, "\"m\"");
  EXPECT_EQ(unknown->field("ovimelCustom")->get<RawText>().text, "\"kept as written\"");
}

// --- forms OpenUSD reads ----------------------------------------------------

// One attribute statement on /A, read, written, read and written again: the
// written statement, after checking that both writes agree and that both reads
// give the same attribute.
struct ReadBack {
  // Owns the layer so that attr, which points into it, stays valid after read_back returns.
  std::shared_ptr<Layer> layer;
  const AttributeSpec* attr = nullptr;
  std::string written;  // the attribute's lines, indentation removed
};

// The statement is wrapped in def "A". The helper parses it, writes it, parses that output and
// writes again, expecting identical text and matching type, default and samples from both reads.
// It then extracts the statement as the writer spelled it.
ReadBack read_back(std::string_view statement) {
  ReadBack out;
  out.layer = parse("#usda 1.0\ndef \"A\"\n{\n    " + std::string(statement) + "\n}\n");
  const PrimSpec* a = out.layer->prim_at_path(Path::from_string("/A"));
  // Each statement must declare exactly one property; this also makes front() below refer to the
  // one under test.
  EXPECT_EQ(a->properties().size(), 1u);
  // The property is found through the prim's property list, because the helper does not know the
  // name the statement used.
  out.attr = a->attribute(a->properties().front()->name());
  const std::string first = write_usda(*out.layer);
  auto again = parse(first, "first_save.usda");
  EXPECT_EQ(write_usda(*again), first);
  const AttributeSpec* back = again->prim_at_path(Path::from_string("/A"))->attribute(out.attr->name());
  EXPECT_EQ(back->type_name(), out.attr->type_name());
  EXPECT_EQ(back->default_value(), out.attr->default_value());
  EXPECT_EQ(back->time_samples(), out.attr->time_samples());
  // has_time_samples is compared separately because an authored but empty sample set and no
  // samples at all both have an empty map.
  EXPECT_EQ(back->has_time_samples(), out.attr->has_time_samples());
  // The lines between "{" and "}", without their indentation.
  const std::size_t open = first.find("{\n") + 2;
  for (std::size_t at = open; at < first.rfind("}");) {
    const std::size_t end = first.find('\n', at);
    // Drops the four-space indent of the prim body. Nested lines written with eight spaces keep
    // four, which is why expected time-sample lines read "\n    0: 1".
    out.written += first.substr(at + 4, end - at - 4) + "\n";
    at = end + 1;
  }
  // Removes the newline added after the last line; the body always has at least one line here.
  out.written.pop_back();
  return out;
}

TEST(UsdaForms, LegacyTypeNamesReadAsTheModernTypeAndKeptNamesStay) {
  struct Case {
    std::string_view statement;
    std::string_view written;
    ValueKind kind;
  };
  // Legacy spellings are written back under the modern name with the matching kind. Index,
  // Transform, Schema and pathExpression names are written back as they were read, holding an int,
  // matrix, token or string value.
  const Case kCases[] = {
      {"Vec2i x = (1, 2)", "int2 x = (1, 2)", ValueKind::kInt2},
      {"Vec3h x = (1, 2, 3)", "half3 x = (1, 2, 3)", ValueKind::kHalf3},
      {"Vec4f[] x = [(1, 2, 3, 4)]", "float4[] x = [(1, 2, 3, 4)]", ValueKind::kFloat4},
      {"Vec3d x = (1, 2, 3)", "double3 x = (1, 2, 3)", ValueKind::kDouble3},
      {"Vec4i x = (1, 2, 3, 4)", "int4 x = (1, 2, 3, 4)", ValueKind::kInt4},
      {"Point x = (1, 2, 3)", "point3d x = (1, 2, 3)", ValueKind::kDouble3},
      {"PointFloat[] x = [(1, 2, 3)]", "point3f[] x = [(1, 2, 3)]", ValueKind::kFloat3},
      {"Normal x = (0, 1, 0)", "normal3d x = (0, 1, 0)", ValueKind::kDouble3},
      {"NormalFloat x = (0, 1, 0)", "normal3f x = (0, 1, 0)", ValueKind::kFloat3},
      {"Vector x = (0, 0, 1)", "vector3d x = (0, 0, 1)", ValueKind::kDouble3},
      {"VectorFloat x = (0, 0, 1)", "vector3f x = (0, 0, 1)", ValueKind::kFloat3},
      {"Color x = (1, 0.5, 0)", "color3d x = (1, 0.5, 0)", ValueKind::kDouble3},
      {"ColorFloat[] x = [(1, 0.5, 0)]", "color3f[] x = [(1, 0.5, 0)]", ValueKind::kFloat3},
      {"Quath x = (1, 0, 0, 0)", "quath x = (1, 0, 0, 0)", ValueKind::kQuath},
      {"Quatf x = (1, 0, 0, 0)", "quatf x = (1, 0, 0, 0)", ValueKind::kQuatf},
      {"Quatd[] x = [(1, 0, 0, 0)]", "quatd[] x = [(1, 0, 0, 0)]", ValueKind::kQuatd},
      {"Matrix2d x = ((1, 0), (0, 1))", "matrix2d x = ( (1, 0), (0, 1) )", ValueKind::kMatrix2d},
      {"Matrix3d x = ((1, 0, 0), (0, 1, 0), (0, 0, 1))", "matrix3d x = ( (1, 0, 0), (0, 1, 0), (0, 0, 1) )",
       ValueKind::kMatrix3d},
      {"Matrix4d[] x = []", "matrix4d[] x = []", ValueKind::kMatrix4d},
      {"Frame x = ((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1))",
       "frame4d x = ( (1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1) )", ValueKind::kMatrix4d},
      // Kept as written, over a plain kind.
      {"PointIndex x = 3", "PointIndex x = 3", ValueKind::kInt},
      {"EdgeIndex[] x = [0, 1]", "EdgeIndex[] x = [0, 1]", ValueKind::kInt},
      {"FaceIndex x = 7", "FaceIndex x = 7", ValueKind::kInt},
      {"Transform x = ((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (5, 6, 7, 1))",
       "Transform x = ( (1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (5, 6, 7, 1) )", ValueKind::kMatrix4d},
      {"Schema x = \"Xform\"", "Schema x = \"Xform\"", ValueKind::kToken},
      {"Schema[] x = [\"Xform\", Mesh]", "Schema[] x = [\"Xform\", \"Mesh\"]", ValueKind::kToken},
      {"pathExpression x = '/World//* - /World/L'", "pathExpression x = \"/World//* - /World/L\"", ValueKind::kString},
      {"pathExpression[] x = [\"/A\"]", "pathExpression[] x = [\"/A\"]", ValueKind::kString},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.statement);
    const ReadBack r = read_back(c.statement);
    EXPECT_EQ(r.written, c.written);
    ASSERT_TRUE(r.attr->default_value().has_value());
    // The kind pins down the storage, so Point and Vector both end up as three doubles even though
    // their written names differ.
    EXPECT_EQ(r.attr->default_value()->kind(), c.kind);
    // The value carries the attribute's type, so it fits it again.
    EXPECT_EQ(r.attr->default_value()->type_name(), r.attr->type_name());
  }
}

TEST(UsdaForms, BooleansInEverySpellingOpenUsdReads) {
  struct Case {
    std::string_view text;
    bool want;
  };
  // Strings, ints and decimals are all accepted: any nonzero number counts as true, and "-0" and
  // "0.0" count as false.
  constexpr Case kCases[] = {
      {"true", true},    {"True", true},      {"TRUE", true},    {"yes", true},     {"Yes", true},
      {"YES", true},     {"1", true},         {"\"true\"", true}, {"'Yes'", true},   {"\"1\"", true},
      {"2", true},       {"-0.5", true},      {"1e3", true},     {"false", false},  {"False", false},
      {"FALSE", false},  {"no", false},       {"No", false},     {"0", false},      {"\"no\"", false},
      {"'FALSE'", false}, {"\"0\"", false},  {"0.0", false},    {"-0", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const ReadBack r = read_back("bool b = " + std::string(c.text));
    EXPECT_EQ(r.attr->default_value()->get<bool>(), c.want);
    // OpenUSD writes a bool value as 1 or 0, and metadata as a word.
    EXPECT_EQ(r.written, c.want ? "bool b = 1" : "bool b = 0");
    // The same spellings go through the metadata path via "active", which the writer spells true
    // or false instead of 1 or 0.
    auto meta = parse("#usda 1.0\ndef \"A\" (\n    active = " + std::string(c.text) + "\n)\n{\n}\n");
    EXPECT_EQ(meta->prim_at_path(Path::from_string("/A"))->active(), c.want);
    EXPECT_THAT(write_usda(*meta), HasSubstr(c.want ? "active = true\n" : "active = false\n"));
  }
  // Mixed spellings inside one bool array each follow the same rule.
  EXPECT_EQ(read_back("bool[] b = [yes, \"No\", 2, 0, TRUE]").written, "bool[] b = [1, 0, 1, 0, 1]");
  // Time-sample values go through the same boolean reading, so "yes" at time 1 becomes true.
  EXPECT_EQ(read_back("bool b.timeSamples = {\n0: No,\n1: yes,\n}").attr->time_samples().at(1.0), Value(true));
}

TEST(UsdaForms, IntegerKindsTruncateDecimalsTowardZero) {
  struct Case {
    std::string_view statement;
    std::string_view written;
  };
  // Decimals truncate toward zero and are only then range-checked. 1.8446744073709550e19 becomes
  // the double 18446744073709549568, 2048 below 2^64, so it still fits in uint64 and is written as
  // that exact integer.
  constexpr Case kCases[] = {
      {"int x = 1.5", "int x = 1"},
      {"int x = -2.7", "int x = -2"},
      {"int x = 5.0", "int x = 5"},
      {"int x = 2147483647.9", "int x = 2147483647"},   // the largest int, still in range
      {"int x = -2147483648.9", "int x = -2147483648"},
      {"uint x = -0.5", "uint x = 0"},                   // truncated to zero, so not negative
      {"uchar x = 255.9", "uchar x = 255"},
      {"int64 x = 1e3", "int64 x = 1000"},
      {"uint64 x = 1.8446744073709550e19", "uint64 x = 18446744073709549568"},
      {"int[] x = [1.9, -1.9, 3]", "int[] x = [1, -1, 3]"},
      {"int3 x = (1.5, -0.5, 2)", "int3 x = (1, 0, 2)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(read_back(c.statement).written, c.written);
  }
}

TEST(UsdaForms, AssetsPathExpressionsOpaqueUnknownTypesPathDefaultsAndEmptySamples) {
  struct Case {
    std::string_view statement;
    std::string_view written;
  };
  constexpr Case kCases[] = {
      {"asset a = \"sky.png\"", "asset a = @sky.png@"},
      {"asset a = 'with space.png'", "asset a = @with space.png@"},
      {"asset[] a = [\"a.png\", @b.png@]", "asset[] a = [@a.png@, @b.png@]"},
      {"pathExpression a = \"/World//*\"", "pathExpression a = \"/World//*\""},
      {"opaque a", "opaque a"},
      {"custom uniform opaque a", "custom uniform opaque a"},
      {"flaot[] a = [1]", "flaot[] a = [1]"},
      {"newType a = ( 1 ,\"a\" , [ ] )", "newType a = (1, \"a\", [])"},
      {"Foo::Bar a = None", "Foo::Bar a = None"},
      {"flaot a.timeSamples = {\n0: 1,\n1: None,\n}", "flaot a.timeSamples = {\n    0: 1,\n    1: None,\n}"},
      {"token a = </A.outputs:out>", "token a = </A.outputs:out>"},
      {"float a = <../B.c>", "float a = <../B.c>"},
      {"double a.timeSamples = { }", "double a.timeSamples = { }"},
      {"double a.timeSamples = {\n}", "double a.timeSamples = { }"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(read_back(c.statement).written, c.written);
  }

  // A quoted string given for an asset attribute is stored as an AssetPath, not as a string.
  EXPECT_EQ(read_back("asset a = \"sky.png\"").attr->default_value(), Value(AssetPath{"sky.png"}));
  const ReadBack unknown = read_back("flaot[] a = [1]");
  EXPECT_EQ(unknown.attr->type_name(), "flaot[]");
  // An unknown type name keeps its value as canonical raw text with kind kOther; it is not
  // rejected.
  EXPECT_EQ(unknown.attr->default_value()->get<RawText>().text, "[1]");
  EXPECT_EQ(unknown.attr->default_value()->kind(), ValueKind::kOther);
  // None is a block even for an unknown type.
  EXPECT_TRUE(read_back("Foo::Bar a = None").attr->default_value()->is_block());
  EXPECT_FALSE(read_back("opaque a").attr->default_value().has_value());
  // A path given as a token's default is stored as a Path value.
  EXPECT_EQ(read_back("token a = </A.outputs:out>").attr->default_value(), Value(Path::from_string("/A.outputs:out")));
  const ReadBack empty = read_back("double a.timeSamples = { }");
  // Empty braces still author time samples: has_time_samples is true even though the map is empty
  // and there is no default.
  EXPECT_TRUE(empty.attr->has_time_samples());
  EXPECT_TRUE(empty.attr->time_samples().empty());
  EXPECT_FALSE(empty.attr->default_value().has_value());
}

// Arrays and time samples of numbers are read from the text by hand; any
// spelling that is not the plain case (comments, line breaks, inf, decimals
// for integers, blocks ...) is read by the tokens from there on, with the
// same values, the same errors and the same positions.
TEST(UsdaParser, NumberListsReadTheSameInEverySpelling) {
  struct Case { std::string_view statement; std::string_view written; };
  // Each messy spelling must come back in the plain form. For half, 0.1 becomes the nearest half,
  // 0.099975586, and 70000 exceeds the largest half, 65504, so it becomes inf. Duplicate sample
  // times keep the later value, and a sample time of 1e-7 is written back as 1e-07.
  const Case kCases[] = {
      {"int[] a = [1,2 ,3, ]", "int[] a = [1, 2, 3]"},
      {"int[] a = [1, # a comment ]\n 2, /* more */ 3]", "int[] a = [1, 2, 3]"},
      {"int[] a = [1, 2.7, -2.7, 3]", "int[] a = [1, 2, -2, 3]"},  // decimals truncated, then the plain case again
      {"uint[] a = [-0, 4294967295]", "uint[] a = [0, 4294967295]"},
      {"float[] a = [.5, 5., -1e3, inf, -inf, 1e39, 2]", "float[] a = [0.5, 5, -1000, inf, -inf, inf, 2]"},
      {"half[] a = [0.1, 70000]", "half[] a = [0.099975586, inf]"},
      {"point3f[] p = [\n(1, 2,\n 3,), ( 4 ,5,6 ),(7, inf, 9)]", "point3f[] p = [(1, 2, 3), (4, 5, 6), (7, inf, 9)]"},
      {"quatd[] q = [(1, 0, 0, 0)]", "quatd[] q = [(1, 0, 0, 0)]"},
      {"int[] a = [\r\n1,\r2]", "int[] a = [1, 2]"},
      {"int[] a = [ ]", "int[] a = []"},
      {"double a.timeSamples = { 2: 1, 1: 2, 2: 3 }",  // in time order, the later of equal times
       "double a.timeSamples = {\n    1: 2,\n    2: 3,\n}"},
      {"double a.timeSamples = {\n0: 1, # c\n1: None,\n2: -inf\n}",
       "double a.timeSamples = {\n    0: 1,\n    1: None,\n    2: -inf,\n}"},
      {"color3f c.timeSamples = {\n-1: (1, 2, 3),\n1e-7: (4, 5, 6),}",
       "color3f c.timeSamples = {\n    -1: (1, 2, 3),\n    1e-07: (4, 5, 6),\n}"},
      {"int a.timeSamples = { 0: 1.5, 1: 2 }", "int a.timeSamples = {\n    0: 1,\n    1: 2,\n}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(read_back(c.statement).written, c.written);
  }
  // A plain series stays one plain array of its kind, with its role.
  const ReadBack colors = read_back("color3f c.timeSamples = { 0: (1, 2, 3), 1: (4, 5, 6) }");
  // typed<Vec3f>() returns non-null when the samples are held as one series of that element type.
  ASSERT_NE(colors.attr->time_samples().typed<Vec3f>(), nullptr);
  // The role name survives on each sample value, not only on the attribute.
  EXPECT_EQ(colors.attr->time_samples().value(1).type_name(), "color3f");

  const std::string head = "#usda 1.0\ndef \"A\"\n{\n";
  struct Bad { std::string_view body; std::string_view error; };
  const Bad kBad[] = {
      {"int[] a = [1,\n 2,\n 3 4]", "test.usda:6:4: expected ',' or ']' in the array, found '4'"},
      {"int[] a = [1, 2x]", "test.usda:4:16: expected ',' or ']' in the array, found 'x'"},
      {"int[] a = [1, 2147483648]", "test.usda:4:15: integer out of range for int"},
      {"float3[] a = [(1, 2)]", "test.usda:4:20: expected ',' (the tuple has 3 elements), found ')'"},
      {"double a.timeSamples = {\n0: 1,\ninf: 2}", "test.usda:6:1: a time sample's time must be a finite number"},
      {"double a.timeSamples = {\n0: 1\n1: 2}", "test.usda:6:1: expected ',' or '}' after the time sample, found '1'"},
      {"double a.timeSamples = {\n0: 1,\n1 2}", "test.usda:6:3: expected ':' after the sample time, found '2'"},
  };
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.body);
    // Closing the prim after the body keeps every case well formed apart from its own deliberate
    // error.
    EXPECT_EQ(parse_error(head + std::string(b.body) + "\n}\n"), b.error);
  }
}

TEST(UsdaParser, UntypedValuesAreKeptInCanonicalSpacing) {
  // Untyped metadata is stored with canonical spacing: no space before commas, one after, no
  // trailing comma, and the "//" comment dropped.
  auto layer = parse("#usda 1.0\n(\n    a = [ 1 ,(2,3) , [ ] ,\n  \"x\" , ]  // c\n    b = None\n)\n");
  EXPECT_EQ(layer->field("a")->get<RawText>().text, "[1, (2, 3), [], \"x\"]");
  EXPECT_EQ(layer->field("b")->get<RawText>().text, "None");

  // An edit that leaves nothing authored leaves no field (a save writes none).
  auto edited = parse("#usda 1.0\ndef \"A\" (\n    append ovimelTags = []\n)\n{\n}\n");
  // An append of an empty list leaves the field absent rather than present and empty.
  EXPECT_FALSE(edited->prim_at_path(Path::from_string("/A"))->has_field("ovimelTags"));
}

TEST(UsdaLexer, TracksLinesAndColumnsAcrossLineEndingsAndComments) {
  const std::string_view text = "#usda 1.0\r\n/* a\r\nb */ x\r  y // z\n\t\"s\"";
  UsdaLexer lex(text, "t.usda");
  // The header is read separately, so the first token next() returns comes after it.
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
    // Every token here follows a line break, including the one after a block comment spanning
    // lines.
    EXPECT_EQ(t.newline_before, w.newline_before);
  }
  // After the last token, next() reports end rather than throwing.
  EXPECT_EQ(lex.next().kind, UsdaTokenKind::end);
}

TEST(UsdaLexer, TokenKindsAtTheirEdges) {
  struct Case {
    std::string_view text;
    UsdaTokenKind kind;
    std::string_view token;
  };
  // Edge cases: "-inf" followed by letters is not a number, so "-infinite" starts with a '-'
  // token. A dangling "e" is not taken into a number. Triple-quoted strings and triple-@ asset
  // paths may contain single quote or @ characters, and escaped ones, without ending.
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
    // A new lexer per case, so one case's leftover input cannot affect the next.
    UsdaLexer lex(c.text, "t");
    const UsdaToken t = lex.next();
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.text, c.token);
  }
  // The triple-@ delimiters are removed and the escaped '@' is unescaped, leaving the inner text.
  EXPECT_EQ(decode_asset_path("@@@a\\@@@b@@@"), "a@@@b");
  // The length 3 is given explicitly so the expected string keeps its trailing zero byte; building
  // it from the literal alone would stop at that byte.
  EXPECT_EQ(decode_string("\"\\q\\x4a\\0\""), std::string("qJ\0", 3));
}

}  // namespace
}  // namespace usd
