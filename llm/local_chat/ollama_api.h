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

// Where one Ollama server is reached, derived from the configured base
// address by ollama_endpoint(): every request and the probe go to url(), so
// they always ask the same scheme, host and port.
struct OllamaEndpoint {
  std::string scheme;    // "http" or "https"
  std::string userinfo;  // "user:password" or "", sent (Basic authentication) but never shown
  std::string host;      // a name, an IPv4 address or an IPv6 address in brackets
  std::string port;      // decimal digits
  std::string path;      // "" or a path prefix without a trailing "/"

  // "<scheme>://[<userinfo>@]<host>:<port><path>"; the API paths follow.
  [[nodiscard]] std::string url() const;
  // url() without the user information, for messages.
  [[nodiscard]] std::string shown() const;
};

// The endpoint of a base address: the scheme http when `base_url` has none,
// the port 11434 when it has none (or an empty one), trailing "/" of a path
// removed ("gpu-box" -> http://gpu-box:11434, "https://u:p@h:8443/ollama/" ->
// https, u:p, h, 8443, /ollama). Throws base::ValueError "Invalid Ollama
// server address '<address without user information>': <reason>" for an empty
// address, a scheme other than http or https, no host, a blank or control
// character, and a port that is not a number up to 65535.
[[nodiscard]] OllamaEndpoint ollama_endpoint(const std::string& base_url);

// The Ollama API (chat, generate, model list) of one server. Each call makes
// one request with the request time-out of local_settings() and returns the
// decoded answer; a status outside 200..299 throws base::HttpStatusError, no
// answer base::HttpTransportError, an answer that is not JSON base::ValueError.
class OllamaApi {
 public:
  // `base_url` is the configured base address, unchanged; the endpoint is
  // derived from it at each call.
  explicit OllamaApi(std::string base_url) : base_url_(std::move(base_url)) {}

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
  std::string base_url_;
};

// The probe: true when GET <endpoint>/api/tags answers with a status in
// 200..299 (redirects followed; the body is not read), the endpoint being that
// of the requests (ollama_endpoint(base_url)); false for another status and
// whenever no answer arrives (refused, name not resolved, no answer within
// `timeout`). An address that cannot be used throws as ollama_endpoint does.
[[nodiscard]] bool ping_ollama(const std::string& base_url,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace llm::local_chat::detail
