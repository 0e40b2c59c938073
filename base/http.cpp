#include "base/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "base/value_text.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

void ensure_global_init() {
  // curl_global_init is not thread-safe in every libcurl build: run it once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The address for messages: user information, query and fragment dropped, as
// they may carry credentials.
std::string address_for_messages(const std::string& url) {
  const std::string shown = without_userinfo(url);
  return shown.substr(0, shown.find_first_of("?#"));
}

std::string trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The proxy exceptions for a request: none at all ("*") when its own host is
// loopback, so that loopback traffic, and the keys in its headers, never passes
// a proxy from the environment; else the environment's no_proxy list with all
// of loopback added, which also keeps a followed redirect into loopback off the
// proxy. The environment is read at each request, as libcurl reads the proxy.
std::string no_proxy_for(const std::string& url) {
  // The host as libcurl's own URL parser reads it (127.1 as 127.0.0.1, say).
  std::string host;
  if (CURLU* parsed = curl_url()) {
    char* part = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      host = part;
    }
    curl_free(part);
    curl_url_cleanup(parsed);
  }
  // An address libcurl cannot read is never sent anywhere; no proxy for it
  // either.
  if (host.empty() || is_loopback_host(host)) return "*";
  std::string names = "localhost,127.0.0.0/8,::1";
  for (const char* variable : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    // libcurl reads "*" as "no proxy at all" only when it stands alone.
    if (trim(value) == "*") return "*";
    return std::string(value) + "," + names;
  }
  return names;
}

struct Exchange {
  std::string body;
  std::map<std::string, std::string> headers;
  steady_clock::time_point last_activity;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  exchange->body.append(data, size * count);
  exchange->last_activity = steady_clock::now();
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  exchange->last_activity = steady_clock::now();
  if (starts_with_nocase(line, "http/")) {
    // A new answer begins (after a 100 Continue or a followed redirect): only
    // the final answer's headers are kept.
    exchange->headers.clear();
    return size * count;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  const std::string name = ascii_lower(trim(line.substr(0, colon)));
  const std::string value = trim(line.substr(colon + 1));
  auto [it, inserted] = exchange->headers.emplace(name, value);
  if (!inserted) it->second += ", " + value;
  return size * count;
}

HttpTransportError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT: return HttpTransportError::Kind::connect;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpTransportError::Kind::resolve;
    case CURLE_OPERATION_TIMEDOUT: return HttpTransportError::Kind::timed_out;
    default: return HttpTransportError::Kind::other;
  }
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

void check_request(const HttpRequest& request) {
  if (!starts_with_nocase(request.url, "http://") && !starts_with_nocase(request.url, "https://")) {
    throw ValueError("Only http:// and https:// addresses can be requested: " + address_for_messages(request.url));
  }
  if (has_line_break(request.url) || request.url.find('\0') != std::string::npos) {
    throw ValueError("An HTTP address must not hold a line break");
  }
  if (request.method.empty() || request.method.find_first_of(" \t\r\n") != std::string::npos) {
    throw ValueError("Invalid HTTP method: '" + request.method + "'");
  }
  for (const auto& [name, value] : request.headers) {
    // The value is not quoted: it may be a key.
    if (name.empty() || name.find_first_of(": \t\r\n") != std::string::npos || has_line_break(value)) {
      throw ValueError("Invalid HTTP header '" + name + "': a name needs no colon or blank, and no line break");
    }
  }
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::string without_userinfo(std::string_view address) {
  const size_t scheme_end = address.find("://");
  const size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // User information ends at the last "@" before the query: a password may
  // hold an unescaped "/", and showing too little beats showing a secret.
  const size_t query = std::min(address.find_first_of("?#", authority_start), address.size());
  const size_t at = address.substr(0, query).rfind('@');
  if (at == std::string_view::npos || at < authority_start) return std::string(address);
  return std::string(address.substr(0, authority_start)) + std::string(address.substr(at + 1));
}

bool is_loopback_host(std::string_view host) {
  if (host.find_first_of(" \t\r\n") != std::string_view::npos || host.find('\0') != std::string_view::npos) {
    return false;
  }
  if (ascii_lower(host) == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    in6_addr address{};
    const std::string literal(host.substr(1, host.size() - 2));
    if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
    // ::ffff:127.x.y.z reaches the IPv4 loopback.
    return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
  }
  in_addr address{};
  return ::inet_aton(std::string(host).c_str(), &address) != 0 && (ntohl(address.s_addr) >> 24) == 127;
}

HttpStatusError::HttpStatusError(long status, std::string body)
    : Error("HTTP " + integer_text(static_cast<std::int64_t>(status))), status_(status), body_(std::move(body)) {}

// libcurl has per-phase limits only for connecting (CONNECTTIMEOUT) and, in
// whole seconds, for a stalled transfer (LOW_SPEED_TIME). The exchange runs on
// a multi handle so that "no data for `timeout`" is checked to the
// millisecond; a peer that keeps sending within the limit is never cut off.
HttpResponse http_request(const HttpRequest& request) {
  check_request(request);
  ensure_global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw RuntimeError("Cannot set up an HTTP request");

  Exchange exchange;
  char error_text[CURL_ERROR_SIZE] = {0};
  const long timeout_ms = std::max<long>(1, static_cast<long>(request.timeout.count()));
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "ovimel");
  // Loopback peers (the gateway, a local model server, a test's stand-in for a
  // provider) are never reached through a proxy from the environment; other
  // no_proxy entries still hold.
  const std::string no_proxy = no_proxy_for(request.url);
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  std::unique_ptr<curl_slist, ListDeleter> header_list;
  auto append = [&header_list](const std::string& line) {
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (grown == nullptr) throw RuntimeError("Cannot set up an HTTP request");
    (void)header_list.release();  // `grown` is the same list, one line longer
    header_list.reset(grown);
  };
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    if (ascii_lower(name) == "expect") has_expect = true;
    // "name;" is libcurl's form for a header sent with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" pause before large bodies.
  if (!has_expect) append("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  const std::string what = request.method + " " + address_for_messages(request.url) + ": ";
  // Adds the easy handle to the multi handle, and removes it on every path out.
  struct Attached {
    CURLM* multi;
    CURL* easy;
    Attached(CURLM* m, CURL* e) : multi(m), easy(e) { curl_multi_add_handle(multi, easy); }
    ~Attached() { curl_multi_remove_handle(multi, easy); }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
  } attached(multi.get(), h);

  exchange.last_activity = steady_clock::now();
  curl_off_t sent_before = 0, received_before = 0;
  while (true) {
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi.get(), &running);
    if (performed != CURLM_OK) {
      throw HttpTransportError(HttpTransportError::Kind::other, what + curl_multi_strerror(performed));
    }
    curl_off_t sent = 0, received = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &received);
    const auto now = steady_clock::now();
    if (sent != sent_before || received != received_before) {
      exchange.last_activity = now;
      sent_before = sent;
      received_before = received;
    }
    if (running == 0) break;
    const auto idle_left = milliseconds(timeout_ms) - std::chrono::duration_cast<milliseconds>(now - exchange.last_activity);
    if (idle_left <= milliseconds::zero()) {
      throw HttpTransportError(HttpTransportError::Kind::timed_out,
                               what + "timed out: nothing sent or received for " +
                                   integer_text(static_cast<std::int64_t>(timeout_ms)) + " ms");
    }
    const int wait_ms = static_cast<int>(std::min<milliseconds::rep>(idle_left.count(), 1000));
    const CURLMcode polled = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    if (polled != CURLM_OK) {
      throw HttpTransportError(HttpTransportError::Kind::other, what + curl_multi_strerror(polled));
    }
  }

  CURLcode code = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == h) code = message->data.result;
  }
  if (code != CURLE_OK) {
    const std::string detail = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
    throw HttpTransportError(kind_of(code), what + detail);
  }
  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(exchange.body);
  response.headers = std::move(exchange.headers);
  return response;
}

void raise_for_status(const HttpResponse& response) {
  if (response.status < 200 || response.status > 299) throw HttpStatusError(response.status, response.body);
}

HttpResponse http_get(const std::string& url, std::chrono::milliseconds timeout) {
  return http_request({.url = url, .timeout = timeout});
}

HttpResponse http_post_json(const std::string& url, const nlohmann::ordered_json& body, const HttpHeaders& headers,
                            std::chrono::milliseconds timeout) {
  HttpRequest request{.method = "POST", .url = url, .headers = headers, .timeout = timeout};
  try {
    request.body = body.dump();
  } catch (const nlohmann::json::type_error& error) {
    throw ValueError(std::string("Cannot send the request body as JSON: ") + error.what());
  }
  const bool has_type = std::any_of(headers.begin(), headers.end(),
                                    [](const auto& header) { return ascii_lower(header.first) == "content-type"; });
  if (!has_type) request.headers.emplace_back("content-type", "application/json");
  return http_request(request);
}

nlohmann::ordered_json json_body(const HttpResponse& response) {
  try {
    return nlohmann::ordered_json::parse(response.body);
  } catch (const nlohmann::json::parse_error& error) {
    throw ValueError(std::string("Invalid JSON in HTTP response: ") + error.what());
  }
}

}  // namespace base
