// History entry forms and their parsing: pure text, no USD.
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "core/twin_model/detail/history_entry.h"
#include "core/twin_model/twin_model.h"

namespace core::twin_model {
namespace {

using std::chrono::April;
using namespace std::chrono_literals;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

const auto kWhen = std::chrono::sys_days{std::chrono::year{2026} / April / 10} + 16h + 30min + 5s;

TEST(HistoryEntry, AeroForm) {
  struct Case {
    const char* solver;
    double cd, cl;
    std::optional<double> cm;
    const char* want;
  };
  const Case cases[] = {
      {"openfoam", 0.285, -0.012, 0.0045, "20260410T163005|openfoam|cd=0.285000|cl=-0.012000|cm=0.004500|domain=aero"},
      // no pitch moment; empty solver leaves two adjacent separators
      {"", 0.2849996, 1.0, std::nullopt, "20260410T163005||cd=0.285000|cl=1.000000|cm=-|domain=aero"},
      // a negative value rounding to zero keeps its sign
      {"xlb", -0.0000001, 0.0, -0.0, "20260410T163005|xlb|cd=-0.000000|cl=0.000000|cm=-0.000000|domain=aero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(detail::aero_entry(kWhen, c.solver, c.cd, c.cl, c.cm), c.want);
  }
}

TEST(HistoryEntry, DynamicsForm) {
  EXPECT_EQ(detail::dynamics_entry("2026-04-10T16:30:05.123456+00:00", "step_steer", 0.81234, 14.25, 2.9,
                                   "chrono_9.0.1"),
            "2026-04-10T16:30:05.123456+00:00|type=dynamics|manoeuvre=step_steer|lateral_g=0.812340|"
            "yaw_rate_dps=14.250000|roll_angle_deg=2.900000|solver=chrono_9.0.1");
}

TEST(HistoryEntry, DateOfEntry) {
  struct Case {
    const char* entry;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"20260410T163005|openfoam|cd=0.1", "20260410"},
      {"2026-04-10T16:30:05+00:00|type=dynamics", "20260410"},
      {"20260410", "20260410"},
      {"2026-04-1", std::nullopt},       // ISO form cut short
      {"2026/04/10|x", std::nullopt},    // wrong separators
      {"1234567", std::nullopt},         // shorter than eight characters
      {"", std::nullopt},
      {"abc20260410", std::nullopt},     // begins with a letter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(detail::entry_date(c.entry), c.want);
  }
}

TEST(HistoryEntry, ParsesBothForms) {
  const HistoryRecord aero =
      parse_history_entry("20260410T163005|openfoam|cd=0.285000|cl=-0.012000|cm=0.004500|domain=aero");
  EXPECT_EQ(aero.dump(),
            R"({"raw":"20260410T163005|openfoam|cd=0.285000|cl=-0.012000|cm=0.004500|domain=aero",)"
            R"("timestamp":"20260410T163005","solver":"openfoam","cd":0.285,"cl":-0.012,"cm":0.0045,)"
            R"("domain":"aero","type":"aero"})");

  const HistoryRecord dyn = parse_history_entry(
      "2026-04-10T16:30:05.123456+00:00|type=dynamics|manoeuvre=step_steer|lateral_g=0.812345|"
      "yaw_rate_dps=14.250000|roll_angle_deg=2.900000|solver=chrono_9.0.1");
  EXPECT_EQ(dyn.dump(),
            R"({"raw":"2026-04-10T16:30:05.123456+00:00|type=dynamics|manoeuvre=step_steer|lateral_g=0.812345|)"
            R"(yaw_rate_dps=14.250000|roll_angle_deg=2.900000|solver=chrono_9.0.1",)"
            R"("timestamp":"2026-04-10T16:30:05.123456+00:00","type":"dynamics","manoeuvre":"step_steer",)"
            R"("lateral_g":0.812345,"yaw_rate_dps":14.25,"roll_angle_deg":2.9,"solver":"chrono_9.0.1"})");
}

TEST(HistoryEntry, ParsingEdgeCases) {
  struct Case {
    const char* entry;
    const char* want;  // the record without "raw"
  };
  const Case cases[] = {
      {"no separators", R"({"timestamp":"no separators"})"},
      {"t|a=b=c|=5", R"({"timestamp":"t","a":"b=c","":5.0})"},
      {"t|cd= 0.3|solver= xlb", R"({"timestamp":"t","cd":0.3,"solver":" xlb"})"},
      // bare "-", "-0.5" and blank fields are ignored; the later bare field wins
      {"t|-|-0.5|  |first| second ", R"({"timestamp":"t","solver":"second"})"},
      {"t|Domain=Aero|CD=1_000", R"({"timestamp":"t","domain":"Aero","type":"Aero","cd":1000.0})"},
      {"t||cd=0.1|cm=-", R"({"timestamp":"t","cd":0.1,"cm":"-"})"},
      // a later field overwrites an earlier key in its first place
      {"t|timestamp=x|cd=1|cd=2", R"({"timestamp":"x","cd":2.0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    HistoryRecord r = parse_history_entry(c.entry);
    ASSERT_EQ(r["raw"], c.entry);
    r.erase("raw");
    EXPECT_EQ(r.dump(), c.want);
  }
  // The words for not-a-number and infinity count as numbers; "1e" does not.
  const HistoryRecord words = parse_history_entry("t|cd=nan|cl=-Infinity|x=1e");
  EXPECT_TRUE(std::isnan(words["cd"].get<double>()));
  EXPECT_EQ(words["cl"].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(words["x"], "1e");
}

TEST(HistoryEntry, RefusesTextsThatAddFields) {
  // Each text would split the entry into different fields.
  EXPECT_THAT([] { detail::check_entry_text("solver", "open|foam", true); },
              ThrowsMessage<base::ValueError>(StrEq("solver must not contain \"|\", \"=\" or a line break: 'open|foam'")));
  EXPECT_THAT([] { detail::check_entry_text("solver", "cd=0.1", true); },
              ThrowsMessage<base::ValueError>(StrEq("solver must not contain \"|\", \"=\" or a line break: 'cd=0.1'")));
  EXPECT_THAT([] { detail::check_entry_text("manoeuvre", "a\nb", false); },
              ThrowsMessage<base::ValueError>(StrEq("manoeuvre must not contain \"|\" or a line break: 'a\\nb'")));
  EXPECT_THROW(detail::check_entry_text("solver", "x\r", false), base::ValueError);
  // "=" is harmless after a key.
  EXPECT_NO_THROW(detail::check_entry_text("solver", "chrono=9", false));
  EXPECT_NO_THROW(detail::check_entry_text("solver", "", true));
}

}  // namespace
}  // namespace core::twin_model
