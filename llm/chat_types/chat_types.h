// The records every LLM back-end shares: the provider configuration the
// caller makes a client from (LLMConfig), and the provider-neutral answer of
// one chat (LLMResponse) with the tool calls the model asks for (ToolCall).
//
//   llm::chat_types::LLMResponse r = client.chat(messages, tools);
//   for (const llm::chat_types::ToolCall& call : r.tool_calls) run(call.name, call.arguments);
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record.h"

namespace llm::chat_types {

// One tool call the model asks for. No call identifier is kept: the caller
// answers calls by tool name. Both fields are required.
struct ToolCall {
  ToolCall(std::string tool_name, base::Record tool_arguments)
      : name(std::move(tool_name)), arguments(std::move(tool_arguments)) {}

  std::string name;      // the tool's name as the provider gives it
  // The call's arguments: a record for Anthropic and Ollama; for DeepSeek the
  // decoded arguments text, which may be any JSON value.
  base::Record arguments;

  // Equal when the names are equal and the arguments hold the same values;
  // the order of keys in a record does not count, as for any mapping.
  friend bool operator==(const ToolCall& a, const ToolCall& b) {
    return a.name == b.name && nlohmann::json(a.arguments) == nlohmann::json(b.arguments);
  }
};

// The answer of one chat: its text ("" when it has none) and its tool calls in
// the provider's order (empty when there are none). Both fields are required.
struct LLMResponse {
  LLMResponse(std::string text, std::vector<ToolCall> calls)
      : content(std::move(text)), tool_calls(std::move(calls)) {}

  std::string content;
  std::vector<ToolCall> tool_calls;

  friend bool operator==(const LLMResponse&, const LLMResponse&) = default;
};

// The provider configuration a client is made from. The hosted clients read
// `model` and `api_key`; the local client reads `model` and `base_url` (the
// model server's address, with or without scheme and port). This is not a
// client: making one sends nothing and checks nothing.
struct LLMConfig {
  std::string model{};
  std::string api_key{};
  std::string base_url{};
};

}  // namespace llm::chat_types
