// Release freezing: the release file of the sample product byte for byte and
// read back, the failures and their order, names, times, the commit and the
// source pointer, and what is copied.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/date_time.h"
#include "base/errors.h"
#include "base/process.h"
#include "base/utf8.h"
#include "core/releases/releases.h"
#include "core/releases/test_support.h"
#include "platform/schema_migration.h"
#include "tests/support/racing_processes.h"
#include "tests/support/unprivileged.h"
#include "usd/errors.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"
#include "usd/stage.h"

namespace core::releases {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testing::read_text;
using testing::Workspace;

const base::DateTime kNoon(2026, 4, 19, 12, 0, 0, 0, 0min);

// Attribute names of the release prim, in the file's order.
std::vector<std::string> names_in(const std::filesystem::path& release) {
  std::vector<std::string> names;
  const auto layer = usd::find_or_open_layer(release);
  for (const auto& p : layer->root_prims().front()->properties()) names.push_back(p->name());
  return names;
}

TEST(FreezeRelease, SampleProductGoldenFileAndReadback) {
  Workspace ws;
  const auto root = ws.copy_sample(ws.root() / "products");
  auto git = ws.fake_git({.out = "1a2b3c4\n"});
  const ReleaseFreezeResult r =
      freeze_release(root, "2026-04-19-gate-pass", {.notes = "Gate pass before the design review", .timestamp = kNoon});
  const auto file = root.parent_path() / "releases/2026-04-19-gate-pass.usda";
  EXPECT_EQ(r.dump(), (base::Record{{"status", "frozen"},
                                    {"version", "2026-04-19-gate-pass"},
                                    {"path", file.string()},
                                    {"source", root.string()},
                                    {"timestamp", "2026-04-19T12:00:00+00:00"},
                                    {"git_commit", "1a2b3c4"},
                                    {"attributes_captured", 51}})
                          .dump());
  EXPECT_EQ(read_text(file), read_text(OVIMEL_TEST_SOURCE_DIR "/testdata/golden_release.usda"));

  const std::optional<ReleaseSnapshot> back = read_release(root, "2026-04-19-gate-pass");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->metadata.dump(),
            (base::Record{{"version", "2026-04-19-gate-pass"},
                          {"timestamp", "2026-04-19T12:00:00+00:00"},
                          {"notes", "Gate pass before the design review"},
                          {"git_commit", "1a2b3c4"},
                          {"source", "products/sedan/sedan.usda"},
                          {"validation_summary", "aero FAIL (Cd=0.285 > 0.260) · dynamics 3/3 pass"},
                          {"path", file.string()}})
                .dump());
  // Typed values: a double stays a double (zero included), a text a text, an
  // array an array; the release prim's own schema values come last.
  std::map<std::string, usd::Value> values(back->attributes.begin(), back->attributes.end());
  EXPECT_EQ(back->attributes.size(), 53u);  // the 51 copies, purpose and visibility of the Xform
  EXPECT_TRUE(values.at("targetCmPitch").holds<double>());
  EXPECT_EQ(values.at("targetCmPitch").get<double>(), 0.0);
  EXPECT_EQ(values.at("vehicleName").get<std::string>(), "OVM Form-K Sedan");
  EXPECT_EQ(values.at("resultsHistory").get<std::vector<std::string>>().size(), 3u);
  EXPECT_EQ(values.at("visibility").get<usd::Token>().text, "inherited");
  EXPECT_EQ(back->attributes.front().first, "bodyStyle");
}

TEST(FreezeRelease, FailuresInOrder) {
  Workspace ws;
  const auto root = ws.write_product("p/p.usda", "    double a = 1\n");
  const auto releases = root.parent_path() / "releases";
  struct Case {
    std::filesystem::path root;
    std::string version;
    std::string want;
  };
  const Case before_folder[] = {
      {ws.root() / "p/missing.usda", "v1", "Product USD not found: " + (ws.root() / "p/missing.usda").string()},
      {root, "", "Invalid version: ''"},
      {root, "   ", "Invalid version: '   '"},
      {root, "\t\n", "Invalid version: '\\t\\n'"},
      {root, "\xc2\xa0", "Invalid version: '\\xa0'"},  // a no-break space only
  };
  for (const Case& c : before_folder) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(freeze_release(c.root, c.version).dump(),
              (base::Record{{"status", "error"}, {"error", c.want}}).dump());
    EXPECT_FALSE(std::filesystem::exists(releases));
  }

  ASSERT_EQ(freeze_release(root, " Q2 beta ", {.timestamp = kNoon})["status"], "frozen");
  const auto file = releases / "Q2_beta.usda";
  const std::string first = read_text(file);
  EXPECT_EQ(freeze_release(root, "Q2 beta", {.notes = "again"}).dump(),
            (base::Record{{"status", "error"},
                          {"error", "Release Q2_beta already exists at " + file.string() +
                                        ". Pass force=True to overwrite."}})
                .dump());
  EXPECT_EQ(read_text(file), first);

  const auto no_default = ws.scratch() / "ws/q/q.usda";
  std::filesystem::create_directories(no_default.parent_path());
  std::ofstream(no_default) << "#usda 1.0\ndef Xform \"P\"\n{\n}\n";
  EXPECT_EQ(freeze_release(no_default, "v1")["error"], "Product USD has no default prim");
  EXPECT_TRUE(std::filesystem::is_directory(ws.root() / "q/releases"));  // made before the check
  EXPECT_TRUE(std::filesystem::is_empty(ws.root() / "q/releases"));

  std::filesystem::create_directories(releases / "odd.usda");  // a folder where the file would go
  EXPECT_EQ(freeze_release(root, "odd", {.force = true})["error"],
            "Could not create release layer at " + (releases / "odd.usda").string());
}

TEST(FreezeRelease, ForceRewritesTheWholeFile) {
  Workspace ws;
  auto git = ws.fake_git({.out = "1a2b3c4\n"});
  const auto root = ws.write_product("p/p.usda", "    double a = 1\n    double b = 2\n");
  ASSERT_EQ(freeze_release(root, "v1", {.timestamp = kNoon})["attributes_captured"], 2);
  ws.write_product("p/p.usda", "    double a = 3\n");
  auto no_git = ws.fake_git({.exit_code = 128});
  const auto r = freeze_release(root, "v1", {.notes = "n", .force = true, .timestamp = kNoon});
  EXPECT_EQ(r["attributes_captured"], 1);
  EXPECT_TRUE(r["git_commit"].is_null());
  // The attribute the product lost and the commit that could not be read are gone.
  EXPECT_THAT(names_in(root.parent_path() / "releases/v1.usda"),
              ElementsAre("ovimel:release:version", "ovimel:release:timestamp", "ovimel:release:notes",
                          "ovimel:release:source", "ovimel:release:validation_summary", "a"));
}

TEST(FreezeRelease, FreezesAtOnceMakeOneWholeRelease) {
  Workspace ws;
  auto git = ws.fake_git({.out = "1a2b3c4\n"});
  const auto root = ws.write_product("p/p.usda", "    double a = 1\n    string b = \"x\"\n");
  const auto file = root.parent_path() / "releases/v1.usda";
  constexpr int kCallers = 10;
  const std::string exists = (base::Record{{"status", "error"},
                                           {"error", "Release v1 already exists at " + file.string() +
                                                         ". Pass force=True to overwrite."}})
                                 .dump();

  // Without force: one caller freezes, every other one is told the release exists.
  const std::vector<std::string> plain = test_support::race_processes(kCallers, [&](int i) {
    return freeze_release(root, "v1", {.notes = "caller " + std::to_string(i)}).dump();
  });
  std::vector<std::string> others;
  int frozen = -1;
  for (int i = 0; i < kCallers; ++i) {
    if (plain[i].starts_with(R"({"status":"frozen")")) {
      EXPECT_EQ(frozen, -1) << "frozen twice: " << ::testing::PrintToString(plain);
      frozen = i;
    } else {
      others.push_back(plain[i]);
    }
  }
  ASSERT_NE(frozen, -1) << ::testing::PrintToString(plain);
  EXPECT_THAT(others, ::testing::Each(exists));
  EXPECT_EQ(read_release(root, "v1")->metadata["notes"], "caller " + std::to_string(frozen));

  // With force: every caller rewrites it in turn; one whole release is left.
  const std::vector<std::string> forced = test_support::race_processes(kCallers, [&](int i) {
    return freeze_release(root, "v1", {.notes = "forced " + std::to_string(i), .force = true})["status"]
        .get<std::string>();
  });
  EXPECT_THAT(forced, ::testing::Each("frozen"));
  EXPECT_THAT(names_in(file), ElementsAre("ovimel:release:version", "ovimel:release:timestamp", "ovimel:release:notes",
                                          "ovimel:release:git_commit", "ovimel:release:source",
                                          "ovimel:release:validation_summary", "a", "b"));
  EXPECT_THAT(read_release(root, "v1")->metadata["notes"].get<std::string>(), ::testing::StartsWith("forced "));
  // Nothing but the release and its lock is left in the folder.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) left.push_back(e.path().filename());
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("v1.usda", ".v1.usda.lock"));
}

TEST(FreezeRelease, VersionsAreFileNamesInsideReleases) {
  Workspace ws;
  const auto root = ws.write_product("p/p.usda", "    double a = 1\n");
  struct Case {
    std::string version;
    std::string file;
  };
  const Case cases[] = {
      {"rel-0.1", "rel-0.1.usda"},
      {"  Q2 beta  ", "Q2_beta.usda"},
      {"2026/04/19 gate pass!", "2026_04_19_gate_pass_.usda"},
      {"..", "...usda"},
      {"../x", ".._x.usda"},
      {"a/b", "a_b.usda"},
      {"/etc/passwd", "_etc_passwd.usda"},
      {"caf\xc3\xa9 \xe2\x80\x94 1", "caf_1.usda"},  // a run of non-ASCII and blanks is one "_"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const auto r = freeze_release(root, c.version);
    EXPECT_EQ(r["path"], (root.parent_path() / "releases" / c.file).string());
    EXPECT_TRUE(std::filesystem::is_regular_file(root.parent_path() / "releases" / c.file));
    EXPECT_EQ(read_release(root, c.version)->metadata["version"], r["version"]);
  }
  EXPECT_FALSE(std::filesystem::exists(root.parent_path() / "x.usda"));
  EXPECT_FALSE(std::filesystem::exists(ws.root() / "p/releases/a"));
}

TEST(FreezeRelease, TimesAreUsedAsGiven) {
  Workspace ws;
  const auto root = ws.write_product("p/p.usda", "    double a = 1\n");
  EXPECT_EQ(freeze_release(root, "aware", {.timestamp = kNoon})["timestamp"], "2026-04-19T12:00:00+00:00");
  EXPECT_EQ(freeze_release(root, "naive", {.timestamp = base::DateTime(2026, 4, 19, 12, 0, 0)})["timestamp"],
            "2026-04-19T12:00:00");
  EXPECT_EQ(freeze_release(root, "plus2", {.timestamp = base::DateTime(2026, 4, 19, 14, 0, 0, 5, 2h)})["timestamp"],
            "2026-04-19T14:00:00.000005+02:00");
  base::ScopedFakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 4 / 19} + 5h + 10min + 482913us);
  EXPECT_EQ(freeze_release(root, "now")["timestamp"], "2026-04-19T05:10:00.482913+00:00");
  EXPECT_EQ(read_release(root, "naive")->metadata["timestamp"], "2026-04-19T12:00:00");
}

TEST(FreezeRelease, CommitOfTheWorkspaceOrNone) {
  Workspace ws;
  const auto root = ws.write_product("p/p.usda", "    double a = 1\n");
  auto commit_of = [&](const char* version) {
    const auto r = freeze_release(root, version);
    const bool in_file = read_release(root, version)->metadata["git_commit"] == r["git_commit"];
    EXPECT_TRUE(in_file) << version;
    return r["git_commit"];
  };
  // A real repository with one commit, the workspace root its working tree.
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    const auto out = base::run(args, {.timeout = 30s, .cwd = ws.root()});
    EXPECT_TRUE(out.succeeded()) << out.stderr_text;
    return base::strip(out.stdout_text);
  };
  EXPECT_TRUE(commit_of("no-repository").is_null());
  (void)git({"init", "-q"});
  (void)git({"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "--allow-empty", "-m", "one"});
  EXPECT_EQ(commit_of("repository"), git({"rev-parse", "--short", "HEAD"}));
  {
    auto fake = ws.fake_git({.out = "  9f8e7d6\n"});
    EXPECT_EQ(commit_of("fixed"), "9f8e7d6");
  }
  {
    auto fake = ws.fake_git({.err = "fatal: not a git repository\n", .exit_code = 128});
    EXPECT_TRUE(commit_of("exit-128").is_null());
  }
  {
    detail::ScopedGitTimeout limit(300ms);  // the stand-in sleeps past it
    auto fake = ws.fake_git({.out = "9f8e7d6\n", .sleep_seconds = 2});
    EXPECT_TRUE(commit_of("slow").is_null());
  }
  {
    fake_tools::ScopedEnv path("PATH", (ws.scratch() / "empty").string());
    EXPECT_TRUE(commit_of("no-git").is_null());
  }
  ws.locator().fail_with("no workspace");  // git needs the root too, and the source pointer fails
  EXPECT_THROW((void)freeze_release(root, "no-root"), base::RuntimeError);
  EXPECT_FALSE(std::filesystem::exists(root.parent_path() / "releases/no-root.usda"));
}

TEST(FreezeRelease, SourceRelativeInsideTheWorkspaceElseAbsolute) {
  Workspace ws;
  const auto inside = ws.write_product("products/sedan/sedan.usda", "    double a = 1\n");
  EXPECT_EQ(read_release(inside, freeze_release(inside, "v")["version"].get<std::string>())->metadata["source"],
            "products/sedan/sedan.usda");
  // A sibling folder whose name begins with the workspace root's name is outside it.
  const auto sibling = ws.scratch() / "ws-other/p.usda";
  std::filesystem::create_directories(sibling.parent_path());
  std::filesystem::copy_file(inside, sibling);
  (void)freeze_release(sibling, "v");
  EXPECT_EQ(read_release(sibling, "v")->metadata["source"], sibling.string());
  // Reached through a link: the resolved file is what counts.
  std::filesystem::create_directory_symlink(ws.root() / "products", ws.scratch() / "link");
  const auto r = freeze_release(ws.scratch() / "link/sedan/sedan.usda", "w");
  EXPECT_EQ(r["source"], inside.string());
  EXPECT_EQ(read_release(inside, "w")->metadata["source"], "products/sedan/sedan.usda");
}

TEST(FreezeRelease, WhatIsCopied) {
  Workspace ws;
  const auto root = ws.scratch() / "ws/p/p.usda";
  std::filesystem::create_directories(root.parent_path() / "layers");
  std::ofstream(root.parent_path() / "layers/more.usda") << R"(#usda 1.0
over "P"
{
    double fromSublayer = 2
}
)";
  std::ofstream(root) << R"(#usda 1.0
(
    defaultPrim = "P"
    subLayers = [
        @./layers/more.usda@
    ]
)

def Xform "P"
{
    double zero = 0 (
        doc = "Kept although false."
    )
    string empty = ""
    bool off = 0
    double[] none_yet = []
    double undocumented = 1 (
        doc = ""
    )
    string ovimel:release:notes = "the product's own"
    double sampled.timeSamples = {
        0: 1,
    }
    double blocked = None
    double declared
    token purpose = "render"
    rel target = </P>

    def Scope "Child"
    {
        double inner = 1
    }
}
)";
  const auto r = freeze_release(root, "v", {.notes = "mine"});
  EXPECT_EQ(r["attributes_captured"], 7);
  const auto release = root.parent_path() / "releases/v.usda";
  EXPECT_THAT(names_in(release),
              ElementsAre("ovimel:release:version", "ovimel:release:timestamp", "ovimel:release:notes",
                          "ovimel:release:source", "ovimel:release:validation_summary", "empty", "fromSublayer",
                          "none_yet", "off", "purpose", "undocumented", "zero"));
  const auto layer = usd::find_or_open_layer(release);
  const usd::PrimSpec& prim = *layer->root_prims().front();
  EXPECT_TRUE(prim.children().empty());
  EXPECT_EQ(prim.attribute("zero")->documentation(), "Kept although false.");
  EXPECT_FALSE(prim.attribute("undocumented")->has_field("documentation"));
  EXPECT_EQ(prim.attribute("ovimel:release:notes")->default_value(), usd::Value("mine"));
  EXPECT_TRUE(prim.attribute("purpose")->custom());  // every copy is a new custom, varying attribute
  EXPECT_EQ(prim.attribute("purpose")->type_name(), "token");
  EXPECT_EQ(layer->default_prim(), "P");
  EXPECT_TRUE(layer->sublayer_paths().empty());
}

TEST(FreezeRelease, AFailedSaveIsAnErrorNotAFrozenRelease) {
  Workspace ws;
  const auto root = ws.write_product("p/p.usda", "    double a = 1\n");
  // The release file is a link into a folder nobody can create files in, not even root.
  std::filesystem::create_directories(root.parent_path() / "releases");
  std::filesystem::create_symlink("/proc/self/release.usda", root.parent_path() / "releases/v1.usda");
  EXPECT_THROW((void)freeze_release(root, "v1"), usd::UsdError);
  EXPECT_EQ(read_release(root, "v1"), std::nullopt);
}

// A frozen release the user made read-only stays as it is, even forced.
TEST(FreezeRelease, ForceLeavesAReleaseMadeReadOnly) {
  Workspace ws;
  auto no_git = ws.fake_git({.exit_code = 128});
  const auto root = ws.write_product("p/p.usda", "    double a = 1\n");
  ASSERT_EQ(freeze_release(root, "v1", {.timestamp = kNoon})["status"], "frozen");
  const auto release = root.parent_path() / "releases/v1.usda";
  const std::string before = read_text(release);
  std::filesystem::permissions(release, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                            std::filesystem::perms::others_read);
  test_support::share_with_unprivileged_user(ws.scratch());
  const test_support::UnprivilegedRun run = test_support::run_unprivileged([&]() -> std::string {
    return freeze_release(root, "v1", {.notes = "again", .force = true, .timestamp = kNoon}).dump();
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.result,
            "exception: " + release.string() + ": cannot save layer: no write permission for existing output file");
  EXPECT_EQ(read_text(release), before);
}

TEST(FreezeRelease, EmptyWorkspaceSlotFailsBeforeAnythingIsMade) {
  Workspace ws;
  const auto root = ws.write_product("p/p.usda", "    double a = 1\n");
  platform::ScopedService<platform::WorkspaceLocator> none(platform::workspace_locator(), nullptr);
  EXPECT_THAT([&] { (void)freeze_release(root, "v1"); },
              ThrowsMessage<base::ImportError>(StrEq("No module named 'workspace'")));
  EXPECT_FALSE(std::filesystem::exists(root.parent_path() / "releases"));
}

}  // namespace
}  // namespace core::releases
