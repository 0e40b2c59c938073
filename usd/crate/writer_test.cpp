#include "usd/crate/writer.h"

#include <cctype>
#include <cstdint>
#include <span>
#include <vector>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "tests/support/child_run.h"
#include "tests/support/layer_diff.h"
#include "tests/support/temp_dir.h"
#include "usd/crate/reader.h"
#include "usd/usda_parser.h"
#include "usd/crate/format.h"
#include "usd/errors.h"
#include "usd/layer.h"
#include "usd/layer_edit.h"
#include "usd/layer_registry.h"

namespace usd::crate {
namespace {

namespace fs = std::filesystem;

const fs::path kSamples = OVIMEL_USDC_SAMPLES_DIR;

std::string version_of(const std::string& bytes) {
  return std::to_string(static_cast<int>(bytes[8])) + "." + std::to_string(static_cast<int>(bytes[9])) + "." +
         std::to_string(static_cast<int>(bytes[10]));
}

TEST(CrateWriter, TinyLayerHasTheFormatsLayout) {
  test_support::TempDir dir("crate_writer");
  auto layer = find_or_open_layer(dir.write("tiny.usda", "#usda 1.0\n\ndef \"A\"\n{\n    int x = 1\n}\n"));
  const std::string bytes = write_crate(*layer);
  // The format's worked example: 664 bytes, the table of contents at 0x1D0.
  EXPECT_EQ(bytes.size(), 664U);
  EXPECT_EQ(bytes.substr(0, 8), kMagic);
  EXPECT_EQ(version_of(bytes), "0.9.0");
  std::int64_t toc = 0;
  std::memcpy(&toc, bytes.data() + 16, 8);
  EXPECT_EQ(toc, 0x1D0);
}

// Every source layer of the samples is written in the version OpenUSD wrote
// it in (raised for path expressions and layer relocates); the empty layer
// comes out byte for byte as OpenUSD's.
TEST(CrateWriter, SamplesGetOpenUsdsVersion) {
  if (!fs::exists(kSamples / "manifest.tsv")) GTEST_SKIP() << "no crate samples at " << kSamples;
  std::map<std::string, std::pair<std::string, std::string>> manifest;  // file -> (version, sha256)
  std::ifstream in(kSamples / "manifest.tsv");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string file, size, version, sha;
    std::getline(fields, file, '\t');
    std::getline(fields, size, '\t');
    std::getline(fields, version, '\t');
    std::getline(fields, sha, '\t');
    manifest[file] = {version, sha};
  }
  int written = 0;
  for (const auto& entry : fs::directory_iterator(kSamples / "src")) {
    const std::string name = entry.path().stem().string();
    std::shared_ptr<Layer> layer;
    try {
      layer = find_or_open_layer(entry.path());
    } catch (const UsdError&) {
      continue;  // text the parser refuses is the parser's matter
    }
    std::string bytes;
    try {
      bytes = write_crate(*layer);
    } catch (const UsdError& e) {
      ADD_FAILURE() << name << ": " << e.what();
      continue;
    }
    ++written;
    SCOPED_TRACE(name);
    ASSERT_TRUE(manifest.count(name + ".usdc"));
    EXPECT_EQ(version_of(bytes), manifest[name + ".usdc"].first);
    if (name == "empty_layer") {
      EXPECT_EQ(base::sha256_hex(bytes), manifest[name + ".usdc"].second);
    }
  }
  EXPECT_GT(written, 25);
}

std::shared_ptr<Layer> parsed(const fs::path& file) {
  auto layer = Layer::create_anonymous();
  parse_usda(test_support::read_text(file), file.string(), *layer);
  return layer;
}

std::shared_ptr<Layer> read_back(const std::string& bytes, const std::string& name) {
  auto layer = Layer::create_anonymous();
  read_crate(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), name, *layer);
  return layer;
}

// The samples' names: every source layer and every crate file of the manifest.
std::vector<std::string> sample_names(const char* kind) {
  std::vector<std::string> out;
  std::ifstream in(kSamples / "manifest.tsv");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    const std::string file = line.substr(0, line.find('\t'));
    if (file.empty() || file.starts_with("malformed/")) continue;
    if (std::string_view(kind) == "crate") {
      out.push_back(file);
    } else if (fs::exists(kSamples / "src" / (fs::path(file).stem().string() + ".usda")) &&
               file.find(".v0_") == std::string::npos) {
      out.push_back(fs::path(file).stem().string());
    }
  }
  if (out.empty()) out.push_back("");  // one skipped case when the samples are absent
  return out;
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param.empty() ? "none" : info.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Text -> crate -> layer gives the data of OpenUSD's own text of the crate
// file it wrote from the same source.
class CrateWriterSource : public testing::TestWithParam<std::string> {};
TEST_P(CrateWriterSource, RoundTripsToTheExpectedData) {
  if (GetParam().empty()) GTEST_SKIP() << "no samples at " << kSamples;
  std::shared_ptr<Layer> source;
  try {
    source = parsed(kSamples / "src" / (GetParam() + ".usda"));
  } catch (const ParseError& e) {
    GTEST_SKIP() << "the text parser refuses this source: " << e.what();
  }
  if (GetParam() == "path_expressions") {
    GTEST_SKIP() << "OpenUSD rewrites a path expression into its own canonical text when it writes it "
                    "(relative paths made absolute, predicate arguments quoted); this writer keeps the text";
  }
  const std::string bytes = write_crate(*source);
  auto back = read_back(bytes, GetParam() + ".usdc");
  auto expected = parsed(kSamples / "expected" / (GetParam() + ".usda"));
  const std::vector<std::string> diffs = test_support::layer_differences(*back, *expected);
  EXPECT_TRUE(diffs.empty()) << test_support::join_lines(diffs);
}
INSTANTIATE_TEST_SUITE_P(Samples, CrateWriterSource, testing::ValuesIn(sample_names("source")), test_name);

// Crate -> crate -> layer: OpenUSD's files written again read to the data of
// OpenUSD's text of them.
class CrateWriterCopy : public testing::TestWithParam<std::string> {};
TEST_P(CrateWriterCopy, RoundTripsToTheExpectedData) {
  if (GetParam().empty()) GTEST_SKIP() << "no samples at " << kSamples;
  const std::string original = test_support::read_text(kSamples / GetParam());
  auto first = read_back(original, GetParam());
  const std::string bytes = write_crate(*first);
  auto back = read_back(bytes, GetParam() + " (written again)");
  fs::path expected = kSamples / "expected" / GetParam();
  expected.replace_extension(".usda");
  // A sample kept without its text (too big to keep as text) is compared
  // with what was read from OpenUSD's file.
  const std::vector<std::string> diffs =
      fs::exists(expected) ? test_support::layer_differences(*back, *parsed(expected))
                           : test_support::layer_differences(*back, *first);
  EXPECT_TRUE(diffs.empty()) << test_support::join_lines(diffs);
}
INSTANTIATE_TEST_SUITE_P(Samples, CrateWriterCopy, testing::ValuesIn(sample_names("crate")), test_name);

TEST(CrateWriter, SaveChoosesCrateByNameOrByTheFormatRead) {
  test_support::TempDir dir("crate_writer");
  auto layer = create_new_layer(dir / "scene.usdc");
  layer->add_root_prim("World", Specifier::def, "Xform");
  layer->save();
  EXPECT_EQ(test_support::read_text(dir / "scene.usdc").substr(0, 8), kMagic);
  EXPECT_EQ(layer->file_format(), FileFormat::crate);
  layer->export_to(dir / "copy.usda");
  EXPECT_EQ(test_support::read_text(dir / "copy.usda").substr(0, 9), "#usda 1.0");
  layer->export_to(dir / "copy.usd");  // a ".usd" name keeps the layer's format
  EXPECT_EQ(test_support::read_text(dir / "copy.usd").substr(0, 8), kMagic);

  // A locked edit of a crate file reads it and saves it as crate again.
  edit_layer(dir / "copy.usd", [](Layer& edited) { edited.add_root_prim("Added", Specifier::over); });
  EXPECT_EQ(test_support::read_text(dir / "copy.usd").substr(0, 8), kMagic);
  auto reread = Layer::create_anonymous();
  const std::string saved = test_support::read_text(dir / "copy.usd");
  read_crate(std::span(reinterpret_cast<const std::uint8_t*>(saved.data()), saved.size()), "copy.usd", *reread);
  ASSERT_EQ(reread->root_prims().size(), 2U);
  EXPECT_EQ(reread->root_prims()[1]->name(), "Added");

  auto text = create_new_layer(dir / "plain.usd");
  text->add_root_prim("World", Specifier::def);
  text->save();
  EXPECT_EQ(test_support::read_text(dir / "plain.usd").substr(0, 9), "#usda 1.0");
}

std::shared_ptr<Layer> parsed_text(std::string_view body) {
  auto layer = Layer::create_anonymous();
  parse_usda("#usda 1.0\n" + std::string(body), "case.usda", *layer);
  return layer;
}

// Values the text parser keeps as written (metadata it does not model,
// attributes of old type names) are stored as the values OpenUSD reads from
// them, and read back to the same data.
TEST(CrateWriter, ValuesKeptAsTextRoundTrip) {
  struct Case {
    std::string_view what;
    std::string_view body;
  };
  constexpr Case kCases[] = {
      {"old value clip metadata on a prim",
       "def \"A\" (\n    clipActive = [(101, 0), (102, 1)]\n    clipTimes = [(101, 101), (102, 102.5)]\n"
       "    clipAssetPaths = [@./a.usd@, @b.usd@]\n    clipPrimPath = \"/Model\"\n"
       "    clipManifestAssetPath = @./manifest.usda@\n    clipTemplateAssetPath = \"clip.#.usd\"\n"
       "    clipTemplateStartTime = 101\n    clipTemplateEndTime = 102.5\n    clipTemplateStride = 0.5\n"
       "    clipTemplateActiveOffset = 0\n)\n{\n}\n"},
      {"old frame range of the layer", "(\n    startFrame = 1\n    endFrame = 24.5\n    framePrecision = 3\n)\n"},
      {"registered strings on a prim",
       "def \"A\" (\n    symmetricPeer = \"B\"\n    prefix = \"p_\"\n    suffix = \"_s\"\n)\n{\n}\n"},
      {"old type names in lower case",
       "def \"A\"\n{\n    vec3f[] extent = [(-1, -1, -1), (1, 1, 1.5)]\n    vec2d pair = (0.25, 2)\n"
       "    pointFloat[] p.timeSamples = {\n        1: [(0, 0, 0)],\n        2: [(1, 2, 3)],\n    }\n}\n"},
      {"bare names: a permission, an empty symmetry function, a display unit",
       "def \"A\" (\n    permission = private\n    symmetryFunction = \n)\n{\n    double x (\n        displayUnit = mm\n    )\n}\n"},
      {"metadata nobody registered, of each form",
       "def \"A\" (\n    anAsset = @a.usd@\n    assets = [@a.usd@]\n    names = [\"a\", \"b\"]\n"
       "    pairs = [(1, 2), (3, 4.5)]\n    triple = (1, 2, 3)\n    numbers = [1, 2.5]\n)\n{\n}\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto text = parsed_text(c.body);
    std::string bytes;
    ASSERT_NO_THROW(bytes = write_crate(*text));
    const std::vector<std::string> diffs = test_support::layer_differences(*read_back(bytes, "case.usdc"), *text);
    EXPECT_TRUE(diffs.empty()) << test_support::join_lines(diffs);
  }
}

// A layer large enough that every table of the writer grows many times:
// prims under prims and in variants, properties written after every prim,
// paths named by targets and connections before and after their specs,
// values that repeat and values that do not. It reads back to the same data,
// and a second write gives the same bytes.
TEST(CrateWriter, LargeLayerRoundTripsAndWritesTheSameBytesAgain) {
  std::string body = "(\n    defaultPrim = \"Root\"\n)\n\ndef Xform \"Root\"\n{\n";
  constexpr int kParts = 1500;
  for (int i = 0; i < kParts; ++i) {
    const std::string n = std::to_string(i);
    const std::string next = std::to_string((i + 1) % kParts);
    body += "    def Xform \"Part_" + n + "\" (\n        customData = {\n            int revision = " + n +
            "\n        }\n        variants = {\n            string look = \"a\"\n        }\n"
            "        prepend variantSets = \"look\"\n    )\n    {\n"
            "        double3 xformOp:translate = (" + n + ".5, 0, 1)\n"
            "        uniform token[] xformOpOrder = [\"xformOp:translate\"]\n"
            "        rel next = </Root/Part_" + next + "/Geom>\n"
            "        float weight.connect = </Root/Part_" + next + ".mass>\n"
            "        custom double mass = " + std::to_string(1 + i % 7) + ".25\n"
            "        def Mesh \"Geom\"\n        {\n"
            "            int[] faceVertexIndices = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, " + n + "]\n"
            "            point3f[] points = [(0, 0, " + n + "), (1, 0, 0), (0, 1, 0)]\n"
            "        }\n"
            "        variantSet \"look\" = {\n            \"a\" {\n"
            "                def Scope \"Extra\"\n                {\n                    int n = " + n + "\n"
            "                }\n                color3f tint = (1, 0, 0)\n            }\n"
            "            \"b\" {\n                color3f tint = (0, 0, 1)\n            }\n        }\n    }\n";
  }
  body += "}\n";
  auto text = parsed_text(body);
  const std::string bytes = write_crate(*text);
  const std::vector<std::string> diffs = test_support::layer_differences(*read_back(bytes, "large.usdc"), *text);
  EXPECT_TRUE(diffs.empty()) << test_support::join_lines(diffs);
  EXPECT_EQ(write_crate(*text), bytes);
}

// A path of 100,000 elements (a relationship target, and a connection to a
// property below the same prims) is written without a recursion or a text
// per element, within a bounded room, and reads back the same.
TEST(CrateWriter, DeepPathsRoundTrip) {
  constexpr int kDepth = 100000;
  std::string deep;
  deep.reserve(2 * kDepth);
  for (int i = 0; i < kDepth; ++i) deep += "/a";
  auto text = parsed_text("def \"A\"\n{\n    rel r = <" + deep + ">\n    double x.connect = <" + deep + "/b.c>\n}\n");
  const std::string outcome = test_support::run_with_memory_room(std::size_t{512} << 20, [&]() -> std::string {
    const std::vector<std::string> diffs = test_support::layer_differences(*read_back(write_crate(*text), "deep.usdc"), *text);
    return diffs.empty() ? "same" : test_support::join_lines(diffs);
  });
  EXPECT_EQ(outcome, "same");
}

// Saving `layer` as crate over an existing file is refused with `reason`
// (after the file's name), and the folder holds what it held: the old file,
// unchanged, and no temporary.
void expect_crate_save_refused(const Layer& layer, std::string_view reason) {
  test_support::TempDir dir("crate_writer");
  const fs::path out = dir / "out.usdc";
  const std::string before = "#usda 1.0\n";
  write_file_atomically(out, before);
  try {
    layer.export_to(out);
    ADD_FAILURE() << "no error";
  } catch (const UsdError& e) {
    EXPECT_EQ(std::string(e.what()), out.string() + ": cannot save layer: " + std::string(reason));
  }
  EXPECT_TRUE(test_support::read_text(out) == before) << "the old file was replaced";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"out.usdc"});
}

// Every text the file holds is ended by a NUL in its table of tokens: a
// string, token, name or documentation holding one is refused, wherever it
// is, naming the spec; the text form keeps it.
TEST(CrateWriter, StringsWithANulByteAreRefused) {
  using namespace std::string_literals;
  struct Case {
    std::string body;
    std::string_view reason;
  };
  const Case kCases[] = {
      {"def \"A\"\n{\n    string s = \"a\\x00b\"\n    string t = \"c\"\n}\n",
       "/A.s: cannot write a string with a NUL byte to a crate file"},
      {"def \"A\"\n{\n    token[] t = [\"x\", \"y\\x00\"]\n}\n",
       "/A.t: cannot write a string with a NUL byte to a crate file"},
      {"def \"A\"\n{\n    string x.timeSamples = {\n        1: \"a\\x00b\",\n    }\n}\n",
       "/A.x: cannot write a string with a NUL byte to a crate file"},
      // a raw NUL byte in the documentation
      {"def \"A\" (\n    doc = \"a\0b\"\n)\n{\n}\n"s, "/A: cannot write a string with a NUL byte to a crate file"},
      {"(\n    doc = \"a\0b\"\n)\n"s, "layer metadata: cannot write a string with a NUL byte to a crate file"},
      // a dictionary's key, metadata kept as text, a variant selection
      {"def \"A\" (\n    customData = {\n        int \"a\\x00b\" = 1\n    }\n)\n{\n}\n",
       "/A: cannot write a string with a NUL byte to a crate file"},
      {"def \"A\"\n{\n    double x (\n        unregistered = \"a\\x00b\"\n    )\n}\n",
       "/A.x: cannot write a string with a NUL byte to a crate file"},
      {"def \"A\" (\n    variants = {\n        string look = \"a\\x00b\"\n    }\n)\n{\n}\n",
       "/A: cannot write a string with a NUL byte to a crate file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reason);
    expect_crate_save_refused(*parsed_text(c.body), c.reason);
  }
  // The text form keeps the byte.
  test_support::TempDir dir("crate_writer");
  parsed_text(kCases[0].body)->export_to(dir / "out.usda");
  auto text = find_or_open_layer(dir / "out.usda");
  EXPECT_EQ(text->root_prims()[0]->attribute("s")->default_value(), Value("a\0b"s));
}

// customData holding `levels` dictionaries one inside the other, the
// innermost holding an int (levels + 1 below the field's value).
std::string nested_custom_data(int levels) {
  std::string body = "def \"A\" (\n    customData = {\n";
  for (int i = 0; i < levels; ++i) body += "dictionary d = {\n";
  body += "int x = 1\n";
  for (int i = 0; i < levels; ++i) body += "}\n";
  return body + "}\n)\n{\n}\n";
}

// What the crate reader would refuse or read differently is refused, naming
// the spec, before anything is written: text that the text parser takes and
// OpenUSD's does not, and nesting deeper than the reader reads.
TEST(CrateWriter, WhatWouldNotReadBackIsRefused) {
  struct Case {
    std::string body;
    std::string_view reason;
  };
  const Case kCases[] = {
      // bare names that are not names, or not a permission
      {"def \"A\" (\n    symmetryFunction = \xff\xfe\n)\n{\n}\n",
       "/A: cannot write metadata symmetryFunction that is not a name to a crate file"},
      {"def \"A\"\n{\n    double x (\n        displayUnit = a:b\n    )\n}\n",
       "/A.x: cannot write metadata displayUnit that is not a name to a crate file"},
      {"def \"A\" (\n    permission = foo\n)\n{\n}\n",
       "/A: cannot write metadata permission that is not public or private to a crate file"},
      // a variant set with no variants (dropped on reading), also in a variant
      {"def \"A\"\n{\n    variantSet \"look\" = {\n    }\n}\n", "/A: cannot write an empty variant set to a crate file"},
      {"def \"A\"\n{\n    variantSet \"v\" = {\n        \"x\" {\n            variantSet \"look\" = {\n            }\n"
       "        }\n    }\n}\n",
       "/A{v=x}: cannot write an empty variant set to a crate file"},
      // a selection the file would hold as a string
      {"def \"A\" (\n    variants = {\n        token look = \"a\"\n    }\n)\n{\n}\n",
       "/A: cannot write a variant selection that is not a string to a crate file"},
      {nested_custom_data(64), "/A: cannot write values nested more than 64 deep to a crate file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reason);
    expect_crate_save_refused(*parsed_text(c.body), c.reason);
  }

  // At the reader's limits, written and read back.
  auto deepest_values = parsed_text(nested_custom_data(63));
  std::vector<std::string> diffs =
      test_support::layer_differences(*read_back(write_crate(*deepest_values), "values.usdc"), *deepest_values);
  EXPECT_TRUE(diffs.empty()) << test_support::join_lines(diffs);
  // Prims (made here: the text parser stops at the same depth) nest 256
  // deep, the root prim first.
  auto prims = Layer::create_anonymous();
  PrimSpec* prim = &prims->add_root_prim("a", Specifier::def);
  for (int depth = 2; depth <= 256; ++depth) prim = &prim->add_child("a", Specifier::def);
  diffs = test_support::layer_differences(*read_back(write_crate(*prims), "prims.usdc"), *prims);
  EXPECT_TRUE(diffs.empty()) << test_support::join_lines(diffs);
  prim->add_child("a", Specifier::def);
  std::string deepest;
  for (int depth = 1; depth <= 257; ++depth) deepest += "/a";
  expect_crate_save_refused(*prims, deepest + ": cannot write prims nested more than 256 deep to a crate file");
}

// What crate cannot hold is refused before anything is written, and the
// message names the file once and the spec.
TEST(CrateWriter, RefusalsNameTheFileAndTheSpec) {
  struct Case {
    std::string_view body;
    std::string_view reason;
  };
  constexpr Case kCases[] = {
      // relocates belong to the layer in crate files
      {"def \"A\" (\n    relocates = {\n        <B>: <C>\n    }\n)\n{\n}\n",
       "/A: cannot write prim-level relocates to a crate file"},
      // a type name nobody knows, with a value of no known form
      {"def \"A\"\n{\n    foo x = (1, 2)\n}\n",
       "/A.x: cannot write the value text \"(1, 2)\" of type foo to a crate file"},
      // metadata mixing numbers and strings
      {"def \"A\"\n{\n    double y (\n        odd = (1, \"a\")\n    )\n}\n",
       "/A.y: cannot write the value text \"(1, \"a\")\" of metadata odd to a crate file"},
      {"(\n    odd = [(1, \"a\")]\n)\n",
       "layer metadata: cannot write the value text \"[(1, \"a\")]\" of metadata odd to a crate file"},
  };
  test_support::TempDir dir("crate_writer");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reason);
    auto layer = parsed_text(c.body);
    const fs::path out = dir / "out.usdc";
    try {
      layer->export_to(out);
      ADD_FAILURE() << "no error";
    } catch (const UsdError& e) {
      EXPECT_EQ(std::string(e.what()), out.string() + ": cannot save layer: " + std::string(c.reason));
    }
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
}  // namespace usd::crate
