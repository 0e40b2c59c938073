#include "platform/mcp_transport.h"

#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace platform {
namespace {

// The text items of a reply's "content" list, in order; other item kinds
// (images, resources) carry no data this system reads.
std::vector<std::string> reply_texts(const base::Record& reply) {
  std::vector<std::string> texts;
  const base::Record* content = base::find(reply, "content");
  if (content == nullptr || !content->is_array()) return texts;
  for (const base::Record& item : *content) {
    const base::Record* text = base::find(item, "text");
    if (text != nullptr && text->is_string()) texts.push_back(text->get<std::string>());
  }
  return texts;
}

base::Record parse_text(const std::string& text) {
  // Records keep the server's key order; the parser keeps its own stack, so a
  // deeply nested reply cannot overflow ours.
  base::Record value = base::Record::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return base::Record(text);
  return value;
}

}  // namespace

base::Record McpTransport::parse_tool_result(const base::Record& reply) const {
  if (!reply.is_object()) {
    throw base::TypeError("MCP tool reply must be a record, not '" + std::string(base::type_name(reply)) + "'");
  }
  std::vector<std::string> texts = reply_texts(reply);
  const base::Record* is_error = base::find(reply, "isError");
  if (is_error != nullptr && base::truthy(*is_error)) {
    std::string message = "MCP tool reported an error: ";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) message += '\n';
      message += texts[i];
    }
    throw base::RuntimeError(message);
  }
  const base::Record* structured = base::find(reply, "structuredContent");
  if (structured != nullptr && !structured->is_null()) return *structured;
  if (texts.empty()) return nullptr;
  if (texts.size() == 1) return parse_text(texts.front());
  base::Record values = base::Record::array();
  for (const std::string& text : texts) values.push_back(parse_text(text));
  return values;
}

ServiceSlot<McpTransport>& mcp_transport() {
  static ServiceSlot<McpTransport> slot{"mcp.mcp_transport"};
  return slot;
}

base::Record text_tool_result(const base::Record& value) {
  base::Record item = base::Record::object();
  item["type"] = "text";
  item["text"] = value.dump(-1, ' ', false, base::Record::error_handler_t::replace);
  base::Record reply = base::Record::object();
  reply["content"] = base::Record::array({std::move(item)});
  reply["isError"] = false;
  return reply;
}

}  // namespace platform
