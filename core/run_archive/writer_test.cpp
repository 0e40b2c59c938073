// The run file writer: the file it saves (byte for byte for one run), its
// result records, the skips and their order, and what it refuses before
// anything is written. Every check reads the saved file.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/date_time.h"
#include "base/errors.h"
#include "core/run_archive/run_archive.h"
#include "core/run_archive/test_product.h"
#include "platform/fakes/fake_run_store.h"
#include "platform/run_store.h"
#include "platform/schema_migration.h"
#include "platform/service.h"
#include "tests/support/racing_processes.h"
#include "usd/errors.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"
#include "usd/stage.h"

namespace core::run_archive {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testing::Product;
using testing::read_text;
using testing::series_record;

const base::DateTime kRunTime(2026, 4, 19, 5, 10, 10, 482913, 0min);

// The three-sample run of the golden file: every run series, two wheels,
// provenance, two assumptions, a peak and two KPIs.
base::Record golden_series() {
  return base::Record::parse(R"({
    "time": [0.0, 0.5, 1.0],
    "lateral_g": [0.1, 0.25, 0.4],
    "yaw_rate_dps": [1.5, 3.0, 4.5],
    "roll_angle_deg": [0.2, 0.4, 0.6],
    "speed_kmh": [80, 80.5, 81],
    "ground_z": [0.0, -0.001, 0.002],
    "wheels": {
      "wheel_front_left": {"omega_y": [10.0, 10.5, 11.0]},
      "wheel_rear_right": {"omega_y": [9.5, 10.0, 10.5]}
    },
    "ignored": [1, 2, 3]
  })");
}

WriteRunLayerOptions golden_options() {
  return {.timestamp = kRunTime,
          .fps = 100,
          .peaks = base::Record::parse(R"({"lateral_g": 0.4})"),
          .spec_kpis = base::Record::parse(R"({"max_lateral_g": 0.4, "settling_time_s": "1.25"})"),
          .provenance = base::Record::parse(R"({"params_hash": "sha256:ab12", "solver_name": "chrono"})"),
          .assumptions = base::Record::parse(
              R"({"air_density": {"value": 1.225, "unit": "kg/m^3"}, "tyre_model": {"value": "pacejka_2002"}})")};
}

// The attribute of the run file's prim `prim` as a record (null when it has
// no default), and its type.
struct Saved {
  base::Record value;
  std::string type;
  bool exists = false;
};
Saved saved(const std::filesystem::path& file, const std::string& prim, const std::string& name) {
  std::shared_ptr<usd::Layer> layer = usd::find_or_open_layer(file);
  const usd::PrimSpec* spec = layer ? layer->prim_at_path(usd::Path::from_string(prim)) : nullptr;
  const usd::AttributeSpec* attr = spec ? spec->attribute(name) : nullptr;
  if (attr == nullptr) return {nullptr, "", false};
  return {attr->default_value() ? platform::value_to_record(*attr->default_value()) : base::Record(nullptr),
          attr->type_name(), true};
}

class WriterTest : public ::testing::Test {
 protected:
  Product product_;
  std::shared_ptr<platform::FakeRunStore> store_ = std::make_shared<platform::FakeRunStore>();
  platform::ScopedService<platform::RunStore> scoped_store_{platform::run_store(), store_};
};

TEST_F(WriterTest, GoldenRunFileAndItsReadback) {
  const RunLayerResult r = write_run_layer(product_.root(), golden_series(), "step_steer", golden_options());
  const std::filesystem::path run_dir = product_.dir() / "simulation_runs/chrono_9.0.1/20260419T051010";
  EXPECT_EQ(r.dump(), base::Record::parse(R"({"status": "written", "layer": ")" + (run_dir / "result.usda").string() +
                                          R"(", "run_dir": ")" + run_dir.string() +
                                          R"(", "run_id": "run_step_steer_20260419T051010", "solver": "chrono_9.0.1",
                                              "timestamp": "20260419T051010", "samples": 3, "attributes_written": 7})")
                          .dump());
  EXPECT_EQ(read_text(run_dir / "result.usda"), read_text(OVIMEL_TEST_SOURCE_DIR "/testdata/golden_result.usda"));
  ASSERT_EQ(store_->calls().size(), 1u);
  EXPECT_EQ(store_->calls()[0].product_dir, product_.dir());
  EXPECT_EQ(store_->calls()[0].solver, "chrono_9.0.1");
  EXPECT_EQ(store_->calls()[0].timestamp, "20260419T051010");

  // Read back by the identifier the writer returned.
  const RunReadback back = read_run_timeseries(product_.root(), {.run_id = r["run_id"].get<std::string>()});
  EXPECT_EQ(back.dump(), base::Record::parse(R"({
    "manoeuvre": "step_steer", "solver": "chrono_9.0.1", "timestamp": "2026-04-19T05:10:10.482913+00:00",
    "lateral_g": [0.1, 0.25, 0.4], "yaw_rate_dps": [1.5, 3.0, 4.5], "roll_angle_deg": [0.2, 0.4, 0.6],
    "speed_kmh": [80.0, 80.5, 81.0], "ground_z": [0.0, -0.001, 0.002], "time": [0.0, 0.5, 1.0],
    "wheels": {"wheel_front_left": {"omega_y": [10.0, 10.5, 11.0]},
               "wheel_rear_right": {"omega_y": [9.5, 10.0, 10.5]}}})")
                             .dump());
  // The product's own files are untouched and do not refer to the run.
  EXPECT_EQ(read_text(product_.root()), testing::kRoot);
  EXPECT_EQ(read_text(product_.prototype()), testing::kPrototype);
}

TEST_F(WriterTest, RunFileIsStandaloneWithTheProductXformOnly) {
  (void)write_run_layer(product_.root(), series_record(1, 100, {"lateral_g"}), "cruise",
                        {.timestamp = base::DateTime(2026, 4, 19, 5, 10, 10)});
  const auto file = product_.dir() / "simulation_runs/chrono_9.0.1/20260419T051010/result.usda";
  const auto stage = usd::Stage::open(file);
  EXPECT_FALSE(stage->default_prim());
  std::vector<std::string> xforms;
  for (const usd::Prim& p : stage->traverse()) {
    if (p.type_name() == "Xform") xforms.push_back(p.path().text());
  }
  EXPECT_THAT(xforms, ElementsAre("/Sedan"));
  // One sample: start and end agree, the duration is zero.
  const auto layer = stage->root_layer();
  EXPECT_EQ(layer->start_time_code(), 0.0);
  EXPECT_EQ(layer->end_time_code(), 0.0);
  EXPECT_TRUE(layer->sublayer_paths().empty());
  const std::string run = "/Sedan/SimulationRuns/run_cruise_20260419T051010";
  EXPECT_EQ(saved(file, run, "ovimel:run:duration_s").value, 0.0);
  EXPECT_EQ(saved(file, run, "ovimel:run:timestamp").value, "2026-04-19T05:10:10");  // no zone, no offset
}

TEST_F(WriterTest, SkipsInOrderWithoutCallingTheRunStore) {
  const auto none = base::Record::parse(R"({"lateral_g": [1]})");
  const auto empty = base::Record::parse(R"({"time": []})");
  const auto null_time = base::Record::parse(R"({"time": null})");
  const auto good = series_record(2, 100, {});
  product_.write("flat.usda", "#usda 1.0\ndef Xform \"NoDefault\"\n{\n}\n");

  struct Case {
    std::filesystem::path root;
    base::Record series;
    std::string reason;
  };
  const Case cases[] = {
      // The root is tested before the time list; the path is shown as given.
      {"no/such/product.usda", empty, "root USD not found: no/such/product.usda"},
      {product_.root(), none, "time_series.time is empty"},
      {product_.root(), empty, "time_series.time is empty"},
      {product_.root(), null_time, "time_series.time is empty"},
      {product_ / "flat.usda", good, "root stage has no defaultPrim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const RunLayerResult r = write_run_layer(c.root, c.series, "cruise");
    EXPECT_EQ(r.dump(), (base::Record{{"status", "skipped"}, {"reason", c.reason}, {"layer", nullptr},
                                      {"run_id", ""}, {"samples", 0}, {"attributes_written", 0}})
                            .dump());
  }
  EXPECT_TRUE(store_->calls().empty());
  EXPECT_FALSE(std::filesystem::exists(product_.dir() / "simulation_runs"));
}

TEST_F(WriterTest, RunIdentifiers) {
  struct Case {
    std::string_view manoeuvre;
    std::string_view want;
  };
  const Case cases[] = {
      {"lane-change 2", "run_lane_change_2_20260419T051010"},  // hyphen and blank each become "_"
      {"2step", "run_2step_20260419T051010"},                  // a leading digit is still a valid prim name
      {"", "run__20260419T051010"},
      {"a__b", "run_a__b_20260419T051010"},                    // runs are not merged
      {"\xc3\xa9t\xc3\xa9", "run__t__20260419T051010"},         // one "_" per character outside ASCII
      {"../x", "run____x_20260419T051010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(detail::make_run_id(c.manoeuvre, base::DateTime(2026, 4, 19, 5, 10, 10, 999999, 2h)), c.want);
  }
  // The written file names its run prim by the identifier and keeps the manoeuvre as given.
  const auto r = write_run_layer(product_.root(), series_record(2, 100, {}), "lane-change 2",
                                 {.timestamp = base::DateTime(2026, 4, 19, 5, 10, 10)});
  EXPECT_EQ(r["run_id"], "run_lane_change_2_20260419T051010");
  EXPECT_EQ(saved(r["layer"].get<std::string>(), "/Sedan/SimulationRuns/run_lane_change_2_20260419T051010",
                  "ovimel:run:manoeuvre")
                .value,
            "lane-change 2");
}

TEST_F(WriterTest, CurrentTimeIsUtcWithItsOffset) {
  base::ScopedFakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 4 / 19} + 5h + 10min + 10s + 482913us);
  const auto r = write_run_layer(product_.root(), series_record(2, 100, {}), "cruise");
  EXPECT_EQ(r["timestamp"], "20260419T051010");
  EXPECT_EQ(saved(r["layer"].get<std::string>(), "/Sedan/SimulationRuns/run_cruise_20260419T051010",
                  "ovimel:run:timestamp")
                .value,
            "2026-04-19T05:10:10.482913+00:00");
}

TEST_F(WriterTest, LengthMismatchesAndWheels) {
  base::Record series = series_record(5, 100, {"yaw_rate_dps", "speed_kmh"});
  series["lateral_g"] = base::Record::parse("[1, 2, 3]");
  series["roll_angle_deg"] = base::Record::array();  // empty: neither samples nor error
  series["wheels"] = base::Record::parse(R"({
    "wheel_front_left": {"omega_y": [1, 2, 3]},
    "wheel_front_right": {},
    "wheel_rear_left": {"omega_y": [1, 2, 3, 4, 5]},
    "spare": {"omega_y": [1, 2, 3, 4, 5]}})");
  const auto r = write_run_layer(product_.root(), series, "cruise", {.timestamp = kRunTime});
  EXPECT_EQ(r["attributes_written"], 3);  // yaw rate, speed, one wheel
  const std::string file = r["layer"];
  const std::string run = "/Sedan/SimulationRuns/run_cruise_20260419T051010";
  const Saved error = saved(file, run, "ovimel:ts:lateral_g_error");
  EXPECT_EQ(error.value, "length mismatch: 3 != 5");
  EXPECT_EQ(error.type, "string");
  EXPECT_FALSE(saved(file, run, "ovimel:ts:lateral_g").exists);
  EXPECT_FALSE(saved(file, run, "ovimel:ts:roll_angle_deg").exists);
  EXPECT_FALSE(saved(file, run, "ovimel:ts:roll_angle_deg_error").exists);
  EXPECT_TRUE(saved(file, run, "ovimel:ts:speed_kmh").exists);

  const auto layer = usd::find_or_open_layer(file);
  const usd::PrimSpec* wheels = layer->prim_at_path(usd::Path::from_string(run + "/Wheels"));
  ASSERT_NE(wheels, nullptr);
  std::vector<std::string> names;
  for (const auto& w : wheels->children()) names.push_back(w->name());
  EXPECT_THAT(names, ElementsAre("wheel_front_left", "wheel_rear_left"));  // the empty wheel gets no prim
  EXPECT_TRUE(wheels->child("wheel_front_left")->properties().empty());   // wrong length: nothing, no error
  EXPECT_EQ(wheels->child("wheel_rear_left")->attribute("ovimel:ts:omega_y")->time_samples().size(), 5u);

  // Only names outside the four wheels: an empty Wheels scope.
  base::Record spare = series_record(2, 100, {});
  spare["wheels"] = base::Record::parse(R"({"spare": {"omega_y": [1, 2]}})");
  const auto s = write_run_layer(product_.root(), spare, "spare", {.timestamp = kRunTime, .fps = 50});
  EXPECT_EQ(s["status"], "skipped");  // the same second already holds the cruise run
  const auto t = write_run_layer(product_.root(), spare, "spare", {.solver = "other", .timestamp = kRunTime});
  const auto spare_layer = usd::find_or_open_layer(t["layer"].get<std::string>());
  const usd::PrimSpec* empty_scope =
      spare_layer->prim_at_path(usd::Path::from_string("/Sedan/SimulationRuns/run_spare_20260419T051010/Wheels"));
  ASSERT_NE(empty_scope, nullptr);
  EXPECT_TRUE(empty_scope->children().empty());
  EXPECT_EQ(t["attributes_written"], 0);
}

TEST_F(WriterTest, KpisPeaksAndAssumptions) {
  WriteRunLayerOptions options{.timestamp = kRunTime};
  options.spec_kpis = base::Record::parse(R"({"a": null, "b": "fast", "c": "2.5", "d": 3, "e": [1]})");
  options.assumptions = base::Record::parse(R"({
    "cd": {"value": 0.3, "unit": ""}, "model": {"value": "linear", "unit": "-"}, "flag": {"value": true},
    "unset": {"unit": "m"}, "note": "not a record"})");
  const auto r = write_run_layer(product_.root(), series_record(2, 100, {}), "cruise", options);
  const std::string file = r["layer"];
  const std::string run = "/Sedan/SimulationRuns/run_cruise_20260419T051010";
  const auto layer = usd::find_or_open_layer(file);
  std::vector<std::string> names;
  for (const auto& p : layer->prim_at_path(usd::Path::from_string(run))->properties()) {
    if (p->name().find("kpi") != std::string::npos || p->name().find("assumptions") != std::string::npos) {
      names.push_back(p->name());
    }
  }
  EXPECT_THAT(names, ElementsAre("ovimel:run:assumptions:cd:value", "ovimel:run:assumptions:model:value",
                                 "ovimel:run:assumptions:model:unit", "ovimel:run:assumptions:flag:value",
                                 "ovimel:run:assumptions:unset:value", "ovimel:run:assumptions:unset:unit",
                                 "ovimel:kpi:c", "ovimel:kpi:d"));
  EXPECT_EQ(saved(file, run, "ovimel:kpi:c").value, 2.5);
  EXPECT_EQ(saved(file, run, "ovimel:kpi:d").value, 3.0);
  EXPECT_EQ(saved(file, run, "ovimel:kpi:d").type, "double");
  EXPECT_EQ(saved(file, run, "ovimel:run:assumptions:cd:value").type, "double");
  EXPECT_EQ(saved(file, run, "ovimel:run:assumptions:model:value").type, "string");
  EXPECT_EQ(saved(file, run, "ovimel:run:assumptions:model:unit").value, "-");
  EXPECT_EQ(saved(file, run, "ovimel:run:assumptions:flag:value").value, 1.0);
  const Saved unset = saved(file, run, "ovimel:run:assumptions:unset:value");
  EXPECT_EQ(unset.type, "double");  // declared without a value
  EXPECT_TRUE(unset.value.is_null());
}

TEST_F(WriterTest, AFailedCallLeavesTheRunFileAsItWas) {
  const auto first = write_run_layer(product_.root(), golden_series(), "step_steer", golden_options());
  const std::string before = read_text(first["layer"].get<std::string>());

  WriteRunLayerOptions bad = golden_options();
  bad.peaks = base::Record::parse(R"({"lateral_g": 0.4, "roll": null})");
  EXPECT_THAT([&] { (void)write_run_layer(product_.root(), golden_series(), "step_steer", bad); },
              ThrowsMessage<base::TypeError>(
                  StrEq("float() argument must be a string or a real number, not 'NoneType'")));
  base::Record bad_sample = golden_series();
  bad_sample["ground_z"][1] = "low";
  EXPECT_THROW((void)write_run_layer(product_.root(), bad_sample, "step_steer", golden_options()), base::ValueError);
  WriteRunLayerOptions bad_name = golden_options();
  bad_name.provenance = base::Record::parse(R"({"a b": "x"})");
  EXPECT_THAT([&] { (void)write_run_layer(product_.root(), golden_series(), "step_steer", bad_name); },
              ThrowsMessage<base::ValueError>(StrEq("provenance key 'a b' does not make a valid attribute name")));

  EXPECT_EQ(read_text(first["layer"].get<std::string>()), before);
  // Nothing of a failed call lingers in the open layer either.
  EXPECT_EQ(read_run_timeseries(product_.root(), {.run_id = "run_step_steer_20260419T051010"})["lateral_g"],
            base::Record::parse("[0.1, 0.25, 0.4]"));
}

TEST_F(WriterTest, RewritingARunReplacesTheWholeFile) {
  (void)write_run_layer(product_.root(), golden_series(), "step_steer", golden_options());
  const auto r = write_run_layer(product_.root(), series_record(2, 50, {"ground_z"}), "step_steer",
                                 {.timestamp = base::DateTime(2026, 4, 19, 5, 10, 10, 0, 0min), .fps = 50});
  EXPECT_EQ(r["status"], "written");
  EXPECT_EQ(read_text(r["layer"].get<std::string>()),
            "#usda 1.0\n(\n    endTimeCode = 1\n    framesPerSecond = 50\n    startTimeCode = 0\n"
            "    timeCodesPerSecond = 50\n)\n\ndef Xform \"Sedan\"\n{\n    def Scope \"SimulationRuns\"\n    {\n"
            "        def Scope \"run_step_steer_20260419T051010\"\n        {\n"
            "            custom string ovimel:run:manoeuvre = \"step_steer\"\n"
            "            custom string ovimel:run:solver = \"chrono_9.0.1\"\n"
            "            custom string ovimel:run:timestamp = \"2026-04-19T05:10:10+00:00\"\n"
            "            custom int ovimel:run:fps = 50\n"
            "            custom int ovimel:run:samples = 2\n"
            "            custom double ovimel:run:duration_s = 0.02\n"
            "            custom string ovimel:run:trajectory_layer = \"trajectory.usda\"\n"
            "            custom double ovimel:ts:ground_z\n"
            "            double ovimel:ts:ground_z.timeSamples = {\n"
            "                0: 0,\n                1: 1,\n            }\n"
            "        }\n    }\n}\n\n");
}

TEST_F(WriterTest, ASecondRunInTheSameSecondIsNotWrittenOverTheFirst) {
  const auto first = write_run_layer(product_.root(), golden_series(), "step_steer", golden_options());
  const std::string before = read_text(first["layer"].get<std::string>());
  WriteRunLayerOptions later = golden_options();
  later.timestamp = base::DateTime(2026, 4, 19, 5, 10, 10, 900000, 0min);
  const auto second = write_run_layer(product_.root(), golden_series(), "lane_change", later);
  EXPECT_EQ(second.dump(),
            (base::Record{{"status", "skipped"},
                          {"reason", "run directory already holds run_step_steer_20260419T051010"},
                          {"layer", nullptr},
                          {"run_id", "run_lane_change_20260419T051010"},
                          {"samples", 0},
                          {"attributes_written", 0}})
                .dump());
  EXPECT_EQ(read_text(first["layer"].get<std::string>()), before);
  // Another solver in the same second has a folder of its own.
  later.solver = "chrono_9.1.0";
  EXPECT_EQ(write_run_layer(product_.root(), golden_series(), "lane_change", later)["status"], "written");
}

TEST_F(WriterTest, RunsWrittenAtOnceByManyProcessesAreInTheirFile) {
  // Ten processes each write a run of their own for one solver in one second,
  // so all name one run file that does not exist yet; several seconds over.
  constexpr int kWriters = 10;
  for (int second = 0; second < 4; ++second) {
    SCOPED_TRACE(second);
    const base::DateTime when(2026, 4, 19, 5, 10, second, 0, 0min);
    const std::vector<std::string> results = test_support::race_processes(kWriters, [&](int i) {
      return write_run_layer(product_.root(), series_record(3, 100, {"lateral_g"}), "m" + std::to_string(i),
                             {.timestamp = when})
          .dump();
    });
    const auto file = product_.dir() / "simulation_runs/chrono_9.0.1" / base::compact_stamp(when) / "result.usda";
    std::vector<std::string> written;
    std::vector<std::string> reasons;
    for (const std::string& text : results) {
      ASSERT_TRUE(text.starts_with("{")) << text;  // a result, not an error
      const base::Record r = base::Record::parse(text);
      if (r["status"] == "written") {
        written.push_back(r["run_id"].get<std::string>());
      } else {
        reasons.push_back(r["reason"].get<std::string>());
      }
    }
    // One run wins the file; every other writer is told which one holds it.
    ASSERT_EQ(written.size(), 1u) << ::testing::PrintToString(results);
    EXPECT_THAT(reasons, ::testing::Each("run directory already holds " + written.front()));
    const std::shared_ptr<usd::Layer> layer = usd::find_or_open_layer(file);
    ASSERT_TRUE(layer);
    EXPECT_TRUE(layer->prim_at_path(usd::Path::from_string("/Sedan/SimulationRuns/" + written.front())));
    EXPECT_EQ(layer->prim_at_path(usd::Path::from_string("/Sedan/SimulationRuns"))->children().size(), 1u);
  }
}

TEST_F(WriterTest, BadArgumentsAreRefusedBeforeAnythingIsOpened) {
  const auto series = series_record(2, 100, {"lateral_g"});
  for (int fps : {0, -100}) {
    EXPECT_THAT([&] { (void)write_run_layer("no/such.usda", series, "cruise", {.fps = fps}); },
                ThrowsMessage<base::ValueError>(StrEq("fps must be positive, not " + std::to_string(fps))));
  }
  struct Case {
    base::Record series;
    WriteRunLayerOptions options;
    std::string message;
  };
  base::Record not_list = series;
  not_list["yaw_rate_dps"] = 5;
  base::Record wheels_list = series;
  wheels_list["wheels"] = base::Record::parse("[1]");
  base::Record wheel_list = series;
  wheel_list["wheels"] = base::Record::parse(R"({"wheel_rear_left": [1, 2]})");
  const Case cases[] = {
      {nullptr, {}, "time_series must be a dict, not 'NoneType'"},
      {base::Record::parse(R"({"time": 3})"), {}, "time_series['time'] must be a list, not 'int'"},
      {not_list, {}, "time_series['yaw_rate_dps'] must be a list, not 'int'"},
      {wheels_list, {}, "time_series['wheels'] must be a dict, not 'list'"},
      {wheel_list, {}, "time_series['wheels']['wheel_rear_left'] must be a dict, not 'list'"},
      {series, {.peaks = base::Record::parse("[1]")}, "peaks must be a dict, not 'list'"},
      {series, {.provenance = base::Record::parse(R"({"k": 1})")}, "provenance value of 'k' must be str, not int"},
      {series,
       {.assumptions = base::Record::parse(R"({"a": {"value": [1]}})")},
       "assumptions value of 'a' must be a number or a text, not list"},
      {series,
       {.assumptions = base::Record::parse(R"({"a": {"value": 1, "unit": 5}})")},
       "assumptions unit of 'a' must be str, not int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT([&] { (void)write_run_layer(product_.root(), c.series, "cruise", c.options); },
                ThrowsMessage<base::TypeError>(StrEq(c.message)));
  }
  EXPECT_TRUE(store_->calls().empty());
  EXPECT_FALSE(std::filesystem::exists(product_.dir() / "simulation_runs"));
}

TEST_F(WriterTest, AFailedSaveIsAnErrorNotAWrittenRun) {
  // A folder nobody can create files in, not even root.
  store_->answer_with("/proc/self");
  EXPECT_THROW((void)write_run_layer(product_.root(), series_record(2, 100, {"lateral_g"}), "cruise"), usd::UsdError);
  EXPECT_FALSE(std::filesystem::exists("/proc/self/result.usda"));
}

TEST_F(WriterTest, RunStoreFailuresPassOn) {
  const auto series = series_record(2, 100, {"lateral_g"});
  {
    platform::ScopedService<platform::RunStore> none(platform::run_store(), nullptr);
    EXPECT_THAT([&] { (void)write_run_layer(product_.root(), series, "cruise"); },
                ThrowsMessage<base::ImportError>(StrEq("No module named 'run_store'")));
  }
  store_->fail_with("no space left");
  EXPECT_THAT([&] { (void)write_run_layer(product_.root(), series, "cruise"); },
              ThrowsMessage<base::RuntimeError>(StrEq("no space left")));
  // The default store refuses a solver text that would leave simulation_runs/.
  platform::ScopedService<platform::RunStore> real(platform::run_store(), platform::make_default_run_store());
  EXPECT_THROW((void)write_run_layer(product_.root(), series, "cruise", {.solver = "../../x"}), base::ValueError);
  EXPECT_FALSE(std::filesystem::exists(product_.dir() / "simulation_runs"));
  // ... and keeps a relative product folder relative.
  testing::ScopedCurrentPath cwd(product_.path());
  const auto r = write_run_layer("sedan/sedan.usda", series, "cruise", {.timestamp = kRunTime});
  EXPECT_EQ(r["run_dir"], "sedan/simulation_runs/chrono_9.0.1/20260419T051010");
  EXPECT_EQ(r["layer"], "sedan/simulation_runs/chrono_9.0.1/20260419T051010/result.usda");
  EXPECT_TRUE(std::filesystem::exists(product_.dir() / "simulation_runs/chrono_9.0.1/20260419T051010/result.usda"));
}

}  // namespace
}  // namespace core::run_archive
