// Pieces private to the gates module, declared here so that their rules can be
// tested on their own: the target-attribute key conversion, the units text of
// a gate message, the dotted-path lookup of static gates and the short commit
// recorded in baseline history.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/record.h"

namespace core::metric_rules {
struct KpiDefinition;
}

namespace core::gates::detail {

// The logger of the module; only warnings are written to it.
inline constexpr std::string_view kLoggerName = "ovimel_platform.core.gates";

// How long the short-commit lookup may take.
inline constexpr std::chrono::milliseconds kGitTimeout{2000};

// camelCase to snake_case: "_" before each uppercase letter that is not the
// first character and does not follow an uppercase letter, every character
// lower-cased (ASCII). "targetYawRateDps" -> "target_yaw_rate_dps",
// "targetCL" -> "target_cl", "" -> "".
[[nodiscard]] std::string vehicle_spec_key_for_target(std::string_view target_attr);

// The vehicle-record key a rule's target attribute is looked up under: the
// conversion above, except that the pitch-moment target (target_cm_pitch)
// lives under "target_cm" in the vehicle record.
[[nodiscard]] std::string vehicle_spec_key(std::string_view target_attr);

// "" for blank units, else " " + the units without surrounding white space.
[[nodiscard]] std::string units_text(const metric_rules::KpiDefinition& kpi);

// The number at the dotted `key_path` of the nested record `data` (each
// segment one key; empty segments match only an empty key): an int, float or
// bool leaf as it is; null when a segment is missing, the walk meets a
// non-record, or the leaf is of another kind.
[[nodiscard]] base::Record resolve_nested_attr(const base::Record& data, std::string_view key_path);

// `git rev-parse --short HEAD` in the platform's source root within
// kGitTimeout; nothing when git is missing, fails, overruns or prints nothing.
[[nodiscard]] std::optional<std::string> short_git_commit();

}  // namespace core::gates::detail
