// The attribute-name migration: the name table, reads that prefer the
// namespaced twin, and writes that the reads find again.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/schema_migration.h"
#include "tests/support/temp_dir.h"
#include "usd/errors.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"
#include "usd/stage.h"
#include "usd/value.h"

namespace platform {
namespace {

TEST(SchemaMigration, NewNameMapsEveryPairAndLeavesOthers) {
  struct Case {
    const char* legacy;
    const char* want;
  };
  const Case cases[] = {
      {"vehicleName", "ovimel:product:name"},
      {"frontalArea", "ovimel:product:reference_area_m2"},
      {"vehicleMass", "ovimel:product:mass_kg"},
      {"rollingResistance", "ovimel:product:rolling_resistance"},
      {"batteryCapacity", "ovimel:product:battery_capacity_kwh"},
      {"currentCd", "ovimel:current:cd"},
      {"targetCd", "ovimel:target:cd"},
      {"targetLateralG", "ovimel:target:lateral_g"},
      {"targetYawRateDps", "ovimel:target:yaw_rate_dps"},
      {"targetRollAngleDeg", "ovimel:target:roll_angle_deg"},
      {"baselineCd", "ovimel:baseline:cd"},
      {"baselineCl", "ovimel:baseline:cl"},
      {"baselineCmPitch", "ovimel:baseline:cm_pitch"},
      {"baselineCells", "ovimel:baseline:cells"},
      {"baselineLateralG", "ovimel:baseline:lateral_g"},
      {"baselineYawRateDps", "ovimel:baseline:yaw_rate_dps"},
      {"baselineRollAngleDeg", "ovimel:baseline:roll_angle_deg"},
      {"baselineTimestamp", "ovimel:baseline:timestamp"},
      {"baselineGateStatus", "ovimel:baseline:gate_status"},
      {"baselineDomains", "ovimel:baseline:domains"},
      {"baselineHistory", "ovimel:baseline:history"},
      // no twin: the name itself
      {"bodyStyle", "bodyStyle"},
      {"simulationStatus", "simulationStatus"},
      {"currentCl", "currentCl"},
      {"resultsHistory", "resultsHistory"},
      {"currentcd", "currentcd"},  // case-sensitive
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legacy);
    EXPECT_EQ(new_name(c.legacy), c.want);
  }
  EXPECT_EQ(name_pairs().size(), 21u);
}

class MigrationOnStage : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& body) {
    return dir_.write("car.usda", "#usda 1.0\n(\n    defaultPrim = \"Car\"\n)\n\ndef Xform \"Car\"\n{\n" + body + "}\n");
  }

  test_support::TempDir dir_{"schema_migration_test"};
};

TEST_F(MigrationOnStage, GetAttrPrefersTheTwinThenLegacyThenDefault) {
  const auto path = write(
      "    string ovimel:product:name = \"new\"\n    string vehicleName = \"old\"\n"
      "    double frontalArea = 2.1\n    double ovimel:target:cd\n    double targetCd = 0.3\n"
      "    float currentCl = 0.3\n    int vehicleMass = 1500\n    bool flag = true\n"
      "    string[] resultsHistory = [\"a\", \"b\"]\n    token bodyStyle = \"suv\"\n"
      "    asset cadGeometry = @./body.usda@\n    double ovimel:current:cd = None\n    double currentCd = 0.29\n");
  const auto stage = usd::Stage::open(path);
  const usd::Prim prim = stage->default_prim();
  struct Case {
    const char* legacy;
    base::Record fallback;
    const char* want;  // JSON
  };
  const Case cases[] = {
      {"vehicleName", nullptr, R"("new")"},
      {"frontalArea", 1.0, "2.1"},                 // legacy only
      {"targetCd", 0.35, "0.3"},                   // twin without a value gives way
      {"currentCd", 0.0, "0.29"},                  // twin blocked with None gives way
      {"batteryCapacity", nullptr, "null"},        // neither: the default unchanged
      {"length", 0.0, "0.0"},
      {"currentCl", nullptr, "0.30000001192092896"},
      {"vehicleMass", nullptr, "1500"},
      {"flag", nullptr, "true"},
      {"resultsHistory", base::Record::array(), R"(["a","b"])"},
      {"bodyStyle", "", R"("suv")"},
      {"cadGeometry", nullptr, R"("./body.usda")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legacy);
    EXPECT_EQ(get_attr(prim, c.legacy, c.fallback).dump(), c.want);
  }
  EXPECT_THROW((void)get_attr(usd::Prim(), "vehicleName"), usd::UsdError);
}

TEST_F(MigrationOnStage, WriteAttrAuthorsTheTwinThatGetAttrFinds) {
  const auto path = write("    float vehicleMass = 1\n    float ovimel:product:mass_kg = 1\n    token simulationStatus = \"PENDING\"\n");
  {
    auto layer = usd::find_or_open_layer(path);
    usd::PrimSpec& spec = *layer->prim_at_path(usd::Path::from_string("/Car"));
    write_attr(spec, "currentCd", 0.285);
    write_attr(spec, "currentCl", -0.01);
    write_attr(spec, "lastModifiedBy", "Ovimel");
    write_attr(spec, "vehicleMass", 1500.25);       // existing float twin: narrowed, type kept
    write_attr(spec, "simulationStatus", "COMPLETE");  // existing token: stays a token
    EXPECT_EQ(spec.attribute("ovimel:current:cd")->type_name(), "double");
    EXPECT_FALSE(spec.attribute("ovimel:current:cd")->custom());
    EXPECT_EQ(spec.attribute("currentCd"), nullptr);
    EXPECT_EQ(spec.attribute("currentCl")->type_name(), "double");
    EXPECT_EQ(spec.attribute("lastModifiedBy")->type_name(), "string");
    EXPECT_EQ(spec.attribute("ovimel:product:mass_kg")->type_name(), "float");
    EXPECT_EQ(spec.attribute("simulationStatus")->type_name(), "token");
    EXPECT_THROW(write_attr(spec, "currentCd", "text"), usd::AuthoringError);
    layer->save();
  }
  const auto stage = usd::Stage::open(path);
  const usd::Prim prim = stage->default_prim();
  EXPECT_EQ(get_attr(prim, "currentCd"), 0.285);
  EXPECT_EQ(get_attr(prim, "currentCl"), -0.01);
  EXPECT_EQ(get_attr(prim, "lastModifiedBy"), "Ovimel");
  EXPECT_EQ(get_attr(prim, "vehicleMass"), 1500.25);
  EXPECT_EQ(get_attr(prim, "simulationStatus"), "COMPLETE");
}

TEST_F(MigrationOnStage, WriteAttrKeepsALegacyAttributeOnTheSameSpecInStep) {
  // An older writer left both names on the result spec: a raw-name reader of
  // the legacy attribute must not see the stale value after a write.
  const auto path = write("    double currentCd = 0.31\n    double ovimel:current:cd = 0.31\n"
                          "    string vehicleName = \"old\"\n    int targetCd = 1\n");
  {
    auto layer = usd::find_or_open_layer(path);
    usd::PrimSpec& spec = *layer->prim_at_path(usd::Path::from_string("/Car"));
    write_attr(spec, "currentCd", 0.285);
    write_attr(spec, "vehicleName", "new");
    write_attr(spec, "targetCd", 0.25);  // an int legacy attribute cannot hold it: left alone
    EXPECT_EQ(spec.attribute("currentCd")->default_value()->as_double(), 0.285);
    EXPECT_EQ(spec.attribute("ovimel:product:name")->default_value()->as_text(), "new");
    EXPECT_EQ(spec.attribute("vehicleName")->default_value()->as_text(), "new");
    EXPECT_EQ(spec.attribute("targetCd")->default_value()->as_double(), 1.0);
    EXPECT_EQ(spec.attribute("ovimel:target:cd")->default_value()->as_double(), 0.25);
    EXPECT_EQ(spec.attribute("lastModifiedBy"), nullptr);
  }
}

TEST(ValueToRecord, Kinds) {
  EXPECT_EQ(value_to_record(usd::Value::block()), nullptr);
  EXPECT_EQ(value_to_record(usd::Value(std::int64_t{-3})).dump(), "-3");
  EXPECT_EQ(value_to_record(usd::Value(std::uint64_t{18446744073709551615u})).dump(), "18446744073709551615");
  EXPECT_EQ(value_to_record(usd::Value::make(usd::Vec3f{1, 2.5f, 3})).dump(), "[1.0,2.5,3.0]");
  EXPECT_EQ(value_to_record(usd::Value::make(usd::Matrix2d{{1, 2, 3, 4}})).dump(), "[[1.0,2.0],[3.0,4.0]]");
  EXPECT_EQ(value_to_record(usd::Value(std::vector<double>{0.5})).dump(), "[0.5]");
  usd::Dictionary d;
  d.set("k", usd::Value(std::string("v")));
  EXPECT_EQ(value_to_record(usd::Value(d)).dump(), R"({"k":"v"})");
}

}  // namespace
}  // namespace platform
