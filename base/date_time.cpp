#include "base/date_time.h"

#include <cstdio>
#include <cstdlib>

#include "base/errors.h"

namespace base {
namespace {

void check_range(int value, int low, int high, const char* message) {
  if (value < low || value > high) throw ValueError(message);
}

}  // namespace

DateTime::DateTime(int year, int month, int day, int hour, int minute, int second, int microsecond,
                   std::optional<std::chrono::minutes> utc_offset)
    : year_(year),
      month_(month),
      day_(day),
      hour_(hour),
      minute_(minute),
      second_(second),
      microsecond_(microsecond),
      utc_offset_(utc_offset) {
  if (year < 1 || year > 9999) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "year %d is out of range", year);
    throw ValueError(buf);
  }
  check_range(month, 1, 12, "month must be in 1..12");
  const auto last = std::chrono::year_month_day_last(std::chrono::year(year),
                                                     std::chrono::month_day_last(std::chrono::month(month)));
  check_range(day, 1, static_cast<int>(static_cast<unsigned>(last.day())), "day is out of range for month");
  check_range(hour, 0, 23, "hour must be in 0..23");
  check_range(minute, 0, 59, "minute must be in 0..59");
  check_range(second, 0, 59, "second must be in 0..59");
  check_range(microsecond, 0, 999'999, "microsecond must be in 0..999999");
  if (utc_offset && (utc_offset->count() <= -24 * 60 || utc_offset->count() >= 24 * 60)) {
    throw ValueError("offset must be strictly between -24:00 and +24:00");
  }
}

DateTime DateTime::utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto day_start = floor<days>(when);
  const year_month_day ymd(day_start);
  const auto micros = duration_cast<microseconds>(when - day_start).count();
  const auto seconds_of_day = micros / 1'000'000;
  return DateTime(static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                  static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(seconds_of_day / 3600),
                  static_cast<int>(seconds_of_day / 60 % 60), static_cast<int>(seconds_of_day % 60),
                  static_cast<int>(micros % 1'000'000), minutes(0));
}

std::string iso_text(const DateTime& when) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", when.year(), when.month(), when.day(),
                        when.hour(), when.minute(), when.second());
  if (when.microsecond() != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%06d", when.microsecond());
  if (const auto& offset = when.utc_offset()) {
    const int total = static_cast<int>(offset->count());
    const int magnitude = std::abs(total);
    std::snprintf(buf + n, sizeof buf - n, "%c%02d:%02d", total < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  }
  return buf;
}

std::string compact_stamp(const DateTime& when) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d", when.year(), when.month(), when.day(), when.hour(),
                when.minute(), when.second());
  return buf;
}

}  // namespace base
