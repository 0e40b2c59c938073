// The MCP transport: one synchronous session per exchange with the MCP server
// of a named solver, tool calls by name with an argument record, and the
// parsing of a tool's reply into plain data.
//
//   auto transport = platform::mcp_transport().get();   // ImportError when unset
//   auto session = transport->mcp_connect("chrono");     // ConnectionError when unreachable
//   base::Record reply = session->call_tool("get_metric_rules", base::Record::object());
//   base::Record doc = transport->parse_tool_result(reply);
//   // the session closes when `session` goes out of scope, on every path
#pragma once

#include <memory>
#include <string_view>

#include "base/record.h"
#include "platform/service.h"

namespace platform {

// One open session with one MCP server. The destructor closes the session and
// never throws, so a session held in a std::unique_ptr is closed however the
// exchange ends. A session is used by one thread at a time.
class McpSession {
 public:
  virtual ~McpSession() = default;

  // Calls the tool `tool_name` with `arguments` (a record) and returns the
  // tool's raw reply, an MCP tool-result record:
  //   {"content": [{"type": "text", "text": "..."}, ...],
  //    "structuredContent": <any>, "isError": <bool>}
  // (every member optional). Throws base::ConnectionError when the server
  // goes away during the call; any other failure of the call is another
  // base::Error kind.
  [[nodiscard]] virtual base::Record call_tool(std::string_view tool_name, const base::Record& arguments) = 0;
};

// Opens sessions with the MCP servers of the platform. Implementations are
// shared between threads; each session belongs to its caller.
class McpTransport {
 public:
  virtual ~McpTransport() = default;

  // Opens a session with the MCP server named `server` (a solver's registry
  // alias, such as "chrono"). Throws base::ConnectionError when the server
  // cannot be reached; other failures throw other base::Error kinds. Never
  // returns null.
  [[nodiscard]] virtual std::unique_ptr<McpSession> mcp_connect(std::string_view server) = 0;

  // Turns a raw tool reply into plain data. The default follows the MCP
  // tool-result form:
  //   - "isError" true: throws base::RuntimeError "MCP tool reported an error: "
  //     followed by the reply's texts joined by line feeds;
  //   - "structuredContent" present and not null: that value;
  //   - otherwise the "text" items of "content": none gives null; one gives the
  //     JSON it holds (keys in document order), or the text itself when it is
  //     not JSON; several give a list of those values.
  // A reply that is not a record throws base::TypeError.
  [[nodiscard]] virtual base::Record parse_tool_result(const base::Record& reply) const;
};

// The installed transport, named "mcp.mcp_transport" in its import error.
// Nothing is installed by default: the platform sets its transport at
// start-up, tests install a fake with platform::ScopedService.
[[nodiscard]] ServiceSlot<McpTransport>& mcp_transport();

// The MCP tool-result record holding `value` as the JSON text of one text
// item: the form servers send and parse_tool_result reads back.
[[nodiscard]] base::Record text_tool_result(const base::Record& value);

}  // namespace platform
