#include "llm/hosted_chat/hosted_chat.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "base/errors.h"
#include "base/http.h"
#include "base/utf8.h"
#include "base/value_text.h"
#include "llm/chat_types/env_settings.h"
#include "llm/hosted_chat/hosted_chat_internal.h"

namespace llm::hosted_chat {
namespace {

using namespace std::chrono_literals;

constexpr int kChatMaxTokens = 4096;

// Where one provider is reached and how it is named in the health-check lines;
// the request bodies, headers and reply parsers are each client's own.
struct Provider {
  std::string_view name;
  std::string HostedSettings::*base;
  std::string_view path;
  const char* base_variable;
};

constexpr Provider kAnthropic{"Anthropic", &HostedSettings::anthropic_base, "/v1/messages",
                              "OVIMEL_ANTHROPIC_BASE_URL"};
constexpr Provider kDeepSeek{"DeepSeek", &HostedSettings::deepseek_base, "/v1/chat/completions",
                             "OVIMEL_DEEPSEEK_BASE_URL"};

chat_types::SettingsOverride<HostedSettings>& settings_override() {
  static chat_types::SettingsOverride<HostedSettings> slot;
  return slot;
}

std::string endpoint_of(const Provider& provider, const HostedSettings& settings) {
  return detail::endpoint(settings.*provider.base, provider.path, provider.base_variable);
}

base::Record health_check_body(const std::string& model) {
  base::Record message;
  message["role"] = "user";
  message["content"] = "hi";
  base::Record body;
  body["model"] = model;
  body["max_tokens"] = 1;
  body["messages"] = base::Record::array({message});
  return body;
}

// One chat request: the decoded reply when its status is in 200..299. Every
// failure passes on unchanged.
base::Record post_chat(const Provider& provider, const base::Record& body, const base::HttpHeaders& headers) {
  const HostedSettings settings = hosted_settings();
  const base::HttpResponse response =
      base::http_post_json(endpoint_of(provider, settings), body, headers, settings.chat_timeout);
  base::raise_for_status(response);
  return base::json_body(response);
}

// The provider's three health-check lines. The key is only in `headers`,
// which nothing here prints.
void check_health(const Provider& provider, const base::HttpHeaders& headers, const std::string& model,
                  std::ostream& out) {
  const HostedSettings settings = hosted_settings();
  const std::string url = endpoint_of(provider, settings);
  base::HttpResponse response;
  try {
    response = base::http_post_json(url, health_check_body(model), headers, settings.health_check_timeout);
  } catch (const base::HttpTransportError& error) {
    out << "Cannot reach " << provider.name << " API: " << error.what() << std::endl;
    throw base::SystemExit(1);
  }
  if (response.status == 401) {
    out << provider.name << " API key is invalid or expired." << std::endl;
    throw base::SystemExit(1);
  }
  try {
    base::raise_for_status(response);
  } catch (const base::HttpStatusError& error) {
    out << provider.name << " API error: " << error.what() << std::endl;
    throw base::SystemExit(1);
  }
}

base::HttpHeaders anthropic_headers(const std::string& api_key) {
  return {{"x-api-key", api_key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
}

base::HttpHeaders deepseek_headers(const std::string& api_key) {
  return {{"Authorization", "Bearer " + api_key}, {"content-type", "application/json"}};
}

// The Anthropic request body. Only the last system message counts; an empty
// or null system text is left out, as are empty tools.
base::Record anthropic_body(const std::string& model, const std::vector<base::Record>& messages,
                            const std::vector<base::Record>& tools) {
  base::Record sent = base::Record::array();
  base::Record system;
  for (const base::Record& message : messages) {
    base::require_dict(message, "message");
    const base::Record* role = base::find(message, "role");
    if (role != nullptr && *role == "system") {
      const base::Record* content = base::find(message, "content");
      if (content == nullptr) throw base::KeyError("System message has no 'content'");
      system = *content;
    } else {
      sent.push_back(message);
    }
  }
  base::Record body;
  body["model"] = model;
  body["max_tokens"] = kChatMaxTokens;
  body["messages"] = std::move(sent);
  if (base::truthy(system)) body["system"] = std::move(system);
  if (!tools.empty()) body["tools"] = detail::to_anthropic_tools(tools);
  return body;
}

base::Record deepseek_body(const std::string& model, const std::vector<base::Record>& messages,
                           const std::vector<base::Record>& tools) {
  base::Record body;
  body["model"] = model;
  body["messages"] = messages;
  if (!tools.empty()) body["tools"] = tools;
  return body;
}

std::string text_of(const base::Record& value, std::string_view what) {
  if (!value.is_string()) throw base::kind_error(what, "a str", value);
  return value.get<std::string>();
}

}  // namespace

HostedSettings hosted_settings() {
  if (std::optional<HostedSettings> replaced = settings_override().get()) return *std::move(replaced);
  HostedSettings settings;
  for (const Provider& provider : {kAnthropic, kDeepSeek}) {
    settings.*provider.base = chat_types::text_from_env(provider.base_variable, settings.*provider.base);
  }
  settings.chat_timeout = chat_types::seconds_from_env("OVIMEL_LLM_CHAT_TIMEOUT_S", settings.chat_timeout);
  settings.health_check_timeout =
      chat_types::seconds_from_env("OVIMEL_LLM_HEALTH_CHECK_TIMEOUT_S", settings.health_check_timeout);
  return settings;
}

ScopedHostedSettings::ScopedHostedSettings(HostedSettings settings)
    : previous_(settings_override().exchange(std::move(settings))) {}

ScopedHostedSettings::~ScopedHostedSettings() { settings_override().exchange(std::move(previous_)); }

AnthropicClient::AnthropicClient(const LLMConfig& config) : model_(config.model), api_key_(config.api_key) {}

LLMResponse AnthropicClient::chat(const std::vector<base::Record>& messages,
                                  const std::vector<base::Record>& tools) const {
  const base::Record body = anthropic_body(model_, messages, tools);
  return detail::parse_anthropic_response(post_chat(kAnthropic, body, anthropic_headers(api_key_)));
}

void AnthropicClient::health_check(std::ostream& out) const {
  check_health(kAnthropic, anthropic_headers(api_key_), model_, out);
}

DeepSeekClient::DeepSeekClient(const LLMConfig& config) : model_(config.model), api_key_(config.api_key) {}

LLMResponse DeepSeekClient::chat(const std::vector<base::Record>& messages,
                                 const std::vector<base::Record>& tools) const {
  const base::Record body = deepseek_body(model_, messages, tools);
  return detail::parse_openai_response(post_chat(kDeepSeek, body, deepseek_headers(api_key_)));
}

void DeepSeekClient::health_check(std::ostream& out) const {
  check_health(kDeepSeek, deepseek_headers(api_key_), model_, out);
}

namespace detail {

std::vector<base::Record> to_anthropic_tools(const std::vector<base::Record>& tools) {
  std::vector<base::Record> converted;
  converted.reserve(tools.size());
  for (const base::Record& tool : tools) {
    base::require_dict(tool, "tool");
    const base::Record* function_member = base::find(tool, "function");
    const base::Record& function = function_member != nullptr ? *function_member : tool;
    base::require_dict(function, "tool function");
    const base::Record* name = base::find(function, "name");
    if (name == nullptr) throw base::KeyError("Tool function has no 'name'");
    const base::Record* parameters = base::find(function, "parameters");
    if (parameters != nullptr) base::require_dict(*parameters, "tool parameters");

    base::Record input_schema;
    input_schema["type"] = "object";
    input_schema["properties"] = parameters != nullptr ? base::get(*parameters, "properties", base::Record::object())
                                                       : base::Record::object();
    input_schema["required"] = parameters != nullptr ? base::get(*parameters, "required", base::Record::array())
                                                     : base::Record::array();
    base::Record entry;
    entry["name"] = *name;
    entry["description"] = base::get(function, "description", "");
    entry["input_schema"] = std::move(input_schema);
    converted.push_back(std::move(entry));
  }
  return converted;
}

chat_types::LLMResponse parse_anthropic_response(const base::Record& data) {
  base::require_dict(data, "Anthropic reply");
  std::string content;
  std::vector<ToolCall> tool_calls;
  const base::Record* blocks = base::find(data, "content");
  if (blocks == nullptr) return LLMResponse(std::move(content), std::move(tool_calls));
  if (!blocks->is_array()) throw base::kind_error("Anthropic reply content", "a list", *blocks);
  for (const base::Record& block : *blocks) {
    base::require_dict(block, "Anthropic reply block");
    const base::Record* type = base::find(block, "type");
    if (type == nullptr) throw base::KeyError("Anthropic reply block has no 'type'");
    if (*type == "text") {
      const base::Record* text = base::find(block, "text");
      if (text == nullptr) throw base::KeyError("Anthropic text block has no 'text'");
      content += text_of(*text, "Anthropic text block text");
    } else if (*type == "tool_use") {
      const base::Record* name = base::find(block, "name");
      if (name == nullptr) throw base::KeyError("Anthropic tool_use block has no 'name'");
      const base::Record* input = base::find(block, "input");
      tool_calls.emplace_back(text_of(*name, "Anthropic tool_use block name"),
                              input != nullptr ? *input : base::Record::object());
    }
  }
  return LLMResponse(std::move(content), std::move(tool_calls));
}

chat_types::LLMResponse parse_openai_response(const base::Record& data) {
  base::require_dict(data, "Chat-completions reply");
  const base::Record* choices = base::find(data, "choices");
  if (choices == nullptr) throw base::KeyError("Chat-completions reply has no 'choices'");
  if (!choices->is_array()) throw base::kind_error("Chat-completions reply choices", "a list", *choices);
  if (choices->empty()) throw base::IndexError("list index out of range");
  const base::Record& choice = choices->front();
  base::require_dict(choice, "Chat-completions reply choice");
  const base::Record* message = base::find(choice, "message");
  if (message == nullptr) throw base::KeyError("Chat-completions reply choice has no 'message'");
  base::require_dict(*message, "Chat-completions reply message");

  // Content and tool calls that are absent, null or empty of any kind count
  // as none.
  std::string content;
  const base::Record* text = base::find(*message, "content");
  if (text != nullptr && base::truthy(*text)) content = text_of(*text, "Chat-completions reply content");

  std::vector<ToolCall> tool_calls;
  const base::Record* calls = base::find(*message, "tool_calls");
  if (calls != nullptr && base::truthy(*calls)) {
    if (!calls->is_array()) throw base::kind_error("Chat-completions reply tool_calls", "a list", *calls);
    for (const base::Record& call : *calls) {
      base::require_dict(call, "tool call");
      const base::Record* function = base::find(call, "function");
      if (function == nullptr) throw base::KeyError("Tool call has no 'function'");
      base::require_dict(*function, "tool call function");
      // The arguments are a JSON text; a missing, empty or broken one gives no
      // arguments rather than failing the whole answer.
      base::Record arguments = base::Record::object();
      if (const base::Record* encoded = base::find(*function, "arguments"); encoded != nullptr) {
        base::Record decoded =
            base::Record::parse(text_of(*encoded, "tool call arguments"), nullptr, /*allow_exceptions=*/false);
        if (!decoded.is_discarded()) arguments = std::move(decoded);
      }
      const base::Record* name = base::find(*function, "name");
      if (name == nullptr) throw base::KeyError("Tool call function has no 'name'");
      tool_calls.emplace_back(text_of(*name, "tool call name"), std::move(arguments));
    }
  }
  return LLMResponse(std::move(content), std::move(tool_calls));
}

std::string endpoint(const std::string& base, std::string_view path, std::string_view setting) {
  const bool https = base::starts_with_nocase(base, "https://");
  if (!https && !base::starts_with_nocase(base, "http://")) {
    throw base::ValueError(std::string(setting) + " must start with https:// (http:// only for a loopback host)");
  }
  const size_t scheme_length = https ? 8 : 7;
  std::string authority = base.substr(scheme_length);
  if (!authority.empty() && authority.back() == '/') authority.pop_back();
  // The address is not echoed: user information in it could be a credential.
  const base::ValueError bad_form(std::string(setting) +
                                  " must be a scheme, a host and an optional port, such as https://api.example.com"
                                  " or http://127.0.0.1:8080, with no path, user information or query");
  if (authority.empty() || authority.find_first_of("/?#@\\ \t\r\n") != std::string::npos) throw bad_form;
  std::string host = authority;
  std::string port;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) throw bad_form;
    host = authority.substr(0, close + 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || rest.size() == 1) throw bad_form;
      port = rest.substr(1);
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) throw bad_form;
  }
  if (host.empty() || host == "[]" ||
      !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    throw bad_form;
  }
  // The same test by which the HTTP layer keeps loopback traffic off any
  // proxy: a key sent in the clear never leaves this machine.
  if (!https && !base::is_loopback_host(host)) {
    throw base::ValueError(std::string(setting) + " is plain http to " + base::literal_form(host) +
                           ", which is not a loopback host: an API key is sent only over https, or over http to "
                           "localhost, 127.0.0.0/8 or [::1]");
  }
  return base.substr(0, scheme_length) + authority + std::string(path);
}

}  // namespace detail
}  // namespace llm::hosted_chat
