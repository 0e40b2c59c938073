#include "base/http.h"

#include <nlohmann/json.hpp>

#include "base/value_text.h"

namespace base {

HttpStatusError::HttpStatusError(long status, std::string body)
    : Error("HTTP " + integer_text(static_cast<std::int64_t>(status))), status_(status), body_(std::move(body)) {}

HttpResponse http_request(const HttpRequest&) { throw RuntimeError("base::http_request is not built yet"); }

void raise_for_status(const HttpResponse& response) {
  if (response.status < 200 || response.status > 299) throw HttpStatusError(response.status, response.body);
}

HttpResponse http_get(const std::string& url, std::chrono::milliseconds timeout) {
  return http_request({.url = url, .timeout = timeout});
}

HttpResponse http_post_json(const std::string&, const nlohmann::ordered_json&, const HttpHeaders&,
                            std::chrono::milliseconds) {
  throw RuntimeError("base::http_post_json is not built yet");
}

nlohmann::ordered_json json_body(const HttpResponse& response) {
  return nlohmann::ordered_json::parse(response.body);
}

}  // namespace base
