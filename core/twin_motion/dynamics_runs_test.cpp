// Vehicle-dynamics runs against the fake solver client and the fake MCP
// transport (Chrono's metric rules), batches, and the trajectory hand-over.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/log.h"
#include "base/record.h"
#include "core/product_host/fakes/fake_twin_base.h"
#include "core/twin_motion/twin_motion.h"
#include "platform/fakes/fake_mcp_solver_client.h"
#include "platform/fakes/fake_mcp_transport.h"
#include "platform/fakes/fake_trajectory_writer.h"
#include "platform/mcp_solver_client.h"
#include "platform/mcp_transport.h"
#include "platform/trajectory_writer.h"

namespace core::twin_motion {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A product object with only the dynamics mixin. Runs of the batch are
// recorded on their way to the mixin's own simulate_dynamics.
class Host : public FakeTwinBase, public DynamicsMixin {
 public:
  Host() { dynamics = true; }

  std::vector<SimulateDynamicsOptions> runs;

  base::Record simulate(const SimulateOptions&) override { return nullptr; }
  base::Record simulate_dynamics(const SimulateDynamicsOptions& options = {}) override {
    runs.push_back(options);
    return DynamicsMixin::simulate_dynamics(options);
  }
  base::Record evaluate_gates(const base::Record*, const base::Record*) override { return nullptr; }
};

constexpr const char* kChronoRules = R"({
  "solver": "chrono",
  "manoeuvres": {
    "lane_change": {"kpis": {
      "lateral_g_peak": {"signal": "lateral_g", "reducer": "peak_absolute", "window": null}
    }}
  }
})";

base::Record lane_change_reply(const char* status = R"("success")") {
  return base::Record::parse(std::string(R"({"status": )") + status +
                             R"(, "manoeuvre": "lane_change", "solver": "chrono_9.0.1",
                                 "time_series": {"time": [0, 1, 2], "lateral_g": [0.1, -0.712345, 0.3]}})");
}

class DynamicsTest : public ::testing::Test {
 protected:
  Host host_;
  std::shared_ptr<platform::FakeSolverMCPClient> client_ = std::make_shared<platform::FakeSolverMCPClient>();
  platform::ScopedService<platform::SolverMCPClientFactory> use_client_{platform::mcp_solver_client(), client_};
  std::shared_ptr<platform::FakeMcpTransport> transport_ = std::make_shared<platform::FakeMcpTransport>();

  // Every later run answers `reply`.
  void answer(base::Record reply) {
    client_->on("simulate_dynamics", [reply](const auto&) { return reply; });
  }
};

TEST_F(DynamicsTest, WithoutCapabilityNothingIsSent) {
  host_.dynamics = false;
  EXPECT_EQ(host_.simulate_dynamics({.config_path = "chrono.yaml", .manoeuvre = "cruise"}).dump(),
            R"j({"status":"skipped","reason":"Dynamics not applicable (no dynamics capability)"})j");
  EXPECT_EQ(host_.run_all_dynamics().dump(),
            R"({"status":"skipped","requested":[],"results":[],"reason":"No dynamics capability"})");
  const base::Record cruise = base::Record::array({"cruise"});
  EXPECT_EQ(host_.run_all_dynamics(&cruise)["requested"], cruise);
  const base::Record empty = base::Record::array();
  EXPECT_EQ(host_.run_all_dynamics(&empty)["requested"], empty);
  EXPECT_EQ(client_->clients_created(), 0);
  // No client is needed either.
  platform::ScopedService<platform::SolverMCPClientFactory> none(platform::mcp_solver_client(), nullptr);
  EXPECT_EQ(host_.simulate_dynamics()["status"], "skipped");
}

TEST_F(DynamicsTest, OneRunSendsTheProductDirectoryAndManoeuvreOnly) {
  client_->reply("simulate_dynamics", lane_change_reply(R"("error")"));
  const base::Record result = host_.simulate_dynamics({.config_path = "x.yaml", .manoeuvre = "lane_change"});
  EXPECT_EQ(result, lane_change_reply(R"("error")"));
  ASSERT_EQ(client_->calls().size(), 1u);
  EXPECT_EQ(client_->calls()[0].operation, "simulate_dynamics");
  EXPECT_EQ(client_->calls()[0].product, "sedan");
  EXPECT_EQ(client_->calls()[0].arguments.dump(), R"({"manoeuvre":"lane_change"})");
}

TEST_F(DynamicsTest, TheProductIsNamedByTheLastComponentOfItsDirectory) {
  for (const auto& [path, product] : {std::pair{"/data/products/sedan/./sedan.usda", "sedan"},
                                      std::pair{"./sedan.usda", ""}}) {
    SCOPED_TRACE(path);
    host_.path = path;
    (void)host_.simulate_dynamics();
    EXPECT_EQ(client_->calls().back().product, product);
  }
}

TEST_F(DynamicsTest, OnlyASuccessfulRunIsEnrichedWithChronoKpis) {
  transport_->serve("chrono", "get_metric_rules", base::Record::parse(kChronoRules));
  platform::ScopedService<platform::McpTransport> use(platform::mcp_transport(), transport_);

  client_->reply("simulate_dynamics", lane_change_reply());
  base::Record want = lane_change_reply();
  want["kpis"] = base::Record::parse(R"({"lateral_g_peak": 0.7123})");
  EXPECT_EQ(host_.simulate_dynamics({.manoeuvre = "lane_change"}), want);
  EXPECT_EQ(transport_->calls().at(0).server, "chrono");

  for (const char* status : {R"("error")", R"("Success")", "null"}) {
    SCOPED_TRACE(status);
    answer(lane_change_reply(status));
    EXPECT_EQ(host_.simulate_dynamics({.manoeuvre = "lane_change"}), lane_change_reply(status));
  }
  answer(base::Record::parse(R"({"manoeuvre": "lane_change"})"));
  EXPECT_EQ(host_.simulate_dynamics().dump(), R"({"manoeuvre":"lane_change"})");
  EXPECT_EQ(transport_->tool_calls(), 1);  // rules fetched for the successful run only
}

TEST_F(DynamicsTest, WithoutTransportTheSuccessfulRunComesBackUnchanged) {
  client_->reply("simulate_dynamics", lane_change_reply());
  EXPECT_EQ(host_.simulate_dynamics(), lane_change_reply());
}

TEST_F(DynamicsTest, AFailedEnrichmentKeepsTheRun) {
  struct Case {
    const char* name;
    const char* rules;
    platform::FakeMcpTransport::Failure failure;
    const char* kpis_error;
  };
  const Case cases[] = {
      {"rules server down", kChronoRules, platform::FakeMcpTransport::Failure::kConnectRefused,
       "spec load failed: Connection refused"},
      {"KPI without reducer", R"({"manoeuvres": {"lane_change": {"kpis": {"k": {"window": null}}}}})",
       platform::FakeMcpTransport::Failure::kNone, "spec load failed: KPI lane_change.k has no 'reducer'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<platform::FakeMcpTransport>();
    transport->serve("chrono", "get_metric_rules", base::Record::parse(c.rules));
    transport->fail("chrono", c.failure, "Connection refused");
    platform::ScopedService<platform::McpTransport> use(platform::mcp_transport(), transport);
    client_->reply("simulate_dynamics", lane_change_reply());
    base::Record want = lane_change_reply();
    want["kpis_error"] = c.kpis_error;
    EXPECT_EQ(host_.simulate_dynamics({.manoeuvre = "lane_change"}), want);
  }
}

TEST_F(DynamicsTest, RefusalsBeforeAnyRun) {
  host_.dynamics = false;  // argument kinds are checked before the capability
  EXPECT_THAT([&] { (void)host_.simulate_dynamics({.manoeuvre = nullptr}); },
              ThrowsMessage<base::TypeError>(StrEq("manoeuvre must be a str, not 'NoneType'")));
  EXPECT_THAT([&] { (void)host_.simulate_dynamics({.config_path = 5}); },
              ThrowsMessage<base::TypeError>(StrEq("config_path must be a str or None, not 'int'")));
  const base::Record text = "cruise";
  EXPECT_THAT([&] { (void)host_.run_all_dynamics(&text); },
              ThrowsMessage<base::TypeError>(StrEq("manoeuvres must be a list or None, not 'str'")));
  host_.dynamics = true;
  const base::Record mixed = base::Record::parse(R"(["cruise", 5])");
  EXPECT_THAT([&] { (void)host_.run_all_dynamics(&mixed); },
              ThrowsMessage<base::TypeError>(StrEq("manoeuvre must be a str, not 'int'")));
  EXPECT_TRUE(client_->calls().empty());  // the good name before it was not run either

  client_->reply("simulate_dynamics", nullptr);
  EXPECT_THAT([&] { (void)host_.simulate_dynamics(); },
              ThrowsMessage<base::TypeError>(StrEq("dynamics_result must be a dict, not 'NoneType'")));
  platform::ScopedService<platform::SolverMCPClientFactory> none(platform::mcp_solver_client(), nullptr);
  EXPECT_THAT([&] { (void)host_.simulate_dynamics(); },
              ThrowsMessage<base::ImportError>(StrEq("No module named 'mcp.mcp_client'")));
}

TEST_F(DynamicsTest, BatchRunsTheDefaultsInOrderWhateverTheirStatus) {
  client_->reply("simulate_dynamics", base::Record::parse(R"({"status": "error", "error": "diverged"})"));
  const base::Record summary = host_.run_all_dynamics();
  EXPECT_EQ(summary.dump(),
            R"({"status":"completed","requested":["step_steer","lane_change","steady_state_cornering","cruise"],)"
            R"("results":[{"status":"error","error":"diverged"},{"status":"error","error":"diverged"},)"
            R"({"status":"error","error":"diverged"},{"status":"error","error":"diverged"}],"failures":[]})");
  std::vector<std::string> sent;
  for (const auto& call : client_->calls()) sent.push_back(call.arguments["manoeuvre"]);
  EXPECT_THAT(sent, ElementsAre("step_steer", "lane_change", "steady_state_cornering", "cruise"));
  ASSERT_EQ(host_.runs.size(), 4u);
  for (const SimulateDynamicsOptions& run : host_.runs) {
    EXPECT_FALSE(run.verbose);
    EXPECT_TRUE(run.config_path.is_null());
  }
  EXPECT_EQ(client_->clients_created(), 4);

  const base::Record empty = base::Record::array();
  EXPECT_EQ(host_.run_all_dynamics(&empty).dump(),
            R"({"status":"completed","requested":[],"results":[],"failures":[]})");
}

TEST_F(DynamicsTest, ARunThatRaisesGoesIntoFailuresAndTheBatchGoesOn) {
  client_->on("simulate_dynamics", [](const platform::FakeSolverMCPClient::Call& call) -> base::Record {
    if (call.arguments["manoeuvre"] == "lane_change") throw base::ConnectionError("gateway unreachable");
    return base::Record::parse(R"({"status": "error"})");
  });
  const base::Record names = base::Record::parse(R"(["step_steer", "lane_change", "cruise"])");
  const base::Record summary = host_.run_all_dynamics(&names);
  EXPECT_EQ(summary["results"].size(), 2u);
  EXPECT_EQ(summary["failures"].dump(), R"([{"manoeuvre":"lane_change","error":"gateway unreachable"}])");
  EXPECT_EQ(client_->calls().size(), 3u);
  // A single run still raises.
  EXPECT_THAT([&] { (void)host_.simulate_dynamics({.manoeuvre = "lane_change"}); },
              ThrowsMessage<base::ConnectionError>(StrEq("gateway unreachable")));
}

class TrajectoryTest : public ::testing::Test {
 protected:
  std::vector<std::string> warnings() const { return log_.lines(); }

  static constexpr const char* kKpiWarning =
      "WARNING:ovimel_platform.core.twin_motion:Failed to write KPI run layer: "
      "module 'run_archive' has no attribute 'write_kpi_run_layer'";
  Host host_;
  std::shared_ptr<platform::FakeTrajectoryWriter> writer_ = std::make_shared<platform::FakeTrajectoryWriter>();
  platform::ScopedService<platform::TrajectoryWriter> use_{platform::trajectory_writer(), writer_};
  base::ScopedLogCapture log_{base::LogLevel::warning};
};

TEST_F(TrajectoryTest, GoesToTheFallbackFolderAfterTheKpiLayerWarning) {
  host_.persist_trajectory(base::Record::parse(R"({"status": "success", "time_series": null})"));
  EXPECT_THAT(warnings(), ElementsAre(kKpiWarning));
  ASSERT_EQ(writer_->calls().size(), 1u);
  const auto& call = writer_->calls()[0];
  EXPECT_EQ(call.run_dir, std::filesystem::path("/data/products/sedan/simulation_runs/dynamics/step_steer"));
  EXPECT_EQ(call.time_series, base::Record::object());
  EXPECT_EQ(call.manoeuvre, "step_steer");
  EXPECT_EQ(call.vehicle_name, "sedan");

  host_.persist_trajectory(
      base::Record::parse(R"({"manoeuvre": "cruise", "time_series": {"time": [0.0], "speed": [30.0]}})"));
  EXPECT_EQ(writer_->calls()[1].run_dir, std::filesystem::path("/data/products/sedan/simulation_runs/dynamics/cruise"));
  EXPECT_EQ(writer_->calls()[1].time_series.dump(), R"({"time":[0.0],"speed":[30.0]})");
}

TEST_F(TrajectoryTest, WriterFailuresAreWarnings) {
  writer_->fail_with("disk full");
  host_.persist_trajectory(base::Record::object());
  {
    platform::ScopedService<platform::TrajectoryWriter> none(platform::trajectory_writer(), nullptr);
    host_.persist_trajectory(base::Record::object());
  }
  EXPECT_THAT(warnings(),
              ElementsAre(kKpiWarning, "WARNING:ovimel_platform.core.twin_motion:Failed to write trajectory layer: disk full",
                          kKpiWarning,
                          "WARNING:ovimel_platform.core.twin_motion:Failed to write trajectory layer: "
                          "No module named 'trajectory_writer'"));
  EXPECT_THAT([&] { host_.persist_trajectory(base::Record::array()); },
              ThrowsMessage<base::TypeError>(StrEq("result must be a dict, not 'list'")));
}

TEST_F(TrajectoryTest, AManoeuvreThatIsNotOnePlainFolderNameWritesNothing) {
  struct Case {
    base::Record manoeuvre;
    const char* shown;
  };
  const Case cases[] = {
      {"../../etc", "'../../etc'"},
      {"a/b", "'a/b'"},
      {"a\\b", "'a\\\\b'"},
      {".", "'.'"},
      {"..", "'..'"},
      {"", "''"},
      {std::string("a\0b", 3), "'a\\x00b'"},
      {nullptr, "None"},
      {5, "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    base::Record result = base::Record::object();
    result["manoeuvre"] = c.manoeuvre;
    host_.persist_trajectory(result);
    EXPECT_EQ(warnings().back(),
              std::string("WARNING:ovimel_platform.core.twin_motion:Failed to write trajectory layer: "
                          "unsafe manoeuvre name ") + c.shown);
  }
  EXPECT_TRUE(writer_->calls().empty());
}

}  // namespace
}  // namespace core::twin_motion
