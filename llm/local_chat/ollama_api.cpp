#include "llm/local_chat/ollama_api.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/http.h"
#include "base/utf8.h"
#include "base/value_text.h"
#include "llm/local_chat/local_chat.h"

namespace llm::local_chat::detail {
namespace {

constexpr std::string_view kDefaultPort = "11434";

// The port part of an authority ("host:port", "[v6]:port"): nothing when it
// has none.
std::optional<std::string> port_of(std::string_view authority) {
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return std::nullopt;
  return std::string(authority.substr(colon + 1));
}

std::string host_of(std::string_view authority) {
  const std::optional<std::string> port = port_of(authority);
  return std::string(port ? authority.substr(0, authority.size() - port->size() - 1) : authority);
}

base::Record answer_of(const base::HttpResponse& response) {
  base::raise_for_status(response);
  return base::json_body(response);
}

}  // namespace

std::string ollama_base_address(const std::string& host) {
  if (host.empty()) {
    throw base::ValueError("The Ollama server address is empty: give a base address such as http://localhost:11434");
  }
  std::string scheme = "http://";
  std::string_view rest = host;
  if (base::starts_with_nocase(host, "http://")) {
    rest.remove_prefix(7);
  } else if (base::starts_with_nocase(host, "https://")) {
    scheme = "https://";
    rest.remove_prefix(8);
  } else if (host.find("://") != std::string::npos) {
    throw base::ValueError("The Ollama server address " + base::literal_form(host) + " must use http or https");
  }
  const size_t authority_end = std::min(rest.find('/'), rest.size());
  std::string authority(rest.substr(0, authority_end));
  std::string path(rest.substr(authority_end));
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (host_of(authority).empty()) {
    throw base::ValueError("The Ollama server address " + base::literal_form(host) + " names no host");
  }
  const std::optional<std::string> port = port_of(authority);
  if (!port) authority += ":";
  if (!port || port->empty()) authority += kDefaultPort;
  return scheme + authority + path;
}

base::Record OllamaApi::chat(const std::string& model, const std::vector<base::Record>& messages,
                             const std::vector<base::Record>* tools, const std::string& keep_alive) const {
  base::Record body;
  body["model"] = model;
  body["messages"] = messages;
  if (tools != nullptr) body["tools"] = *tools;
  body["stream"] = false;
  body["keep_alive"] = keep_alive;
  return answer_of(base::http_post_json(ollama_base_address(host_) + "/api/chat", body, {},
                                        local_settings().request_timeout));
}

base::Record OllamaApi::generate(const std::string& model, const std::string& prompt, const base::Record& options,
                                 const std::string& keep_alive) const {
  base::Record body;
  body["model"] = model;
  body["prompt"] = prompt;
  body["options"] = options;
  body["stream"] = false;
  body["keep_alive"] = keep_alive;
  return answer_of(base::http_post_json(ollama_base_address(host_) + "/api/generate", body, {},
                                        local_settings().request_timeout));
}

base::Record OllamaApi::list() const {
  return answer_of(base::http_get(ollama_base_address(host_) + "/api/tags", local_settings().request_timeout));
}

bool ping_ollama(const std::string& host, std::chrono::milliseconds timeout, bool https) {
  const std::string url = (https ? "https://" : "http://") + host + "/api/tags";
  // An address that cannot be formed is the caller's fault, not an
  // unreachable server: it is raised, not answered with false.
  const std::string_view authority = std::string_view(host).substr(0, host.find_first_of("/?#"));
  const auto invalid = [&url](std::string_view reason) {
    return base::ValueError("Invalid URL " + base::literal_form(url) + ": " + std::string(reason));
  };
  if (host_of(authority).empty()) throw invalid("No host supplied");
  if (std::any_of(host.begin(), host.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; })) {
    throw invalid("blanks and control characters are not allowed");
  }
  // An empty port is the scheme's own, as the HTTP layer reads it.
  if (const std::optional<std::string> port = port_of(authority);
      port && !port->empty() && (port->size() > 5 ||
               !std::all_of(port->begin(), port->end(), [](unsigned char c) { return std::isdigit(c) != 0; }) ||
               std::stoi(*port) > 65535)) {
    throw invalid("Failed to parse port " + base::literal_form(*port));
  }
  try {
    const base::HttpResponse response =
        base::http_request({.method = "GET", .url = url, .timeout = timeout, .follow_redirects = true});
    return response.status >= 200 && response.status <= 299;
  } catch (const base::HttpTransportError&) {
    return false;
  }
}

}  // namespace llm::local_chat::detail
