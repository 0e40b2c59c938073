// The results writers: what lands in the result layer, what is printed, and
// that a second write appends. Every check reads the saved file back.
#include <chrono>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/errors.h"
#include "core/twin_model/test_support.h"
#include "core/twin_model/twin_model.h"
#include "platform/schema_migration.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"

namespace core::twin_model {
namespace {

using namespace std::chrono_literals;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testing::read_text;
using testing::TempDir;

const base::SystemTime kNow =
    std::chrono::sys_days{std::chrono::year{2026} / std::chrono::April / 10} + 16h + 30min + 5s + 123456us;

// The default value of one attribute of /Sedan_A in the file as saved (null
// when absent or without a value), and its type name.
struct Saved {
  base::Record value;
  std::string type;
};
Saved saved(const std::filesystem::path& file, const std::string& name, const std::string& prim = "/Sedan_A") {
  std::shared_ptr<usd::Layer> layer = usd::find_or_open_layer(file);
  EXPECT_TRUE(layer) << file;
  usd::PrimSpec* spec = layer->prim_at_path(usd::Path::from_string(prim));
  EXPECT_NE(spec, nullptr);
  const usd::AttributeSpec* attr = spec ? spec->attribute(name) : nullptr;
  if (attr == nullptr || !attr->default_value()) return {nullptr, attr ? attr->type_name() : ""};
  return {platform::value_to_record(*attr->default_value()), attr->type_name()};
}

class WritersTest : public ::testing::Test {
 protected:
  base::ScopedFakeClock clock_{kNow};
  TempDir dir_;
  std::filesystem::path root_ = dir_.copy_example("sedan") / "sedan.usda";
  std::filesystem::path proto_ = root_.parent_path() / "layers" / "prototype.usda";
};

TEST_F(WritersTest, AeroWriteLandsInPrototypeLayerAndAppends) {
  const std::string root_before = read_text(root_);
  std::ostringstream out;
  write_results(root_, 0.285, -0.012, {.cm_pitch = 0.0045, .solver = "openfoam", .out = out});
  EXPECT_EQ(out.str(),
            " Writing to prototype layer: prototype.usda\n"
            " USD updated: sedan.usda\n"
            "   Cd=0.285000  Cl=-0.012000  CmPitch=0.004500\n"
            "   history: 4 run(s) recorded\n");
  EXPECT_EQ(read_text(root_), root_before);

  EXPECT_EQ(saved(proto_, "ovimel:current:cd").value, 0.285);
  EXPECT_EQ(saved(proto_, "currentCd").value, 0.285);  // the legacy attribute beside the twin keeps in step
  EXPECT_EQ(saved(proto_, "currentCl").value, -0.012);
  EXPECT_EQ(saved(proto_, "currentCmPitch").value, 0.0045);
  EXPECT_EQ(saved(proto_, "lastUpdated").value, "2026-04-10T16:30:05.123456+00:00");
  EXPECT_EQ(saved(proto_, "lastModifiedBy").value, "Ovimel");
  EXPECT_EQ(saved(proto_, "simulationStatus").value, "COMPLETE");
  for (const char* tag : {"currentCd", "currentCl", "currentCmPitch"}) {
    EXPECT_EQ(saved(proto_, std::string("ovimel:provenance:") + tag).value, "simulated") << tag;
  }
  for (const char* tag : {"lastUpdated", "lastModifiedBy", "simulationStatus"}) {
    EXPECT_EQ(saved(proto_, std::string("ovimel:provenance:") + tag).value, "derived") << tag;
  }
  const base::Record history = saved(proto_, "resultsHistory").value;
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[3], "20260410T163005|openfoam|cd=0.285000|cl=-0.012000|cm=0.004500|domain=aero");

  // The reader sees what was written; a second write appends.
  const VehicleSpec spec = load_product(root_);
  EXPECT_EQ(spec["current_cd"], 0.285);
  EXPECT_EQ(spec["simulation_status"], "COMPLETE");
  clock_.advance(1h);
  std::ostringstream again;
  write_results(root_, 0.3, 0.01, {.out = again});
  EXPECT_THAT(again.str(), ::testing::EndsWith("   Cd=0.300000  Cl=0.010000  CmPitch=-\n   history: 5 run(s) recorded\n"));
  const base::Record after = saved(proto_, "resultsHistory").value;
  ASSERT_EQ(after.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(after[i], history[i]);
  EXPECT_EQ(after[4], "20260410T173005||cd=0.300000|cl=0.010000|cm=-|domain=aero");
  EXPECT_EQ(saved(proto_, "currentCmPitch").value, 0.0045);  // no pitch moment: left as it was
  EXPECT_EQ(load_product_history(root_).back()["cm"], "-");
}

TEST_F(WritersTest, FlatFileIsWrittenInItsRootLayer) {
  const auto flat = dir_.copy_example("flat_coupe.usda");
  std::ostringstream out;
  write_results(flat, 1, 0, {.out = out});
  EXPECT_THAT(out.str(), ::testing::StartsWith(" Writing to flat file: flat_coupe.usda\n USD updated: flat_coupe.usda\n"));
  EXPECT_EQ(saved(flat, "ovimel:current:cd", "/Coupe_B").value, 1.0);
  EXPECT_EQ(saved(flat, "resultsHistory", "/Coupe_B").value.size(), 2u);
  EXPECT_EQ(saved(flat, "ovimel:provenance:currentCmPitch", "/Coupe_B").value, nullptr);
}

TEST_F(WritersTest, PrototypeWithoutPrimSpecIsAnErrorAndNothingIsSaved) {
  dir_.write("bare/layers/prototype.usda", "#usda 1.0\n");
  const auto root = dir_.write("bare/bare.usda",
                               "#usda 1.0\n(\n    defaultPrim = \"Car\"\n    subLayers = [@./layers/prototype.usda@]\n)\n\n"
                               "def Xform \"Car\"\n{\n}\n");
  const std::string proto_before = read_text(dir_ / "bare/layers/prototype.usda");
  std::ostringstream out;
  EXPECT_THAT([&] { write_results(root, 0.3, 0.1, {.out = out}); },
              ThrowsMessage<base::RuntimeError>(StrEq("Prim /Car not found in target layer")));
  EXPECT_EQ(out.str(), " Writing to prototype layer: prototype.usda\n");
  EXPECT_THROW(write_dynamics_results(root, 0.8, 14, 3, {.verbose = false}), base::RuntimeError);
  EXPECT_EQ(read_text(dir_ / "bare/layers/prototype.usda"), proto_before);
}

TEST_F(WritersTest, RunAndAssumptionAttributes) {
  std::ostringstream out;
  base::Record provenance = {{"params_hash", "abc"}, {"solver_digest", "sha256:01"}};
  base::Record assumptions = base::Record::parse(
      R"({"inlet_speed": {"value": 40, "unit": "m/s"}, "turbulence": {"value": "kOmegaSST", "unit": ""},
          "plain": 5, "no_value": {"unit": "K"}})");
  write_results(root_, 0.29, 0.0, {.provenance = provenance, .assumptions = assumptions, .out = out});
  EXPECT_EQ(saved(proto_, "ovimel:run:params_hash").value, "abc");
  EXPECT_EQ(saved(proto_, "ovimel:run:solver_digest").value, "sha256:01");
  EXPECT_EQ(saved(proto_, "ovimel:run:solver_name").value, "openfoam");  // from the sample, left alone
  const Saved speed = saved(proto_, "ovimel:run:assumptions:inlet_speed:value");
  EXPECT_EQ(speed.value, 40.0);
  EXPECT_EQ(speed.type, "double");
  EXPECT_EQ(saved(proto_, "ovimel:run:assumptions:inlet_speed:unit").value, "m/s");
  const Saved turbulence = saved(proto_, "ovimel:run:assumptions:turbulence:value");
  EXPECT_EQ(turbulence.value, "kOmegaSST");
  EXPECT_EQ(turbulence.type, "string");
  EXPECT_EQ(saved(proto_, "ovimel:run:assumptions:turbulence:unit").type, "");  // empty unit: no attribute
  EXPECT_EQ(saved(proto_, "ovimel:run:assumptions:plain:value").type, "");      // not a record: skipped
  const Saved no_value = saved(proto_, "ovimel:run:assumptions:no_value:value");
  EXPECT_EQ(no_value.type, "double");
  EXPECT_EQ(no_value.value, nullptr);

  // A record with only params_hash overwrites it and leaves the digest.
  write_results(root_, 0.29, 0.0, {.provenance = base::Record{{"params_hash", "def"}}, .out = out});
  EXPECT_EQ(saved(proto_, "ovimel:run:params_hash").value, "def");
  EXPECT_EQ(saved(proto_, "ovimel:run:solver_digest").value, "sha256:01");
}

TEST_F(WritersTest, BadArgumentsAreRefusedBeforeAnythingIsOpened) {
  const std::string proto_before = read_text(proto_);
  std::ostringstream out;
  // Each bad argument names its parameter; nothing is printed or written.
  EXPECT_THAT([&] { write_results(root_, 0.3, 0.1, {.solver = "x|cd=9", .out = out}); },
              ThrowsMessage<base::ValueError>(::testing::StartsWith("solver must not contain")));
  EXPECT_THAT([&] { write_results(root_, 0.3, 0.1, {.solver = "cd=9", .out = out}); },
              ThrowsMessage<base::ValueError>(::testing::StartsWith("solver must not contain")));
  EXPECT_THAT([&] { write_dynamics_results(root_, 0.8, 14, 3, {.manoeuvre = "a|lateral_g=9", .out = out}); },
              ThrowsMessage<base::ValueError>(::testing::StartsWith("manoeuvre must not contain")));
  EXPECT_THAT([&] { write_dynamics_results(root_, 0.8, 14, 3, {.solver = "chrono\n", .out = out}); },
              ThrowsMessage<base::ValueError>(::testing::StartsWith("solver must not contain")));
  EXPECT_THAT([&] { write_results(root_, 0.3, 0.1, {.provenance = base::Record("x"), .out = out}); },
              ThrowsMessage<base::TypeError>(StrEq("provenance must be a record or None, not str")));
  EXPECT_THAT([&] { write_results(root_, 0.3, 0.1, {.provenance = base::Record{{"a b", "x"}}, .out = out}); },
              ThrowsMessage<base::ValueError>(StrEq("provenance key 'a b' does not make a valid attribute name")));
  EXPECT_THAT([&] { write_results(root_, 0.3, 0.1, {.provenance = base::Record{{"hash", 5}}, .out = out}); },
              ThrowsMessage<base::TypeError>(StrEq("provenance value of 'hash' must be str, not int")));
  EXPECT_THAT(
      [&] {
        write_dynamics_results(root_, 0.8, 14, 3,
                               {.assumptions = base::Record::parse(R"({"x.y": {"value": 1}})"), .out = out});
      },
      ThrowsMessage<base::ValueError>(StrEq("assumptions key 'x.y' does not make a valid attribute name")));
  EXPECT_THAT(
      [&] {
        write_results(root_, 0.3, 0.1, {.assumptions = base::Record::parse(R"({"x": {"value": [1]}})"), .out = out});
      },
      ThrowsMessage<base::TypeError>(StrEq("assumptions value of 'x' must be a number or a text, not list")));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(read_text(proto_), proto_before);
}

TEST_F(WritersTest, DynamicsWrite) {
  std::ostringstream out;
  write_dynamics_results(root_, 0.81234, 14.25, 2.9, {.out = out});
  EXPECT_EQ(out.str(),
            "Writing dynamics to prototype layer: prototype.usda\n"
            "USD updated (dynamics): sedan.usda\n"
            "   lateral_g=0.8123g  yaw_rate=14.2500dps  roll=2.9000deg\n"
            "   manoeuvre=step_steer  solver=chrono_9.0.1\n");
  const std::string stamp = "2026-04-10T16:30:05.123456+00:00";
  EXPECT_EQ(saved(proto_, "currentLateralG").value, 0.81234);
  EXPECT_EQ(saved(proto_, "currentYawRateDps").value, 14.25);
  EXPECT_EQ(saved(proto_, "currentRollAngleDeg").value, 2.9);
  EXPECT_EQ(saved(proto_, "lastUpdated").value, stamp);
  for (const char* tag : {"currentLateralG", "currentYawRateDps", "currentRollAngleDeg"}) {
    EXPECT_EQ(saved(proto_, std::string("ovimel:provenance:") + tag).value, "simulated:chrono_9.0.1") << tag;
  }
  EXPECT_EQ(saved(proto_, "ovimel:provenance:lastUpdated").value, nullptr);
  EXPECT_EQ(saved(proto_, "simulationStatus").value, "COMPLETE");  // untouched
  const base::Record history = saved(proto_, "resultsHistory").value;
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[3], stamp +
                            "|type=dynamics|manoeuvre=step_steer|lateral_g=0.812340|yaw_rate_dps=14.250000|"
                            "roll_angle_deg=2.900000|solver=chrono_9.0.1");

  // Quiet: nothing printed, the same kind of write; whole seconds drop the fraction.
  clock_.set(std::chrono::sys_days{std::chrono::year{2026} / std::chrono::April / 11} + 8h);
  std::ostringstream quiet;
  write_dynamics_results(root_, 0.7, 12, 2.5,
                         {.manoeuvre = "double_lane_change", .solver = "chrono_9.1", .verbose = false, .out = quiet});
  EXPECT_EQ(quiet.str(), "");
  const base::Record after = saved(proto_, "resultsHistory").value;
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[4],
            "2026-04-11T08:00:00+00:00|type=dynamics|manoeuvre=double_lane_change|lateral_g=0.700000|"
            "yaw_rate_dps=12.000000|roll_angle_deg=2.500000|solver=chrono_9.1");
  EXPECT_EQ(saved(proto_, "lastUpdated").value, "2026-04-11T08:00:00+00:00");
  EXPECT_EQ(saved(proto_, "ovimel:provenance:currentYawRateDps").value, "simulated:chrono_9.1");
  const HistoryRecord parsed = load_product_history(root_).back();
  EXPECT_EQ(parsed["manoeuvre"], "double_lane_change");
  EXPECT_EQ(parsed["lateral_g"], 0.7);
}

TEST_F(WritersTest, HistoryIsCreatedWhenMissingOrEmpty) {
  const auto fresh = dir_.write("fresh.usda",
                                "#usda 1.0\n(\n    defaultPrim = \"Sedan_A\"\n)\n\ndef Xform \"Sedan_A\"\n{\n"
                                "    string[] resultsHistory = []\n}\n");
  std::ostringstream out;
  write_results(fresh, 0.3, 0.1, {.out = out});
  EXPECT_EQ(saved(fresh, "resultsHistory").value.size(), 1u);
  const auto none = dir_.write("none.usda", "#usda 1.0\n(\n    defaultPrim = \"Sedan_A\"\n)\n\ndef Xform \"Sedan_A\"\n{\n}\n");
  write_dynamics_results(none, 0.8, 14, 3, {.verbose = false});
  const Saved history = saved(none, "resultsHistory");
  EXPECT_EQ(history.type, "string[]");
  EXPECT_EQ(history.value.size(), 1u);
}

}  // namespace
}  // namespace core::twin_model
