#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base {
namespace {

using ::testing::ElementsAre;

TEST(Log, PrintfMessagesInTheBasicForm) {
  ScopedFakeClock clock;
  ScopedLogCapture capture;
  Logger& log = get_logger("ovimel_platform.core.gates");
  EXPECT_EQ(&log, &get_logger("ovimel_platform.core.gates"));  // one object per name
  const std::string detail = "rules missing";
  log.warning("Failed to load %s: %s (%d tries, 100%%)", "chrono", detail.c_str(), 3);
  log.error("%s", std::string(300, 'x').c_str());  // past any small buffer
  EXPECT_THAT(capture.lines(),
              ElementsAre("WARNING:ovimel_platform.core.gates:Failed to load chrono: rules missing (3 tries, 100%)",
                          "ERROR:ovimel_platform.core.gates:" + std::string(300, 'x')));
  EXPECT_EQ(capture.records()[0].level, LogLevel::warning);
  EXPECT_EQ(capture.records()[0].logger, "ovimel_platform.core.gates");
  EXPECT_EQ(capture.records()[0].time, ScopedFakeClock::kDefaultStart);  // stamped by the replaceable clock
}

TEST(Log, ThresholdDropsLowerLevels) {
  {
    ScopedLogCapture capture(LogLevel::warning);
    Logger& log = get_logger("t");
    log.debug("d");
    log.info("i");
    log.warning("w");
    log.log(LogLevel::error, "e%d", 1);
    EXPECT_THAT(capture.lines(), ElementsAre("WARNING:t:w", "ERROR:t:e1"));
  }
  {
    ScopedLogCapture capture;  // everything, debug included
    get_logger("t").debug("d");
    get_logger("t").info("i");
    EXPECT_THAT(capture.lines(), ElementsAre("DEBUG:t:d", "INFO:t:i"));
  }
  EXPECT_EQ(log_level(), LogLevel::warning);  // restored
}

TEST(Log, SinkIsReplaceableAndDefaultsToStderr) {
  std::vector<std::string> seen;
  set_log_sink([&seen](const LogRecord& record) { seen.push_back(record.message); });
  get_logger("s").warning("one");
  {
    ScopedLogCapture capture;
    get_logger("s").warning("captured");
  }
  get_logger("s").warning("two");  // the capture gave the sink back
  EXPECT_THAT(seen, ElementsAre("one", "two"));

  set_log_sink({});
  ::testing::internal::CaptureStderr();
  get_logger("ovimel_platform.x").warning("to stderr %d", 5);
  get_logger("ovimel_platform.x").info("dropped");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARNING:ovimel_platform.x:to stderr 5\n");
}

}  // namespace
}  // namespace base
