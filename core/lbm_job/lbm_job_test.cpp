#include "core/lbm_job/lbm_job.h"

#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "tests/fake_gateway/yaml_readback.h"

namespace core::lbm_job {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using yaml_readback::reads_back_as;

const std::filesystem::path kUsd = "products/sedan_a/sedan_a.usda";

base::Record car() {
  base::Record r = base::Record::object();
  r["wheelbase"] = 2.875;
  r["length"] = 4.6;
  r["frontal_area"] = 2.2;
  r["cg_height"] = 0.55;
  r["freestream_velocity"] = 40;
  r["solver_case_template"] = "ahmed";
  return r;
}

base::Record doc(double velocity, double area, double length, base::Record centre, base::Record tmpl,
                 int body_resolution = 128, int timesteps = 100000) {
  base::Record d = base::Record::object();
  d["flow"] = base::Record::object();
  d["flow"]["freestream_velocity_mps"] = velocity;
  d["reference"] = base::Record::object();
  d["reference"]["area_m2"] = area;
  d["reference"]["length_m"] = length;
  d["reference"]["centre_of_rotation_m"] = std::move(centre);
  d["discretisation"] = base::Record::object();
  d["discretisation"]["body_resolution"] = body_resolution;
  d["discretisation"]["domain_streamwise_ratio"] = 4;
  d["discretisation"]["timesteps"] = timesteps;
  d["template"] = std::move(tmpl);
  return d;
}

TEST(XlbCase, WorkedExampleByteExact) {
  const std::string yaml = build_case_yaml_xlb(car(), kUsd);
  EXPECT_EQ(yaml,
            "flow:\n"
            "  freestream_velocity_mps: 40.0\n"
            "reference:\n"
            "  area_m2: 2.2\n"
            "  length_m: 2.875\n"
            "  centre_of_rotation_m:\n"
            "  - 1.4375\n"
            "  - 0.0\n"
            "  - 0.55\n"
            "discretisation:\n"
            "  body_resolution: 128\n"
            "  domain_streamwise_ratio: 4\n"
            "  timesteps: 100000\n"
            "template: ahmed\n");
  EXPECT_TRUE(reads_back_as(yaml, doc(40.0, 2.2, 2.875, {1.4375, 0.0, 0.55}, "ahmed")));
}

TEST(XlbCase, Velocity) {
  struct Case {
    const char* name;
    base::Record value;
    double want;
  };
  const Case cases[] = {
      {"no value", nullptr, 30.0}, {"absent", "absent", 30.0}, {"int zero", 0, 0.0},
      {"int 25", 25, 25.0},        {"false", false, 0.0},      {"numeric text", "12.5", 12.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Record r = car();
    if (c.value == "absent") r.erase("freestream_velocity");
    else r["freestream_velocity"] = c.value;
    const base::Record got = yaml_readback::to_record(YAML::Load(build_case_yaml_xlb(r, kUsd)));
    EXPECT_TRUE(yaml_readback::same(got["flow"]["freestream_velocity_mps"], c.want));
  }
}

TEST(XlbCase, ReferenceLengthAndCentre) {
  struct Case {
    const char* name;
    base::Record changes;
    base::Record drop;  // keys removed from the car record
    double length;
    base::Record centre;
  };
  const Case cases[] = {
      {"no wheelbase: body length, centre x zero", {{"wheelbase", 0.0}, {"length", 4.7}, {"cg_height", 0.6}},
       base::Record::array(), 4.7, {0.0, 0.0, 0.6}},
      {"both zero", {{"wheelbase", 0.0}, {"length", 0.0}}, base::Record::array(), 4.61, {0.0, 0.0, 0.55}},
      {"both absent, no cg height", base::Record::object(), {"wheelbase", "length", "cg_height"}, 4.61,
       {0.0, 0.0, 0.5}},
      {"cg height not rounded", {{"cg_height", 0.123456}}, base::Record::array(), 2.875, {1.4375, 0.0, 0.123456}},
      {"mean chord", {{"meanAeroChord", 0.3}}, base::Record::array(), 0.3, {0.075, 0.0, 0.0}},
      {"mean and root chord", {{"meanAeroChord", 0.3}, {"rootChord", 0.41}}, base::Record::array(), 0.3,
       {0.1025, 0.0, 0.0}},
      {"snake-case chords", {{"meanAeroChord", 0.0}, {"mean_aero_chord", 0.5}, {"root_chord", 0.6}},
       base::Record::array(), 0.5, {0.15, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Record r = car();
    for (const auto& [k, v] : c.changes.items()) r[k] = v;
    for (const auto& k : c.drop) r.erase(k.get<std::string>());
    const base::Record got = yaml_readback::to_record(YAML::Load(build_case_yaml_xlb(r, kUsd)));
    EXPECT_TRUE(yaml_readback::same(got["reference"]["length_m"], c.length)) << got["reference"]["length_m"];
    EXPECT_TRUE(yaml_readback::same(got["reference"]["centre_of_rotation_m"], c.centre))
        << got["reference"]["centre_of_rotation_m"];
  }
}

TEST(XlbCase, TemplateFromRecordOrProductDirectory) {
  base::Record r = car();
  r.erase("solver_case_template");
  EXPECT_TRUE(reads_back_as(build_case_yaml_xlb(r, kUsd), doc(40.0, 2.2, 2.875, {1.4375, 0.0, 0.55}, "sedan_a")));

  // Whatever the record holds is written, null included; awkward names come back as text.
  const base::Record held[] = {nullptr, "yes", "1.5", "a: b", "", "~", "on", "Ümlaut", 7, 2.5, true};
  for (const base::Record& value : held) {
    SCOPED_TRACE(value.dump());
    base::Record with = car();
    with["solver_case_template"] = value;
    const std::string yaml = build_case_yaml_xlb(with, kUsd);
    EXPECT_TRUE(reads_back_as(yaml, doc(40.0, 2.2, 2.875, {1.4375, 0.0, 0.55}, value)));
  }
  // The template is the last key of the text.
  EXPECT_THAT(build_case_yaml_xlb(car(), kUsd), ::testing::EndsWith("\ntemplate: ahmed\n"));
}

TEST(XlbCase, ParentDirectoryName) {
  struct Case {
    std::filesystem::path path;
    const char* want;
  };
  const Case cases[] = {
      {"products/sedan_a/sedan_a.usda", "sedan_a"}, {"/abs/drivaer/root.usda", "drivaer"},
      {"sedan.usda", ""},                           {"/sedan.usda", ""},
      {"./sedan.usda", ""},                         {"a//b/./c.usda", "b"},
      {"../c.usda", ".."},                          {"a/b/", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(detail::parent_directory_name(c.path), c.want);
  }
}

TEST(XlbCase, Counts) {
  const std::string yaml = build_case_yaml_xlb(car(), kUsd, {.body_resolution = 256.0, .timesteps = 5000.9});
  EXPECT_TRUE(reads_back_as(yaml, doc(40.0, 2.2, 2.875, {1.4375, 0.0, 0.55}, "ahmed", 256, 5000)));
  EXPECT_THAT(yaml, ::testing::HasSubstr("  body_resolution: 256\n  domain_streamwise_ratio: 4\n"));
}

TEST(XlbCase, BadArguments) {
  auto with = [](const char* key, base::Record value) {
    base::Record r = car();
    r[key] = std::move(value);
    return r;
  };
  EXPECT_THAT([&] { (void)build_case_yaml_xlb("not a record", kUsd); },
              ThrowsMessage<base::TypeError>(StrEq("vehicle must be a dict, not 'str'")));
  EXPECT_THAT([&] { (void)build_case_yaml_xlb(car(), kUsd, {.body_resolution = "128"}); },
              ThrowsMessage<base::TypeError>(StrEq("body_resolution must be an int, not 'str'")));
  EXPECT_THAT([&] { (void)build_case_yaml_xlb(car(), kUsd, {.timesteps = nullptr}); },
              ThrowsMessage<base::TypeError>(StrEq("timesteps must be an int, not 'NoneType'")));
  EXPECT_THAT([&] { (void)build_case_yaml_xlb(car(), kUsd, {.timesteps = std::nan("")}); },
              ThrowsMessage<base::ValueError>(StrEq("cannot convert float NaN to integer")));
  EXPECT_THAT([&] { (void)build_case_yaml_xlb(car(), kUsd, {.body_resolution = -INFINITY}); },
              ThrowsMessage<base::OverflowError>(StrEq("cannot convert float infinity to integer")));
  // Record values present without value or of another kind.
  for (const char* key : {"frontal_area", "wheelbase", "length", "cg_height"}) {
    SCOPED_TRACE(key);
    EXPECT_THAT([&] { (void)build_case_yaml_xlb(with(key, nullptr), kUsd); },
                ThrowsMessage<base::TypeError>(
                    StrEq("float() argument must be a string or a real number, not 'NoneType'")));
  }
  EXPECT_THAT([&] { (void)build_case_yaml_xlb(with("frontal_area", "wide"), kUsd); },
              ThrowsMessage<base::ValueError>(StrEq("could not convert string to float: 'wide'")));
}

}  // namespace
}  // namespace core::lbm_job
