// The local LLM back-end: OllamaClient, for an Ollama model server on this
// machine or another one, with the same chat and health_check as the hosted
// clients, plus text generation and the list of the server's models.
//
//   llm::local_chat::OllamaClient client({.model = "qwen2.5:7b", .base_url = "http://localhost:11434"});
//   client.health_check();                    // ends the process when the model cannot answer
//   llm::chat_types::LLMResponse r = client.chat(messages, tools);
//
// The request time-out and the download address shown in hints are settings
// (default, environment variable, ScopedLocalSettings for tests).
#pragma once

#include <chrono>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/record.h"
#include "llm/chat_types/chat_types.h"
#include "llm/local_chat/ollama_api.h"

namespace llm::local_chat {

using chat_types::LLMConfig;
using chat_types::LLMResponse;
using chat_types::ToolCall;

struct LocalSettings {
  // Per phase of a chat, generate or model-list exchange (connecting, sending,
  // each wait for data): long enough for a cold model load and a long answer
  // that is not streamed.
  std::chrono::milliseconds request_timeout{600'000};
  // Shown when the local server cannot be reached.
  std::string download_url = "https://ollama.com/download";
};

// The settings in force: those of the innermost live ScopedLocalSettings;
// else the defaults above, replaced by OVIMEL_OLLAMA_TIMEOUT_S (seconds, a
// positive number) and OVIMEL_OLLAMA_DOWNLOAD_URL when set and not empty.
// Throws base::ValueError naming the variable for a bad time-out.
[[nodiscard]] LocalSettings local_settings();

// Replaces local_settings() for the life of this object.
class ScopedLocalSettings {
 public:
  explicit ScopedLocalSettings(LocalSettings settings);
  ~ScopedLocalSettings();
  ScopedLocalSettings(const ScopedLocalSettings&) = delete;
  ScopedLocalSettings& operator=(const ScopedLocalSettings&) = delete;

 private:
  std::optional<LocalSettings> previous_;
};

// Client of one Ollama server. Holds the model name, the base address (both
// unchanged from the configuration) and the keep-alive value; sends nothing
// when made. The server is reached at `base_url`: a missing scheme means
// http://, a missing port 11434 (detail::ollama_endpoint). User information in
// it is sent to the server but never shown.
//
// Failures of chat, generate and list_models pass unchanged; nothing is
// retried or printed: base::HttpStatusError "HTTP <status>", base::
// HttpTransportError when no answer arrives, base::ValueError for an answer
// that is not JSON or a base address that is not usable, and base::KeyError,
// base::TypeError for an answer without the expected fields.
class OllamaClient {
 public:
  // Reads OVIMEL_OLLAMA_KEEP_ALIVE now: its text is sent as "keep_alive" with
  // every chat and generate request ("0" when unset; set but empty gives "").
  explicit OllamaClient(const LLMConfig& config);

  [[nodiscard]] const std::string& model() const { return model_; }
  [[nodiscard]] const std::string& base_url() const { return base_url_; }

  // The base address as shown in messages: without its user information
  // (base::without_userinfo) and without "http://" and "https://" (every
  // occurrence of each removed, nothing else changed): "http://localhost:11434"
  // gives "localhost:11434", "http://u:secret@box:1/" gives "box:1/"; a path
  // or a trailing "/" stays.
  [[nodiscard]] std::string host() const;

  // One chat request with the messages unchanged and `tools` when not empty,
  // not streamed. The answer's message content ("" when absent, null or
  // empty) and its tool calls in order, each with its arguments copied.
  [[nodiscard]] LLMResponse chat(const std::vector<base::Record>& messages,
                                 const std::vector<base::Record>& tools = {}) const;

  // One generate request; `options` is a record or null (null and {} both
  // send {}); other kinds throw base::TypeError "options must be a dict or
  // None, not '<kind>'". Returns the server's answer record ("done",
  // "response", ...).
  [[nodiscard]] base::Record generate(const std::string& prompt, const base::Record& options = nullptr) const;

  // The names ("model") of the server's models in its order; entries without
  // a name or with an empty one are skipped, duplicates kept.
  [[nodiscard]] std::vector<std::string> list_models() const;

  // Checks, in order, that the server answers, that it lists the model (a
  // listed name starting with the model's name before any ":" counts) and
  // that the model generates one token (up to 3 attempts, 4 for a remote
  // server, with waits between them). Returns quietly when all pass; at the
  // first failure writes its lines to `out` and throws base::SystemExit(1).
  // A server counts as local when host() holds "localhost" or "127.0.0.1".
  // The probe goes to the scheme, host and port of the requests
  // (detail::ollama_endpoint).
  void health_check(std::ostream& out = std::cout) const;

 private:
  std::string model_;
  std::string base_url_;
  detail::OllamaApi client_;
  std::string keep_alive_;
};

}  // namespace llm::local_chat
