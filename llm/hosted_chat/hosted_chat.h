// The hosted LLM back-ends: AnthropicClient (Anthropic Messages API) and
// DeepSeekClient (DeepSeek chat completions, the OpenAI form), plain JSON over
// HTTPS with the API key in its header only.
//
//   llm::hosted_chat::AnthropicClient client({.model = "claude-x", .api_key = key});
//   client.health_check();                          // ends the process on a bad key
//   llm::chat_types::LLMResponse r = client.chat(messages, tools);
//
// Endpoint bases and time-outs are settings (default, environment variable,
// ScopedHostedSettings for tests); the paths are fixed.
#pragma once

#include <chrono>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/record.h"
#include "llm/chat_types/chat_types.h"

namespace llm::hosted_chat {

using chat_types::LLMConfig;
using chat_types::LLMResponse;
using chat_types::ToolCall;

// Where and how long the hosted clients talk to their providers.
struct HostedSettings {
  // Scheme, host and optional port of each provider, with no path: the clients
  // add "/v1/messages" and "/v1/chat/completions". An http:// base is accepted
  // only for a loopback host (localhost, 127.0.0.0/8, [::1]), since the API key
  // travels with every request.
  std::string anthropic_base = "https://api.anthropic.com";
  std::string deepseek_base = "https://api.deepseek.com";
  // Per phase of an exchange (connecting, sending, each wait for data).
  std::chrono::milliseconds chat_timeout{120'000};
  std::chrono::milliseconds health_check_timeout{30'000};
};

// The settings in force: those of the innermost live ScopedHostedSettings;
// else the defaults above, each replaced by its environment variable when that
// is set and not empty: OVIMEL_ANTHROPIC_BASE_URL, OVIMEL_DEEPSEEK_BASE_URL,
// OVIMEL_LLM_CHAT_TIMEOUT_S and OVIMEL_LLM_HEALTH_CHECK_TIMEOUT_S (seconds, a
// positive number). Read anew at every request. Throws base::ValueError
// naming the variable for a time-out that is not a positive number.
[[nodiscard]] HostedSettings hosted_settings();

// Replaces hosted_settings() for the life of this object.
class ScopedHostedSettings {
 public:
  explicit ScopedHostedSettings(HostedSettings settings);
  ~ScopedHostedSettings();
  ScopedHostedSettings(const ScopedHostedSettings&) = delete;
  ScopedHostedSettings& operator=(const ScopedHostedSettings&) = delete;

 private:
  std::optional<HostedSettings> previous_;
};

// Client of the Anthropic Messages API. Holds the model name and the key of
// its configuration, nothing else; making one sends nothing and does not check
// the key.
//
// Errors of both operations: base::ValueError before anything is sent when the
// endpoint base is not http(s)://host[:port], or is plain http to a host that
// is not loopback; base::HttpTransportError when no answer arrives. No error
// text, printed line or log record holds the key.
class AnthropicClient {
 public:
  explicit AnthropicClient(const LLMConfig& config);

  [[nodiscard]] const std::string& model() const { return model_; }

  // One POST to <anthropic base>/v1/messages ("max_tokens" 4096). System
  // messages are left out of "messages"; the content of the last one becomes
  // "system" unless it is empty or null. Non-empty `tools` (function-calling
  // schemas) are converted to Anthropic's tool form. Nothing is retried or
  // printed; every failure passes unchanged: base::HttpStatusError "HTTP
  // <status>" for a status outside 200..299 (a redirect included), ValueError
  // for a body that is not JSON, and KeyError, TypeError for a reply without
  // the expected fields. A system message without "content", a message that is
  // not a record and a tool without a name fail before anything is sent.
  [[nodiscard]] LLMResponse chat(const std::vector<base::Record>& messages,
                                 const std::vector<base::Record>& tools = {}) const;

  // Sends a one-token request. Returns quietly for a status in 200..299;
  // otherwise writes one line to `out` and throws base::SystemExit(1):
  // "Anthropic API key is invalid or expired." for 401, "Anthropic API error:
  // HTTP <status>" for another status, "Cannot reach Anthropic API: <transport
  // error>" when no answer arrives within the health-check time-out. Other
  // failures (a bad endpoint setting) pass unchanged.
  void health_check(std::ostream& out = std::cout) const;

 private:
  std::string model_;
  std::string api_key_;
};

// Client of the DeepSeek chat-completions API (OpenAI form). As
// AnthropicClient, with the key sent as "Authorization: Bearer <key>".
class DeepSeekClient {
 public:
  explicit DeepSeekClient(const LLMConfig& config);

  [[nodiscard]] const std::string& model() const { return model_; }

  // One POST to <deepseek base>/v1/chat/completions with the caller's
  // messages unchanged (system messages in their places) and non-empty `tools`
  // unchanged; no "max_tokens". Failures pass unchanged as for
  // AnthropicClient::chat, and also base::IndexError for an empty "choices".
  [[nodiscard]] LLMResponse chat(const std::vector<base::Record>& messages,
                                 const std::vector<base::Record>& tools = {}) const;

  // As AnthropicClient::health_check, with "DeepSeek" in the lines.
  void health_check(std::ostream& out = std::cout) const;

 private:
  std::string model_;
  std::string api_key_;
};

}  // namespace llm::hosted_chat
