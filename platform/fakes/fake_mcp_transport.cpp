#include "platform/fakes/fake_mcp_transport.h"

#include "base/errors.h"
#include "base/value_text.h"

namespace platform {

struct FakeMcpTransport::State {
  struct Server {
    std::map<std::string, base::Record, std::less<>> replies;  // tool -> raw reply
    Failure failure = Failure::kNone;
    std::string message;
  };
  std::map<std::string, Server, std::less<>> servers;
  int connects = 0;
  int tool_calls = 0;
  int closes = 0;
  std::vector<Call> calls;
};

namespace {

// Sessions share the fake's state, so counting a close works even when a test
// drops the fake before the session.
class FakeSession : public McpSession {
 public:
  FakeSession(std::shared_ptr<FakeMcpTransport::State> state, std::string server)
      : state_(std::move(state)), server_(std::move(server)) {}
  ~FakeSession() override { ++state_->closes; }
  FakeSession(const FakeSession&) = delete;
  FakeSession& operator=(const FakeSession&) = delete;

  base::Record call_tool(std::string_view tool_name, const base::Record& arguments) override {
    ++state_->tool_calls;
    state_->calls.push_back({server_, std::string(tool_name), arguments});
    const auto& server = state_->servers.find(server_)->second;
    if (server.failure == FakeMcpTransport::Failure::kCallDisconnects) throw base::ConnectionError(server.message);
    if (server.failure == FakeMcpTransport::Failure::kCallFails) throw base::RuntimeError(server.message);
    auto reply = server.replies.find(tool_name);
    if (reply == server.replies.end()) {
      throw base::RuntimeError("Unknown tool: " + base::literal_form(tool_name));
    }
    return reply->second;
  }

 private:
  std::shared_ptr<FakeMcpTransport::State> state_;
  std::string server_;
};

}  // namespace

FakeMcpTransport::FakeMcpTransport() : state_(std::make_shared<State>()) {}

void FakeMcpTransport::serve(const std::string& server, const std::string& tool, base::Record document) {
  serve_raw(server, tool, text_tool_result(document));
}

void FakeMcpTransport::serve_raw(const std::string& server, const std::string& tool, base::Record reply) {
  state_->servers[server].replies[tool] = std::move(reply);
}

void FakeMcpTransport::fail(const std::string& server, Failure failure, std::string message) {
  State::Server& entry = state_->servers[server];
  entry.failure = failure;
  entry.message = std::move(message);
}

std::unique_ptr<McpSession> FakeMcpTransport::mcp_connect(std::string_view server) {
  auto found = state_->servers.find(server);
  if (found == state_->servers.end()) {
    throw base::ConnectionError("MCP server " + base::literal_form(server) + " is not reachable");
  }
  if (found->second.failure == Failure::kConnectRefused) throw base::ConnectionError(found->second.message);
  if (found->second.failure == Failure::kConnectFails) throw base::RuntimeError(found->second.message);
  ++state_->connects;
  return std::make_unique<FakeSession>(state_, std::string(server));
}

int FakeMcpTransport::connects() const { return state_->connects; }
int FakeMcpTransport::tool_calls() const { return state_->tool_calls; }
int FakeMcpTransport::closes() const { return state_->closes; }
int FakeMcpTransport::open_sessions() const { return state_->connects - state_->closes; }
const std::vector<FakeMcpTransport::Call>& FakeMcpTransport::calls() const { return state_->calls; }

}  // namespace platform
