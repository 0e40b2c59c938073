#include "core/product_twin/product_twin.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/fakes/fake_geometry_cache.h"
#include "platform/fakes/fake_mcp_solver_client.h"
#include "platform/fakes/fake_mcp_transport.h"
#include "platform/fakes/fake_product_locator.h"
#include "platform/geometry_cache.h"
#include "platform/mcp_solver_client.h"
#include "platform/mcp_transport.h"
#include "platform/product_locator.h"
#include "tests/support/temp_dir.h"
#include "usd/layer_registry.h"

namespace core {
namespace {

// A copy of the sample product with every outside component faked: the
// product locator, the geometry cache, the MCP transport (Chrono's metric
// rules) and the MCP solver client.
class ProductTwinEndToEnd : public ::testing::Test {
 protected:
  ProductTwinEndToEnd() {
    const std::filesystem::path to = dir_.path() / "products" / "sedan";
    std::filesystem::create_directories(to);
    std::filesystem::copy(OVIMEL_TEST_SOURCE_DIR "/../../examples/sedan", to, std::filesystem::copy_options::recursive);
    root_ = to / "sedan.usda";
    locator_->answer(root_);
    transport_->serve("chrono", "get_metric_rules", base::Record::parse(R"({"solver": "chrono", "manoeuvres": {
        "step_steer": {"kpis": {"peak_lateral_g": {"signal": "lateral_g", "reducer": "value", "window": null}}}}})"));
    client_->reply("simulate_aero_xlb", base::Record::parse(R"({"cd": 0.265, "cl": 0.01, "cm_pitch": 0.0})"));
    client_->on("simulate_dynamics", [](const platform::FakeSolverMCPClient::Call& call) {
      base::Record reply = base::Record::object();
      reply["status"] = "success";
      reply["manoeuvre"] = call.arguments.at("manoeuvre");
      reply["lateral_g"] = 0.9;
      reply["yaw_rate_dps"] = 15.0;
      reply["roll_angle_deg"] = 3.0;
      return reply;
    });
  }

  test_support::TempDir dir_{"product_twin"};
  std::filesystem::path root_;
  std::shared_ptr<platform::FakeProductLocator> locator_ = std::make_shared<platform::FakeProductLocator>();
  std::shared_ptr<platform::FakeGeometryCache> geometry_ = std::make_shared<platform::FakeGeometryCache>();
  std::shared_ptr<platform::FakeMcpTransport> transport_ = std::make_shared<platform::FakeMcpTransport>();
  std::shared_ptr<platform::FakeSolverMCPClient> client_ = std::make_shared<platform::FakeSolverMCPClient>();
  platform::ScopedService<platform::ProductLocator> use_locator_{platform::product_locator(), locator_};
  platform::ScopedService<platform::GeometryCache> use_geometry_{platform::geometry_cache(), geometry_};
  platform::ScopedService<platform::McpTransport> use_transport_{platform::mcp_transport(), transport_};
  platform::ScopedService<platform::SolverMCPClientFactory> use_client_{platform::mcp_solver_client(), client_};
};

TEST_F(ProductTwinEndToEnd, RootSavedAsCrateLoadsTheSameVehicle) {
  base::Record from_text = ProductTwin::load("sedan")->vehicle();
  // The same root layer as a binary crate file beside the text one.
  const std::filesystem::path crate = root_.parent_path() / "sedan.usdc";
  usd::find_or_open_layer(root_)->export_to(crate);
  std::unique_ptr<ProductTwin> twin = ProductTwin::load(crate.string());
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->usd_path(), std::filesystem::canonical(crate));
  // The same record, but for the file it was read from.
  from_text["usd_file"] = crate.string();
  EXPECT_EQ(twin->vehicle(), from_text);
  EXPECT_EQ(twin->name(), "OVM Form-K Sedan");
}

TEST_F(ProductTwinEndToEnd, LoadSelectSimulateJudgeAndRunTheWorkflow) {
  std::unique_ptr<ProductTwin> twin = ProductTwin::load("sedan");
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->usd_path(), std::filesystem::canonical(root_));
  EXPECT_EQ(twin->name(), "OVM Form-K Sedan");
  EXPECT_TRUE(twin->has_dynamics());

  const base::Record selection = twin->set_solver("aero", "xlb");
  EXPECT_EQ(selection["backend"], "xlb");
  base::Record result = twin->simulate();
  // The XLB reply held "cd" and no status: completed in place.
  EXPECT_EQ(result["status"], "success");
  ASSERT_EQ(client_->calls().size(), 1u);
  EXPECT_EQ(client_->calls()[0].operation, "simulate_aero_xlb");
  EXPECT_EQ(client_->calls()[0].arguments["product_name"], "sedan");

  // Targets of the sample: cd 0.26 ± 0.01, cl 0.02 ± 0.02, cm_pitch 0 without
  // tolerance, and three dynamics targets.
  const base::Record evaluation = twin->evaluate_gates(&result);
  EXPECT_EQ(evaluation["summary"], "2 passed, 1 failed, 3 not run (6 total)");
  EXPECT_EQ(evaluation["gates"][2]["status"], "NO_TOL");

  const base::Record dynamics = base::Record::parse(
      R"({"status": "success", "lateral_g": 0.9, "yaw_rate_dps": 15.0, "roll_angle_deg": 3.0})");
  const base::Record report = twin->run_gates(&result, &dynamics);
  EXPECT_EQ(report["report"], "5 passed, 1 failed, 0 not run (6 total)");
  EXPECT_FALSE(report["all_passed"].get<bool>());

  const base::Record run = twin->run_workflow();
  EXPECT_EQ(run["domain_results"]["aero"]["status"], "success");
  EXPECT_EQ(run["domain_results"]["dynamics"]["status"], "success");
  int dynamics_runs = 0;
  for (const auto& call : client_->calls()) dynamics_runs += call.operation == "simulate_dynamics" ? 1 : 0;
  EXPECT_EQ(dynamics_runs, 4);
  // Every run went to the product directory's name.
  for (const auto& call : client_->calls()) {
    EXPECT_EQ(call.product.value_or(call.arguments.value("product_name", std::string())), "sedan");
  }
  // The product object read the twin once and kept nothing open.
  EXPECT_EQ(locator_->requests().size(), 1u);
}

}  // namespace
}  // namespace core
