// Product comparison: the key choice, the difference rule and the benchmark
// lookup with its errors.
#include <algorithm>
#include <string>
#include <vector>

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

std::string product(const std::string& body, const std::string& competitors = "") {
  return "#usda 1.0\n(\n    defaultPrim = \"Car\"\n)\n\ndef Xform \"Car\"\n{\n" + body + competitors + "}\n";
}

TEST(DiffProducts, DefaultKeysAreSharedNumbersInCodeOrder) {
  TempDir dir;
  const auto a = dir.write("a.usda", product("    double groundClearance = 0.15\n    int vehicleMass = 1500\n"));
  const auto b = dir.write("b.usda", product("    double vehicleMass = 1400.5\n    double cdTolerance = 0.01\n"));
  const ProductDiff diff = diff_products(a, b);
  std::vector<std::string> keys;
  for (const auto& [key, row] : diff.items()) keys.push_back(key);
  // Text keys and the history never take part; keys without a value on one
  // side (ground_clearance, target_cd_tol) are left out; meanAeroChord and
  // rootChord sort before the lower-case keys.
  EXPECT_THAT(keys, ::testing::ElementsAre("cg_height", "current_cd", "current_cl", "current_cm",
                                           "current_lateral_g", "current_roll_angle_deg", "current_yaw_rate_dps",
                                           "frontal_area", "height", "layered", "length", "mass", "meanAeroChord",
                                           "rootChord", "target_cd", "target_cl", "target_cm", "target_lateral_g",
                                           "target_roll_angle_deg", "target_yaw_rate_dps", "track_width",
                                           "wheelbase", "width"));
  EXPECT_EQ(diff["mass"].dump(), "[1500,1400.5,99.5]");
  EXPECT_EQ(diff["layered"].dump(), "[false,false,0]");  // booleans give an integer difference
  EXPECT_EQ(diff["target_cd"].dump(), "[0.35,0.35,0.0]");
}

TEST(DiffProducts, GivenKeysInTheirOrder) {
  TempDir dir;
  const auto a = dir.write("a.usda", product("    double groundClearance = 0.15\n    int wheelbase = 3\n"));
  const auto b = dir.write("b.usda", product("    int wheelbase = 2\n    string vehicleName = \"B\"\n"));
  const ProductDiff diff =
      diff_products(a, b, std::vector<std::string>{"vehicle_name", "ground_clearance", "nope", "wheelbase",
                                                   "vehicle_name"});
  EXPECT_EQ(diff.dump(),
            R"({"vehicle_name":["Car","B",null],"ground_clearance":[0.15,null,null],"nope":[null,null,null],)"
            R"("wheelbase":[3,2,1]})");
  // An empty list is no list.
  EXPECT_EQ(diff_products(a, b, std::vector<std::string>{}), diff_products(a, b));
  EXPECT_THROW((void)diff_products(dir / "missing.usda", b), base::RuntimeError);
}

TEST(DiffAgainstBenchmark, SharedAttributesWithoutProvenanceTags) {
  TempDir dir;
  const auto file = dir.write(
      "car.usda",
      product("    double cd = 0.3\n    string label = \"own\"\n    int seats = 5\n"
              "    string ovimel:provenance:cd = \"simulated\"\n    string ovimel:run:params_hash = \"a\"\n"
              "    double3 extent = (1, 2, 3)\n    double only_own = 1\n",
              "    def Scope \"Competitors\"\n    {\n        def Scope \"Rival\"\n        {\n"
              "            double cd = 0.25\n            string label = \"rival\"\n            double seats = 4.5\n"
              "            string ovimel:provenance:cd = \"published\"\n"
              "            string ovimel:run:params_hash = \"b\"\n            double3 extent = (1, 2, 3)\n"
              "        }\n        def Scope \"Stranger\"\n        {\n            double other = 1\n        }\n"
              "    }\n"));
  // purpose and visibility are defined by the schemas of both prims (an Xform
  // and a Scope) and read as their fallbacks; xformOpOrder only by the Xform's.
  EXPECT_EQ(diff_against_benchmark(file, "Rival").dump(),
            R"({"cd":[0.3,0.25,0.04999999999999999],"extent":[[1.0,2.0,3.0],[1.0,2.0,3.0],null],)"
            R"("label":["own","rival",null],"ovimel:run:params_hash":["a","b",null],)"
            R"("purpose":["default","default",null],"seats":[5,4.5,0.5],)"
            R"("visibility":["inherited","inherited",null]})");
  EXPECT_EQ(diff_against_benchmark(file, "Stranger").dump(),
            R"({"purpose":["default","default",null],"visibility":["inherited","inherited",null]})");
  EXPECT_THAT([&] { (void)diff_against_benchmark(file, "Nobody"); },
              ThrowsMessage<base::ValueError>(StrEq("Competitor 'Nobody' not found. Available: ['Rival', 'Stranger']")));
}

TEST(DiffAgainstBenchmark, Errors) {
  TempDir dir;
  const auto bare = dir.write("bare.usda", product(""));
  EXPECT_THAT([&] { (void)diff_against_benchmark(bare, "Rival"); },
              ThrowsMessage<base::ValueError>(StrEq("Competitor 'Rival' not found. Available: []")));
  // Names that are not plain prim names never reach a path.
  for (const char* name : {"", "a/b", "..", "Rival.cd", "a b", "1st"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW((void)diff_against_benchmark(bare, name), base::ValueError);
  }
  EXPECT_THAT([&] { (void)diff_against_benchmark(bare, "a/b"); },
              ThrowsMessage<base::ValueError>(StrEq("Invalid competitor name: 'a/b'")));
}

}  // namespace
}  // namespace core::twin_model
