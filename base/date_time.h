// A calendar date and time of day with an optional UTC offset: the time a
// caller gives for a run or a release, used as it is (never converted to UTC).
//
//   base::DateTime t(2026, 4, 19, 5, 10, 10);                  // no zone
//   base::iso_text(t);         // "2026-04-19T05:10:10"
//   base::compact_stamp(base::DateTime::utc(base::utc_now()));  // "20260419T051010"
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace base {

class DateTime {
 public:
  // Throws base::ValueError when a field lies outside its range, with the
  // message naming it: "year 0 is out of range" (1..9999), "month must be in
  // 1..12", "day is out of range for month", "hour must be in 0..23", "minute
  // must be in 0..59", "second must be in 0..59", "microsecond must be in
  // 0..999999", "offset must be strictly between -24:00 and +24:00".
  DateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int microsecond = 0,
           std::optional<std::chrono::minutes> utc_offset = std::nullopt);

  // The UTC instant `when` as a time carrying the zone UTC (offset 0).
  [[nodiscard]] static DateTime utc(std::chrono::system_clock::time_point when);

  [[nodiscard]] int year() const { return year_; }
  [[nodiscard]] int month() const { return month_; }
  [[nodiscard]] int day() const { return day_; }
  [[nodiscard]] int hour() const { return hour_; }
  [[nodiscard]] int minute() const { return minute_; }
  [[nodiscard]] int second() const { return second_; }
  [[nodiscard]] int microsecond() const { return microsecond_; }
  // No value for a time without zone.
  [[nodiscard]] const std::optional<std::chrono::minutes>& utc_offset() const { return utc_offset_; }

  // Field by field: the same wall time with another offset is another value.
  [[nodiscard]] bool operator==(const DateTime&) const = default;

 private:
  int year_, month_, day_, hour_, minute_, second_, microsecond_;
  std::optional<std::chrono::minutes> utc_offset_;
};

// ISO 8601 text: "YYYY-MM-DDTHH:MM:SS", then ".ffffff" when the microseconds
// are not zero, then "+HH:MM" or "-HH:MM" when the time carries a zone
// ("2026-04-19T05:10:10.482913+00:00", "2026-04-19T12:00:00").
[[nodiscard]] std::string iso_text(const DateTime& when);

// "%Y%m%dT%H%M%S" of the wall time as given, in its own zone: 15 characters,
// no fraction, no zone ("20260419T051010").
[[nodiscard]] std::string compact_stamp(const DateTime& when);

}  // namespace base
