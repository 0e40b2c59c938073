// In-memory MCP solver client for tests: scripted replies per operation,
// every call recorded in order, failures on request.
//
//   auto fake = std::make_shared<platform::FakeSolverMCPClient>();
//   fake->reply("simulate_aero_xlb", base::Record::parse(R"({"cd": 0.289})"));
//   platform::ScopedService<platform::SolverMCPClientFactory> use(platform::mcp_solver_client(), fake);
//   ... code under test ...
//   EXPECT_EQ(fake->calls().at(0).operation, "simulate_aero_xlb");
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "platform/mcp_solver_client.h"

namespace platform {

class FakeSolverMCPClient : public SolverMCPClientFactory {
 public:
  // One call as the fake saw it. `product` is the leading argument of
  // simulate_aero and simulate_dynamics (absent for the others).
  struct Call {
    std::string operation;
    std::optional<std::string> product;
    base::Record arguments;
  };
  // A scripted answer: a reply, or an error thrown by the client.
  using Handler = std::function<base::Record(const Call&)>;

  // Queues `reply` for `operation` ("simulate_aero", "simulate_aero_xlb",
  // "simulate_dynamics", "save_aero_results", "save_dynamics_results"); queued
  // replies are used in order and the last one repeats. An operation with
  // nothing queued answers {"status": "success"}.
  void reply(const std::string& operation, base::Record reply);
  // Answers `operation` with `handler` from now on (it may throw).
  void on(const std::string& operation, Handler handler);
  // Makes `operation` throw base::ConnectionError(message) from now on.
  void fail(const std::string& operation, const std::string& message = "gateway unreachable");

  [[nodiscard]] std::unique_ptr<SolverMCPClient> create() override;

  [[nodiscard]] const std::vector<Call>& calls() const { return calls_; }
  // How many clients were made.
  [[nodiscard]] int clients_created() const { return clients_created_; }

  // Used by the clients the fake makes.
  base::Record answer(Call call);

 private:
  std::map<std::string, std::deque<base::Record>> replies_;
  std::map<std::string, Handler> handlers_;
  std::vector<Call> calls_;
  int clients_created_ = 0;
};

}  // namespace platform
