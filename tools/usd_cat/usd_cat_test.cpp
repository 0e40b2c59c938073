#include "tools/usd_cat/usd_cat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kLayer =
    "#usda 1.0\n"
    "(\n"
    "    defaultPrim = \"Car\"\n"
    ")\n"
    "\n"
    "def Xform \"Car\"\n"
    "{\n"
    "    double mass = 1200\n"
    "}\n"
    "\n";

class UsdCatTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, std::string_view text) { return tmp_.write(name, text); }
  static std::string read(const std::filesystem::path& p) { return test_support::read_text(p); }
  int run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    return usd_cat_main(args, out_, err_);
  }

  test_support::TempDir tmp_{"usd_cat_test"};
  const std::filesystem::path& dir_ = tmp_.path();
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(UsdCatTest, WritesTheLayerToStandardOutputOrAFile) {
  const auto in = write("in.usda", "#usda 1.0\n(\n defaultPrim = 'Car'\n)\ndef Xform \"Car\" { double mass = 1200 }\n");
  EXPECT_EQ(run({in.string()}), 0);
  EXPECT_EQ(out_.str(), kLayer);
  EXPECT_EQ(err_.str(), "");

  const auto out = dir_ / "out.usda";
  EXPECT_EQ(run({in.string(), "-o", out.string()}), 0);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(read(out), kLayer);
  EXPECT_EQ(run({"--output", (dir_ / "again.usda").string(), out.string()}), 0);
  EXPECT_EQ(read(dir_ / "again.usda"), kLayer);
}

TEST_F(UsdCatTest, OutputThroughALinkKeepsTheLinkAndAFolderIsAnError) {
  const auto in = write("in.usda", kLayer);
  const auto real = write("real/layer.usda", "#usda 1.0\n");
  std::filesystem::create_symlink("real/layer.usda", dir_ / "link.usda");
  EXPECT_EQ(run({in.string(), "-o", (dir_ / "link.usda").string()}), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.usda"));
  EXPECT_EQ(read(real), kLayer);

  EXPECT_EQ(run({in.string(), "-o", (dir_ / "real").string()}), 1);
  EXPECT_EQ(err_.str(), "usd_cat: " + (dir_ / "real").string() + ": cannot save layer: Is a directory\n");
}

TEST_F(UsdCatTest, ReportsUnreadableLayers) {
  EXPECT_EQ(run({(dir_ / "missing.usda").string()}), 1);
  EXPECT_EQ(err_.str(), "usd_cat: " + (dir_ / "missing.usda").string() + ": no such file\n");

  const auto bad = write("bad.usda", "#usda 1.0\ndef \"A\" {\n    int x = \"1\"\n}\n");
  EXPECT_EQ(run({bad.string()}), 1);
  EXPECT_THAT(err_.str(), StartsWith("usd_cat: "));
  EXPECT_THAT(err_.str(), HasSubstr("bad.usda:3:13: expected an integer for int, found '\"1\"'"));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(UsdCatTest, BadCommandLinesPrintUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string_view message;
  };
  const Case kCases[] = {
      {{}, "usd_cat: no input layer given\n"},
      {{"a.usda", "b.usda"}, "usd_cat: only one input layer may be given\n"},
      {{"a.usda", "-o"}, "usd_cat: -o needs a file name\n"},
      {{"--frobnicate", "a.usda"}, "usd_cat: unknown option --frobnicate\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(run(c.args), 2);
    EXPECT_THAT(err_.str(), StartsWith(std::string(c.message) + "usage: usd_cat"));
  }
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_THAT(out_.str(), StartsWith("usage: usd_cat <in.usda> [-o out.usda]\n"));
}

TEST_F(UsdCatTest, FlattenWritesTheComposedStage) {
  write("sub.usda", "#usda 1.0\n\nover \"Car\"\n{\n    double mass = 1500\n    double drag = 0.4\n}\n");
  write("wheel.usda", "#usda 1.0\n(\n    defaultPrim = \"Wheel\"\n)\n\ndef \"Wheel\"\n{\n    double radius = 0.3\n}\n");
  const auto root = write("root.usda",
                          "#usda 1.0\n(\n    defaultPrim = \"Car\"\n    subLayers = [\n        @./sub.usda@,\n"
                          "        @./missing.usda@\n    ]\n)\n\ndef Xform \"Car\"\n{\n    double drag = 0.3\n\n"
                          "    def \"Wheel\" (\n        references = @./wheel.usda@\n    )\n    {\n    }\n}\n");
  EXPECT_EQ(run({root.string(), "--flatten"}), 0);
  EXPECT_EQ(out_.str(),
            "#usda 1.0\n"
            "(\n"
            "    defaultPrim = \"Car\"\n"
            "    doc = \"\"\"Generated from Composed Stage of root layer " + root.string() + "\n"
            "\"\"\"\n"
            ")\n"
            "\n"
            "def Xform \"Car\"\n"
            "{\n"
            "    double drag = 0.3\n"
            "    double mass = 1500\n"
            "\n"
            "    def \"Wheel\"\n"
            "    {\n"
            "        double radius = 0.3\n"
            "    }\n"
            "}\n"
            "\n");
  // The missing sublayer is reported; the stage still flattens.
  EXPECT_EQ(err_.str(), "usd_cat: warning: " + root.string() + ": sublayer @./missing.usda@ skipped: file not found: " +
                            (dir_ / "missing.usda").string() + "\n");
}

}  // namespace
}  // namespace tools
