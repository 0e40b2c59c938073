// OllamaClient's requests and answers against a loopback fake server, the
// base address rules and the probe.
#include "llm/local_chat/local_chat.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/http.h"
#include "llm/local_chat/ollama_api.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scoped_env.h"

namespace llm::local_chat {
namespace {

using namespace std::chrono_literals;
using base::Record;
using test_support::Answer;
using test_support::LoopbackServer;
using test_support::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

Record json(const char* text) { return Record::parse(text); }

const std::vector<Record> kMessages = {json(R"({"role": "system", "content": "You are an aero engineer."})"),
                                       json(R"({"role": "user", "content": "Run XLB."})")};

Record tool_schema() {
  return json(R"({"type": "function", "function": {"name": "run_simulation", "description": "Run CFD.",
      "parameters": {"type": "object", "properties": {"solver": {"type": "string"}}, "required": ["solver"]}}})");
}

TEST(OllamaClient, HostDropsTheSchemeOnly) {
  struct Case {
    const char* base_url;
    const char* host;
  };
  const Case cases[] = {
      {"http://localhost:11434", "localhost:11434"},
      {"https://gpu-box:11434/", "gpu-box:11434/"},  // the trailing slash stays
      {"localhost:11434", "localhost:11434"},
      {"http://h:1/ollama", "h:1/ollama"},
      {"https://a/http://b", "a/b"},  // every occurrence goes
      {"", ""},
      // User information is never shown.
      {"http://user:secret@gpu-box:11434", "gpu-box:11434"},
      {"https://token@gpu-box/", "gpu-box/"},
      {"user:secret@localhost", "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    EXPECT_EQ(OllamaClient({.base_url = c.base_url}).host(), c.host);
  }
}

TEST(OllamaEndpoint, DerivedFromTheBaseAddress) {
  struct Case {
    const char* base_url;
    const char* url;    // where requests and the probe go
    const char* shown;  // as messages show it
  };
  const Case cases[] = {
      {"localhost", "http://localhost:11434", "http://localhost:11434"},
      {"http://localhost", "http://localhost:11434", "http://localhost:11434"},  // no port: the requests' 11434
      {"http://localhost:", "http://localhost:11434", "http://localhost:11434"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},     // a port is kept
      {"http://gpu-box", "http://gpu-box:11434", "http://gpu-box:11434"},
      {"https://gpu-box.example/", "https://gpu-box.example:11434", "https://gpu-box.example:11434"},
      {"HTTPS://h:8443/ollama/", "https://h:8443/ollama", "https://h:8443/ollama"},
      {"[::1]", "http://[::1]:11434", "http://[::1]:11434"},
      {"http://[::1]:9000/", "http://[::1]:9000", "http://[::1]:9000"},
      {"https://[fe80::1]", "https://[fe80::1]:11434", "https://[fe80::1]:11434"},
      {"http://user:secret@gpu-box:8080/ollama", "http://user:secret@gpu-box:8080/ollama",
       "http://gpu-box:8080/ollama"},
      {"https://token@[::1]", "https://token@[::1]:11434", "https://[::1]:11434"},
      {"a:b@c@gpu-box", "http://a:b@c@gpu-box:11434", "http://gpu-box:11434"},  // the last "@" ends it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    const detail::OllamaEndpoint endpoint = detail::ollama_endpoint(c.base_url);
    EXPECT_EQ(endpoint.url(), c.url);
    EXPECT_EQ(endpoint.shown(), c.shown);
  }
  // Addresses no request can go to; the message never holds user information.
  struct Bad {
    const char* base_url;
    const char* message;
  };
  const Bad bad[] = {
      {"", "Invalid Ollama server address '': it is empty; give one such as http://localhost:11434"},
      {"http://", "Invalid Ollama server address 'http://': no host"},
      {":11434", "Invalid Ollama server address ':11434': no host"},
      {"http://u:secret@", "Invalid Ollama server address 'http://': no host"},
      {"ftp://box", "Invalid Ollama server address 'ftp://box': only http and https are supported"},
      {"local host:11434", "Invalid Ollama server address 'local host:11434': blanks and control characters are "
                           "not allowed"},
      {"http://u:secret@localhost:abc",
       "Invalid Ollama server address 'http://localhost:abc': the port 'abc' is not a number from 0 to 65535"},
      {"localhost:99999",
       "Invalid Ollama server address 'localhost:99999': the port '99999' is not a number from 0 to 65535"},
      {"http://u:se/cret@box", "Invalid Ollama server address 'http://box': the port 'se' is not a number from 0 to "
                               "65535"},
      {"http://[::1:80", "Invalid Ollama server address 'http://[::1:80': an IPv6 address goes in brackets, such as "
                         "http://[::1]:11434"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.base_url);
    EXPECT_THAT([&] { (void)detail::ollama_endpoint(b.base_url); },
                ThrowsMessage<base::ValueError>(StrEq(b.message)));
  }
}

TEST(OllamaChat, RequestCarriesModelMessagesToolsAndKeepAlive) {
  ScopedEnv keep_alive("OVIMEL_OLLAMA_KEEP_ALIVE", nullptr);
  LoopbackServer server;
  server.script("POST", "/api/chat", {{.body = R"({"message": {"role": "assistant", "content": "ok"}, "done": true})"}});
  // No scheme in the base address: http is used.
  const OllamaClient client({.model = "qwen2.5:7b", .api_key = "unused", .base_url = server.host()});

  struct Case {
    const char* name;
    std::vector<Record> tools;
    bool tools_sent;
  };
  const Case cases[] = {{"no tools", {}, false}, {"tools", {tool_schema()}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client.chat(kMessages, c.tools), LLMResponse("ok", {}));
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/chat");
  EXPECT_EQ(seen[0].header("authorization"), "");
  Record want;
  want["model"] = "qwen2.5:7b";
  want["messages"] = kMessages;
  want["stream"] = false;
  want["keep_alive"] = "0";  // a text, not a number
  EXPECT_EQ(seen[0].json(), want) << seen[0].body;
  Record with_tools;
  with_tools["model"] = "qwen2.5:7b";
  with_tools["messages"] = kMessages;
  with_tools["tools"] = Record::array({tool_schema()});
  with_tools["stream"] = false;
  with_tools["keep_alive"] = "0";
  EXPECT_EQ(seen[1].json(), with_tools) << seen[1].body;
}

TEST(OllamaChat, Answers) {
  struct Case {
    const char* name;
    const char* answer;
    LLMResponse want;
  };
  const Case cases[] = {
      {"content absent", R"({"message": {"role": "assistant"}})", LLMResponse("", {})},
      {"content null", R"({"message": {"content": null}})", LLMResponse("", {})},
      {"content empty, tool_calls empty", R"({"message": {"content": "", "tool_calls": []}})", LLMResponse("", {})},
      {"two tool calls in order",
       R"({"model": "m", "message": {"content": "", "tool_calls": [
             {"function": {"name": "run_simulation", "arguments": {"solver": "xlb", "steps": 100}}},
             {"function": {"name": "assess_aerodynamic_targets", "arguments": {}}}]}, "done": true})",
       LLMResponse("", {ToolCall("run_simulation", json(R"({"solver": "xlb", "steps": 100})")),
                        ToolCall("assess_aerodynamic_targets", Record::object())})},
      {"text answer", R"({"message": {"content": "Cd 0.28"}})", LLMResponse("Cd 0.28", {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.script("POST", "/api/chat", {{.body = c.answer}});
    EXPECT_EQ(OllamaClient({.model = "m", .base_url = server.url()}).chat(kMessages), c.want);
  }
  // Arguments that are not a mapping cannot be copied: no partial answer.
  LoopbackServer server;
  server.script("POST", "/api/chat",
                {{.body = R"({"message": {"tool_calls": [{"function": {"name": "t", "arguments": "{}"}}]}})"}});
  EXPECT_THAT([&] { (void)OllamaClient({.model = "m", .base_url = server.url()}).chat(kMessages); },
              ThrowsMessage<base::TypeError>(StrEq("tool call arguments must be a dict, not 'str'")));
}

TEST(OllamaGenerate, OptionsAlwaysSentAndAnswerReturned) {
  ScopedEnv keep_alive("OVIMEL_OLLAMA_KEEP_ALIVE", "30m");
  LoopbackServer server;
  server.script("POST", "/api/generate",
                {{.body = R"({"model": "m", "response": "Hi", "done": true, "done_reason": "length"})"}});
  const OllamaClient client({.model = "m", .base_url = "http://" + server.host() + "/"});
  struct Case {
    const char* name;
    Record options;
    const char* sent;
  };
  const Case cases[] = {
      {"no value", Record(), "{}"},
      {"empty", Record::object(), "{}"},
      {"one option", json(R"({"num_predict": 1})"), R"({"num_predict": 1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client.generate("hi", c.options),
              json(R"({"model": "m", "response": "Hi", "done": true, "done_reason": "length"})"));
    const Record body = server.requests().back().json();
    EXPECT_EQ(server.requests().back().path, "/api/generate");
    EXPECT_EQ(body, json((std::string(R"({"model": "m", "prompt": "hi", "options": )") + c.sent +
                          R"(, "stream": false, "keep_alive": "30m"})")
                             .c_str()));
  }
  EXPECT_THAT([&] { (void)client.generate("hi", json("[1]")); },
              ThrowsMessage<base::TypeError>(StrEq("options must be a dict or None, not 'list'")));
}

TEST(OllamaClient, KeepAliveReadOnceAtConstruction) {
  LoopbackServer server;
  server.script("POST", "/api/generate", {{.body = R"({"done": true})"}});
  server.script("GET", "/api/tags", {{.body = R"({"models": []})"}});
  std::optional<OllamaClient> set_empty;
  {
    ScopedEnv keep_alive("OVIMEL_OLLAMA_KEEP_ALIVE", "");
    set_empty.emplace(LLMConfig{.model = "m", .base_url = server.url()});
  }
  ScopedEnv keep_alive("OVIMEL_OLLAMA_KEEP_ALIVE", "-1");
  (void)set_empty->generate("hi");
  EXPECT_EQ(server.requests().back().json()["keep_alive"], "");  // set but empty: the empty text
  (void)OllamaClient({.model = "m", .base_url = server.url()}).generate("hi");
  EXPECT_EQ(server.requests().back().json()["keep_alive"], "-1");
  // The model list carries nothing.
  EXPECT_TRUE(set_empty->list_models().empty());
  EXPECT_EQ(server.requests().back().method, "GET");
  EXPECT_EQ(server.requests().back().body, "");
}

TEST(OllamaListModels, NamesInOrderWithoutEmptyOnes) {
  LoopbackServer server;
  server.script("GET", "/api/tags",
                {{.body = R"({"models": [{"name": "llama3:8b", "model": "llama3:8b", "size": 1},
                      {"name": "x", "model": ""}, {"name": "y"}, {"model": null},
                      {"model": "qwen2.5:7b"}, {"model": "llama3:8b"}]})"},
                 {.body = R"({"models": []})"}});
  const OllamaClient client({.base_url = server.url()});
  EXPECT_THAT(client.list_models(), ElementsAre("llama3:8b", "qwen2.5:7b", "llama3:8b"));
  EXPECT_TRUE(client.list_models().empty());
}

TEST(OllamaClient, FailuresPassUnchanged) {
  struct Case {
    const char* name;
    Answer answer;
  };
  const Case cases[] = {
      {"404", {.status = 404, .body = R"({"error": "model 'm' not found"})"}},
      {"500", {.status = 500}},
      {"302", {.status = 302, .location = "/elsewhere"}},
      {"garbage", {.body = "not json", .content_type = "text/plain"}},
      {"slow", {.hang = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    for (const char* path : {"/api/chat", "/api/generate"}) server.script("POST", path, {c.answer});
    server.script("GET", "/api/tags", {c.answer});
    ScopedLocalSettings settings({.request_timeout = c.answer.hang ? 300ms : 10s});
    const OllamaClient client({.model = "m", .base_url = server.url()});
    const std::function<void()> calls[] = {[&] { (void)client.chat(kMessages); },
                                           [&] { (void)client.generate("hi"); },
                                           [&] { (void)client.list_models(); }};
    for (const auto& call : calls) {
      const std::string name = c.name;
      if (name == "garbage") {
        EXPECT_THROW(call(), base::ValueError);
      } else if (name == "slow") {
        EXPECT_THROW(call(), base::HttpTransportError);
      } else {
        EXPECT_THAT(call, ThrowsMessage<base::HttpStatusError>(StrEq("HTTP " + name)));
      }
    }
    EXPECT_EQ(server.requests().size(), 3u);  // never retried, no redirect followed
  }
  const OllamaClient closed({.model = "m", .base_url = "127.0.0.1:" + std::to_string(test_support::closed_port())});
  EXPECT_THROW((void)closed.chat(kMessages), base::HttpTransportError);
  EXPECT_THROW((void)closed.list_models(), base::HttpTransportError);
}

// Errors of the requests name the server without its user information.
TEST(OllamaClient, ErrorsNeverShowUserInformation) {
  const std::string secret = "s3cret-SENTINEL";
  const OllamaClient closed(
      {.model = "m", .base_url = "http://user:" + secret + "@127.0.0.1:" + std::to_string(test_support::closed_port())});
  const OllamaClient bad_port({.model = "m", .base_url = "http://user:" + secret + "@localhost:port"});
  const std::function<void()> calls[] = {[&] { (void)closed.chat(kMessages); },
                                         [&] { (void)closed.generate("hi"); },
                                         [&] { (void)closed.list_models(); },
                                         [&] { (void)bad_port.list_models(); },
                                         [&] { (void)detail::ping_ollama(bad_port.base_url()); }};
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const base::Error& error) {
      EXPECT_THAT(error.what(), Not(HasSubstr(secret)));
      EXPECT_THAT(error.what(), Not(HasSubstr("user")));
    }
  }
}

TEST(PingOllama, TrueOnlyForASuccessAnswer) {
  LoopbackServer server;
  server.script("GET", "/api/tags", {{.body = "not read"}});
  server.script("GET", "/moved/api/tags", {{.status = 302, .location = "/api/tags"}});
  server.script("GET", "/gone/api/tags", {{.status = 404}});
  server.script("GET", "/slow/api/tags", {{.hang = true}});
  EXPECT_TRUE(detail::ping_ollama(server.host()));
  EXPECT_TRUE(detail::ping_ollama(server.url() + "/moved", 2s));  // redirects followed
  EXPECT_FALSE(detail::ping_ollama(server.host() + "/gone", 2s));
  EXPECT_FALSE(detail::ping_ollama(server.host() + "/slow", 300ms));
  EXPECT_FALSE(detail::ping_ollama("127.0.0.1:" + std::to_string(test_support::closed_port()), 2s));
  // A trailing slash is dropped, as for the requests.
  EXPECT_TRUE(detail::ping_ollama(server.url() + "/", 2s));
  EXPECT_EQ(server.requests().back().path, "/api/tags");
  EXPECT_EQ(server.requests().back().method, "GET");
  // https was asked for: a plain-http server never sees a request.
  const size_t before = server.requests().size();
  EXPECT_FALSE(detail::ping_ollama(server.url("https"), 2s));
  EXPECT_EQ(server.requests().size(), before);
  // An address that cannot be used is raised, not taken for an unreachable
  // server.
  for (const char* base_url : {"localhost:abc", "localhost:99999", "", ":11434", "local host:11434"}) {
    SCOPED_TRACE(base_url);
    EXPECT_THAT([&] { (void)detail::ping_ollama(base_url, 1s); },
                ThrowsMessage<base::ValueError>(HasSubstr("Invalid Ollama server address '")));
  }
}

// The probe and the requests derive their address in one place: they reach
// the same server whatever the base address leaves out.
TEST(PingOllama, AsksTheServerTheRequestsGoTo) {
  LoopbackServer server;
  server.script("GET", "/api/tags", {{.body = R"({"models": [{"model": "m"}]})"}});
  for (const std::string& base_url : {server.url(), server.host(), server.url() + "/", "HTTP://" + server.host()}) {
    SCOPED_TRACE(base_url);
    const size_t before = server.requests().size();
    EXPECT_TRUE(detail::ping_ollama(base_url, 2s));
    EXPECT_THAT(OllamaClient({.model = "m", .base_url = base_url}).list_models(), ElementsAre("m"));
    EXPECT_EQ(server.requests().size(), before + 2);
  }
  // No port at all: both go to 11434, tried where that port is free on
  // another loopback address.
  LoopbackServer default_port({.address = "127.0.0.3", .port = 11434});
  if (!default_port.listening()) GTEST_SKIP() << "127.0.0.3:11434 is taken";
  default_port.script("GET", "/api/tags", {{.body = R"({"models": [{"model": "m"}]})"}});
  for (const char* base_url : {"http://127.0.0.3", "127.0.0.3", "http://127.0.0.3:", "http://127.0.0.3/"}) {
    SCOPED_TRACE(base_url);
    const size_t before = default_port.requests().size();
    EXPECT_TRUE(detail::ping_ollama(base_url, 2s));
    EXPECT_THAT(OllamaClient({.model = "m", .base_url = base_url}).list_models(), ElementsAre("m"));
    EXPECT_EQ(default_port.requests().size(), before + 2);
  }
}

TEST(LocalSettings, DefaultsEnvironmentAndScopedReplacement) {
  {
    ScopedEnv t("OVIMEL_OLLAMA_TIMEOUT_S", nullptr), d("OVIMEL_OLLAMA_DOWNLOAD_URL", nullptr);
    EXPECT_EQ(local_settings().request_timeout, 600s);
    EXPECT_EQ(local_settings().download_url, "https://ollama.com/download");
  }
  ScopedEnv t("OVIMEL_OLLAMA_TIMEOUT_S", "900"), d("OVIMEL_OLLAMA_DOWNLOAD_URL", "https://mirror.example/ollama");
  EXPECT_EQ(local_settings().request_timeout, 900s);
  EXPECT_EQ(local_settings().download_url, "https://mirror.example/ollama");
  {
    ScopedLocalSettings scoped({.request_timeout = 1s});
    EXPECT_EQ(local_settings().request_timeout, 1s);
    EXPECT_EQ(local_settings().download_url, "https://ollama.com/download");
  }
  ScopedEnv bad("OVIMEL_OLLAMA_TIMEOUT_S", "10 minutes");
  EXPECT_THAT([] { (void)local_settings(); },
              ThrowsMessage<base::ValueError>(
                  StrEq("OVIMEL_OLLAMA_TIMEOUT_S must be a positive number of seconds, not '10 minutes'")));
}

}  // namespace
}  // namespace llm::local_chat
