// The hosted clients against loopback fakes: requests, failures passing
// unchanged, health-check lines, the API key kept out of every output, plain
// http refused off loopback and TLS verification.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/http.h"
#include "base/log.h"
#include "llm/hosted_chat/hosted_chat.h"
#include "tests/support/exit_run.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scoped_env.h"

namespace llm::hosted_chat {
namespace {

using namespace std::chrono_literals;
using base::Record;
using test_support::Answer;
using test_support::LoopbackServer;
using test_support::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

Record json(const char* text) { return Record::parse(text); }

// The two clients behind one face, so that each case runs for both.
struct Provider {
  std::string name;  // as in the health-check lines
  std::string path;
  std::function<LLMResponse(const LLMConfig&, const std::vector<Record>&, const std::vector<Record>&)> chat;
  std::function<void(const LLMConfig&, std::ostream&)> health_check;
  std::string ok_reply;  // a 200 body the client's parser takes
};

const std::vector<Provider>& providers() {
  static const std::vector<Provider> list = {
      {"Anthropic", "/v1/messages",
       [](const LLMConfig& c, const std::vector<Record>& m, const std::vector<Record>& t) {
         return AnthropicClient(c).chat(m, t);
       },
       [](const LLMConfig& c, std::ostream& out) { AnthropicClient(c).health_check(out); },
       R"({"content": [{"type": "text", "text": "ok"}]})"},
      {"DeepSeek", "/v1/chat/completions",
       [](const LLMConfig& c, const std::vector<Record>& m, const std::vector<Record>& t) {
         return DeepSeekClient(c).chat(m, t);
       },
       [](const LLMConfig& c, std::ostream& out) { DeepSeekClient(c).health_check(out); },
       R"({"choices": [{"message": {"content": "ok"}}]})"},
  };
  return list;
}

HostedSettings settings_for(const std::string& base, std::chrono::milliseconds timeout = 10s) {
  return {.anthropic_base = base, .deepseek_base = base, .chat_timeout = timeout, .health_check_timeout = timeout};
}

// A tool schema in the agent's function-calling form, written by hand.
Record run_simulation_schema() {
  return json(R"({"type": "function", "function": {"name": "run_simulation", "description": "Run CFD simulation.",
      "parameters": {"type": "object", "properties": {"solver": {"type": "string", "enum": ["openfoam", "xlb"],
      "description": "Solver backend."}, "steps": {"type": "integer", "description": "Total steps."}},
      "required": ["solver"]}}})");
}

test_support::ExitRun run_health_check(const Provider& p, const LLMConfig& config) {
  return test_support::run_to_exit([&](std::ostream& out) { p.health_check(config, out); });
}

TEST(AnthropicChat, LastSystemMessageLiftedToolsConvertedHeadersSet) {
  LoopbackServer server;
  server.script("POST", "/v1/messages",
                {{.body = R"({"content": [{"type": "text", "text": "Run it."},
                     {"type": "tool_use", "id": "toolu_9", "name": "run_simulation", "input": {"solver": "xlb"}}]})"}});
  ScopedHostedSettings settings(settings_for(server.url()));
  const AnthropicClient client({.model = "claude-test", .api_key = "key-a", .base_url = "ignored"});
  const std::vector<Record> messages = {json(R"({"role": "system", "content": "A"})"),
                                        json(R"({"role": "user", "content": "hi"})"),
                                        json(R"({"content": "no role"})"),
                                        json(R"({"role": "system", "content": "B"})")};

  const LLMResponse answer = client.chat(messages, {run_simulation_schema()});
  EXPECT_EQ(answer, LLMResponse("Run it.", {ToolCall("run_simulation", json(R"({"solver": "xlb"})"))}));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].header("x-api-key"), "key-a");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header_count("content-type"), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "");
  EXPECT_EQ(seen[0].json(), json(R"({"model": "claude-test", "max_tokens": 4096,
      "messages": [{"role": "user", "content": "hi"}, {"content": "no role"}], "system": "B",
      "tools": [{"name": "run_simulation", "description": "Run CFD simulation.", "input_schema": {"type": "object",
        "properties": {"solver": {"type": "string", "enum": ["openfoam", "xlb"], "description": "Solver backend."},
                       "steps": {"type": "integer", "description": "Total steps."}},
        "required": ["solver"]}}]})"))
      << seen[0].body;
}

TEST(AnthropicChat, SystemTextLeftOutWhenNoneOrEmpty) {
  struct Case {
    const char* name;
    std::vector<Record> messages;
    const char* want_messages;
  };
  const Case cases[] = {
      {"a system message followed by one with empty content",
       {json(R"({"role": "system", "content": "A"})"), json(R"({"role": "user", "content": "q"})"),
        json(R"({"role": "system", "content": ""})")},
       R"([{"role": "user", "content": "q"}])"},
      {"null content", {json(R"({"role": "system", "content": null})")}, "[]"},
      {"no system message", {json(R"({"role": "user", "content": "q"})")}, R"([{"role": "user", "content": "q"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.script("POST", "/v1/messages", {{.body = "{}"}});
    ScopedHostedSettings settings(settings_for(server.url()));
    EXPECT_EQ(AnthropicClient({.model = "m"}).chat(c.messages), LLMResponse("", {}));
    const Record body = server.requests().at(0).json();
    EXPECT_EQ(body, json((std::string(R"({"model": "m", "max_tokens": 4096, "messages": )") + c.want_messages + "}")
                             .c_str()));
  }
}

TEST(DeepSeekChat, MessagesAndToolsSentUnchanged) {
  LoopbackServer server;
  server.script("POST", "/v1/chat/completions",
                {{.body = R"({"choices": [{"message": {"content": null, "tool_calls": [{"id": "c1", "type":
                     "function", "function": {"name": "run_simulation", "arguments": "{\"solver\": \"xlb\"}"}}]}}]})"}});
  ScopedHostedSettings settings(settings_for(server.url()));
  const std::vector<Record> messages = {json(R"({"role": "system", "content": "A"})"),
                                        json(R"({"role": "user", "content": "hi"})"),
                                        json(R"({"role": "system", "content": "B"})"),
                                        json(R"({"role": "tool", "tool_call_id": "c0", "content": "Cd 0.3"})")};

  const LLMResponse answer =
      DeepSeekClient({.model = "deepseek-chat", .api_key = "key-d"}).chat(messages, {run_simulation_schema()});
  EXPECT_EQ(answer, LLMResponse("", {ToolCall("run_simulation", json(R"({"solver": "xlb"})"))}));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer key-d");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-api-key"), "");
  Record want;
  want["model"] = "deepseek-chat";
  want["messages"] = messages;
  want["tools"] = Record::array({run_simulation_schema()});
  EXPECT_EQ(seen[0].json(), want) << seen[0].body;
}

TEST(HostedChat, NoToolsKeyForNoOrEmptyTools) {
  for (const Provider& p : providers()) {
    SCOPED_TRACE(p.name);
    LoopbackServer server;
    server.script("POST", p.path, {{.body = p.ok_reply}});
    ScopedHostedSettings settings(settings_for(server.url()));
    const std::vector<Record> messages = {json(R"({"role": "user", "content": "q"})")};
    EXPECT_EQ(p.chat({.model = "m"}, messages, {}), LLMResponse("ok", {}));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].json().contains("tools"));
  }
}

// The failures a provider can cause, each once.
struct FailureCase {
  const char* name;
  Answer answer;
  bool closed_port = false;
};

std::vector<FailureCase> failure_cases() {
  return {
      {"401", {.status = 401, .body = R"({"error": {"type": "authentication_error"}})"}},
      {"429", {.status = 429, .body = R"({"error": {"type": "rate_limit_error"}})"}},
      {"500", {.status = 500, .body = "oops", .content_type = "text/plain"}},
      {"302", {.status = 302, .location = "/moved"}},
      {"garbage", {.status = 200, .body = "<html>not json</html>", .content_type = "text/html"}},
      {"slow", {.hang = true}},
      {"closed port", {}, true},
  };
}

TEST(HostedChat, FailuresPassUnchanged) {
  for (const Provider& p : providers()) {
    for (const FailureCase& c : failure_cases()) {
      SCOPED_TRACE(p.name + " " + c.name);
      LoopbackServer server;
      server.script("POST", p.path, {c.answer});
      server.script("POST", "/moved", {{.body = p.ok_reply}});
      const std::string base =
          c.closed_port ? "http://127.0.0.1:" + std::to_string(test_support::closed_port()) : server.url();
      ScopedHostedSettings settings(settings_for(base, c.answer.hang ? 300ms : 10s));
      const std::vector<Record> messages = {json(R"({"role": "user", "content": "q"})")};
      const auto chat = [&] { (void)p.chat({.model = "m", .api_key = "k"}, messages, {}); };
      const std::string name = c.name;
      if (name == "garbage") {
        EXPECT_THAT(chat, ::testing::ThrowsMessage<base::ValueError>(StartsWith("Invalid JSON in HTTP response: ")));
      } else if (name == "slow" || name == "closed port") {
        try {
          chat();
          ADD_FAILURE() << "no error";
        } catch (const base::HttpTransportError& error) {
          EXPECT_EQ(error.kind(), name == "slow" ? base::HttpTransportError::Kind::timed_out
                                                 : base::HttpTransportError::Kind::connect);
        }
      } else {
        try {
          chat();
          ADD_FAILURE() << "no error";
        } catch (const base::HttpStatusError& error) {
          EXPECT_EQ(error.status(), c.answer.status);
          EXPECT_EQ(std::string(error.what()), "HTTP " + std::to_string(c.answer.status));
        }
      }
      // One request, never retried, a redirect never followed.
      EXPECT_EQ(server.requests().size(), c.closed_port ? 0u : 1u);
    }
  }
}

TEST(HostedChat, BadMessagesAndToolsFailBeforeSending) {
  LoopbackServer server;
  ScopedHostedSettings settings(settings_for(server.url()));
  const AnthropicClient client({.model = "m"});
  EXPECT_THAT([&] { (void)client.chat({json(R"({"role": "system"})")}); },
              ::testing::ThrowsMessage<base::KeyError>(::testing::StrEq("System message has no 'content'")));
  EXPECT_THAT([&] { (void)client.chat({json(R"({"role": "user", "content": "q"})")}, {json(R"({"function": {}})")}); },
              ::testing::ThrowsMessage<base::KeyError>(::testing::StrEq("Tool function has no 'name'")));
  EXPECT_THROW((void)client.chat({json(R"("just text")")}), base::TypeError);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HostedHealthCheck, SilentOnSuccessElseOneLineAndExitCodeOne) {
  for (const Provider& p : providers()) {
    SCOPED_TRACE(p.name);
    {
      LoopbackServer server;
      server.script("POST", p.path, {{.body = "not even JSON: the body is not read"}});
      ScopedHostedSettings settings(settings_for(server.url()));
      const auto [out, exit_code] = run_health_check(p, {.model = "m1", .api_key = "k"});
      EXPECT_EQ(out, "");
      EXPECT_EQ(exit_code, std::nullopt);
      const auto seen = server.requests();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].json(),
                json(R"({"model": "m1", "max_tokens": 1, "messages": [{"role": "user", "content": "hi"}]})"));
      EXPECT_EQ(p.name == "Anthropic" ? seen[0].header("x-api-key") : seen[0].header("authorization"),
                p.name == "Anthropic" ? "k" : "Bearer k");
    }
    for (const FailureCase& c : failure_cases()) {
      SCOPED_TRACE(c.name);
      LoopbackServer server;
      server.script("POST", p.path, {c.answer});
      const int closed = test_support::closed_port();
      const std::string base = c.closed_port ? "http://127.0.0.1:" + std::to_string(closed) : server.url();
      ScopedHostedSettings settings(settings_for(base, c.answer.hang ? 300ms : 10s));
      const auto [out, exit_code] = run_health_check(p, {.model = "m", .api_key = "k"});
      const std::string name = c.name;
      if (name == "garbage") {  // a 200 answer: the body is not read
        EXPECT_EQ(out, "");
        EXPECT_EQ(exit_code, std::nullopt);
        continue;
      }
      EXPECT_EQ(exit_code, 1);
      if (name == "401") {
        EXPECT_EQ(out, p.name + " API key is invalid or expired.\n");
      } else if (name == "slow" || name == "closed port") {
        EXPECT_THAT(out, StartsWith("Cannot reach " + p.name + " API: POST " + base + p.path + ": "));
        EXPECT_EQ(out.find('\n'), out.size() - 1);  // one line
      } else {
        EXPECT_EQ(out, p.name + " API error: HTTP " + std::to_string(c.answer.status) + "\n");
      }
    }
  }
}

// Replaces std::cout and std::cerr for a scope and keeps what was written.
class CapturedStdStreams {
 public:
  CapturedStdStreams() : cout_(std::cout.rdbuf(out_.rdbuf())), cerr_(std::cerr.rdbuf(err_.rdbuf())) {}
  ~CapturedStdStreams() {
    std::cout.rdbuf(cout_);
    std::cerr.rdbuf(cerr_);
  }
  [[nodiscard]] std::string text() const { return out_.str() + err_.str(); }

 private:
  std::ostringstream out_, err_;
  std::streambuf* cout_;
  std::streambuf* cerr_;
};

TEST(HostedChat, ApiKeyReachesOnlyItsHeader) {
  const std::string sentinel = "sk-SENTINEL-5c1e0b7d";
  for (const Provider& p : providers()) {
    std::vector<FailureCase> cases = failure_cases();
    cases.push_back({"plain http off loopback", {}});
    for (const FailureCase& c : cases) {
      SCOPED_TRACE(p.name + " " + c.name);
      LoopbackServer server;
      server.script("POST", p.path, {c.answer});
      const std::string name = c.name;
      std::string base = server.url();
      if (c.closed_port) base = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
      // 0.0.0.0 would reach this machine's server, but is not a loopback name.
      if (name == "plain http off loopback") base = "http://0.0.0.0:" + std::to_string(server.port());
      ScopedHostedSettings settings(settings_for(base, c.answer.hang ? 300ms : 10s));
      const LLMConfig config{.model = "m", .api_key = sentinel};
      const std::vector<Record> messages = {json(R"({"role": "user", "content": "q"})")};

      std::string outputs;
      base::ScopedLogCapture logs;
      {
        CapturedStdStreams std_streams;
        for (int run = 0; run < 2; ++run) {
          std::ostringstream out;
          try {
            if (run == 0) {
              (void)p.chat(config, messages, {});
            } else {
              p.health_check(config, out);
            }
          } catch (const std::exception& error) {
            outputs += error.what();
            outputs += "\n";
          } catch (const base::SystemExit&) {
          }
          outputs += out.str();
        }
        outputs += std_streams.text();
      }
      for (const std::string& line : logs.lines()) outputs += line + "\n";
      EXPECT_THAT(outputs, Not(HasSubstr(sentinel))) << outputs;
      EXPECT_THAT(outputs, Not(HasSubstr("SENTINEL")));

      const auto seen = server.requests();
      if (c.closed_port || name == "plain http off loopback") {
        EXPECT_TRUE(seen.empty());  // nothing sent
        continue;
      }
      ASSERT_EQ(seen.size(), 2u);
      for (const auto& request : seen) {
        EXPECT_EQ(p.name == "Anthropic" ? request.header("x-api-key") : request.header("authorization"),
                  p.name == "Anthropic" ? sentinel : "Bearer " + sentinel);
        EXPECT_THAT(request.body, Not(HasSubstr(sentinel)));
        EXPECT_THAT(request.path, Not(HasSubstr(sentinel)));
      }
    }
  }
}

// A key for a loopback stand-in of a provider goes straight to it, never
// through a proxy from the environment, whichever loopback address it is.
TEST(HostedChat, LoopbackBaseNeverGoesThroughAProxy) {
  LoopbackServer proxy;  // records whatever reaches it
  const std::string proxy_url = proxy.url();
  ScopedEnv env[] = {{"http_proxy", proxy_url.c_str()}, {"HTTP_PROXY", proxy_url.c_str()},
                     {"ALL_PROXY", proxy_url.c_str()},  {"all_proxy", proxy_url.c_str()},
                     {"no_proxy", nullptr},             {"NO_PROXY", nullptr}};
  const std::string sentinel = "sk-SENTINEL-proxy";
  for (const char* address : {"127.0.0.2", "127.0.1.1"}) {
    LoopbackServer server({.address = address});
    for (const Provider& p : providers()) {
      SCOPED_TRACE(p.name + " at " + address);
      server.script("POST", p.path, {{.body = p.ok_reply}});
      ScopedHostedSettings settings(settings_for(server.url()));
      EXPECT_EQ(p.chat({.model = "m", .api_key = sentinel}, {json(R"({"role": "user", "content": "q"})")}, {}),
                LLMResponse("ok", {}));
      EXPECT_EQ(run_health_check(p, {.model = "m", .api_key = sentinel}).exit_code, std::nullopt);
      const auto seen = server.requests();
      ASSERT_GE(seen.size(), 2u);
      EXPECT_THAT(seen.back().header(p.name == "Anthropic" ? "x-api-key" : "authorization"), HasSubstr(sentinel));
    }
  }
  EXPECT_TRUE(proxy.requests().empty());
}

// A self-signed certificate for 127.0.0.1, made for one test run.
struct SelfSigned {
  SelfSigned() {
    key.reset(EVP_EC_gen("P-256"));
    cert.reset(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_sign(cert.get(), key.get(), EVP_sha256());
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, &X509_free};
};

TEST(HostedChat, CertificatesAreVerified) {
  const SelfSigned identity;
  LoopbackServer server(std::make_unique<httplib::SSLServer>(identity.cert.get(), identity.key.get()));
  for (const Provider& p : providers()) {
    SCOPED_TRACE(p.name);
    server.script("POST", p.path, {{.body = p.ok_reply}});
    ScopedHostedSettings settings(settings_for(server.url("https")));
    EXPECT_THROW((void)p.chat({.model = "m", .api_key = "k"}, {json(R"({"role": "user", "content": "q"})")}, {}),
                 base::HttpTransportError);
    const auto [out, exit_code] = run_health_check(p, {.model = "m", .api_key = "k"});
    EXPECT_THAT(out, StartsWith("Cannot reach " + p.name + " API: POST " + server.url("https") + p.path + ": "));
    EXPECT_THAT(out, HasSubstr("certificate"));  // refused for the certificate, not for a broken exchange
    EXPECT_EQ(exit_code, 1);
  }
  EXPECT_TRUE(server.requests().empty());  // no request got past the handshake
}

TEST(HostedSettings, DefaultsEnvironmentAndScopedReplacement) {
  {
    ScopedEnv a("OVIMEL_ANTHROPIC_BASE_URL", nullptr), d("OVIMEL_DEEPSEEK_BASE_URL", ""),
        c("OVIMEL_LLM_CHAT_TIMEOUT_S", nullptr), h("OVIMEL_LLM_HEALTH_CHECK_TIMEOUT_S", nullptr);
    const HostedSettings s = hosted_settings();
    EXPECT_EQ(s.anthropic_base, "https://api.anthropic.com");
    EXPECT_EQ(s.deepseek_base, "https://api.deepseek.com");  // an empty variable counts as unset
    EXPECT_EQ(s.chat_timeout, 120s);
    EXPECT_EQ(s.health_check_timeout, 30s);
  }
  {
    ScopedEnv a("OVIMEL_ANTHROPIC_BASE_URL", "https://llm-proxy.example"),
        d("OVIMEL_DEEPSEEK_BASE_URL", "http://127.0.0.1:9"), c("OVIMEL_LLM_CHAT_TIMEOUT_S", "2.5"),
        h("OVIMEL_LLM_HEALTH_CHECK_TIMEOUT_S", "7");
    HostedSettings s = hosted_settings();
    EXPECT_EQ(s.anthropic_base, "https://llm-proxy.example");
    EXPECT_EQ(s.deepseek_base, "http://127.0.0.1:9");
    EXPECT_EQ(s.chat_timeout, 2500ms);
    EXPECT_EQ(s.health_check_timeout, 7s);
    {
      ScopedHostedSettings scoped({.anthropic_base = "https://a.test"});
      s = hosted_settings();
      EXPECT_EQ(s.anthropic_base, "https://a.test");
      EXPECT_EQ(s.chat_timeout, 120s);  // the replacement is whole; the environment is not read
    }
    EXPECT_EQ(hosted_settings().anthropic_base, "https://llm-proxy.example");
  }
  for (const char* bad : {"0", "-3", "soon", "nan", "inf"}) {
    SCOPED_TRACE(bad);
    ScopedEnv c("OVIMEL_LLM_CHAT_TIMEOUT_S", bad);
    EXPECT_THAT([] { (void)hosted_settings(); },
                ::testing::ThrowsMessage<base::ValueError>(
                    ::testing::StrEq(std::string("OVIMEL_LLM_CHAT_TIMEOUT_S must be a positive number of seconds, not '") +
                                     bad + "'")));
  }
}

}  // namespace
}  // namespace llm::hosted_chat
