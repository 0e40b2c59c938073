#include "core/save_gate/save_gate.h"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "core/provenance/provenance.h"
#include "platform/console.h"
#include "platform/fakes/fake_console.h"
#include "platform/fakes/fake_mcp_solver_client.h"
#include "platform/mcp_solver_client.h"
#include "tests/fake_gateway/fake_tools.h"

namespace core::save_gate {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

using Record = base::Record;

// A product host with a root path and a vehicle record; the gate uses nothing else.
class TestHost final : public ProductHost {
 public:
  explicit TestHost(Record vehicle = nullptr, std::filesystem::path usd = "/data/products/sedan/sedan.usda")
      : usd_(std::move(usd)), vehicle_(std::move(vehicle)) {}

  const std::filesystem::path& usd_path() const override { return usd_; }
  std::filesystem::path product_dir() const override { return usd_.parent_path(); }
  const Record& vehicle() const override { return vehicle_; }
  Record xlb_body_resolution() const override { return nullptr; }
  std::string name() const override { return "Sedan"; }
  bool has_dynamics() const override { return true; }
  std::string product_identifier() const override { return "sedan"; }
  Record targets() const override { return Record::object(); }
  Record set_solver(const std::string&, const std::string&) override { return Record::object(); }
  std::pair<std::string, Record> resolve_dispatch_backend(const std::string&,
                                                          const ResolveDispatchOptions&) const override {
    return {"openfoam", nullptr};
  }
  Record range_competitiveness(double) override { return Record::object(); }
  Record simulate(const SimulateOptions&) override { return Record::object(); }
  Record simulate_dynamics(const SimulateDynamicsOptions&) override { return Record::object(); }
  Record run_all_dynamics(const Record*) override { return Record::array(); }
  Record evaluate_gates(const Record*, const Record*) override { return Record::object(); }

 private:
  std::filesystem::path usd_;
  Record vehicle_;
};

// Everything outside the gate, faked: docker (alone on PATH, answering every
// image digest lookup), the console and the MCP solver client (answering "ok").
struct Rig {
  fake_tools::TempDir dir;
  fake_tools::ScopedEnv path{"PATH", dir.path().string()};
  std::shared_ptr<platform::FakeConsole> console = std::make_shared<platform::FakeConsole>();
  std::shared_ptr<platform::FakeSolverMCPClient> client = std::make_shared<platform::FakeSolverMCPClient>();
  platform::ScopedService<platform::Console> use_console{platform::console(), console};
  platform::ScopedService<platform::SolverMCPClientFactory> use_client{platform::mcp_solver_client(), client};

  Rig() {
    fake_tools::write_fake_command(dir.path(), "docker", {{"image", {.out = "reg/solver@sha256:d16e57\n"}}});
    client->reply("save_aero_results", Record{{"status", "ok"}});
    client->reply("save_dynamics_results", Record{{"status", "ok"}});
  }
  // The images whose digest was looked up.
  std::vector<std::string> digest_lookups() const {
    std::vector<std::string> images;
    for (const auto& call : fake_tools::recorded_calls(dir.path(), "docker")) images.push_back(call.at(2));
    return images;
  }
  std::vector<std::string> operations() const {
    std::vector<std::string> ops;
    for (const auto& call : client->calls()) ops.push_back(call.operation);
    return ops;
  }
};

const std::string kPromptAero = "\n   Save results (aero) to digital twin? [Y/n] (auto-saves in 60s) ";
const std::string kAutoSaveBoth = "\n   All gates passed \u2014 auto-saving (aero, dynamics) to digital twin ...\n";
const std::string kOpenFoamImage = "ghcr.io/ovimelhub/solver-openfoam:latest";
const std::string kChronoImage = "ghcr.io/ovimelhub/solver-chrono:latest";

Record aero_result() {
  return Record::parse(R"({"status": "success", "executor_id": "xlb", "solver": "XLB", "cd": 0.289,
                           "cl": -0.05, "cm_pitch": 0.012, "assumptions": ["steady", "no wheels"],
                           "cells": 120000})");
}

Record dynamics_result() {
  return Record::parse(R"({"status": "success", "manoeuvre": "step_steer", "lateral_g": 0.82,
                           "yaw_rate_dps": 21.5, "roll_angle_deg": 3.1, "solver": "chrono_9.1",
                           "assumptions": {"tyre": "pacejka"}})");
}

Record vehicle() {
  return Record::parse(R"({"name": "Sedan", "mass_kg": 1850.0, "target_cd": 0.28, "cd_tolerance": null,
                           "results_history": ["20240101T000000||cd=0.300000|cl=0.010000|cm=-|domain=aero"]})");
}

TEST(SaveGate, NothingToSave) {
  const Record null = nullptr;
  const Record empty = Record::object();
  const Record failed = Record{{"status", "failed"}, {"error", "diverged"}};
  const Record no_status = Record{{"cd", 0.3}};
  const Record other_case = Record{{"status", "Success"}};
  const Record* results[] = {nullptr, &null, &empty, &failed, &no_status, &other_case};
  for (const Record* aero : results) {
    for (const Record* dynamics : results) {
      for (bool passed : {false, true}) {
        Rig rig;
        TestHost host(vehicle());
        EXPECT_FALSE(
            prompt_save_usd(host, {.aero_result = aero, .dynamics_result = dynamics, .all_gates_passed = passed}));
        EXPECT_EQ(rig.console->output(), "");
        EXPECT_THAT(rig.console->waits(), IsEmpty());
        EXPECT_EQ(rig.client->clients_created(), 0);
      }
    }
  }
}

TEST(SaveGate, AutoSavesBothDomains) {
  Rig rig;
  TestHost host(vehicle());
  const Record aero = aero_result();
  const Record dynamics = dynamics_result();
  EXPECT_TRUE(prompt_save_usd(host, {.aero_result = &aero, .dynamics_result = &dynamics, .all_gates_passed = true}));

  EXPECT_EQ(rig.console->output(), kAutoSaveBoth + "   Results saved to USD twin (aero, dynamics).\n");
  EXPECT_THAT(rig.console->waits(), IsEmpty());
  EXPECT_EQ(rig.client->clients_created(), 2);
  ASSERT_THAT(rig.operations(), ElementsAre("save_aero_results", "save_dynamics_results"));

  Record want_aero = Record::object();
  want_aero["product_name"] = "sedan";
  want_aero["cd"] = 0.289;
  want_aero["cl"] = -0.05;
  want_aero["cm_pitch"] = 0.012;
  want_aero["solver"] = "xlb";
  want_aero["provenance"] = Record::object();
  want_aero["provenance"]["params_hash"] = provenance::hash_json(aero);
  want_aero["provenance"]["solver_digest"] = "sha256:d16e57";
  want_aero["provenance"]["solver_name"] = "XLB";
  want_aero["provenance"]["solver_version"] = "main";
  want_aero["assumptions"] = aero["assumptions"];
  EXPECT_EQ(rig.client->calls()[0].arguments.dump(), want_aero.dump());

  Record params = Record::object();
  params["manoeuvre"] = "step_steer";
  params["vehicle"] = vehicle();
  Record want_dynamics = Record::object();
  want_dynamics["product_name"] = "sedan";
  want_dynamics["lateral_g"] = 0.82;
  want_dynamics["yaw_rate_dps"] = 21.5;
  want_dynamics["roll_angle_deg"] = 3.1;
  want_dynamics["manoeuvre"] = "step_steer";
  want_dynamics["solver"] = "chrono_9.1";
  want_dynamics["provenance"] = Record::object();
  want_dynamics["provenance"]["params_hash"] = provenance::hash_json(params);
  want_dynamics["provenance"]["solver_digest"] = "sha256:d16e57";
  want_dynamics["provenance"]["solver_name"] = "Chrono";
  want_dynamics["provenance"]["solver_version"] = "9.0.1";
  want_dynamics["assumptions"] = Record{{"tyre", "pacejka"}};
  EXPECT_EQ(rig.client->calls()[1].arguments.dump(), want_dynamics.dump());

  EXPECT_THAT(rig.digest_lookups(), ElementsAre("ghcr.io/ovimelhub/solver-xlb:latest", kChronoImage));
}

TEST(SaveGate, Answers) {
  struct Case {
    const char* typed;  // null: nobody answers
    bool saves;
  };
  const Case cases[] = {
      {"\n", true},     {" Y \n", true},  {"yes\n", true},  {"YES\n", true},   {"\tYes  \n", true},
      {nullptr, true},  {"n\n", false},   {"no\n", false},  {"x\n", false},    {"yeah\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed ? c.typed : "time-out");
    Rig rig;
    TestHost host(vehicle());
    if (c.typed) rig.console->type_line(c.typed);
    const Record aero = aero_result();
    EXPECT_EQ(prompt_save_usd(host, {.aero_result = &aero}), c.saves);
    EXPECT_THAT(rig.console->waits(), ElementsAre(60.0));
    if (c.saves) {
      const std::string timed_out = c.typed ? "" : "   Timed out \u2014 saving (aero) by default.\n";
      EXPECT_EQ(rig.console->output(), kPromptAero + timed_out + "   Results saved to USD twin (aero).\n");
      EXPECT_THAT(rig.operations(), ElementsAre("save_aero_results"));
    } else {
      // Declined: no provenance (no digest lookup) and no client.
      EXPECT_EQ(rig.console->output(), kPromptAero + "   Skipped -- results not saved.\n");
      EXPECT_EQ(rig.client->clients_created(), 0);
      EXPECT_THAT(rig.digest_lookups(), IsEmpty());
    }
  }
}

TEST(SaveGate, EndOfInputSaves) {
  Rig rig;
  TestHost host;
  rig.console->end_input();
  const Record dynamics = dynamics_result();
  EXPECT_TRUE(prompt_save_usd(host, {.dynamics_result = &dynamics}));
  EXPECT_THAT(rig.operations(), ElementsAre("save_dynamics_results"));
}

TEST(SaveGate, DefaultsReachTheClient) {
  Rig rig;
  TestHost host;  // no vehicle record
  const Record aero = Record::parse(R"({"status": "success", "cd": 0.31, "cl": 0.02})");
  const Record dynamics = Record{{"status", "success"}};
  EXPECT_TRUE(prompt_save_usd(host, {.aero_result = &aero, .dynamics_result = &dynamics, .all_gates_passed = true}));
  ASSERT_THAT(rig.client->calls(), SizeIs(2));

  const Record& a = rig.client->calls()[0].arguments;
  EXPECT_EQ(a.dump(), Record::parse(R"({"product_name": "sedan", "cd": 0.31, "cl": 0.02, "cm_pitch": 0.0,
      "solver": "openfoam", "provenance": {"params_hash": ")" + provenance::hash_json(aero) +
                                    R"(", "solver_digest": "sha256:d16e57", "solver_name": "OpenFOAM",
      "solver_version": "v2312"}, "assumptions": null})")
                          .dump());

  const Record params = Record::parse(R"({"manoeuvre": "unknown", "vehicle": {}})");
  const Record& d = rig.client->calls()[1].arguments;
  EXPECT_EQ(d.dump(), Record::parse(R"({"product_name": "sedan", "lateral_g": 0.0, "yaw_rate_dps": 0.0,
      "roll_angle_deg": 0.0, "manoeuvre": "unknown", "solver": "chrono_9.0.1", "provenance": {"params_hash": ")" +
                                    provenance::hash_json(params) + R"(", "solver_digest": "sha256:d16e57",
      "solver_name": "Chrono", "solver_version": "9.0.1"}, "assumptions": null})")
                          .dump());
  EXPECT_THAT(rig.digest_lookups(), ElementsAre(kOpenFoamImage, kChronoImage));
}

TEST(SaveGate, UnknownExecutorGivesTheHashAlone) {
  Rig rig;
  TestHost host;
  Record aero = aero_result();
  aero["executor_id"] = "su2";
  EXPECT_TRUE(prompt_save_usd(host, {.aero_result = &aero, .all_gates_passed = true}));
  const Record& sent = rig.client->calls().at(0).arguments;
  EXPECT_EQ(sent["solver"], "su2");
  const Record hash_alone = Record{{"params_hash", provenance::hash_json(aero)}};
  EXPECT_EQ(sent["provenance"].dump(), hash_alone.dump());
  EXPECT_THAT(rig.digest_lookups(), IsEmpty());
}

TEST(SaveGate, KeyOrderDoesNotChangeTheHash) {
  Rig rig;
  TestHost host;
  const Record one = Record::parse(R"({"status": "success", "cd": 0.3, "extra": {"b": 1, "a": 2}})");
  const Record two = Record::parse(R"({"extra": {"a": 2, "b": 1}, "cd": 0.3, "status": "success"})");
  ASSERT_TRUE(prompt_save_usd(host, {.aero_result = &one, .all_gates_passed = true}));
  ASSERT_TRUE(prompt_save_usd(host, {.aero_result = &two, .all_gates_passed = true}));
  ASSERT_THAT(rig.client->calls(), SizeIs(2));
  EXPECT_EQ(rig.client->calls()[0].arguments["provenance"]["params_hash"],
            rig.client->calls()[1].arguments["provenance"]["params_hash"]);
}

TEST(SaveGate, FailedAeroSaveStillSavesDynamics) {
  struct Case {
    const char* reply;
    const char* shown;
  };
  const Case cases[] = {
      {R"({"status": "error", "error": "disk full"})", "disk full"},
      {R"({"status": "error", "error": 507})", "507"},
      {R"({"status": "error", "error": 0.5})", "0.5"},
      {R"({"status": "error", "error": {"code": 5, "why": "it's full"}})", R"({'code': 5, 'why': "it's full"})"},
      {R"({"status": "error", "error": null})", "None"},
      {R"({"status": "error"})", "unknown error"},
      {R"({"status": "success", "error": "not ok"})", "not ok"},
      {R"({})", "unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Rig rig;
    rig.client->on("save_aero_results", [&](const auto&) { return Record::parse(c.reply); });
    TestHost host(vehicle());
    const Record aero = aero_result();
    const Record dynamics = dynamics_result();
    EXPECT_TRUE(
        prompt_save_usd(host, {.aero_result = &aero, .dynamics_result = &dynamics, .all_gates_passed = true}));
    EXPECT_EQ(rig.console->output(), kAutoSaveBoth + "   \u26a0 Save failed: " + c.shown + "\n" +
                                         "   Results saved to USD twin (dynamics).\n");
    EXPECT_THAT(rig.operations(), ElementsAre("save_aero_results", "save_dynamics_results"));
  }
}

TEST(SaveGate, OnlySaveFailingGivesFalse) {
  Rig rig;
  rig.client->on("save_dynamics_results",
                 [](const auto&) { return Record{{"status", "error"}, {"error", "locked"}}; });
  TestHost host;
  rig.console->type_line("y\n");
  const Record dynamics = dynamics_result();
  EXPECT_FALSE(prompt_save_usd(host, {.dynamics_result = &dynamics}));
  EXPECT_EQ(rig.console->output(),
            "\n   Save results (dynamics) to digital twin? [Y/n] (auto-saves in 60s) "
            "   \u26a0 Save failed: locked\n");
}

// The gate catches nothing; a save done before the error stays done.
TEST(SaveGate, ErrorsPassToTheCaller) {
  const Record aero = aero_result();
  const Record dynamics = dynamics_result();
  const PromptSaveUsdOptions both{.aero_result = &aero, .dynamics_result = &dynamics, .all_gates_passed = true};
  {
    SCOPED_TRACE("a reply that is not a record");
    Rig rig;
    rig.client->on("save_aero_results", [](const auto&) { return Record::array({"ok"}); });
    TestHost host;
    EXPECT_THAT([&] { prompt_save_usd(host, both); },
                ThrowsMessage<base::TypeError>(StrEq("save_aero_results reply must be a dict, not 'list'")));
  }
  {
    SCOPED_TRACE("the client fails on the second save");
    Rig rig;
    rig.client->fail("save_dynamics_results", "gateway unreachable");
    TestHost host;
    EXPECT_THAT([&] { prompt_save_usd(host, both); },
                ThrowsMessage<base::ConnectionError>(StrEq("gateway unreachable")));
    EXPECT_THAT(rig.operations(), ElementsAre("save_aero_results", "save_dynamics_results"));
    EXPECT_EQ(rig.console->output(), kAutoSaveBoth);  // no closing line
  }
  {
    SCOPED_TRACE("no solver client installed");
    Rig rig;
    platform::ScopedService<platform::SolverMCPClientFactory> none(platform::mcp_solver_client(), nullptr);
    TestHost host;
    EXPECT_THAT([&] { prompt_save_usd(host, both); },
                ThrowsMessage<base::ImportError>(StrEq("No module named 'mcp.mcp_client'")));
    // The provenance was computed before the client was wanted.
    EXPECT_THAT(rig.digest_lookups(), ElementsAre("ghcr.io/ovimelhub/solver-xlb:latest"));
  }
  for (bool while_reading : {false, true}) {
    SCOPED_TRACE(while_reading ? "Ctrl-C while the answer is read" : "Ctrl-C at the question");
    Rig rig;
    if (while_reading) {
      rig.console->interrupt_read();
    } else {
      rig.console->interrupt_wait();
    }
    TestHost host;
    EXPECT_THROW(prompt_save_usd(host, {.aero_result = &aero}), base::KeyboardInterrupt);
    EXPECT_EQ(rig.console->output(), kPromptAero);
    EXPECT_EQ(rig.client->clients_created(), 0);
    EXPECT_THAT(rig.digest_lookups(), IsEmpty());
  }
}

// A line that cannot be written stops the gate there: nothing is saved after
// the question, the auto-save line or the time-out line failed; a save done
// before the closing line stays done.
TEST(SaveGate, FailedWritePassesToTheCaller) {
  struct Case {
    const char* name;
    bool all_gates_passed;
    int good_writes;  // before the failing one
    int saves;
  };
  const Case cases[] = {
      {"the question", false, 0, 0},
      {"the time-out line", false, 1, 0},
      {"the auto-save line", true, 0, 0},
      {"the closing line", true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.console->fail_writes("No space left on device", c.good_writes);
    TestHost host;
    const Record aero = aero_result();
    EXPECT_THAT([&] { prompt_save_usd(host, {.aero_result = &aero, .all_gates_passed = c.all_gates_passed}); },
                ThrowsMessage<base::RuntimeError>(StrEq("cannot write standard output: No space left on device")));
    EXPECT_EQ(rig.client->clients_created(), c.saves);
  }
}

TEST(SaveGate, BadKinds) {
  Rig rig;
  TestHost host;
  const Record list = Record::array({1});
  EXPECT_THAT([&] { prompt_save_usd(host, {.aero_result = &list}); },
              ThrowsMessage<base::TypeError>(StrEq("aero_result must be a dict or None, not 'list'")));
  EXPECT_THAT([&] { prompt_save_usd(host, {.dynamics_result = &list}); },
              ThrowsMessage<base::TypeError>(StrEq("dynamics_result must be a dict or None, not 'list'")));
  Record aero = aero_result();
  aero["executor_id"] = 7;
  EXPECT_THAT([&] { prompt_save_usd(host, {.aero_result = &aero, .all_gates_passed = true}); },
              ThrowsMessage<base::TypeError>(StrEq("alias must be a str, not 'int'")));
  EXPECT_EQ(rig.client->clients_created(), 0);
}

// The product is named as its own runs name it: the root file's folder as a
// path text names it, "." components skipped and ".." kept.
TEST(SaveGate, ProductNameIsTheRootFilesFolder) {
  const std::pair<const char*, std::string> cases[] = {
      {"/data/products/sedan/./sedan.usda", "sedan"},
      {"/data/products/sedan/.//sedan.usda", "sedan"},
      {"products/./sedan/sedan.usda", "sedan"},
      {"/data/products/coupe_v2/layers/../coupe.usda", ".."},
  };
  for (const auto& [usd, name] : cases) {
    SCOPED_TRACE(usd);
    Rig rig;
    TestHost host(nullptr, usd);
    const Record aero = aero_result();
    const Record dynamics = dynamics_result();
    EXPECT_TRUE(
        prompt_save_usd(host, {.aero_result = &aero, .dynamics_result = &dynamics, .all_gates_passed = true}));
    ASSERT_THAT(rig.client->calls(), SizeIs(2));
    EXPECT_EQ(rig.client->calls()[0].arguments["product_name"], name);
    EXPECT_EQ(rig.client->calls()[1].arguments["product_name"], name);
    EXPECT_EQ(product_dir_name(host), name);
  }
}

}  // namespace
}  // namespace core::save_gate
