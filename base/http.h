// HTTP client (libcurl): one-off requests with a time-out, that return the
// answer whatever its status and throw only when no answer arrives.
//
//   base::HttpResponse r = base::http_post_json(url, body, {{"x-api-key", key}}, 120s);
//   base::raise_for_status(r);                 // HttpStatusError outside 200..299
//   base::Record reply = base::json_body(r);
//
// Transport failures (no connection, name not resolved, time-out, broken
// exchange) throw HttpTransportError, a ConnectionError; status errors are
// HttpStatusError, raised only by raise_for_status. Nothing here logs, and no
// message ever holds a request header (API keys travel in them).
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace base {

// Header name and value, sent in the given order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // any token; GET and POST are the usual ones
  std::string url{};           // http:// or https:// only
  HttpHeaders headers{};
  std::string body{};          // sent as it stands when not empty
  // Applies to each phase of the exchange, not to the whole: connecting
  // (name lookup included), and every wait for the peer to take or send
  // data. A peer that keeps sending within it is never cut off.
  std::chrono::milliseconds timeout{30'000};
  // A 3xx answer is returned as it is unless this is true (then at most 30
  // redirects are followed, to http and https addresses only).
  bool follow_redirects = false;
};

struct HttpResponse {
  long status = 0;
  std::string body{};
  // Header names in lower case; a header given several times holds its
  // values joined with ", ". Only the final answer's headers when redirects
  // were followed.
  std::map<std::string, std::string> headers{};
};

// No answer arrived: the exchange itself failed. what() names the method and
// the address (without user information or query) and the reason.
class HttpTransportError : public ConnectionError {
 public:
  enum class Kind { connect, resolve, timed_out, other };
  HttpTransportError(Kind kind, const std::string& message)
      : ConnectionError(message), kind_(kind) {}
  [[nodiscard]] Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// An answer arrived with a status outside 200..299. what() is "HTTP <status>".
// This is not a ConnectionError: the peer was reached.
class HttpStatusError : public Error {
 public:
  HttpStatusError(long status, std::string body);
  [[nodiscard]] long status() const { return status_; }
  [[nodiscard]] const std::string& body() const { return body_; }

 private:
  long status_;
  std::string body_;
};

// Sends one request and returns the answer for any HTTP status. Holds no
// connection afterwards; never goes through a proxy for a loopback host (see
// is_loopback_host), followed redirects included. Throws HttpTransportError when no answer arrives, and, before
// anything is sent, base::ValueError for an address that is not http:// or
// https://, a method with a blank, or a header whose name holds a colon or a
// blank or whose name or value holds a line break.
[[nodiscard]] HttpResponse http_request(const HttpRequest& request);

// Throws HttpStatusError (status and body) when the status lies outside
// 200..299; returns normally otherwise.
void raise_for_status(const HttpResponse& response);

// GET without headers of its own; redirects not followed.
[[nodiscard]] HttpResponse http_get(const std::string& url, std::chrono::milliseconds timeout);

// POSTs `body` as compact JSON text in UTF-8 with the given headers, adding
// "content-type: application/json" when the caller gave no content-type.
// Redirects not followed. Throws base::ValueError when a text in `body` is not
// valid UTF-8 (nothing is sent); NaN and the infinities are sent as null.
[[nodiscard]] HttpResponse http_post_json(const std::string& url,
                                          const nlohmann::ordered_json& body,
                                          const HttpHeaders& headers,
                                          std::chrono::milliseconds timeout);

// The body decoded as JSON (any JSON value, kept in document order). Throws
// base::ValueError "Invalid JSON in HTTP response: <reason>" when it is not.
[[nodiscard]] nlohmann::ordered_json json_body(const HttpResponse& response);

// `address` (with or without a scheme) without its user information: the
// part of the authority up to the last "@" before any query or fragment.
// "http://user:secret@box:11434/x" gives "http://box:11434/x", "u:p@box"
// gives "box". Every address shown (message, console line) goes through it.
[[nodiscard]] std::string without_userinfo(std::string_view address);

// True for a host that names this machine's loopback: "localhost" (any case),
// an IPv4 address in 127.0.0.0/8 in any form inet_aton reads (127.1,
// 0x7f.0.0.1), or, in brackets, ::1 or an IPv4-mapped 127.x address.
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace base
