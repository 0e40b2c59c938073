#include "base/date_time.h"

#include <functional>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/value_text.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(DateTime, IsoTextAndCompactStamp) {
  struct Case {
    DateTime when;
    std::string_view iso;
    std::string_view stamp;
  };
  const Case cases[] = {
      {DateTime(2026, 4, 19, 5, 10, 10), "2026-04-19T05:10:10", "20260419T051010"},  // no zone: no offset
      {DateTime(2026, 4, 19, 12, 0, 0, 0, 0min), "2026-04-19T12:00:00+00:00", "20260419T120000"},
      {DateTime(2026, 4, 19, 5, 10, 10, 482913, 0min), "2026-04-19T05:10:10.482913+00:00", "20260419T051010"},
      {DateTime(2026, 4, 19, 5, 10, 10, 7), "2026-04-19T05:10:10.000007", "20260419T051010"},
      // The wall time is kept as given, never turned into UTC.
      {DateTime(2026, 4, 19, 23, 30, 0, 0, 5h + 30min), "2026-04-19T23:30:00+05:30", "20260419T233000"},
      {DateTime(2026, 1, 1, 0, 0, 0, 0, -(3h + 15min)), "2026-01-01T00:00:00-03:15", "20260101T000000"},
      {DateTime(2024, 2, 29), "2024-02-29T00:00:00", "20240229T000000"},  // a leap day
      {DateTime(1, 1, 1), "0001-01-01T00:00:00", "00010101T000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iso);
    EXPECT_EQ(iso_text(c.when), c.iso);
    EXPECT_EQ(compact_stamp(c.when), c.stamp);
  }
}

TEST(DateTime, UtcInstantAgreesWithTheUtcStamps) {
  for (const auto when : {std::chrono::system_clock::time_point{} + 1'776'575'410s + 482'913us,
                          std::chrono::system_clock::time_point{} - 86'401s, std::chrono::system_clock::time_point{}}) {
    const DateTime t = DateTime::utc(when);
    EXPECT_EQ(t.utc_offset(), 0min);
    EXPECT_EQ(iso_text(t), iso_utc(when));
    EXPECT_EQ(compact_stamp(t), base::compact_stamp(when));
  }
  EXPECT_EQ(iso_text(DateTime::utc(std::chrono::system_clock::time_point{} - 1s)), "1969-12-31T23:59:59+00:00");
}

TEST(DateTime, FieldsOutOfRangeAreRefused) {
  const std::function<void()> bad[] = {
      [] { DateTime(0, 1, 1); },                          // year 0
      [] { DateTime(2026, 13, 1); },                      // month 13
      [] { DateTime(2026, 2, 29); },                      // not a leap year
      [] { DateTime(2026, 4, 31); },                      // April has 30 days
      [] { DateTime(2026, 4, 19, 24); },                  // hour 24
      [] { DateTime(2026, 4, 19, 1, 60); },               // minute 60
      [] { DateTime(2026, 4, 19, 1, 1, 60); },            // no leap seconds
      [] { DateTime(2026, 4, 19, 1, 1, 1, 1'000'000); },  // a whole second of microseconds
      [] { DateTime(2026, 4, 19, 1, 1, 1, 0, 24h); },     // offset of a whole day
  };
  for (const auto& make : bad) EXPECT_THROW(make(), ValueError);
  EXPECT_THAT([] { DateTime(2026, 4, 31); }, ThrowsMessage<ValueError>(StrEq("day is out of range for month")));
  EXPECT_THAT([] { DateTime(10000, 1, 1); }, ThrowsMessage<ValueError>(StrEq("year 10000 is out of range")));
}

}  // namespace
}  // namespace base
