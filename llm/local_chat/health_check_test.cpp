// OllamaClient::health_check against a loopback fake server, with fake time:
// every line set, the exit code and the warm-up's waits.
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/errors.h"
#include "llm/local_chat/local_chat.h"
#include "tests/support/exit_run.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scoped_env.h"

namespace llm::local_chat {
namespace {

using namespace std::chrono_literals;
using test_support::Answer;
using test_support::LoopbackServer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const Answer kTags = {.body = R"({"models": [{"name": "qwen2.5:7b", "model": "qwen2.5:7b"}]})"};
const Answer kDone = {.body = R"({"model": "qwen2.5:7b", "response": "Hi", "done": true})"};
const Answer kNotDone = {.body = R"({"model": "qwen2.5:7b", "response": "", "done": false})"};

struct Outcome : test_support::ExitRun {
  std::vector<std::chrono::nanoseconds> sleeps;
};

Outcome run_check(const std::string& base_url, const std::string& model = "qwen2.5:7b") {
  base::ScopedFakeClock clock;
  test_support::ExitRun run = test_support::run_to_exit(
      [&](std::ostream& out) { OllamaClient({.model = model, .base_url = base_url}).health_check(out); });
  return {std::move(run), clock.sleeps()};
}

// The address of `server` as a remote host: 127.1 reaches 127.0.0.1 but holds
// neither "localhost" nor "127.0.0.1".
std::string remote_url(const LoopbackServer& server) { return "http://127.1:" + std::to_string(server.port()); }

TEST(OllamaHealthCheck, SilentWhenTheFirstGenerationIsDone) {
  test_support::ScopedEnv keep_alive("OVIMEL_OLLAMA_KEEP_ALIVE", "10m");
  LoopbackServer server;
  server.script("GET", "/api/tags", {kTags});
  server.script("POST", "/api/generate", {kDone});
  const Outcome outcome = run_check(server.url());
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.exit_code, std::nullopt);
  EXPECT_TRUE(outcome.sleeps.empty());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);  // probe, model list, one generation
  EXPECT_EQ(seen[0].path, "/api/tags");
  EXPECT_EQ(seen[1].path, "/api/tags");
  EXPECT_EQ(seen[2].path, "/api/generate");
  EXPECT_EQ(seen[2].json(), base::Record::parse(R"({"model": "qwen2.5:7b", "prompt": "hi",
      "options": {"num_predict": 1}, "stream": false, "keep_alive": "10m"})"));
}

TEST(OllamaHealthCheck, Unreachable) {
  const std::string port = std::to_string(test_support::closed_port());
  struct Case {
    std::string base_url;
    std::string want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port,
       "Ollama not reachable at 127.0.0.1:" + port + "\n   Make sure Ollama is running: https://ollama.com/download\n"},
      {"localhost:" + port,
       "Ollama not reachable at localhost:" + port + "\n   Make sure Ollama is running: https://ollama.com/download\n"},
      {"http://127.1:" + port, "Ollama not reachable at 127.1:" + port +
                                   "\n   Check the remote machine is running Ollama"
                                   "\n   and is accessible from this network.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    const Outcome outcome = run_check(c.base_url);
    EXPECT_EQ(outcome.out, c.want);
    EXPECT_EQ(outcome.exit_code, 1);
  }
  // The download address is a setting.
  ScopedLocalSettings settings({.download_url = "https://mirror.example/ollama"});
  EXPECT_EQ(run_check("http://localhost:" + port).out,
            "Ollama not reachable at localhost:" + port + "\n   Make sure Ollama is running: https://mirror.example/ollama\n");
}

TEST(OllamaHealthCheck, ProbeUsesTheSchemeOfTheBaseAddress) {
  LoopbackServer server;
  server.script("GET", "/api/tags", {kTags});
  server.script("POST", "/api/generate", {kDone});
  // Plain http answers; asked over https (the handshake fails), the same
  // server counts as unreachable and sees no request.
  EXPECT_EQ(run_check(server.url()).exit_code, std::nullopt);
  const size_t before = server.requests().size();
  const Outcome over_https = run_check(server.url("https"));
  EXPECT_EQ(over_https.out, "Ollama not reachable at " + server.host() +
                                "\n   Make sure Ollama is running: https://ollama.com/download\n");
  EXPECT_EQ(over_https.exit_code, 1);
  EXPECT_EQ(server.requests().size(), before);
}

// The probe asks the server that the model list and the warm-up then use,
// also when the base address gives no port (11434 for all three).
TEST(OllamaHealthCheck, ProbeAndRequestsReachTheSameServer) {
  LoopbackServer default_port({.address = "127.0.0.3", .port = 11434});
  if (!default_port.listening()) GTEST_SKIP() << "127.0.0.3:11434 is taken";
  default_port.script("GET", "/api/tags", {kTags});
  default_port.script("POST", "/api/generate", {kDone});
  for (const char* base_url : {"http://127.0.0.3", "127.0.0.3", "http://127.0.0.3:"}) {
    SCOPED_TRACE(base_url);
    const size_t before = default_port.requests().size();
    const Outcome outcome = run_check(base_url);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.exit_code, std::nullopt);
    EXPECT_EQ(default_port.requests().size(), before + 3);  // probe, model list, one generation
  }
}

// User information in the base address reaches the server (as Basic
// authentication) but no line: every diagnosis shows the address without it,
// and it plays no part in telling a local server from a remote one.
TEST(OllamaHealthCheck, UserInformationNeverShown) {
  const std::string secret = "s3cret-SENTINEL";
  const std::string port = std::to_string(test_support::closed_port());
  EXPECT_EQ(run_check("http://user:" + secret + "@127.0.0.1:" + port).out,
            "Ollama not reachable at 127.0.0.1:" + port + "\n   Make sure Ollama is running: https://ollama.com/download\n");
  // "localhost" in the user information does not make a server local.
  EXPECT_EQ(run_check("http://localhost:" + secret + "@127.1:" + port).out,
            "Ollama not reachable at 127.1:" + port +
                "\n   Check the remote machine is running Ollama\n   and is accessible from this network.\n");

  struct Case {
    const char* name;
    std::vector<Answer> tags;  // probe, then listing
    Answer generation;
    std::string want;  // with HOST for the address shown
  };
  const Case cases[] = {
      {"listing fails", {kTags, {.status = 500}}, kDone, "Could not list models on HOST\n"},
      {"model missing",
       {{.body = R"({"models": [{"model": "llama3:8b"}]})"}},
       kDone,
       "Model 'qwen2.5:7b' not found on HOST\n   Available: llama3:8b\n   Pull it with: ollama pull qwen2.5:7b\n"},
      {"not generating", {kTags}, kNotDone,
       "   Waiting for model to load... (1/3)\n   Waiting for model to load... (2/3)\n"
       "Ollama at HOST is reachable but not generating\n   Model may still be loading. Wait a moment and retry.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.script("GET", "/api/tags", c.tags);
    server.script("POST", "/api/generate", {c.generation});
    const Outcome outcome = run_check("http://user:" + secret + "@" + server.host() + "/");
    std::string want = c.want;
    want.replace(want.find("HOST"), 4, server.host() + "/");
    EXPECT_EQ(outcome.out, want);
    EXPECT_EQ(outcome.exit_code, 1);
    ASSERT_FALSE(server.requests().empty());
    EXPECT_THAT(server.requests().front().header("Authorization"), ::testing::StartsWith("Basic "));
  }
}

TEST(OllamaHealthCheck, ProbeAddressErrorsPassWithNothingPrinted) {
  base::ScopedFakeClock clock;
  std::ostringstream out;
  EXPECT_THROW(OllamaClient({.model = "m", .base_url = "http://localhost:abc"}).health_check(out), base::ValueError);
  EXPECT_EQ(out.str(), "");
}

TEST(OllamaHealthCheck, CouldNotListModels) {
  // The probe's answer is a success; the listing that follows fails.
  const Answer failures[] = {{.status = 500}, {.body = "not json", .content_type = "text/plain"},
                             {.body = R"({"models": {"a": 1}})"}};
  for (const Answer& failure : failures) {
    SCOPED_TRACE(failure.body);
    LoopbackServer server;
    server.script("GET", "/api/tags", {kTags, failure});
    const Outcome outcome = run_check(server.url());
    EXPECT_EQ(outcome.out, "Could not list models on " + server.host() + "\n");  // the error's text is not shown
    EXPECT_EQ(outcome.exit_code, 1);
  }
}

TEST(OllamaHealthCheck, ModelPresence) {
  struct Case {
    const char* model;
    const char* models;  // the "models" list the server gives
    const char* available;  // nothing when the model counts as present
  };
  const Case cases[] = {
      {"llama3:8b", R"([{"model": "llama3:latest"}])", nullptr},   // another tag
      {"llama3", R"([{"model": "llama3.1:8b"}])", nullptr},        // a longer name that begins with it
      {"", R"([{"model": "anything"}])", nullptr},                 // an empty name matches any listed one
      {"Llama3", R"([{"model": "llama3:8b"}])", "llama3:8b"},      // case counts
      {"qwen2.5:7b", R"([{"model": "llama3:8b"}, {"model": "mistral:latest"}])", "llama3:8b, mistral:latest"},
      {"qwen2.5:7b", R"([])", "none"},
      {"", R"([])", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " in " + c.models);
    LoopbackServer server;
    server.script("GET", "/api/tags", {{.body = std::string(R"({"models": )") + c.models + "}"}});
    server.script("POST", "/api/generate", {kDone});
    const Outcome outcome = run_check(server.url(), c.model);
    if (c.available == nullptr) {
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.exit_code, std::nullopt);
      continue;
    }
    EXPECT_EQ(outcome.out, "Model '" + std::string(c.model) + "' not found on " + server.host() +
                               "\n   Available: " + c.available + "\n   Pull it with: ollama pull " + c.model + "\n");
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(server.requests().size(), 2u);  // no generation
  }
}

TEST(OllamaHealthCheck, WarmUp) {
  const std::string waiting = "   Waiting for model to load... ";
  struct Case {
    const char* name;
    bool remote;
    std::vector<Answer> generations;
    std::vector<std::string> lines;  // after the model steps
    std::vector<std::chrono::nanoseconds> sleeps;
    bool passes;
    size_t attempts;
  };
  const Answer failed = {.status = 500};
  const Answer no_done = {.body = R"({"response": "Hi"})"};
  const Answer garbage = {.body = "not json", .content_type = "text/plain"};
  const Case cases[] = {
      {"local: second attempt done", false, {failed, kDone}, {waiting + "(1/3)"}, {1s}, true, 2},
      {"remote: second attempt done", true, {kNotDone, kDone}, {waiting + "(1/4)"}, {3s}, true, 2},
      {"local: never done",
       false,
       {kNotDone, no_done, garbage},
       {waiting + "(1/3)", waiting + "(2/3)", "Ollama at HOST is reachable but not generating",
        "   Model may still be loading. Wait a moment and retry."},
       {1s, 2s},
       false,
       3},
      {"remote: never done",
       true,
       {kNotDone},
       {waiting + "(1/4)", waiting + "(2/4)", waiting + "(3/4)", "Ollama at HOST is reachable but not generating",
        "   Model may still be loading. Wait a moment and retry."},
       {3s, 3s, 3s},
       false,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.script("GET", "/api/tags", {kTags});
    server.script("POST", "/api/generate", c.generations);
    const std::string base_url = c.remote ? remote_url(server) : server.url();
    const std::string host = c.remote ? "127.1:" + std::to_string(server.port()) : server.host();
    const Outcome outcome = run_check(base_url);

    std::string want;
    for (std::string line : c.lines) {
      if (const size_t at = line.find("HOST"); at != std::string::npos) line.replace(at, 4, host);
      want += line + "\n";
    }
    EXPECT_EQ(outcome.out, want);
    EXPECT_EQ(outcome.exit_code, c.passes ? std::nullopt : std::optional<int>(1));
    EXPECT_THAT(outcome.sleeps, ElementsAreArray(c.sleeps));
    size_t generations = 0;
    for (const auto& request : server.requests()) generations += request.path == "/api/generate" ? 1 : 0;
    EXPECT_EQ(generations, c.attempts);
  }
}

TEST(OllamaHealthCheck, InterruptDuringTheWaitPassesOut) {
  LoopbackServer server;
  server.script("GET", "/api/tags", {kTags});
  server.script("POST", "/api/generate", {kNotDone});
  std::vector<std::chrono::nanoseconds> sleeps;
  struct RestoreSleep {
    ~RestoreSleep() { base::set_sleep_for_testing(nullptr); }
  } restore;
  base::set_sleep_for_testing([&sleeps](std::chrono::nanoseconds d) {
    sleeps.push_back(d);
    throw base::KeyboardInterrupt();
  });
  std::ostringstream out;
  EXPECT_THROW(OllamaClient({.model = "qwen2.5:7b", .base_url = server.url()}).health_check(out),
               base::KeyboardInterrupt);
  EXPECT_EQ(out.str(), "   Waiting for model to load... (1/3)\n");
  EXPECT_THAT(sleeps, ElementsAre(1s));
}

}  // namespace
}  // namespace llm::local_chat
