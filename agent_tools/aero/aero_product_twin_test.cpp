// The agent's tools on a real product object: a copy of the sample product
// with the product locator, geometry cache and solver client faked.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent_tools/aero/aero.h"
#include "core/product_twin/product_twin.h"
#include "platform/fakes/fake_geometry_cache.h"
#include "platform/fakes/fake_mcp_solver_client.h"
#include "platform/fakes/fake_product_locator.h"
#include "platform/geometry_cache.h"
#include "platform/mcp_solver_client.h"
#include "platform/product_locator.h"
#include "tests/support/temp_dir.h"

namespace agent_tools::aero {
namespace {

TEST(AeroToolsOnProductTwin, SimulateAssessAndReportRange) {
  test_support::TempDir dir("aero_twin");
  const std::filesystem::path to = dir.path() / "products" / "sedan";
  std::filesystem::create_directories(to);
  std::filesystem::copy(OVIMEL_TEST_SOURCE_DIR "/../../examples/sedan", to, std::filesystem::copy_options::recursive);

  auto locator = std::make_shared<platform::FakeProductLocator>(to / "sedan.usda");
  auto geometry = std::make_shared<platform::FakeGeometryCache>();
  auto client = std::make_shared<platform::FakeSolverMCPClient>();
  client->reply("simulate_aero_xlb", base::Record::parse(R"({"cd": 0.289, "cl": 0.012, "solver": "xlb"})"));
  platform::ScopedService<platform::ProductLocator> use_locator(platform::product_locator(), locator);
  platform::ScopedService<platform::GeometryCache> use_geometry(platform::geometry_cache(), geometry);
  platform::ScopedService<platform::SolverMCPClientFactory> use_client(platform::mcp_solver_client(), client);

  auto ctx = std::make_shared<AgentContext>();
  std::shared_ptr<core::ProductTwin> twin = core::ProductTwin::load("sedan");
  ctx->platform = twin;
  ctx->vname = twin->name();
  const ToolTable tools = register_tools(ctx);

  EXPECT_EQ(tools[0].fn(base::Record{{"solver", "xlb"}, {"steps", 2000}}),
            "SIMULATION COMPLETE (solver: xlb):\n  Cd = 0.289000\n  Cl = 0.012000\n  CmPitch = 0.000000\n");
  ASSERT_EQ(client->calls().size(), 1u);
  EXPECT_EQ(client->calls()[0].operation, "simulate_aero_xlb");

  // cd 0.289 misses 0.26 ± 0.01; cl 0.012 is within 0.02 ± 0.02; the reply has
  // no cm_pitch; the dynamics targets were not run.
  EXPECT_EQ(tools[1].fn(base::Record::object()),
            "OVM Form-K Sedan GATE RESULTS:\n"
            "  FAIL: cd\n"
            "  PASS: cl\n"
            "  SKIP: cm_pitch (not run)\n"
            "  SKIP: lateral_g (not run)\n"
            "  SKIP: yaw_rate_dps (not run)\n"
            "  SKIP: roll_angle_deg (not run)\n"
            "\n"
            "Overall: GATES FAILED");

  const std::string report = tools[2].fn(base::Record::object());
  EXPECT_EQ(report.rfind(std::string(60, '=') + "\nOVM Form-K Sedan RANGE COMPETITIVENESS ANALYSIS\n", 0), 0u);
  EXPECT_NE(report.find("   Cd = 0.2890 | Aref = 2.31 m²"), std::string::npos);
  EXPECT_NE(report.find("COMPETITOR COMPARISON:\n   "), std::string::npos);

  // A rejected backend leaves the last result as it was.
  EXPECT_THROW((void)tools[0].fn(base::Record{{"solver", "chrono"}}), base::ValueError);
  EXPECT_EQ((*ctx->last_aero_result)["cd"], 0.289);
}

}  // namespace
}  // namespace agent_tools::aero
