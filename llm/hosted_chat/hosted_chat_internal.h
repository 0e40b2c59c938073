// Internals of the hosted clients that tests reach: the tool conversion, the
// two reply parsers and the endpoint check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "llm/chat_types/chat_types.h"

namespace llm::hosted_chat::detail {

// Function-calling schemas in Anthropic's tool form, one per schema in order:
// {"name", "description", "input_schema": {"type": "object", "properties",
// "required"}}. Of each schema only the "function" record is read (the schema
// itself when it has no "function"), and of that "name", "description" (else
// ""), and "properties" and "required" of "parameters" (else {} and []).
// Throws base::KeyError "Tool function has no 'name'" and base::TypeError for
// a schema, function or "parameters" that is not a record.
[[nodiscard]] std::vector<base::Record> to_anthropic_tools(const std::vector<base::Record>& tools);

// The answer in an Anthropic reply: "text" blocks joined directly, "tool_use"
// blocks as tool calls ("input" unchanged, {} when absent), other block types
// skipped; no "content" gives an empty answer. Throws base::KeyError for a
// block without "type", a text block without "text" and a tool_use block
// without "name"; base::TypeError for values of the wrong kind.
[[nodiscard]] chat_types::LLMResponse parse_anthropic_response(const base::Record& data);

// The answer in an OpenAI-form reply: the "message" of the first choice, its
// "content" ("" when absent, null or empty, whatever its kind) and its
// "tool_calls" (none when absent, null or empty), each with
// the name and the decoded "arguments" text of its "function" (any JSON value;
// {} when absent, empty or not JSON). Throws base::KeyError for a reply
// without "choices", a choice without "message" and a call without "function"
// or name; base::IndexError "list index out of range" for empty "choices";
// base::TypeError for values of the wrong kind, an "arguments" that is not
// text included.
[[nodiscard]] chat_types::LLMResponse parse_openai_response(const base::Record& data);

// The endpoint address: `base` (http(s)://host[:port], at most one trailing
// "/") followed by `path`. Throws base::ValueError naming `setting` for any
// other form, and for plain http to a host that is not loopback: the API key
// must not cross a network in the clear.
[[nodiscard]] std::string endpoint(const std::string& base, std::string_view path, std::string_view setting);

}  // namespace llm::hosted_chat::detail
