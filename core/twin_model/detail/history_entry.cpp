#include "core/twin_model/detail/history_entry.h"

#include <cctype>

#include "base/errors.h"
#include "base/record.h"
#include "base/utf8.h"
#include "base/value_text.h"
#include "core/twin_model/twin_model.h"

namespace core::twin_model {
namespace detail {

std::string aero_entry(std::chrono::system_clock::time_point when, std::string_view solver, double cd, double cl,
                       std::optional<double> cm_pitch) {
  std::string entry = base::compact_stamp(when);
  entry += '|';
  entry += solver;
  entry += "|cd=" + base::fixed(cd, 6);
  entry += "|cl=" + base::fixed(cl, 6);
  entry += "|cm=" + (cm_pitch ? base::fixed(*cm_pitch, 6) : std::string("-"));
  entry += "|domain=aero";
  return entry;
}

std::string dynamics_entry(std::string_view iso_stamp, std::string_view manoeuvre, double lateral_g,
                           double yaw_rate_dps, double roll_angle_deg, std::string_view solver) {
  std::string entry(iso_stamp);
  entry += "|type=dynamics|manoeuvre=";
  entry += manoeuvre;
  entry += "|lateral_g=" + base::fixed(lateral_g, 6);
  entry += "|yaw_rate_dps=" + base::fixed(yaw_rate_dps, 6);
  entry += "|roll_angle_deg=" + base::fixed(roll_angle_deg, 6);
  entry += "|solver=";
  entry += solver;
  return entry;
}

std::optional<std::string> entry_date(std::string_view entry) {
  auto digits = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (entry.size() >= 8 && digits(entry.substr(0, 8))) return std::string(entry.substr(0, 8));
  if (entry.size() >= 10 && digits(entry.substr(0, 4)) && entry[4] == '-' && digits(entry.substr(5, 2)) &&
      entry[7] == '-' && digits(entry.substr(8, 2))) {
    return std::string(entry.substr(0, 4)) + std::string(entry.substr(5, 2)) + std::string(entry.substr(8, 2));
  }
  return std::nullopt;
}

void check_entry_text(std::string_view parameter, std::string_view text, bool bare_field) {
  const bool bad = text.find_first_of("|\n\r") != std::string_view::npos ||
                   (bare_field && text.find('=') != std::string_view::npos);
  if (!bad) return;
  std::string what = bare_field ? "\"|\", \"=\" or a line break" : "\"|\" or a line break";
  throw base::ValueError(std::string(parameter) + " must not contain " + what + ": " + base::literal_form(text));
}

}  // namespace detail

HistoryRecord parse_history_entry(const std::string& entry) {
  HistoryRecord record = base::Record::object();
  record["raw"] = entry;
  std::size_t start = 0;
  std::size_t bar = entry.find('|');
  record["timestamp"] = entry.substr(0, bar);
  while (bar != std::string::npos) {
    start = bar + 1;
    bar = entry.find('|', start);
    const std::string field = entry.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    const std::size_t eq = field.find('=');
    if (eq != std::string::npos) {
      std::string key = field.substr(0, eq);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::string text = field.substr(eq + 1);
      base::Record value;
      try {
        value = base::parse_float(text);
      } catch (const base::ValueError&) {
        value = text;
      }
      record[key] = value;
      if (key == "domain") record["type"] = text;
    } else {
      const std::string trimmed = base::strip(field);
      if (!trimmed.empty() && trimmed[0] != '-') record["solver"] = trimmed;
    }
  }
  return record;
}

}  // namespace core::twin_model
