// The two text forms of a results-history entry and the pieces read back
// from them: fields joined by "|", the first one a UTC stamp.
//
//   aero_entry(now, "openfoam", 0.285, -0.012, 0.0045)
//     // "20260410T163005|openfoam|cd=0.285000|cl=-0.012000|cm=0.004500|domain=aero"
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace core::twin_model::detail {

// Aerodynamic entry: compact stamp, bare solver text (may be empty), cd, cl
// and cm with six decimals ("cm=-" without a pitch moment), "domain=aero".
[[nodiscard]] std::string aero_entry(std::chrono::system_clock::time_point when, std::string_view solver, double cd,
                                     double cl, std::optional<double> cm_pitch);

// Dynamics entry: `iso_stamp` (the lastUpdated text of the same write),
// "type=dynamics", the manoeuvre, the three values with six decimals, "solver=".
[[nodiscard]] std::string dynamics_entry(std::string_view iso_stamp, std::string_view manoeuvre, double lateral_g,
                                         double yaw_rate_dps, double roll_angle_deg, std::string_view solver);

// The eight-digit date an entry begins with: its first eight characters when
// they are digits (compact stamp), else the first ten as YYYY-MM-DD without
// the hyphens (ISO stamp); no value otherwise.
[[nodiscard]] std::optional<std::string> entry_date(std::string_view entry);

// Refuses a text that would add fields to an entry: "|", a line feed or a
// carriage return, and "=" too when `bare_field` (the aerodynamic solver
// field, which has no key). Throws base::ValueError naming `parameter`.
void check_entry_text(std::string_view parameter, std::string_view text, bool bare_field);

}  // namespace core::twin_model::detail
