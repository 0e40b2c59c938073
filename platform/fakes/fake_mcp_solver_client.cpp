#include "platform/fakes/fake_mcp_solver_client.h"

#include <utility>

#include "base/errors.h"

namespace platform {
namespace {

class FakeClient : public SolverMCPClient {
 public:
  explicit FakeClient(FakeSolverMCPClient& owner) : owner_(owner) {}

  base::Record simulate_aero(const std::string& product, const base::Record& arguments) override {
    return owner_.answer({"simulate_aero", product, arguments});
  }
  base::Record simulate_aero_xlb(const base::Record& arguments) override {
    return owner_.answer({"simulate_aero_xlb", std::nullopt, arguments});
  }
  base::Record simulate_dynamics(const std::string& product, const base::Record& arguments) override {
    return owner_.answer({"simulate_dynamics", product, arguments});
  }
  base::Record save_aero_results(const base::Record& arguments) override {
    return owner_.answer({"save_aero_results", std::nullopt, arguments});
  }
  base::Record save_dynamics_results(const base::Record& arguments) override {
    return owner_.answer({"save_dynamics_results", std::nullopt, arguments});
  }

 private:
  FakeSolverMCPClient& owner_;
};

}  // namespace

void FakeSolverMCPClient::reply(const std::string& operation, base::Record reply) {
  replies_[operation].push_back(std::move(reply));
}

void FakeSolverMCPClient::on(const std::string& operation, Handler handler) {
  handlers_[operation] = std::move(handler);
}

void FakeSolverMCPClient::fail(const std::string& operation, const std::string& message) {
  on(operation, [message](const Call&) -> base::Record { throw base::ConnectionError(message); });
}

std::unique_ptr<SolverMCPClient> FakeSolverMCPClient::create() {
  ++clients_created_;
  return std::make_unique<FakeClient>(*this);
}

base::Record FakeSolverMCPClient::answer(Call call) {
  calls_.push_back(call);
  if (auto h = handlers_.find(call.operation); h != handlers_.end()) return h->second(call);
  auto q = replies_.find(call.operation);
  if (q == replies_.end() || q->second.empty()) return base::Record{{"status", "success"}};
  base::Record reply = q->second.front();
  if (q->second.size() > 1) q->second.pop_front();
  return reply;
}

}  // namespace platform
