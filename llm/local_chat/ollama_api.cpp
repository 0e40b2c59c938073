/*
 * Turns a configured Ollama base address into an endpoint and sends the server's API requests to
 * it. ollama_endpoint parses and checks the address; url() rebuilds it with the user information
 * for requests, and shown() leaves that out for messages. chat, generate and list derive the
 * endpoint again from base_url_ on every call and use the local request time-out. Their responses
 * go through answer_of. ping_ollama asks the same /api/tags URL but turns a failed connection into
 * false.
 */
#include "llm/local_chat/ollama_api.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "base/errors.h"
#include "base/http.h"
#include "base/utf8.h"
#include "base/value_text.h"
#include "llm/local_chat/local_chat.h"

namespace llm::local_chat::detail {
namespace {

constexpr std::string_view kDefaultPort = "11434";

// The status is checked before decoding, so an error page is never returned as an answer.
base::Record answer_of(const base::HttpResponse& response) {
  base::raise_for_status(response);
  return base::json_body(response);
}

}  // namespace

std::string OllamaEndpoint::url() const {
  return scheme + "://" + (userinfo.empty() ? std::string() : userinfo + "@") + host + ":" + port + path;
}

std::string OllamaEndpoint::shown() const { return scheme + "://" + host + ":" + port + path; }

OllamaEndpoint ollama_endpoint(const std::string& base_url) {
  // The message uses the address without its user information, so a password in it is not shown.
  const auto invalid = [&base_url](std::string_view reason) {
    return base::ValueError("Invalid Ollama server address " + base::literal_form(base::without_userinfo(base_url)) +
                            ": " + std::string(reason));
  };
  if (base_url.empty()) throw invalid("it is empty; give one such as http://localhost:11434");
  // Every byte at or below ' ' is a blank or a control character; 0x7f is DEL.
  if (std::any_of(base_url.begin(), base_url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; })) {
    throw invalid("blanks and control characters are not allowed");
  }
  OllamaEndpoint endpoint;
  endpoint.scheme = "http";
  std::string_view rest = base_url;
  if (base::starts_with_nocase(rest, "http://")) {
    rest.remove_prefix(7);
  } else if (base::starts_with_nocase(rest, "https://")) {
    endpoint.scheme = "https";
    rest.remove_prefix(8);
  } else if (rest.find("://") != std::string_view::npos) {
    throw invalid("only http and https are supported");
  }
  // The authority ends where the path begins; user information ends at its
  // last "@".
  const size_t authority_end = std::min(rest.find('/'), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  endpoint.path = std::string(rest.substr(authority_end));
  while (!endpoint.path.empty() && endpoint.path.back() == '/') endpoint.path.pop_back();
  // rfind keeps any earlier "@" in the user information: "a@b:p@h" gives the user information
  // "a@b:p" and the host "h".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    endpoint.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  // The port follows the last ":" that is not inside an IPv6 literal.
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  // "[::1]:8080" has its last ']' at 4 and its last ':' at 5, so the port is 8080; in "[::1]" the
  // last ':' (3) is inside the brackets, so there is no port.
  const bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  endpoint.host = std::string(has_port ? authority.substr(0, colon) : authority);
  endpoint.port = has_port ? std::string(authority.substr(colon + 1)) : std::string();
  if (endpoint.host.empty() || endpoint.host == "[]") throw invalid("no host");
  const size_t open = endpoint.host.find('[');
  const size_t close = endpoint.host.find(']');
  const bool bracketed = open == 0 && close == endpoint.host.size() - 1;
  if ((open != std::string::npos || close != std::string::npos) && !bracketed) {
    throw invalid("an IPv6 address goes in brackets, such as http://[::1]:11434");
  }
  if (endpoint.port.empty()) {
    endpoint.port = kDefaultPort;
  } else if (endpoint.port.size() > 5 ||
             !std::all_of(endpoint.port.begin(), endpoint.port.end(),
                          [](unsigned char c) { return std::isdigit(c) != 0; }) ||
             std::stoi(endpoint.port) > 65535) {
    throw invalid("the port " + base::literal_form(endpoint.port) + " is not a number from 0 to 65535");
  }
  return endpoint;
}

base::Record OllamaApi::chat(const std::string& model, const std::vector<base::Record>& messages,
                             const std::vector<base::Record>* tools, const std::string& keep_alive) const {
  base::Record body;
  body["model"] = model;
  body["messages"] = messages;
  // A null pointer leaves the "tools" key out entirely.
  if (tools != nullptr) body["tools"] = *tools;
  body["stream"] = false;
  body["keep_alive"] = keep_alive;
  return answer_of(base::http_post_json(ollama_endpoint(base_url_).url() + "/api/chat", body, {},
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
  return answer_of(base::http_post_json(ollama_endpoint(base_url_).url() + "/api/generate", body, {},
                                        local_settings().request_timeout));
}

base::Record OllamaApi::list() const {
  return answer_of(base::http_get(ollama_endpoint(base_url_).url() + "/api/tags", local_settings().request_timeout));
}

bool ping_ollama(const std::string& base_url, std::chrono::milliseconds timeout) {
  // An address that cannot be used is the caller's fault, not an unreachable
  // server: ollama_endpoint raises it.
  const std::string url = ollama_endpoint(base_url).url() + "/api/tags";
  try {
    const base::HttpResponse response =
        base::http_request({.method = "GET", .url = url, .timeout = timeout, .follow_redirects = true});
    // Only transport errors are caught below, so any other exception from the request propagates
    // to the caller.
    return response.status >= 200 && response.status <= 299;
  } catch (const base::HttpTransportError&) {
    return false;
  }
}

}  // namespace llm::local_chat::detail
