#include "platform/run_store.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "platform/fakes/fake_run_store.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(RunStore, DefaultIsInstalledAndMakesTheRunFolder) {
  test_support::TempDir dir("run_store");
  const auto made = run_store().get()->run_dir(dir / "sedan", "chrono_9.0.1", "20260419T051010");
  EXPECT_EQ(made, dir / "sedan/simulation_runs/chrono_9.0.1/20260419T051010");
  EXPECT_TRUE(std::filesystem::is_directory(made));
  // A second call finds the folder there.
  EXPECT_EQ(run_store().get()->run_dir(dir / "sedan", "chrono_9.0.1", "20260419T051010"), made);
}

TEST(RunStore, DefaultKeepsARelativeProductFolderRelative) {
  test_support::TempDir dir("run_store");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const auto made = make_default_run_store()->run_dir(".", "xlb", "20260101T000000");
  std::filesystem::current_path(old);
  EXPECT_EQ(made.string(), "simulation_runs/xlb/20260101T000000");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "simulation_runs/xlb/20260101T000000"));
}

TEST(RunStore, DefaultRefusesNamesThatLeaveTheRunsFolder) {
  test_support::TempDir dir("run_store");
  const auto store = make_default_run_store();
  struct Case {
    std::string solver;
    std::string stamp;
  };
  const Case bad[] = {
      {"", "20260101T000000"},                   // empty solver
      {".", "20260101T000000"},                  // the runs folder itself
      {"..", "20260101T000000"},                 // its parent
      {"../../etc", "20260101T000000"},          // a separator
      {"/abs", "20260101T000000"},               // an absolute path
      {std::string("a\0b", 3), "20260101T000000"},  // NUL
      {"chrono", ""},                            // empty stamp
      {"chrono", ".."},                          // stamp climbing out
      {"chrono", "2026/01"},                     // stamp with a separator
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.solver + "|" + c.stamp);
    EXPECT_THROW((void)store->run_dir(dir / "p", c.solver, c.stamp), base::ValueError);
  }
  EXPECT_THAT([&] { (void)store->run_dir(dir / "p", "../x", "20260101T000000"); },
              ThrowsMessage<base::ValueError>(StrEq("solver must be one plain folder name, not '../x'")));
  EXPECT_FALSE(std::filesystem::exists(dir / "p"));
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST(RunStore, EmptiedSlotIsAnImportErrorAndTheFakeRecordsCalls) {
  {
    ScopedService<RunStore> none(run_store(), nullptr);
    EXPECT_THAT([] { (void)run_store().get(); }, ThrowsMessage<base::ImportError>(StrEq("No module named 'run_store'")));
  }
  EXPECT_TRUE(run_store().installed());  // the default is back

  test_support::TempDir dir("run_store");
  auto fake = std::make_shared<FakeRunStore>();
  ScopedService<RunStore> scoped(run_store(), fake);
  const auto made = run_store().get()->run_dir(dir / "p", "chrono", "20260101T000000");
  EXPECT_TRUE(std::filesystem::is_directory(made));
  fake->fail_with("disk full");
  EXPECT_THAT([&] { (void)run_store().get()->run_dir(dir / "p", "chrono", "x"); },
              ThrowsMessage<base::RuntimeError>(StrEq("disk full")));
  ASSERT_EQ(fake->calls().size(), 2u);
  EXPECT_EQ(fake->calls()[0].product_dir, dir / "p");
  EXPECT_EQ(fake->calls()[0].solver, "chrono");
  EXPECT_EQ(fake->calls()[1].timestamp, "x");
}

}  // namespace
}  // namespace platform
