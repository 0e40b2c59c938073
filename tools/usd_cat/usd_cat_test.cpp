#include "tools/usd_cat/usd_cat.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace tools {
namespace {

using ::testing::ElementsAre;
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

  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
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

// Whatever ends the run, the command prints one line naming the file and
// exits 1; it never ends on an uncaught exception.
TEST_F(UsdCatTest, FailuresNameTheFileInsteadOfAborting) {
  // A sparse file of 1 TiB: more than the process could hold.
  const auto huge = dir_ / "huge.usda";
  { std::ofstream(huge) << "#usda 1.0\n"; }
  std::filesystem::resize_file(huge, std::uintmax_t{1} << 40);
  EXPECT_EQ(run({huge.string()}), 1);
  EXPECT_EQ(err_.str(), "usd_cat: " + huge.string() + ": cannot read file: File too large\n");

  // A relative input once the current folder has been removed.
  write("in.usda", kLayer);
  const auto before = std::filesystem::current_path();
  std::filesystem::create_directory(dir_ / "gone");
  std::filesystem::current_path(dir_ / "gone");
  std::filesystem::remove(dir_ / "gone");
  const int code = run({"in.usda"});
  std::filesystem::current_path(before);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err_.str(), "usd_cat: in.usda: cannot find the current folder: No such file or directory\n");
  EXPECT_EQ(out_.str(), "");
}

// A referenced layer too large to hold is skipped with a warning; the rest
// of the stage flattens.
TEST_F(UsdCatTest, FlattenWarnsOfAReferencedFileTooLargeToHold) {
  const auto huge = dir_ / "huge.usda";
  { std::ofstream(huge) << "#usda 1.0\n"; }
  std::filesystem::resize_file(huge, std::uintmax_t{1} << 40);
  const auto root = write("root.usda",
                          "#usda 1.0\n\ndef \"Car\" (\n    references = @./huge.usda@\n)\n{\n    double mass = 1\n}\n");
  EXPECT_EQ(run({root.string(), "--flatten"}), 0);
  EXPECT_THAT(err_.str(), StartsWith("usd_cat: warning: "));
  EXPECT_THAT(err_.str(), HasSubstr(huge.string() + ": cannot read file: File too large\n"));
  EXPECT_THAT(out_.str(), HasSubstr("double mass = 1"));
}

// The user may name a pipe as the input (usd_cat <(make_layer), /dev/stdin):
// it is read to its end.
TEST_F(UsdCatTest, ReadsANamedPipe) {
  const auto fifo = dir_ / "pipe.usda";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << kLayer; });
  EXPECT_EQ(run({fifo.string()}), 0);
  writer.join();
  EXPECT_EQ(out_.str(), kLayer);
}

// -o onto a file the user may not write fails naming it and leaves it as it was.
TEST_F(UsdCatTest, OutputTheUserMayNotWriteIsLeftAsItWas) {
  const auto in = write("in.usda", kLayer);
  const auto out = write("out.usdc", "old");
  std::filesystem::permissions(out, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                        std::filesystem::perms::others_read);
  test_support::share_with_unprivileged_user(dir_);
  const test_support::UnprivilegedRun result = test_support::run_unprivileged([&] {
    const int code = run({in.string(), "-o", out.string()});
    return std::to_string(code) + " " + err_.str();
  });
  if (!result.skipped.empty()) GTEST_SKIP() << result.skipped;
  EXPECT_EQ(result.result,
            "1 usd_cat: " + out.string() + ": cannot save layer: no write permission for existing output file\n");
  EXPECT_EQ(read(out), "old");
  EXPECT_THAT(files(), ElementsAre("in.usda", "out.usdc"));
}

// Saves of the output killed midway left temporaries beside it: -o removes
// those nobody holds, and keeps a live save's and other files'.
TEST_F(UsdCatTest, OutputRemovesTheTemporariesOfKilledSaves) {
  const auto in = write("in.usda", kLayer);
  write(".out.usda.tmp.4242.1", "killed");
  write(".out.usda.tmp.4242.2.9f3a", "killed again");
  write(".other.usda.tmp.4242.1", "another file's");
  const auto live = write(".out.usda.tmp.4243.1", "still writing");
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(run({in.string(), "-o", (dir_ / "out.usda").string()}), 0);
  ::close(held);
  EXPECT_THAT(files(), ElementsAre(".other.usda.tmp.4242.1", ".out.usda.tmp.4243.1", "in.usda", "out.usda"));
  EXPECT_EQ(read(dir_ / "out.usda"), kLayer);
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
