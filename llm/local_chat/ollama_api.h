// The Ollama REST client that OllamaClient is built on, and the reachability
// probe: plain JSON over base/http.h, one request per call, not streamed.
// Private to local_chat.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/record.h"

namespace llm::local_chat::detail {

// The server's base address for requests: "http://" put in front when `host`
// has no scheme, ":11434" added when it has no port, and trailing "/" of a
// path removed ("gpu-box" -> "http://gpu-box:11434", "https://h:8443/ollama/"
// -> "https://h:8443/ollama"). Throws base::ValueError for an empty address,
// one without a host and a scheme other than http or https.
[[nodiscard]] std::string ollama_base_address(const std::string& host);

// The Ollama API (chat, generate, model list) of one server. Each call makes
// one request with the request time-out of local_settings() and returns the
// decoded answer; a status outside 200..299 throws base::HttpStatusError, no
// answer base::HttpTransportError, an answer that is not JSON base::ValueError.
class OllamaApi {
 public:
  // `host` is the configured base address, unchanged; it is read at each call.
  explicit OllamaApi(std::string host) : host_(std::move(host)) {}

  // POST /api/chat {"model", "messages", "tools" (only when `tools` is not
  // null), "stream": false, "keep_alive"}.
  [[nodiscard]] base::Record chat(const std::string& model, const std::vector<base::Record>& messages,
                                  const std::vector<base::Record>* tools, const std::string& keep_alive) const;

  // POST /api/generate {"model", "prompt", "options", "stream": false,
  // "keep_alive"}.
  [[nodiscard]] base::Record generate(const std::string& model, const std::string& prompt,
                                      const base::Record& options, const std::string& keep_alive) const;

  // GET /api/tags.
  [[nodiscard]] base::Record list() const;

 private:
  std::string host_;
};

// The probe: true when GET <scheme>://<host>/api/tags answers with a status in
// 200..299 (redirects followed; the body is not read); false for another
// status and whenever no answer arrives (refused, name not resolved, no answer
// within `timeout`). The scheme is https when `https` is true, else http.
// Throws base::ValueError "Invalid URL '<url>': <reason>" when `host` cannot
// form an address (no host, a blank, a port that is not a number).
[[nodiscard]] bool ping_ollama(const std::string& host, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                               bool https = false);

}  // namespace llm::local_chat::detail
