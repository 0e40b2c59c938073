// The hosted clients' pure parts: tool conversion, the two reply parsers and
// the endpoint check.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "llm/hosted_chat/hosted_chat.h"
#include "llm/hosted_chat/hosted_chat_internal.h"

namespace llm::hosted_chat {
namespace {

using base::Record;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

Record json(const char* text) { return Record::parse(text); }

TEST(ToAnthropicTools, ReadsOnlyTheFunctionNameDescriptionAndSchemaParts) {
  struct Case {
    const char* name;
    const char* tool;
    const char* want;
  };
  const Case cases[] = {
      {"function-calling form; type, enum and extra keys stay inside properties only",
       R"({"type": "function", "function": {"name": "run_simulation", "description": "Run CFD.",
           "parameters": {"type": "array", "properties": {"solver": {"type": "string", "enum": ["xlb"]}},
                          "required": ["solver"], "additionalProperties": false}, "strict": true}})",
       R"({"name": "run_simulation", "description": "Run CFD.", "input_schema": {"type": "object",
           "properties": {"solver": {"type": "string", "enum": ["xlb"]}}, "required": ["solver"]}})"},
      {"no function member: the tool record is the function",
       R"({"name": "t", "description": "d", "parameters": {"properties": {"a": {}}}})",
       R"({"name": "t", "description": "d", "input_schema": {"type": "object", "properties": {"a": {}},
           "required": []}})"},
      {"no description, no parameters", R"({"type": "function", "function": {"name": "t"}})",
       R"({"name": "t", "description": "", "input_schema": {"type": "object", "properties": {}, "required": []}})"},
      {"parameters without properties or required", R"({"function": {"name": "t", "parameters": {}}})",
       R"({"name": "t", "description": "", "input_schema": {"type": "object", "properties": {}, "required": []}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Record> converted = detail::to_anthropic_tools({json(c.tool)});
    ASSERT_EQ(converted.size(), 1u);
    EXPECT_EQ(converted[0], json(c.want)) << converted[0].dump();  // key order counts
  }
  // One entry per tool, in order.
  const std::vector<Record> two =
      detail::to_anthropic_tools({json(R"({"function": {"name": "a"}})"), json(R"({"name": "b"})")});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["name"], "a");
  EXPECT_EQ(two[1]["name"], "b");
}

TEST(ToAnthropicTools, BadTools) {
  // The function record has no name (the tool's own name is not read then).
  EXPECT_THAT([] { (void)detail::to_anthropic_tools({json(R"({"name": "x", "function": {}})")}); },
              ThrowsMessage<base::KeyError>(StrEq("Tool function has no 'name'")));
  // A tool that is not a record.
  EXPECT_THROW((void)detail::to_anthropic_tools({json(R"(["run"])")}), base::TypeError);
  // Parameters that are not a record.
  EXPECT_THROW((void)detail::to_anthropic_tools({json(R"({"name": "t", "parameters": []})")}), base::TypeError);
}

TEST(ParseAnthropicResponse, Answers) {
  struct Case {
    const char* name;
    const char* reply;
    LLMResponse want;
  };
  const Case cases[] = {
      {"text blocks joined directly around a tool call",
       R"({"id": "msg_1", "stop_reason": "tool_use", "content": [
             {"type": "text", "text": "Hel"},
             {"type": "tool_use", "id": "toolu_1", "name": "run_simulation", "input": {"solver": "xlb", "steps": 100}},
             {"type": "text", "text": "lo"}]})",
       LLMResponse("Hello", {ToolCall("run_simulation", json(R"({"solver": "xlb", "steps": 100})"))})},
      {"tool_use without input", R"({"content": [{"type": "tool_use", "name": "assess"}]})",
       LLMResponse("", {ToolCall("assess", Record::object())})},
      {"no content", R"({"id": "msg_2"})", LLMResponse("", {})},
      {"other block types skipped", R"({"content": [{"type": "thinking", "thinking": "..."}, {"type": "text",
           "text": "ok"}]})",
       LLMResponse("ok", {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::parse_anthropic_response(json(c.reply)), c.want);
  }
}

TEST(ParseAnthropicResponse, BadReplies) {
  EXPECT_THAT([] { (void)detail::parse_anthropic_response(json(R"({"content": [{"text": "a"}]})")); },
              ThrowsMessage<base::KeyError>(StrEq("Anthropic reply block has no 'type'")));
  EXPECT_THAT([] { (void)detail::parse_anthropic_response(json(R"({"content": [{"type": "text"}]})")); },
              ThrowsMessage<base::KeyError>(StrEq("Anthropic text block has no 'text'")));
  EXPECT_THAT([] { (void)detail::parse_anthropic_response(json(R"({"content": [{"type": "tool_use"}]})")); },
              ThrowsMessage<base::KeyError>(StrEq("Anthropic tool_use block has no 'name'")));
  // Values of the wrong kind.
  EXPECT_THROW((void)detail::parse_anthropic_response(json(R"([])")), base::TypeError);
  EXPECT_THROW((void)detail::parse_anthropic_response(json(R"({"content": null})")), base::TypeError);
  EXPECT_THROW((void)detail::parse_anthropic_response(json(R"({"content": [{"type": "text", "text": 1}]})")),
               base::TypeError);
}

TEST(ParseOpenAIResponse, Answers) {
  struct Case {
    const char* name;
    const char* reply;
    LLMResponse want;
  };
  const Case cases[] = {
      {"null content, one tool call",
       R"({"choices": [{"message": {"role": "assistant", "content": null, "tool_calls": [
             {"id": "call_1", "type": "function", "function": {"name": "run_simulation", "arguments": "{\"x\": 1}"}}]}}]})",
       LLMResponse("", {ToolCall("run_simulation", json(R"({"x": 1})"))})},
      {"text answer; only the first choice counts",
       R"({"choices": [{"message": {"content": "Cd is 0.28"}}, {"message": {"content": "other"}}]})",
       LLMResponse("Cd is 0.28", {})},
      {"empty content, empty tool_calls", R"({"choices": [{"message": {"content": "", "tool_calls": []}}]})",
       LLMResponse("", {})},
      {"no content, null tool_calls", R"({"choices": [{"message": {"tool_calls": null}}]})", LLMResponse("", {})},
      {"empty values of other kinds", R"({"choices": [{"message": {"content": [], "tool_calls": {}}}]})",
       LLMResponse("", {})},
      {"arguments: empty, not JSON, absent, and JSON that is not an object",
       R"({"choices": [{"message": {"tool_calls": [
             {"function": {"name": "a", "arguments": ""}},
             {"function": {"name": "b", "arguments": "{x: 1"}},
             {"function": {"name": "c"}},
             {"function": {"name": "d", "arguments": "[1, 2]"}},
             {"function": {"name": "e", "arguments": "\"solver\""}}]}}]})",
       LLMResponse("", {ToolCall("a", Record::object()), ToolCall("b", Record::object()),
                        ToolCall("c", Record::object()), ToolCall("d", json("[1, 2]")),
                        ToolCall("e", Record("solver"))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::parse_openai_response(json(c.reply)), c.want);
  }
}

TEST(ParseOpenAIResponse, BadReplies) {
  EXPECT_THAT([] { (void)detail::parse_openai_response(json(R"({"choices": []})")); },
              ThrowsMessage<base::IndexError>(StrEq("list index out of range")));
  EXPECT_THAT([] { (void)detail::parse_openai_response(json(R"({"error": "x"})")); },
              ThrowsMessage<base::KeyError>(StrEq("Chat-completions reply has no 'choices'")));
  EXPECT_THAT([] { (void)detail::parse_openai_response(json(R"({"choices": [{"index": 0}]})")); },
              ThrowsMessage<base::KeyError>(StrEq("Chat-completions reply choice has no 'message'")));
  EXPECT_THAT(
      [] { (void)detail::parse_openai_response(json(R"({"choices": [{"message": {"tool_calls": [{"id": 1}]}}]})")); },
      ThrowsMessage<base::KeyError>(StrEq("Tool call has no 'function'")));
  EXPECT_THAT(
      [] {
        (void)detail::parse_openai_response(
            json(R"({"choices": [{"message": {"tool_calls": [{"function": {"arguments": "{}"}}]}}]})"));
      },
      ThrowsMessage<base::KeyError>(StrEq("Tool call function has no 'name'")));
  // Arguments that are already decoded are not a text: the decoding fails,
  // before the (missing) name is looked at.
  EXPECT_THROW((void)detail::parse_openai_response(
                   json(R"({"choices": [{"message": {"tool_calls": [{"function": {"arguments": {"x": 1}}}]}}]})")),
               base::TypeError);
}

TEST(ToolCallEquality, KeyOrderDoesNotCountButValuesDo) {
  EXPECT_EQ(ToolCall("t", json(R"({"a": 1, "b": [1, 2]})")), ToolCall("t", json(R"({"b": [1, 2], "a": 1})")));
  EXPECT_NE(ToolCall("t", json(R"({"a": 1})")), ToolCall("u", json(R"({"a": 1})")));
  EXPECT_NE(ToolCall("t", json(R"({"a": 1})")), ToolCall("t", json(R"({"a": "1"})")));
  EXPECT_NE(ToolCall("t", json(R"({"b": [1, 2]})")), ToolCall("t", json(R"({"b": [2, 1]})")));
  EXPECT_NE(LLMResponse("a", {}), LLMResponse("a", {ToolCall("t", Record::object())}));
}

TEST(Endpoint, AcceptedBases) {
  struct Case {
    const char* base;
    const char* want;
  };
  const Case cases[] = {
      {"https://api.anthropic.com", "https://api.anthropic.com/v1/messages"},
      {"https://api.anthropic.com/", "https://api.anthropic.com/v1/messages"},
      {"HTTPS://gateway.example:8443", "HTTPS://gateway.example:8443/v1/messages"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/messages"},
      {"http://127.1:8080", "http://127.1:8080/v1/messages"},  // still 127.0.0.1
      {"http://127.200.3.4", "http://127.200.3.4/v1/messages"},
      {"http://localhost:9", "http://localhost:9/v1/messages"},
      {"http://LocalHost", "http://LocalHost/v1/messages"},
      {"http://[::1]:8080", "http://[::1]:8080/v1/messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(detail::endpoint(c.base, "/v1/messages", "OVIMEL_ANTHROPIC_BASE_URL"), c.want);
  }
}

TEST(Endpoint, RefusedBases) {
  const char* const bad_form[] = {
      "api.anthropic.com",                     // no scheme
      "ftp://api.anthropic.com",               // not http(s)
      "https://",                              // no host
      "https://api.anthropic.com/v1",          // a path
      "https://api.anthropic.com?beta=1",      // a query
      "https://user:pw@api.anthropic.com",     // user information
      "https://api.anthropic.com:",            // empty port
      "https://api.anthropic.com:44x",         // port not a number
      "https://[::1",                          // unclosed bracket
      "https://api.anthropic.com //",          // a blank
  };
  for (const char* base : bad_form) {
    SCOPED_TRACE(base);
    try {
      (void)detail::endpoint(base, "/v1/messages", "OVIMEL_ANTHROPIC_BASE_URL");
      ADD_FAILURE() << "accepted";
    } catch (const base::ValueError& error) {
      EXPECT_THAT(error.what(), HasSubstr("OVIMEL_ANTHROPIC_BASE_URL must"));
      EXPECT_THAT(error.what(), ::testing::Not(HasSubstr("pw")));  // the address is not echoed
    }
  }
  // Plain http to a host that is not loopback: the key would cross a network
  // in the clear.
  const char* const not_loopback[] = {"http://api.deepseek.com", "http://10.0.0.5:8080", "http://0.0.0.0:8080",
                                      "http://127.0.0.1.nip.io", "http://[::2]:80", "http://localhost.example"};
  for (const char* base : not_loopback) {
    SCOPED_TRACE(base);
    EXPECT_THAT([&] { (void)detail::endpoint(base, "/v1/chat/completions", "OVIMEL_DEEPSEEK_BASE_URL"); },
                ThrowsMessage<base::ValueError>(HasSubstr("OVIMEL_DEEPSEEK_BASE_URL is plain http to '")));
  }
}

}  // namespace
}  // namespace llm::hosted_chat
