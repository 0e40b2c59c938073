#include "core/fvm_job/fvm_job.h"

#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "tests/fake_gateway/yaml_readback.h"

namespace core::fvm_job {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using yaml_readback::reads_back_as;

const std::filesystem::path kUsd = "products/sedan/sedan.usda";
const double kNaN = std::numeric_limits<double>::quiet_NaN();

base::Record car() {
  base::Record r = base::Record::object();
  r["wheelbase"] = 2.875;
  r["length"] = 4.6;
  r["width"] = 1.8;
  r["height"] = 1.4;
  r["frontal_area"] = 2.2;
  r["cg_height"] = 0.55;
  r["freestream_velocity"] = 40;
  r["solver_case_template"] = "ahmed";
  return r;
}

// The document as a record, for read-back comparisons.
base::Record doc(base::Record tmpl, double velocity, double area, double length, double width, double height,
                 double aero_length, base::Record centre, base::Record discretisation) {
  base::Record d = base::Record::object();
  d["template"] = std::move(tmpl);
  d["flow"] = base::Record::object();
  d["flow"]["freestream_velocity_mps"] = velocity;
  d["reference"] = base::Record::object();
  d["reference"]["area_m2"] = area;
  d["reference"]["length_m"] = length;
  d["reference"]["width_m"] = width;
  d["reference"]["height_m"] = height;
  d["reference"]["aero_length_m"] = aero_length;
  d["reference"]["centre_of_rotation_m"] = std::move(centre);
  d["discretisation"] = std::move(discretisation);
  return d;
}

base::Record nprocs_only(int n) {
  base::Record d = base::Record::object();
  d["nprocs"] = n;
  return d;
}

TEST(OpenFoamCase, WorkedExampleByteExact) {
  const std::string yaml = build_case_yaml_openfoam(car(), kUsd, {.iterations = 500});
  EXPECT_EQ(yaml,
            "template: ahmed\n"
            "flow:\n"
            "  freestream_velocity_mps: 40.0\n"
            "reference:\n"
            "  area_m2: 2.2\n"
            "  length_m: 4.6\n"
            "  width_m: 1.8\n"
            "  height_m: 1.4\n"
            "  aero_length_m: 2.875\n"
            "  centre_of_rotation_m:\n"
            "  - 1.4375\n"
            "  - 0.0\n"
            "  - 0.55\n"
            "discretisation:\n"
            "  nprocs: 4\n"
            "  iterations: 500\n");
  base::Record disc = nprocs_only(4);
  disc["iterations"] = 500;
  EXPECT_TRUE(reads_back_as(yaml, doc("ahmed", 40.0, 2.2, 4.6, 1.8, 1.4, 2.875, {1.4375, 0.0, 0.55}, disc)));
  // The root path does not enter the document.
  EXPECT_EQ(build_case_yaml_openfoam(car(), "/elsewhere/other.usda", {.iterations = 500}), yaml);
}

TEST(OpenFoamCase, VelocityFallsBackTo30WhenAbsentOrFalse) {
  struct Case {
    const char* name;
    base::Record value;  // "absent" when discarded
    double want;
  };
  const Case cases[] = {
      {"null", nullptr, 30.0}, {"int zero", 0, 30.0},       {"float zero", 0.0, 30.0}, {"empty text", "", 30.0},
      {"absent", "absent", 30.0}, {"int 25", 25, 25.0},     {"numeric text", "12.5", 12.5},
      {"not rounded", 33.123456789, 33.123456789},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Record r = car();
    if (c.value == "absent") r.erase("freestream_velocity");
    else r["freestream_velocity"] = c.value;
    const base::Record got = yaml_readback::to_record(YAML::Load(build_case_yaml_openfoam(r, kUsd)));
    EXPECT_TRUE(yaml_readback::same(got["flow"]["freestream_velocity_mps"], c.want));
  }
}

TEST(OpenFoamCase, ZeroedVehicleSpecAndMissingKeys) {
  // A VehicleSpec of an empty product: every key present, dimensions 0.0.
  base::Record spec = base::Record::object();
  spec["frontal_area"] = 1.0;
  for (const char* k : {"length", "width", "height", "wheelbase", "cg_height", "meanAeroChord", "rootChord"}) {
    spec[k] = 0.0;
  }
  spec["freestream_velocity"] = nullptr;
  spec["solver_case_template"] = "ahmed";
  EXPECT_TRUE(reads_back_as(build_case_yaml_openfoam(spec, kUsd),
                            doc("ahmed", 30.0, 1.0, 0.0, 0.0, 0.0, 4.61, {0.0, 0.0, 0.0}, nprocs_only(4))));

  // A record without the keys takes the fallback dimensions.
  EXPECT_TRUE(reads_back_as(build_case_yaml_openfoam(base::Record::object(), kUsd),
                            doc("ahmed", 30.0, 2.17, 4.61, 1.82, 1.37, 4.61, {2.305, 0.0, 0.5}, nprocs_only(4))));
}

TEST(OpenFoamCase, ReferenceLengthAndCentre) {
  struct Case {
    const char* name;
    base::Record changes;
    double aero_length;
    base::Record centre;
  };
  const Case cases[] = {
      {"no wheelbase: length", {{"wheelbase", 0.0}, {"length", 4.7}}, 4.7, {2.35, 0.0, 0.55}},
      {"lengths not rounded, centre x rounded", {{"wheelbase", 0.0}, {"length", 4.123456}}, 4.123456,
       {2.0617, 0.0, 0.55}},
      {"integer dimensions become floats", {{"wheelbase", 3}}, 3.0, {1.5, 0.0, 0.55}},
      {"cg height rounded to 4 places", {{"cg_height", 0.123456}}, 2.875, {1.4375, 0.0, 0.1235}},
      {"centre x rounded half to even", {{"wheelbase", 0.00025}}, 0.00025, {0.0001, 0.0, 0.55}},
      {"mean chord: symmetry case", {{"meanAeroChord", 0.3}}, 0.3, {0.075, 0.0, 0.0}},
      {"root chord sets centre", {{"meanAeroChord", 0.3}, {"rootChord", 0.41}}, 0.3, {0.1025, 0.0, 0.0}},
      {"snake-case chord when camel is zero", {{"meanAeroChord", 0.0}, {"mean_aero_chord", 0.5}}, 0.5,
       {0.125, 0.0, 0.0}},
      {"snake-case root chord", {{"mean_aero_chord", 0.5}, {"rootChord", 0}, {"root_chord", 2.0}}, 0.5,
       {0.5, 0.0, 0.0}},
      {"chord as text", {{"meanAeroChord", "0.4"}}, 0.4, {0.1, 0.0, 0.0}},
      {"NaN wheelbase counts as non-zero", {{"wheelbase", kNaN}}, kNaN, {kNaN, 0.0, 0.55}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Record r = car();
    for (const auto& [k, v] : c.changes.items()) r[k] = v;
    const base::Record got = yaml_readback::to_record(YAML::Load(build_case_yaml_openfoam(r, kUsd)));
    EXPECT_TRUE(yaml_readback::same(got["reference"]["aero_length_m"], c.aero_length))
        << got["reference"]["aero_length_m"];
    EXPECT_TRUE(yaml_readback::same(got["reference"]["centre_of_rotation_m"], c.centre))
        << got["reference"]["centre_of_rotation_m"];
    // Dimensions are never rounded.
    EXPECT_TRUE(yaml_readback::same(got["reference"]["length_m"], base::to_float(r["length"])));
  }
}

TEST(OpenFoamCase, CountsAreTruncatedIntegers) {
  struct Case {
    const char* name;
    base::Record nprocs;
    base::Record iterations;
    base::Record want;
  };
  const Case cases[] = {
      {"defaults", 4, nullptr, {{"nprocs", 4}}},
      {"float nprocs truncated", 2.9, nullptr, {{"nprocs", 2}}},
      {"negative float toward zero", -2.9, nullptr, {{"nprocs", -2}}},
      {"boolean nprocs", true, nullptr, {{"nprocs", 1}}},
      {"zero iterations written", 4, 0, {{"nprocs", 4}, {"iterations", 0}}},
      {"float iterations", 1, 250.7, {{"nprocs", 1}, {"iterations", 250}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string yaml = build_case_yaml_openfoam(car(), kUsd, {.nprocs = c.nprocs, .iterations = c.iterations});
    EXPECT_TRUE(yaml_readback::same(yaml_readback::to_record(YAML::Load(yaml))["discretisation"], c.want)) << yaml;
  }
}

TEST(OpenFoamCase, TemplateNamesComeBackAsText) {
  const char* names[] = {"yes", "no", "on", "1.5", "1e3", "a: b", "null", "~", "", "#x", "- x", " lead",
                         "0x1F", "2026-01-01", "true", "Ümlaut case", "it's", "multi\nline", "[x]", "@at"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    base::Record r = car();
    r["solver_case_template"] = name;
    EXPECT_TRUE(reads_back_as(build_case_yaml_openfoam(r, kUsd),
                              doc(name, 40.0, 2.2, 4.6, 1.8, 1.4, 2.875, {1.4375, 0.0, 0.55}, nprocs_only(4))));
  }
}

TEST(OpenFoamCase, TemplateFromRecordOrArgument) {
  base::Record r = car();
  EXPECT_THAT(build_case_yaml_openfoam(r, kUsd, {.template_name = "drivaer"}), ::testing::StartsWith("template: ahmed\n"));
  r.erase("solver_case_template");
  EXPECT_THAT(build_case_yaml_openfoam(r, kUsd, {.template_name = "drivaer"}),
              ::testing::StartsWith("template: drivaer\n"));
  EXPECT_THAT(build_case_yaml_openfoam(r, kUsd), ::testing::StartsWith("template: ahmed\n"));
}

TEST(OpenFoamCase, BadArguments) {
  auto with = [](const char* key, base::Record value) {
    base::Record r = car();
    r[key] = std::move(value);
    return r;
  };
  // A template that is not text.
  EXPECT_THAT([&] { (void)build_case_yaml_openfoam(with("solver_case_template", 7), kUsd); },
              ThrowsMessage<base::TypeError>(StrEq("template must be a str, not 'int'")));
  EXPECT_THAT([&] { (void)build_case_yaml_openfoam(with("solver_case_template", nullptr), kUsd); },
              ThrowsMessage<base::TypeError>(StrEq("template must be a str, not 'NoneType'")));
  // The vehicle is not a record.
  EXPECT_THAT([&] { (void)build_case_yaml_openfoam(base::Record::array(), kUsd); },
              ThrowsMessage<base::TypeError>(StrEq("vehicle must be a dict, not 'list'")));
  // Counts that are not numbers, or have no integer.
  EXPECT_THAT([&] { (void)build_case_yaml_openfoam(car(), kUsd, {.nprocs = "4"}); },
              ThrowsMessage<base::TypeError>(StrEq("nprocs must be an int, not 'str'")));
  EXPECT_THAT([&] { (void)build_case_yaml_openfoam(car(), kUsd, {.iterations = base::Record::array()}); },
              ThrowsMessage<base::TypeError>(StrEq("iterations must be an int, not 'list'")));
  EXPECT_THAT([&] { (void)build_case_yaml_openfoam(car(), kUsd, {.nprocs = kNaN}); },
              ThrowsMessage<base::ValueError>(StrEq("cannot convert float NaN to integer")));
  EXPECT_THAT([&] { (void)build_case_yaml_openfoam(car(), kUsd, {.iterations = INFINITY}); },
              ThrowsMessage<base::OverflowError>(StrEq("cannot convert float infinity to integer")));
  // Record values without a float form: present without value, another kind, a text that is no number.
  EXPECT_THAT([&] { (void)build_case_yaml_openfoam(with("frontal_area", nullptr), kUsd); },
              ThrowsMessage<base::TypeError>(
                  StrEq("float() argument must be a string or a real number, not 'NoneType'")));
  EXPECT_THAT([&] { (void)build_case_yaml_openfoam(with("wheelbase", base::Record::array()), kUsd); },
              ThrowsMessage<base::TypeError>(StrEq("float() argument must be a string or a real number, not 'list'")));
  EXPECT_THAT([&] { (void)build_case_yaml_openfoam(with("length", "abc"), kUsd); },
              ThrowsMessage<base::ValueError>(StrEq("could not convert string to float: 'abc'")));
  EXPECT_THAT([&] { (void)build_case_yaml_openfoam(with("cg_height", nullptr), kUsd); },
              ThrowsMessage<base::TypeError>(
                  StrEq("float() argument must be a string or a real number, not 'NoneType'")));
}

TEST(OpenFoamCase, PrivateBuilderReturnsTheMapping) {
  const base::Record mapping = detail::build_case_yaml(car(), {.template_name = "ahmed", .iterations = 500});
  std::vector<std::string> keys;
  for (const auto& [k, v] : mapping.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("template", "flow", "reference", "discretisation"));
  EXPECT_THAT([&] { (void)detail::build_case_yaml(car(), {.template_name = 1.5}); },
              ThrowsMessage<base::TypeError>(StrEq("template must be a str, not 'float'")));
}

}  // namespace
}  // namespace core::fvm_job
