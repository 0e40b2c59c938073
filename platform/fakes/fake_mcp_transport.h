// In-memory MCP transport for tests: serves documents per server and tool,
// records every connect, tool call and close, and fails on request.
//
//   auto fake = std::make_shared<platform::FakeMcpTransport>();
//   fake->serve("chrono", "get_metric_rules", rules_document);
//   platform::ScopedService<platform::McpTransport> use(platform::mcp_transport(), fake);
//   ... code under test ...
//   EXPECT_EQ(fake->tool_calls(), 1);
//   EXPECT_EQ(fake->open_sessions(), 0);
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.h"
#include "platform/mcp_transport.h"

namespace platform {

class FakeMcpTransport : public McpTransport {
 public:
  // How a server misbehaves.
  enum class Failure {
    kNone,
    kConnectRefused,     // mcp_connect throws base::ConnectionError
    kConnectFails,       // mcp_connect throws base::RuntimeError
    kCallDisconnects,    // call_tool throws base::ConnectionError
    kCallFails,          // call_tool throws base::RuntimeError
  };

  // One tool call as the fake saw it.
  struct Call {
    std::string server;
    std::string tool;
    base::Record arguments;
  };

  FakeMcpTransport();

  // Serves `document` as the reply of `tool` on `server`, wrapped as one JSON
  // text item (text_tool_result), so parse_tool_result gives it back. A
  // server with nothing served cannot be reached (base::ConnectionError).
  void serve(const std::string& server, const std::string& tool, base::Record document);
  // Serves `reply` exactly as given (a raw tool-result record, or any value).
  void serve_raw(const std::string& server, const std::string& tool, base::Record reply);
  // Makes `server` fail the given way with `message` from now on (kNone heals it).
  void fail(const std::string& server, Failure failure, std::string message = "fake failure");

  [[nodiscard]] std::unique_ptr<McpSession> mcp_connect(std::string_view server) override;

  // Counters over the fake's life: successful connects, tool calls that
  // reached the server (failed ones included), closed sessions, and the
  // sessions still open.
  [[nodiscard]] int connects() const;
  [[nodiscard]] int tool_calls() const;
  [[nodiscard]] int closes() const;
  [[nodiscard]] int open_sessions() const;
  [[nodiscard]] const std::vector<Call>& calls() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
