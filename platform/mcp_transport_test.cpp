#include "platform/mcp_transport.h"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "platform/fakes/fake_mcp_transport.h"

namespace platform {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(McpTransport, ParseToolResultReadsTheReplyForms) {
  FakeMcpTransport transport;
  struct Case {
    const char* reply;
    const char* want;  // JSON of the parsed value
  };
  const Case cases[] = {
      {R"({"content": [{"type": "text", "text": "{\"b\": 1, \"a\": [true, null]}"}]})", R"({"b":1,"a":[true,null]})"},
      {R"({"content": [{"type": "text", "text": "null"}]})", "null"},
      {R"({"content": [{"type": "text", "text": "not json"}]})", R"("not json")"},
      {R"({"content": [{"type": "text", "text": "1"}, {"type": "image"}, {"type": "text", "text": "[2]"}]})", "[1,[2]]"},
      {R"({"content": []})", "null"},
      {R"({})", "null"},
      {R"({"structuredContent": {"x": 1}, "content": [{"type": "text", "text": "ignored"}]})", R"({"x":1})"},
      {R"({"structuredContent": null, "content": [{"type": "text", "text": "2"}], "isError": false})", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(transport.parse_tool_result(base::Record::parse(c.reply)).dump(), c.want);
  }
  EXPECT_THAT([&] { (void)transport.parse_tool_result(base::Record::parse(
                        R"({"isError": true, "content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]})")); },
              ThrowsMessage<base::RuntimeError>(StrEq("MCP tool reported an error: a\nb")));
  EXPECT_THAT([&] { (void)transport.parse_tool_result(base::Record("x")); },
              ThrowsMessage<base::TypeError>(StrEq("MCP tool reply must be a record, not 'str'")));
  // What a server sends reads back unchanged, key order included.
  const base::Record doc = base::Record::parse(R"({"z": 1, "a": {"y": 2.5, "b": "t"}})");
  EXPECT_EQ(transport.parse_tool_result(text_tool_result(doc)), doc);
}

TEST(McpTransport, SlotIsEmptyUntilInstalled) {
  ScopedService<McpTransport> none(mcp_transport(), nullptr);
  EXPECT_THAT([] { (void)mcp_transport().get(); },
              ThrowsMessage<base::ImportError>(StrEq("No module named 'mcp.mcp_transport'")));
}

TEST(FakeMcpTransport, ServesPerServerAndToolAndCountsSessions) {
  auto fake = std::make_shared<FakeMcpTransport>();
  fake->serve("chrono", "get_metric_rules", {{"version", 2}});
  fake->serve("openfoam", "list_templates", base::Record::array({"motorbike"}));
  {
    auto session = fake->mcp_connect("chrono");
    EXPECT_EQ(fake->parse_tool_result(session->call_tool("get_metric_rules", base::Record::object())),
              base::Record({{"version", 2}}));
    EXPECT_THAT([&] { (void)session->call_tool("list_templates", base::Record::object()); },
                ThrowsMessage<base::RuntimeError>(StrEq("Unknown tool: 'list_templates'")));
    EXPECT_EQ(fake->open_sessions(), 1);
  }
  EXPECT_EQ(fake->closes(), 1);
  EXPECT_EQ(fake->tool_calls(), 2);
  EXPECT_THROW((void)fake->mcp_connect("xlb"), base::ConnectionError);
  fake->fail("openfoam", FakeMcpTransport::Failure::kCallDisconnects, "gone");
  auto session = fake->mcp_connect("openfoam");
  EXPECT_THAT([&] { (void)session->call_tool("list_templates", {}); },
              ThrowsMessage<base::ConnectionError>(StrEq("gone")));
}

}  // namespace
}  // namespace platform
