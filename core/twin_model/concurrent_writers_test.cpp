// Writers running at once on one product, each a `twin_model --write` process
// of its own: every write lands in the history, and the current values are
// those of the writer that saved last.
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/record.h"
#include "base/value_text.h"
#include "core/twin_model/test_support.h"
#include "core/twin_model/twin_model.h"

namespace core::twin_model {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(ConcurrentWriters, EveryWriteIsKeptAndTheLastSaveIsCurrent) {
  // Without the lock, rounds like these lose entries almost every time.
  constexpr int kRounds = 3;
  constexpr int kWriters = 8;
  TempDir dir;
  const std::filesystem::path root = dir.copy_example("sedan") / "sedan.usda";
  std::size_t history = load_product_history(root).size();

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + base::integer_text(std::int64_t{round}));
    // Each writer's Cd tells its entry apart: 0.2rw as text.
    std::vector<std::string> cds;
    for (int w = 0; w < kWriters; ++w) {
      cds.push_back("0.2" + base::integer_text(std::int64_t{round}) + base::integer_text(std::int64_t{w}));
    }
    std::vector<base::RunResult> results(kWriters);
    std::latch start(kWriters);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        start.arrive_and_wait();
        results[w] = base::run({TWIN_MODEL_PROGRAM, root.string(), "--write", cds[w], "-0.01", "0.002"},
                               {.timeout = 60s});
      });
    }
    for (std::thread& t : threads) t.join();

    // Each writer saw the history its predecessor saved, so the counts they
    // report are the next kWriters numbers, once each.
    std::set<std::string> reported;
    std::string last_cd;
    const std::string last_count = base::integer_text(static_cast<std::uint64_t>(history + kWriters));
    for (int w = 0; w < kWriters; ++w) {
      ASSERT_TRUE(results[w].succeeded()) << results[w].stderr_text << results[w].error;
      const std::string& text = results[w].stdout_text;
      const std::size_t at = text.find("   history: ");
      ASSERT_NE(at, std::string::npos) << text;
      const std::string count = text.substr(at + 12, text.find(' ', at + 12) - (at + 12));
      reported.insert(count);
      if (count == last_count) last_cd = cds[w];
    }
    EXPECT_EQ(reported.size(), std::size_t{kWriters});

    const std::vector<HistoryRecord> entries = load_product_history(root);
    ASSERT_EQ(entries.size(), history + kWriters);
    std::set<double> written;
    for (std::size_t i = history; i < entries.size(); ++i) written.insert(entries[i].at("cd").get<double>());
    std::set<double> wanted;
    for (const std::string& cd : cds) wanted.insert(base::parse_float(cd));
    EXPECT_EQ(written, wanted);
    // The newest entry and the current value are the last writer's.
    ASSERT_FALSE(last_cd.empty());
    EXPECT_EQ(entries.back().at("cd").get<double>(), base::parse_float(last_cd));
    EXPECT_EQ(load_product(root).at("current_cd").get<double>(), base::parse_float(last_cd));
    history = entries.size();
  }
}

}  // namespace
}  // namespace core::twin_model
