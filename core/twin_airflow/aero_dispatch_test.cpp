// Aerodynamic dispatch against the fake solver client: exact arguments per
// backend, the printed lines, XLB replies completed, and refusals that leave
// no trace.
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/record.h"
#include "core/fvm_job/fvm_job.h"
#include "core/lbm_job/lbm_job.h"
#include "core/product_host/fakes/fake_twin_base.h"
#include "core/twin_airflow/twin_airflow.h"
#include "platform/fakes/fake_mcp_solver_client.h"
#include "platform/mcp_solver_client.h"

namespace core::twin_airflow {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A product object with only the aerodynamic mixin; the backend selection
// answers a set alias and records what it was asked.
class Host : public FakeTwinBase, public AeroMixin {
 public:
  explicit Host(std::ostream& out) : AeroMixin(out) {
    record = base::Record::parse(R"({"vehicle_name": "sedan", "frontal_area": 2.2, "wheelbase": 2.8})");
  }

  base::Record simulate_dynamics(const SimulateDynamicsOptions&) override { return nullptr; }
  base::Record run_all_dynamics(const base::Record*) override { return nullptr; }
  base::Record evaluate_gates(const base::Record*, const base::Record*) override { return nullptr; }
};

class AeroDispatchTest : public ::testing::Test {
 protected:
  std::string openfoam_case(const base::Record& nprocs, const base::Record& iterations) const {
    return fvm_job::build_case_yaml_openfoam(host_.record, host_.path, {.nprocs = nprocs, .iterations = iterations});
  }
  std::string xlb_case(int body_resolution, int timesteps) const {
    return lbm_job::build_case_yaml_xlb(host_.record, host_.path,
                                        {.body_resolution = body_resolution, .timesteps = timesteps});
  }
  const platform::FakeSolverMCPClient::Call& only_call() const {
    EXPECT_EQ(fake_->calls().size(), 1u);
    return fake_->calls().at(0);
  }

  std::ostringstream out_;
  Host host_{out_};
  std::shared_ptr<platform::FakeSolverMCPClient> fake_ = std::make_shared<platform::FakeSolverMCPClient>();
  platform::ScopedService<platform::SolverMCPClientFactory> use_{platform::mcp_solver_client(), fake_};
};

TEST_F(AeroDispatchTest, OpenFoamByDefaultSendsCountsAndReturnsTheReplyUnchanged) {
  const base::Record reply = base::Record::parse(R"({"status": "ok", "cd": 0.29, "extra": [1, 2]})");
  fake_->reply("simulate_aero", reply);

  EXPECT_EQ(host_.simulate(), reply);

  EXPECT_EQ(out_.str(), " Aero backend: OpenFOAM\n");
  const auto& call = only_call();
  EXPECT_EQ(call.operation, "simulate_aero");
  EXPECT_EQ(call.product, "sedan");
  base::Record want = base::Record::object();
  want["nprocs"] = 4;
  want["iterations"] = nullptr;  // sent, as null: the solver's own count
  want["case_yaml"] = openfoam_case(4, nullptr);
  EXPECT_EQ(call.arguments.dump(), want.dump());
  ASSERT_EQ(host_.selections.size(), 1u);
  EXPECT_EQ(host_.selections[0].first, "aero");
  EXPECT_EQ(host_.selections[0].second, base::Record::object());
}

TEST_F(AeroDispatchTest, UnknownBackendWarnsThenRunsOpenFoamWithTheCallersCounts) {
  host_.backend = "abc";
  (void)host_.simulate({.nprocs = 8.9, .iterations = 500});
  EXPECT_EQ(out_.str(),
            " Warning: unknown aero backend 'abc', falling back to OpenFOAM\n"
            " Aero backend: OpenFOAM\n");
  base::Record want = base::Record::object();
  want["nprocs"] = 8;  // truncated toward zero
  want["iterations"] = 500;
  want["case_yaml"] = openfoam_case(8, 500);
  EXPECT_EQ(only_call().arguments.dump(), want.dump());
}

TEST_F(AeroDispatchTest, DominoSendsOnlyTheSolverAndASingleProcessCase) {
  host_.backend = "domino";
  (void)host_.simulate({.nprocs = 8, .iterations = 500, .body_resolution = 64});
  EXPECT_EQ(out_.str(), " Aero backend: DoMINO NIM\n");
  const auto& call = only_call();
  EXPECT_EQ(call.operation, "simulate_aero");
  EXPECT_EQ(call.product, "sedan");
  base::Record want = base::Record::object();
  want["solver"] = "domino";
  want["case_yaml"] = openfoam_case(1, nullptr);
  EXPECT_EQ(call.arguments.dump(), want.dump());
}

TEST_F(AeroDispatchTest, XlbCountsComeFromTheCallerThenTheHostThenTheBuilder) {
  struct Case {
    const char* name;
    base::Record given_resolution;
    base::Record host_resolution;
    base::Record timesteps;
    int want_resolution;
    int want_timesteps;
  };
  const Case cases[] = {
      {"caller's resolution wins", 256, 512, nullptr, 256, 100000},
      {"host's resolution, truncated", nullptr, 512.7, 2000, 512, 2000},
      {"builder defaults", nullptr, nullptr, nullptr, 128, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<platform::FakeSolverMCPClient>();
    platform::ScopedService<platform::SolverMCPClientFactory> use(platform::mcp_solver_client(), fake);
    std::ostringstream out;
    Host host(out);
    host.backend = "xlb";
    host.xlb = c.host_resolution;
    (void)host.simulate({.nprocs = 16, .iterations = 9, .body_resolution = c.given_resolution,
                         .timesteps = c.timesteps});
    EXPECT_EQ(out.str(), " Aero backend: XLB GPU LBM\n");
    ASSERT_EQ(fake->calls().size(), 1u);
    const auto& call = fake->calls()[0];
    EXPECT_EQ(call.operation, "simulate_aero_xlb");
    EXPECT_EQ(call.product, std::nullopt);
    base::Record want = base::Record::object();
    want["product_name"] = "sedan";
    want["case_yaml"] = xlb_case(c.want_resolution, c.want_timesteps);
    EXPECT_EQ(call.arguments.dump(), want.dump());
  }
}

TEST_F(AeroDispatchTest, XlbRepliesAreCompletedSoNoFailurePassesAsSuccess) {
  struct Case {
    const char* reply;
    const char* want;
  };
  constexpr Case kCases[] = {
      {R"({"cd":0.31,"cl":0.02})", R"({"cd":0.31,"cl":0.02,"status":"success"})"},
      {R"({"status":"diverged","cd":0.5})", R"({"status":"diverged","cd":0.5})"},
      {R"({"status":"error","cd":0.3})", R"({"status":"error","cd":0.3})"},
      {R"({"status":null,"cd":0.3})", R"({"status":null,"cd":0.3})"},
      {R"({"status":"queued"})", R"({"status":"queued"})"},
      // Neither status nor cd: an error, keeping the client's own text.
      {R"({"error":"gpu lost"})", R"({"error":"gpu lost","status":"error"})"},
      {R"({"cl":0.1})", R"({"cl":0.1,"status":"error","error":"XLB reply has neither status nor cd"})"},
      {R"({})", R"({"status":"error","error":"XLB reply has neither status nor cd"})"},
  };
  host_.backend = "xlb";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reply);
    fake_->on("simulate_aero_xlb", [&](const auto&) { return base::Record::parse(c.reply); });
    EXPECT_EQ(host_.simulate().dump(), c.want);
    EXPECT_EQ(host_.dispatch_aero_xlb().dump(), c.want);  // the same rule without simulate
  }
}

TEST_F(AeroDispatchTest, RepliesThatAreNotRecords) {
  // XLB refuses null too; OpenFOAM and DoMINO pass null on and refuse the rest.
  host_.backend = "xlb";
  fake_->on("simulate_aero_xlb", [](const auto&) { return base::Record(nullptr); });
  EXPECT_THAT([&] { (void)host_.simulate(); },
              ThrowsMessage<base::TypeError>(StrEq("aero_result must be a dict, not 'NoneType'")));
  fake_->on("simulate_aero", [](const auto&) { return base::Record(nullptr); });
  for (const char* backend : {"openfoam", "domino"}) {
    host_.backend = backend;
    EXPECT_TRUE(host_.simulate().is_null());
  }
  fake_->on("simulate_aero", [](const auto&) { return base::Record::parse("[1]"); });
  EXPECT_THAT([&] { (void)host_.simulate(); },
              ThrowsMessage<base::TypeError>(StrEq("aero_result must be a dict, not 'list'")));
}

TEST_F(AeroDispatchTest, DispatchConditionsComeFromTheVehicleRecord) {
  struct Case {
    const char* vehicle;
    const char* want;
  };
  constexpr Case kCases[] = {
      {R"({"yaw_deg": "2.5", "freestream_velocity": 40})", R"({"freestream_velocity":40.0,"yaw_deg":2.5})"},
      {R"({"freestream_velocity": null, "frontal_area": 2.0})", R"({})"},
      {R"({})", R"({})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.vehicle);
    host_.selections.clear();
    host_.record = base::Record::parse(c.vehicle);
    (void)host_.simulate();
    ASSERT_EQ(host_.selections.size(), 1u);
    EXPECT_EQ(host_.selections[0].second.dump(), c.want);
  }
  // An empty record reaches the case builder as it is.
  EXPECT_EQ(fake_->calls().back().arguments["case_yaml"], openfoam_case(4, nullptr));
}

TEST_F(AeroDispatchTest, RefusalsLeaveNoTrace) {
  struct Case {
    const char* name;
    SimulateOptions options;
    const char* backend;
    base::Record host_resolution;
    const char* vehicle;
    const char* message;
  };
  const Case cases[] = {
      {"nprocs text", {.nprocs = "4"}, "openfoam", nullptr, "{}", "nprocs must be an int, not 'str'"},
      {"nprocs none", {.nprocs = nullptr}, "openfoam", nullptr, "{}", "nprocs must be an int, not 'NoneType'"},
      {"iterations list", {.iterations = base::Record::array({1})}, "openfoam", nullptr, "{}",
       "iterations must be an int, not 'list'"},
      {"body_resolution text", {.body_resolution = "x"}, "openfoam", nullptr, "{}",
       "body_resolution must be an int, not 'str'"},
      {"timesteps record", {.timesteps = base::Record::object()}, "xlb", nullptr, "{}",
       "timesteps must be an int, not 'dict'"},
      {"host resolution text", {}, "xlb", "high", "{}", "body_resolution must be an int, not 'str'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.backend = c.backend;
    host_.xlb = c.host_resolution;
    EXPECT_THAT([&] { (void)host_.simulate(c.options); }, ThrowsMessage<base::TypeError>(StrEq(c.message)));
  }
  host_.backend = "openfoam";
  host_.xlb = nullptr;
  host_.selections.clear();
  host_.record = base::Record::parse(R"({"freestream_velocity": "fast"})");
  EXPECT_THAT([&] { (void)host_.simulate(); },
              ThrowsMessage<base::ValueError>(StrEq("could not convert string to float: 'fast'")));
  EXPECT_TRUE(host_.selections.empty());
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(fake_->calls().empty());
  EXPECT_EQ(fake_->clients_created(), 0);
}

TEST(AeroDispatchWithoutClient, FailsAtTheBindingStepBeforeAnyLine) {
  for (const char* backend : {"openfoam", "domino", "xlb", "abc"}) {
    SCOPED_TRACE(backend);
    std::ostringstream out;
    Host host(out);
    host.backend = backend;
    EXPECT_THAT([&] { (void)host.simulate(); },
                ThrowsMessage<base::ImportError>(StrEq("No module named 'mcp.mcp_client'")));
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(AeroDispatchTest, TheProductIsNamedByTheLastComponentOfItsDirectory) {
  struct Case {
    const char* path;
    const char* product;
  };
  constexpr Case kCases[] = {
      {"/data/products/sedan/./sedan.usda", "sedan"},
      {"products/sedan//sedan.usda", "sedan"},
      {"./sedan.usda", ""},
      {"sedan.usda", ""},  // the product directory is "."
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    host_.path = c.path;
    for (const char* backend : {"openfoam", "domino", "xlb"}) {
      SCOPED_TRACE(backend);
      host_.backend = backend;
      (void)host_.simulate();
      const auto& call = fake_->calls().back();
      EXPECT_EQ(call.product ? *call.product : call.arguments["product_name"].get<std::string>(), c.product);
    }
  }
}

TEST_F(AeroDispatchTest, ClientErrorsPassAndEveryRunHasItsOwnClient) {
  (void)host_.simulate();
  (void)host_.simulate();
  EXPECT_EQ(fake_->clients_created(), 2);
  fake_->fail("simulate_aero", "gateway unreachable");
  EXPECT_THAT([&] { (void)host_.simulate(); },
              ThrowsMessage<base::ConnectionError>(StrEq("gateway unreachable")));
}

}  // namespace
}  // namespace core::twin_airflow
