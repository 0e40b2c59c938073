#include "llm/local_chat/local_chat.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "base/http.h"
#include "llm/chat_types/env_settings.h"

namespace llm::local_chat {
namespace {

chat_types::SettingsOverride<LocalSettings>& settings_override() {
  static chat_types::SettingsOverride<LocalSettings> slot;
  return slot;
}

// Every non-overlapping occurrence of `what` removed, scanning left to right;
// the result is not scanned again.
std::string remove_all(const std::string& text, std::string_view what) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    from = at + what.size();
  }
  out.append(text, from);
  return out;
}

std::string keep_alive_from_env() {
  const char* value = std::getenv("OVIMEL_OLLAMA_KEEP_ALIVE");
  return value != nullptr ? std::string(value) : std::string("0");
}

}  // namespace

LocalSettings local_settings() {
  if (std::optional<LocalSettings> replaced = settings_override().get()) return *std::move(replaced);
  LocalSettings settings;
  settings.request_timeout = chat_types::seconds_from_env("OVIMEL_OLLAMA_TIMEOUT_S", settings.request_timeout);
  settings.download_url = chat_types::text_from_env("OVIMEL_OLLAMA_DOWNLOAD_URL", settings.download_url);
  return settings;
}

ScopedLocalSettings::ScopedLocalSettings(LocalSettings settings)
    : previous_(settings_override().exchange(std::move(settings))) {}

ScopedLocalSettings::~ScopedLocalSettings() { settings_override().exchange(std::move(previous_)); }

OllamaClient::OllamaClient(const LLMConfig& config)
    : model_(config.model), base_url_(config.base_url), client_(base_url_), keep_alive_(keep_alive_from_env()) {}

std::string OllamaClient::host() const {
  return remove_all(remove_all(base::without_userinfo(base_url_), "http://"), "https://");
}

LLMResponse OllamaClient::chat(const std::vector<base::Record>& messages,
                               const std::vector<base::Record>& tools) const {
  const base::Record answer = client_.chat(model_, messages, tools.empty() ? nullptr : &tools, keep_alive_);
  base::require_dict(answer, "Ollama chat answer");
  const base::Record* message = base::find(answer, "message");
  if (message == nullptr) throw base::KeyError("Ollama chat answer has no 'message'");
  base::require_dict(*message, "Ollama chat message");

  std::vector<ToolCall> tool_calls;
  const base::Record* calls = base::find(*message, "tool_calls");
  if (calls != nullptr && !calls->is_null()) {
    if (!calls->is_array()) throw base::kind_error("Ollama chat tool_calls", "a list", *calls);
    for (const base::Record& call : *calls) {
      base::require_dict(call, "tool call");
      const base::Record* function = base::find(call, "function");
      if (function == nullptr) throw base::KeyError("Tool call has no 'function'");
      base::require_dict(*function, "tool call function");
      const base::Record* name = base::find(*function, "name");
      if (name == nullptr) throw base::KeyError("Tool call function has no 'name'");
      if (!name->is_string()) throw base::kind_error("tool call name", "a str", *name);
      const base::Record* arguments = base::find(*function, "arguments");
      if (arguments == nullptr) throw base::KeyError("Tool call function has no 'arguments'");
      base::require_dict(*arguments, "tool call arguments");
      tool_calls.emplace_back(name->get<std::string>(), *arguments);
    }
  }

  std::string content;
  const base::Record* text = base::find(*message, "content");
  if (text != nullptr && !text->is_null()) {
    if (!text->is_string()) throw base::kind_error("Ollama chat content", "a str", *text);
    content = text->get<std::string>();
  }
  return LLMResponse(std::move(content), std::move(tool_calls));
}

base::Record OllamaClient::generate(const std::string& prompt, const base::Record& options) const {
  if (!options.is_null() && !options.is_object()) throw base::kind_error("options", "a dict or None", options);
  const base::Record sent = options.is_null() ? base::Record::object() : options;
  base::Record answer = client_.generate(model_, prompt, sent, keep_alive_);
  base::require_dict(answer, "Ollama generate answer");
  return answer;
}

std::vector<std::string> OllamaClient::list_models() const {
  const base::Record answer = client_.list();
  base::require_dict(answer, "Ollama model list");
  std::vector<std::string> names;
  const base::Record* models = base::find(answer, "models");
  if (models == nullptr || models->is_null()) return names;
  if (!models->is_array()) throw base::kind_error("Ollama model list models", "a list", *models);
  for (const base::Record& entry : *models) {
    base::require_dict(entry, "Ollama model entry");
    const base::Record* name = base::find(entry, "model");
    if (name == nullptr || name->is_null()) continue;
    if (!name->is_string()) throw base::kind_error("Ollama model name", "a str", *name);
    if (!name->get<std::string>().empty()) names.push_back(name->get<std::string>());
  }
  return names;
}

}  // namespace llm::local_chat
