#include "base/http.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/loopback_server.h"
#include "tests/support/scoped_env.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

// A loopback server on a free port with the answers the tests need. The slow
// handler waits until released, so stopping the server never waits long.
class TestServer {
 public:
  TestServer() {
    server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Test", "a");
      res.set_content("hello", "text/plain");
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok", 307); });
    server_.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd", 302);
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    server_.Get("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("{\"error\": \"down\"}", "application/json");
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      released_.wait_for(lock, 5s, [this] { return release_; });
      res.set_content("late", "text/plain");
    });
    // Sends a chunk every 60 ms for 480 ms: longer than a 250 ms limit in
    // total, never that long without data.
    server_.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 8) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(60ms);
        sink.write("x", 1);
        return true;
      });
    });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      Json seen;
      seen["method"] = req.method;
      seen["content_type"] = req.get_header_value("Content-Type");
      seen["content_type_count"] = req.get_header_value_count("Content-Type");
      seen["api_key"] = req.get_header_value("x-api-key");
      seen["body"] = req.body;
      res.set_content(seen.dump(), "application/json");
    };
    server_.Post("/echo", echo);
    server_.Put("/echo", echo);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TestServer() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
};

// A loopback port with nothing listening on it.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(Http, AnyStatusIsAnAnswer) {
  TestServer server;
  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"/ok", 200, "hello"},
      {"/redirect", 307, ""},  // not followed unless asked
      {"/missing", 404, "nope"},
      {"/fail", 503, "{\"error\": \"down\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpResponse r = http_get(server.url(c.path), 5s);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 307) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  const HttpResponse ok = http_get(server.url("/ok"), 5s);
  EXPECT_EQ(ok.headers.at("x-test"), "a");  // names in lower case
  EXPECT_EQ(ok.headers.at("content-type"), "text/plain");
  EXPECT_EQ(http_get(server.url("/redirect"), 5s).headers.at("location"), "/ok");
}

TEST(Http, FollowsRedirectsOnlyWhenAskedAndOnlyToHttp) {
  TestServer server;
  const HttpResponse r = http_request({.url = server.url("/redirect"), .timeout = 5s, .follow_redirects = true});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.headers.count("location"), 0u);  // the final answer's headers only

  // A redirect to a local file is refused, never read.
  EXPECT_THROW((void)http_request({.url = server.url("/to-file"), .timeout = 5s, .follow_redirects = true}),
               HttpTransportError);
}

TEST(Http, StatusErrorsAreNotTransportErrors) {
  struct Case {
    long status;
    bool raises;
  };
  const Case cases[] = {{199, true}, {200, false}, {204, false}, {299, false}, {300, true}, {404, true}, {500, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const HttpResponse response{c.status, "body text", {}};
    if (!c.raises) {
      EXPECT_NO_THROW(raise_for_status(response));
      continue;
    }
    try {
      raise_for_status(response);
      ADD_FAILURE() << "no error";
    } catch (const ConnectionError&) {
      ADD_FAILURE() << "a status error must not be a connection error";
    } catch (const HttpStatusError& error) {
      EXPECT_EQ(std::string(error.what()), "HTTP " + std::to_string(c.status));
      EXPECT_EQ(error.status(), c.status);
      EXPECT_EQ(error.body(), "body text");
    }
  }
}

TEST(Http, TransportErrors) {
  TestServer server;
  const std::string refused = "http://user:secret-pw@127.0.0.1:" + std::to_string(closed_port()) + "/mcp/?key=secret-q";
  try {
    (void)http_request({.url = refused, .headers = {{"x-api-key", "secret-key"}}, .timeout = 2s});
    ADD_FAILURE() << "no error";
  } catch (const HttpTransportError& error) {
    EXPECT_EQ(error.kind(), HttpTransportError::Kind::connect);
    const std::string text = error.what();
    EXPECT_THAT(text, HasSubstr("GET http://127.0.0.1:"));
    EXPECT_THAT(text, HasSubstr("/mcp/: "));
    // Neither credentials of the address nor header values reach the message.
    EXPECT_THAT(text, Not(HasSubstr("secret")));
  }

  // No answer within the limit: a transport error, and a ConnectionError.
  try {
    (void)http_get(server.url("/slow"), 200ms);
    ADD_FAILURE() << "no error";
  } catch (const ConnectionError& error) {
    ASSERT_NE(dynamic_cast<const HttpTransportError*>(&error), nullptr);
    EXPECT_EQ(dynamic_cast<const HttpTransportError&>(error).kind(), HttpTransportError::Kind::timed_out);
  }
}

TEST(Http, LoopbackNeverGoesThroughAProxy) {
  // A stand-in proxy on loopback that records whatever reaches it, named by
  // every variable libcurl reads; no exceptions listed.
  test_support::LoopbackServer proxy;
  const std::string proxy_url = proxy.url();
  test_support::ScopedEnv env[] = {
      {"http_proxy", proxy_url.c_str()}, {"HTTP_PROXY", proxy_url.c_str()}, {"https_proxy", proxy_url.c_str()},
      {"HTTPS_PROXY", proxy_url.c_str()}, {"ALL_PROXY", proxy_url.c_str()}, {"all_proxy", proxy_url.c_str()},
      {"no_proxy", nullptr}, {"NO_PROXY", nullptr}};
  // The proxy is in force: a request for a name that is not loopback goes to
  // it (and only to it; the name is never resolved here).
  EXPECT_EQ(http_post_json("http://proxied.invalid/v1", Json::object(), {{"x-api-key", "k"}}, 5s).status, 404);
  ASSERT_EQ(proxy.requests().size(), 1u);

  // Every loopback address, in any form, is reached directly: the key never
  // passes the proxy. Linux routes all of 127.0.0.0/8 to the loopback device.
  test_support::LoopbackServer at_1, at_2({.address = "127.0.0.2"}), at_257({.address = "127.0.1.1"});
  struct Case {
    std::string url;
    const test_support::LoopbackServer* server;
  };
  const std::string port_1 = std::to_string(at_1.port());
  std::vector<Case> cases = {
      {"http://127.0.0.1:" + port_1, &at_1},
      {"http://localhost:" + port_1, &at_1},
      {"http://LocalHost:" + port_1, &at_1},
      {"http://127.1:" + port_1, &at_1},
      {at_2.url(), &at_2},
      {"http://127.2:" + std::to_string(at_2.port()), &at_2},
      {"http://0x7f.0.0.2:" + std::to_string(at_2.port()), &at_2},
      {at_257.url(), &at_257},
  };
  test_support::LoopbackServer at_v6({.address = "::1"});  // where the machine has IPv6
  if (at_v6.listening()) cases.push_back({"http://[::1]:" + std::to_string(at_v6.port()), &at_v6});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const size_t before = c.server->requests().size();
    EXPECT_EQ(http_post_json(c.url + "/v1", Json::object(), {{"x-api-key", "k"}}, 5s).status, 404);
    ASSERT_EQ(c.server->requests().size(), before + 1);
    EXPECT_EQ(c.server->requests().back().header("x-api-key"), "k");
  }
  EXPECT_EQ(proxy.requests().size(), 1u);

  // A redirect from a proxied address into loopback leaves the proxy too.
  proxy.script("GET", "http://proxied.invalid/start", {{.status = 302, .location = at_2.url() + "/landed"}});
  at_2.script("GET", "/landed", {{.body = "{}"}});
  EXPECT_EQ(http_request({.url = "http://proxied.invalid/start", .timeout = 5s, .follow_redirects = true}).status,
            200);
  EXPECT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(at_2.requests().back().path, "/landed");
}

TEST(Http, LoopbackHosts) {
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.0.0.2", "127.0.1.1", "127.255.255.254", "127.1",
                           "0x7f.0.0.1", "2130706433", "[::1]", "[0:0::1]", "[::ffff:127.0.0.5]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"", "128.0.0.1", "10.0.0.1", "localhost.example", "mylocalhost", "::1", "[::2]",
                           "[::ffff:10.0.0.1]", "127.0.0.1 x", "[fe80::1]", "api.anthropic.com"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(Http, AddressesShownWithoutUserInformation) {
  struct Case {
    const char* address;
    const char* shown;
  };
  const Case cases[] = {
      {"http://user:secret@box:11434/api", "http://box:11434/api"},
      {"https://token@box", "https://box"},
      {"user:secret@box:11434", "box:11434"},      // no scheme
      {"http://u:a/b@c@box/x", "http://box/x"},    // an unescaped "/" or "@" in the password
      {"http://box:1/path?to=a@b", "http://box:1/path?to=a@b"},  // an "@" in the query is no user information
      {"http://[::1]:9000/", "http://[::1]:9000/"},
      {"box", "box"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(without_userinfo(c.address), c.shown) << c.address;
}

TEST(Http, TimeOutAppliesToEachWaitNotToTheWhole) {
  TestServer server;
  const HttpResponse r = http_get(server.url("/trickle"), 250ms);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "xxxxxxxx");
}

TEST(Http, PostJson) {
  TestServer server;
  const Json body = {{"model", "m"}, {"text", "Δ é"}, {"n", 1.5}};
  HttpResponse r = http_post_json(server.url("/echo"), body, {{"x-api-key", "k1"}}, 5s);
  raise_for_status(r);
  Json seen = json_body(r);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["content_type"], "application/json");  // added when absent
  EXPECT_EQ(seen["api_key"], "k1");
  EXPECT_EQ(Json::parse(seen["body"].get<std::string>()), body);

  // The caller's content-type (any case) is not doubled.
  r = http_post_json(server.url("/echo"), body, {{"Content-Type", "application/json; charset=utf-8"}}, 5s);
  seen = json_body(r);
  EXPECT_EQ(seen["content_type"], "application/json; charset=utf-8");
  EXPECT_EQ(seen["content_type_count"], 1);

  // Other methods carry their body too.
  r = http_request({.method = "PUT", .url = server.url("/echo"), .body = "raw", .timeout = 5s});
  seen = json_body(r);
  EXPECT_EQ(seen["method"], "PUT");
  EXPECT_EQ(seen["body"], "raw");
}

TEST(Http, BadRequestsAreRefusedBeforeSending) {
  EXPECT_THROW((void)http_get("ftp://127.0.0.1/x", 1s), ValueError);       // not http(s)
  EXPECT_THROW((void)http_get("file:///etc/passwd", 1s), ValueError);      // not http(s)
  EXPECT_THROW((void)http_get("127.0.0.1:8100/mcp/", 1s), ValueError);     // no scheme
  EXPECT_THROW((void)http_request({.url = "http://127.0.0.1/", .headers = {{"a", "b\r\nInjected: 1"}}}),
               ValueError);                                                  // header line break
  EXPECT_THROW((void)http_request({.url = "http://127.0.0.1/", .headers = {{"a:b", "c"}}}), ValueError);
  EXPECT_THROW((void)http_request({.method = "GET /x", .url = "http://127.0.0.1/"}), ValueError);
  // A text that is not UTF-8 cannot become JSON.
  EXPECT_THROW((void)http_post_json("http://127.0.0.1/", Json{{"a", "\xff"}}, {}, 1s), ValueError);
}

TEST(Http, JsonBody) {
  EXPECT_EQ(json_body({200, R"({"b": 1, "a": [true, null]})", {}}).dump(), R"({"b":1,"a":[true,null]})");
  EXPECT_THAT([] { (void)json_body({200, "<html>", {}}); },
              ::testing::ThrowsMessage<ValueError>(::testing::StartsWith("Invalid JSON in HTTP response: ")));
  EXPECT_THROW((void)json_body({200, "", {}}), ValueError);
}

}  // namespace
}  // namespace base
