// The product reader: defaults, fallback chains, namespaced names first,
// layered or flat, and its two fixed errors.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "core/twin_model/test_support.h"
#include "core/twin_model/twin_model.h"

namespace core::twin_model {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testing::TempDir;

std::string prim_file(const std::string& body, const std::string& prim = "Sedan_A") {
  return "#usda 1.0\n(\n    defaultPrim = \"" + prim + "\"\n)\n\ndef Xform \"" + prim + "\"\n{\n" + body + "}\n";
}

TEST(LoadProduct, EmptyPrimGivesEveryDefaultInOrder) {
  TempDir dir;
  const auto path = dir.write("empty.usda", prim_file(""));
  const VehicleSpec spec = load_product(path);
  const std::string want =
      R"({"vehicle_name":"Sedan-A","body_style":"","usd_file":")" + path.string() +
      R"(","layered":false,"frontal_area":1.0,"mass":0.0,"length":0.0,"width":0.0,"height":0.0,)"
      R"("meanAeroChord":0.0,"rootChord":0.0,"target_cd":0.35,"target_cl":0.0,"target_cm":0.0,)"
      R"("target_cd_tol":null,"target_cl_tol":null,"target_cm_tol":null,"current_cd":0.0,"current_cl":0.0,)"
      R"("current_cm":0.0,"current_lateral_g":0.0,"current_roll_angle_deg":0.0,"current_yaw_rate_dps":0.0,)"
      R"("simulation_status":"PENDING","last_updated":"","results_history":[],"manufacturing_pn":"",)"
      R"("production_location":"","wheelbase":0.0,"track_width":0.0,"cg_height":0.0,"ground_clearance":null,)"
      R"("freestream_velocity":null,"target_lateral_g":0.8,"target_yaw_rate_dps":15.0,)"
      R"("target_roll_angle_deg":3.0,"benchmark_cd":null,"benchmark_cl":null,"benchmark_cm":null,)"
      R"("benchmark_source":"","vin":"","solver_case_template":"ahmed","battery_capacity_kwh":null,)"
      R"("rolling_resistance":null,"cad_source":""})";
  EXPECT_EQ(spec.dump(), want);
  EXPECT_EQ(spec.size(), 45u);
}

TEST(LoadProduct, FallbackChains) {
  struct Case {
    const char* body;
    const char* key;
    const char* want;  // JSON of the value
  };
  const Case cases[] = {
      {"    double targetDragCoeff = 0.31\n", "target_cd", "0.31"},
      {"    double targetDragCoeff = 0.31\n    double targetCd = 0.29\n", "target_cd", "0.29"},
      {"    double targetLiftCoeff = 0.05\n", "target_cl", "0.05"},
      {"    double targetPitchMoment = 0.01\n    double targetCmPitch = 0.02\n", "target_cm", "0.02"},
      {"    double cd = 0.3\n", "benchmark_cd", "0.3"},
      {"    double cd = 0.3\n    double benchmarkCd = 0.27\n", "benchmark_cd", "0.27"},
      {"    double cm_pitch = 0.004\n", "benchmark_cm", "0.004"},
      // namespaced twins win over their legacy names
      {"    string vehicleName = \"old\"\n    string ovimel:product:name = \"new\"\n", "vehicle_name", "\"new\""},
      {"    double targetCd = 0.3\n    double ovimel:target:cd = 0.25\n", "target_cd", "0.25"},
      {"    double targetDragCoeff = 0.3\n    double ovimel:target:cd = 0.25\n", "target_cd", "0.25"},
      {"    double frontalArea = 2.0\n    double ovimel:product:reference_area_m2 = 2.2\n", "frontal_area", "2.2"},
      {"    double currentCd = 0.3\n    double ovimel:current:cd = 0.28\n", "current_cd", "0.28"},
      // an attribute without a value gives way to the legacy one, then the default
      {"    double ovimel:target:cd\n    double targetCd = 0.33\n", "target_cd", "0.33"},
      {"    double targetLateralG\n", "target_lateral_g", "0.8"},
      // values come unconverted: integers stay integers, floats keep their 32-bit value
      {"    int vehicleMass = 1500\n", "mass", "1500"},
      {"    float frontalArea = 0.3\n", "frontal_area", "0.30000001192092896"},
      {"    token bodyStyle = \"suv\"\n", "body_style", "\"suv\""},
      {"    string[] resultsHistory = [\"a\", \"b\"]\n", "results_history", R"(["a","b"])"},
      {"    double3 cgHeight = (1, 2, 3)\n", "cg_height", "[1.0,2.0,3.0]"},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto path = dir.write("p" + std::to_string(n++) + ".usda", prim_file(c.body));
    EXPECT_EQ(load_product(path)[c.key].dump(), c.want);
  }
}

TEST(LoadProduct, LayeredProductComposesSublayers) {
  TempDir dir;
  const auto root = dir.copy_example("sedan") / "sedan.usda";
  const VehicleSpec spec = load_product(root);
  EXPECT_EQ(spec["layered"], true);
  EXPECT_EQ(spec["vehicle_name"], "OVM Form-K Sedan");
  EXPECT_EQ(spec["target_cd"], 0.26);              // design intent, namespaced
  EXPECT_EQ(spec["current_cd"], 0.285);            // prototype, namespaced
  EXPECT_EQ(spec["current_cl"], -0.01);            // prototype, legacy only
  EXPECT_EQ(spec["results_history"].size(), 3u);
  EXPECT_TRUE(is_layered(root));
  EXPECT_FALSE(is_layered(dir.copy_example("flat_coupe.usda")));
}

// A trim level kept as a variant set on the default prim: the selected
// variant's mass is stronger than the referenced base model's.
TEST(LoadProduct, TrimVariantDecidesTheMass) {
  TempDir dir;
  dir.write("base_model.usda",
            "#usda 1.0\n(\n    defaultPrim = \"Base\"\n)\n\ndef Xform \"Base\"\n{\n"
            "    double ovimel:product:mass_kg = 1600\n}\n");
  const auto product = [&](const std::string& name, const std::string& selection) {
    return dir.write(name,
                     "#usda 1.0\n(\n    defaultPrim = \"Sedan_A\"\n)\n\n"
                     "def Xform \"Sedan_A\" (\n    references = @./base_model.usda@\n" +
                         selection + "    prepend variantSets = \"trim\"\n)\n{\n"
                         "    variantSet \"trim\" = {\n"
                         "        \"base\" {\n            double ovimel:product:mass_kg = 1650\n        }\n"
                         "        \"sport\" {\n            double ovimel:product:mass_kg = 1720\n        }\n"
                         "    }\n}\n");
  };
  const auto selecting = [](const char* trim) {
    return "    variants = {\n        string trim = \"" + std::string(trim) + "\"\n    }\n";
  };
  EXPECT_EQ(load_product(product("sport.usda", selecting("sport")))["mass"], 1720.0);
  EXPECT_EQ(load_product(product("base.usda", selecting("base")))["mass"], 1650.0);
  // No selection: no variant applies and the base model's mass is read.
  EXPECT_EQ(load_product(product("none.usda", ""))["mass"], 1600.0);
}

TEST(LoadProduct, RelativePathStaysRelative) {
  const VehicleSpec spec = load_product(OVIMEL_TEST_SOURCE_DIR "/../../examples/flat_coupe.usda");
  EXPECT_EQ(spec["usd_file"], OVIMEL_TEST_SOURCE_DIR "/../../examples/flat_coupe.usda");
  EXPECT_EQ(spec["target_cd"], 0.3);     // targetDragCoeff fallback
  EXPECT_EQ(spec["benchmark_cd"], 0.3);  // plain cd fallback
}

TEST(LoadProduct, FixedErrors) {
  TempDir dir;
  const auto no_default = dir.write("nodefault.usda", "#usda 1.0\n\ndef Xform \"Car\"\n{\n}\n");
  EXPECT_THAT([&] { (void)load_product(no_default); },
              ThrowsMessage<base::RuntimeError>(StrEq("No default prim in " + no_default.string())));
  // defaultPrim naming a prim that does not exist
  const auto dangling =
      dir.write("dangling.usda", "#usda 1.0\n(\n    defaultPrim = \"Ghost\"\n)\n\ndef Xform \"Car\"\n{\n}\n");
  EXPECT_THAT([&] { (void)load_product(dangling); },
              ThrowsMessage<base::RuntimeError>(StrEq("No default prim in " + dangling.string())));
  EXPECT_THAT([&] { (void)load_product(dir / "missing.usda"); },
              ThrowsMessage<base::RuntimeError>(StrEq("Failed to open USD: " + (dir / "missing.usda").string())));
}

TEST(LoadProductHistory, ParsesStoredEntriesOldestFirst) {
  TempDir dir;
  const auto root = dir.copy_example("sedan") / "sedan.usda";
  const std::vector<HistoryRecord> history = load_product_history(root);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0]["timestamp"], "20260408T091500");
  EXPECT_EQ(history[1]["cd"], 0.285);
  EXPECT_EQ(history[2]["type"], "dynamics");
  EXPECT_EQ(history[2]["solver"], "chrono_9.0.1");

  const auto empty = dir.write("empty.usda", prim_file(""));
  EXPECT_TRUE(load_product_history(empty).empty());
}

}  // namespace
}  // namespace core::twin_model
