#include "core/reach_estimate/reach_estimate.h"

#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "tests/support/temp_dir.h"
#include "usd/errors.h"

namespace core::reach_estimate {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The product of the worked example with one competitor of each kind the
// competitor rules tell apart.
constexpr const char* kProduct = R"(#usda 1.0
(
    defaultPrim = "Ev_One"
)

def Xform "Ev_One"
{
    def Scope "Competitors"
    {
        def Scope "Rival"
        {
            double currentCd = 0.28
            double frontalArea = 2.3
            string vehicleName = "Rival GT"
            double vehicleMass = 1900
        }
        def Scope "ZeroNamespaced"
        {
            double ovimel:current:cd = 0
            double currentCd = 0.31
            double ovimel:product:reference_area_m2 = 2.3
            string ovimel:product:name = ""
            string vehicleName = "Legacy Name"
            double vehicleMass = 1900
        }
        def Scope "NoCd"
        {
            double frontalArea = 2.3
        }
        def Scope "ZeroCd"
        {
            double ovimel:current:cd = 0
            double currentCd = 0
            double frontalArea = 2.3
        }
        def Scope "NoMass"
        {
            double currentCd = 0.3
            double frontalArea = 2
        }
    }
}
)";

base::Record worked_vehicle() {
  return base::Record::parse(
      R"({"vehicle_name": "EV One", "frontal_area": 2.2, "mass": 1800.0, "target_cd": 0.28, "battery_capacity_kwh": 55})");
}

TEST(RangeCompetitiveness, WorkedExampleWithCompetitors) {
  test_support::TempDir dir("reach_estimate");
  const auto root = dir.write("ev/ev.usda", kProduct);
  const base::Record report = range_competitiveness(worked_vehicle(), root, 0.30);

  const base::Record want = base::Record::parse(R"({
    "product": "EV One", "cd": 0.3, "cda": 0.66, "range_km": 488.9, "battery_kwh": 100.0, "crr": 0.009,
    "aux_power_kw": 0.7, "mass_kg": 1800.0, "frontal_area": 2.2,
    "competitors": [
      {"name": "Rival GT", "cd": 0.28, "cda": 0.644, "range_km": 476.3, "delta_km": 12.6},
      {"name": "Legacy Name", "cd": 0.31, "cda": 0.713, "range_km": 443.9, "delta_km": 45.1},
      {"name": "NoMass", "cd": 0.3, "cda": 0.6, "range_km": 718.1, "delta_km": -229.2}
    ],
    "sensitivity_per_0_01_cd": 12.0, "range_at_target_cd": 513.5, "target_cd": 0.28})");
  EXPECT_EQ(report.dump(), want.dump());
}

TEST(RangeCompetitiveness, ProductAttributesNamesAndMissingPieces) {
  test_support::TempDir dir("reach_estimate");
  // A namespaced 0.0 counts (the legacy value is not used); texts are parsed;
  // no Competitors prim gives an empty list.
  const auto root = dir.write("p.usda", R"(#usda 1.0
(
    defaultPrim = "Bare_Car"
)

def Xform "Bare_Car"
{
    double ovimel:product:rolling_resistance = 0
    double rollingResistance = 0.02
    string batteryCapacity = " 75.5 "
}
)");
  base::Record vehicle = worked_vehicle();
  vehicle["vehicle_name"] = "";
  const base::Record report = range_competitiveness(vehicle, root, 0.30);
  EXPECT_EQ(report["product"], "Bare_Car");
  EXPECT_EQ(report["crr"], 0.0);
  EXPECT_EQ(report["battery_kwh"], 75.5);
  EXPECT_EQ(report["competitors"], base::Record::array());
  EXPECT_EQ(report.size(), 13u);
}

TEST(RangeCompetitiveness, Errors) {
  test_support::TempDir dir("reach_estimate");
  const auto root = dir.write("ev/ev.usda", kProduct);
  // Missing keys are found before the stage is opened.
  const auto missing = dir.path() / "missing.usda";
  base::Record no_area = worked_vehicle();
  no_area.erase("frontal_area");
  EXPECT_THAT([&] { (void)range_competitiveness(no_area, missing, 0.3); },
              ThrowsMessage<base::KeyError>(StrEq("'frontal_area'")));
  base::Record no_mass = worked_vehicle();
  no_mass.erase("mass");
  EXPECT_THAT([&] { (void)range_competitiveness(no_mass, missing, 0.3); },
              ThrowsMessage<base::KeyError>(StrEq("'mass'")));
  base::Record no_target = worked_vehicle();
  no_target.erase("target_cd");
  EXPECT_THAT([&] { (void)range_competitiveness(no_target, root, 0.3); },
              ThrowsMessage<base::KeyError>(StrEq("'target_cd'")));
  EXPECT_THAT([&] { (void)range_competitiveness(base::Record::array(), root, 0.3); },
              ThrowsMessage<base::TypeError>(StrEq("vehicle must be a dict, not 'list'")));
  base::Record null_area = worked_vehicle();
  null_area["frontal_area"] = nullptr;
  EXPECT_THAT([&] { (void)range_competitiveness(null_area, root, 0.3); },
              ThrowsMessage<base::TypeError>(StrEq("frontal_area must be a number, not 'NoneType'")));
  EXPECT_THROW((void)range_competitiveness(worked_vehicle(), missing, 0.3), usd::UsdError);

  const auto bad_battery = dir.write("bad.usda", R"(#usda 1.0
(
    defaultPrim = "Car"
)

def Xform "Car"
{
    string batteryCapacity = "large"
}
)");
  EXPECT_THAT([&] { (void)range_competitiveness(worked_vehicle(), bad_battery, 0.3); },
              ThrowsMessage<base::ValueError>(StrEq("could not convert string to float: 'large'")));

  const auto no_default = dir.write("nodefault.usda", "#usda 1.0\n\ndef Xform \"Car\"\n{\n}\n");
  EXPECT_THAT([&] { (void)range_competitiveness(worked_vehicle(), no_default, 0.3); },
              ThrowsMessage<base::RuntimeError>(StrEq("No default prim in " + no_default.string())));
}

TEST(EstRangeKm, ConsumptionThatIsNotPositiveGivesZero) {
  EXPECT_EQ(detail::est_range_km(-10.0, 0.0, 0.009, 100.0), 0.0);
  EXPECT_EQ(detail::est_range_km(std::numeric_limits<double>::quiet_NaN(), 1800.0, 0.009, 100.0), 0.0);
  EXPECT_GT(detail::est_range_km(0.66, 1800.0, 0.009, 100.0), 488.0);
}

}  // namespace
}  // namespace core::reach_estimate
