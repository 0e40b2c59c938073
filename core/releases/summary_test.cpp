// The validation summary: every example as one table of (history, targets,
// summary), each case a small product read through its composed stage.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/releases/releases.h"
#include "tests/support/temp_dir.h"
#include "usd/stage.h"

namespace core::releases {
namespace {

constexpr std::string_view kAero = "20260419T120000|openfoam|cd=0.289000|cl=0.012000|cm=-|domain=aero";
constexpr std::string_view kDynamics =
    "2026-04-19T12:00:00+00:00|type=dynamics|manoeuvre=step_steer|lateral_g=0.850000|yaw_rate_dps=14.000000|"
    "roll_angle_deg=3.500000|solver=chrono_9.0.1";

std::string history(std::initializer_list<std::string_view> entries) {
  std::string text = "    string[] resultsHistory = [";
  bool first = true;
  for (std::string_view e : entries) {
    if (!first) text += ", ";
    first = false;
    text += "\"" + std::string(e) + "\"";
  }
  return text + "]\n";
}

// The summary of a product whose default prim holds `body`.
std::string summary_of(const std::string& body, bool default_prim = true) {
  test_support::TempDir dir("releases_summary");
  const std::string header = default_prim ? "#usda 1.0\n(\n    defaultPrim = \"P\"\n)\n\n" : "#usda 1.0\n\n";
  const auto root = dir.write("p.usda", header + "def Xform \"P\"\n{\n" + body + "}\n");
  return detail::build_validation_summary(*usd::Stage::open(root), root);
}

TEST(ValidationSummary, EveryCase) {
  struct Case {
    const char* what;
    std::string body;
    std::string_view want;
  };
  const std::string aero = history({kAero});
  const std::string dynamics = history({kDynamics});
  const Case cases[] = {
      {"no history", "    double ovimel:target:cd = 0.3\n", "(no gate results recorded)"},
      {"history without a value", "    string[] resultsHistory\n", "(no gate results recorded)"},
      {"empty history", "    string[] resultsHistory = []\n", "(no gate results recorded)"},
      {"older entries of neither kind", history({"20250101T000000|type=simulation|cd=0.3"}),
       "(no gate results recorded)"},
      {"aero pass", aero + "    double ovimel:target:cd = 0.30\n", "aero pass"},
      {"aero FAIL", aero + "    double ovimel:target:cd = 0.28\n", "aero FAIL (Cd=0.289 > 0.280)"},
      {"equal passes", aero + "    double ovimel:target:cd = 0.289\n", "aero pass"},
      {"Cd key", history({"20260419T120000|openfoam|Cd=0.35|domain=aero"}) + "    double targetCd = 0.3\n",
       "aero FAIL (Cd=0.350 > 0.300)"},
      {"namespaced target without value falls back",
       aero + "    double ovimel:target:cd\n    double targetCd = 0.30\n", "aero pass"},
      {"no target", aero, "aero (no Cd gate)"},
      {"empty cd", history({"20260419T120000|openfoam|cd=|domain=aero"}) + "    double targetCd = 0.3\n",
       "aero (no Cd gate)"},
      {"cd not a number", history({"20260419T120000|openfoam|cd=n/a|domain=aero"}) + "    double targetCd = 0.3\n",
       "aero (data error)"},
      {"target not a number", aero + "    string targetCd = \"tight\"\n", "aero (data error)"},
      {"target a text spelling a number", aero + "    string targetCd = \"0.3\"\n", "aero pass"},
      {"latest entry wins, whatever its stamp",
       history({"20260420T000000|x|cd=0.5|domain=aero", "20260101T000000|x|cd=0.2|domain=aero"}) +
           "    double targetCd = 0.3\n",
       "aero pass"},
      {"dynamics example",
       dynamics + "    double ovimel:target:lateral_g = 0.8\n    double ovimel:target:yaw_rate_dps = 15.0\n"
                  "    double ovimel:target:roll_angle_deg = 3.0\n",
       "dynamics 1/3 pass (≤G, ≤roll FAIL)"},
      {"dynamics fallback targets",
       dynamics + "    double targetLateralG = 0.9\n    double targetYawRateDps = 15.0\n"
                  "    double targetRollAngleDeg = 3.5\n",
       "dynamics 3/3 pass"},
      {"dynamics without targets", dynamics, "dynamics 0/0 pass"},
      {"only a yaw target, met", dynamics + "    double targetYawRateDps = 15\n", "dynamics 1/1 pass"},
      {"only a yaw target, missed", dynamics + "    double ovimel:target:yaw_rate_dps = 10\n",
       "dynamics 0/1 pass (≤yaw FAIL)"},
      {"missing roll field counts as 0",
       history({"2026-04-19T12:00:00+00:00|type=dynamics|lateral_g=0.9|yaw_rate_dps=14"}) +
           "    double targetRollAngleDeg = 3.0\n",
       "dynamics 1/1 pass"},
      {"a value that is no number drops every gate",
       history({"2026-04-19T12:00:00+00:00|type=dynamics|lateral_g=0.1|yaw_rate_dps=fast|roll_angle_deg=1"}) +
           "    double targetLateralG = 0.8\n    double targetYawRateDps = 15\n    double targetRollAngleDeg = 3\n",
       "dynamics 0/0 pass"},
      {"a target that is no number drops every gate", dynamics + "    double targetLateralG = 0.9\n"
                                                                "    double[] targetYawRateDps = [15]\n",
       "dynamics 0/0 pass"},
      {"both kinds: aero first", history({kDynamics, kAero}) +
                                     "    double targetLateralG = 0.9\n    double targetYawRateDps = 15\n"
                                     "    double targetRollAngleDeg = 3.5\n",
       "aero (no Cd gate) · dynamics 3/3 pass"},
      {"domain=dynamics, and an entry of both kinds counts as dynamics",
       history({"2026-04-19T12:00:00+00:00|domain=dynamics|domain=aero|lateral_g=2", "x|cd=0.1|domain=aero"}) +
           "    double targetLateralG = 1\n    double targetCd = 0.2\n",
       "aero pass · dynamics 0/1 pass (≤G FAIL)"},
      {"latest dynamics entry wins",
       history({"t|type=dynamics|lateral_g=0.1", "t|type=dynamics|lateral_g=0.95"}) + "    double targetLateralG = 0.9\n",
       "dynamics 0/1 pass (≤G FAIL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(summary_of(c.body), c.want);
  }
  EXPECT_EQ(summary_of(aero + "    double targetCd = 0.3\n", /*default_prim=*/false), "(no gate results recorded)");
}

}  // namespace
}  // namespace core::releases
