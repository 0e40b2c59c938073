#include "core/gateway_control/gateway_control.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/clock.h"
#include "base/errors.h"
#include "base/process.h"
#include "core/gateway_control/gateway_control_internal.h"
#include "platform/fakes/fake_workspace.h"
#include "platform/gateway_program.h"
#include "platform/paths.h"
#include "platform/workspace.h"
#include "tests/fake_gateway/fake_tools.h"

namespace core::gateway_control {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A loopback port that nothing listens on (the kernel's choice, released).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// An HTTP server inside the test process answering /mcp/ with one status.
class InProcessServer {
 public:
  InProcessServer(int port, int status) {
    server_.Get("/mcp/", [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (status >= 300 && status < 400) res.set_header("Location", "/elsewhere");
    });
    EXPECT_TRUE(server_.bind_to_port("127.0.0.1", port));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~InProcessServer() {
    server_.stop();
    thread_.join();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for an event (text in a file), never for a fixed time.
bool wait_for_text(const std::filesystem::path& path, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (read_file(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool wait_until_ended(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (!base::process_alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Replaces the readiness pause: records each pause and runs `on_pause`
// instead of waiting.
class RecordedPauses {
 public:
  explicit RecordedPauses(std::function<void()> on_pause = {}) : on_pause_(std::move(on_pause)) {
    base::set_sleep_for_testing([this](std::chrono::nanoseconds d) {
      {
        std::lock_guard lock(mutex_);
        pauses_.push_back(d);
      }
      if (on_pause_) on_pause_();
    });
  }
  ~RecordedPauses() { base::set_sleep_for_testing({}); }
  std::vector<std::chrono::nanoseconds> pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  std::function<void()> on_pause_;
  std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> pauses_;
};

base::Record record(std::initializer_list<std::pair<const char*, base::Record>> entries) {
  base::Record r = base::Record::object();
  for (const auto& [k, v] : entries) r[k] = v;
  return r;
}

TEST(GatewayPort, ParsedFromTheVariable) {
  struct Good {
    std::optional<std::string> text;
    int want;
  };
  const Good good[] = {{std::nullopt, 8100}, {"9000", 9000}, {" 9001\n", 9001}, {"+9002", 9002}, {"65_535", 65535}};
  for (const Good& c : good) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    EXPECT_EQ(detail::parse_gateway_port(c.text), c.want);
  }
  struct Bad {
    const char* text;
    const char* message;
  };
  const Bad bad[] = {
      {"abc", "Invalid OVIMEL_GATEWAY_PORT 'abc': expected a port number from 1 to 65535"},  // not a number
      {"", "Invalid OVIMEL_GATEWAY_PORT '': expected a port number from 1 to 65535"},        // empty
      {"81.5", "Invalid OVIMEL_GATEWAY_PORT '81.5': expected a port number from 1 to 65535"},  // not an integer
      {"0", "Invalid OVIMEL_GATEWAY_PORT '0': expected a port number from 1 to 65535"},       // no port
      {"70000", "Invalid OVIMEL_GATEWAY_PORT '70000': expected a port number from 1 to 65535"},  // too large
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT([&] { (void)detail::parse_gateway_port(std::string(c.text)); },
                ThrowsMessage<base::ValueError>(StrEq(c.message)));
  }
}

// The variable is read once, at first use, in a child process of its own so
// that this process's port stays unread.
TEST(GatewayPortDeathTest, ReadOnceAtFirstUse) {
  EXPECT_EXIT(
      {
        ::setenv("OVIMEL_GATEWAY_PORT", "abc", 1);
        try {
          (void)gateway_port();
          std::_Exit(1);
        } catch (const base::ValueError& e) {
          if (std::string(e.what()) != "Invalid OVIMEL_GATEWAY_PORT 'abc': expected a port number from 1 to 65535") {
            std::_Exit(2);
          }
        }
        // Every operation fails with it, before anything is probed.
        try {
          (void)stop_gateway();
          std::_Exit(3);
        } catch (const base::ValueError&) {
        }
        ::setenv("OVIMEL_GATEWAY_PORT", "9123", 1);
        if (gateway_port() != 9123) std::_Exit(4);
        ::setenv("OVIMEL_GATEWAY_PORT", "9124", 1);  // later changes have no effect
        std::_Exit(gateway_port() == 9123 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        ::unsetenv("OVIMEL_GATEWAY_PORT");
        std::_Exit(gateway_port() == 8100 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PidLookup, LsofAnswers) {
  const std::string own = std::to_string(::getpid());
  struct Case {
    const char* name;
    base::RunOutcome outcome;
    int exit_code;
    std::string out;
    int want;
  };
  const Case cases[] = {
      {"one PID", base::RunOutcome::exited, 0, "4242\n", 4242},
      {"several PIDs: the first", base::RunOutcome::exited, 0, "4242\n5151\n", 4242},
      {"leading blanks", base::RunOutcome::exited, 0, "  77 \n", 77},
      {"non-zero exit whatever it printed", base::RunOutcome::exited, 1, "4242\n", -1},
      {"nothing printed", base::RunOutcome::exited, 0, " \n", -1},
      {"not an integer", base::RunOutcome::exited, 0, "p4242\n", -1},
      {"zero is never signalled", base::RunOutcome::exited, 0, "0\n", -1},
      {"negative", base::RunOutcome::exited, 0, "-1\n", -1},
      {"our own PID", base::RunOutcome::exited, 0, own + "\n", -1},
      {"timed out", base::RunOutcome::timed_out, -1, "4242\n", -1},
      {"missing", base::RunOutcome::could_not_start, -1, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::RunResult r;
    r.outcome = c.outcome;
    r.exit_code = c.exit_code;
    r.stdout_text = c.out;
    EXPECT_EQ(detail::pid_from_lsof(r), c.want);
  }
}

TEST(PidLookup, NetstatOutput) {
  const std::string sample =
      "\r\nActive Connections\r\n\r\n"
      "  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    127.0.0.1:51234        127.0.0.1:8100         ESTABLISHED     999\r\n"
      "  TCP    0.0.0.0:8100           0.0.0.0:0              LISTENING       4242\r\n"
      "  TCP    0.0.0.0:9100           0.0.0.0:0              LISTENING       5151\r\n";
  EXPECT_EQ(detail::pid_from_netstat(sample, 8100), 4242);
  EXPECT_EQ(detail::pid_from_netstat(sample, 9100), 5151);
  // The port only on lines without LISTENING.
  EXPECT_EQ(detail::pid_from_netstat("  TCP 127.0.0.1:5 127.0.0.1:8100 ESTABLISHED 999\n", 8100), -1);
  EXPECT_EQ(detail::pid_from_netstat("", 8100), -1);
  EXPECT_EQ(detail::pid_from_netstat("  TCP 0.0.0.0:8100 0.0.0.0:0 LISTENING x\n", 8100), -1);
  EXPECT_EQ(detail::pid_from_netstat("  TCP 0.0.0.0:8100 0.0.0.0:0 LISTENING 0\n", 8100), -1);
}

// Every gateway test: a free port, a temporary home and workspace, a fake
// workspace locator, a folder for stand-in commands, and a kill call that
// records instead of signalling unless a test says so. The time limits stay
// the real ones except where a test makes a stand-in overrun them.
class Gateway : public ::testing::Test {
 protected:
  Gateway()
      : port_(free_port()),
        port_setting_(port_),
        home_(dir_.path() / "home"),
        workspace_(std::make_shared<platform::FakeWorkspaceLocator>(dir_.path() / "workspace")),
        workspace_slot_(platform::workspace_locator(), workspace_),
        kill_call_([this](pid_t pid, int signal) {
          kills_.emplace_back(pid, signal);
          return kill_result_;
        }) {
    std::filesystem::create_directories(bin_);
  }

  ~Gateway() override {
    for (pid_t pid : started_) {
      if (base::process_alive(pid)) ::kill(pid, SIGKILL);
    }
  }

  // lsof stand-in printing `out` with `exit_code`; with no stand-in the real lsof runs.
  void fake_lsof(std::string out, int exit_code = 0) {
    fake_tools::write_fake_command(bin_, "lsof", {{"*", {.out = std::move(out), .exit_code = exit_code}}});
  }
  // PATH holding only the stand-in folder: programs not written there are missing.
  std::unique_ptr<fake_tools::ScopedEnv> only_fakes_on_path() {
    return std::make_unique<fake_tools::ScopedEnv>("PATH", bin_.string());
  }
  // The gateway command: the fake gateway program with extra arguments.
  std::unique_ptr<platform::ScopedGatewayCommand> use_fake_gateway(std::vector<std::string> extra = {}) {
    return std::make_unique<platform::ScopedGatewayCommand>([this, extra](int port) {
      ++command_calls_;
      std::vector<std::string> argv = {FAKE_GATEWAY_PROGRAM, "--port", std::to_string(port)};
      argv.insert(argv.end(), extra.begin(), extra.end());
      return argv;
    });
  }
  std::filesystem::path log_file() const { return dir_.path() / "home" / "logs" / "gateway.log"; }

  fake_tools::TempDir dir_;
  std::filesystem::path bin_ = dir_.path() / "bin";
  int port_;
  detail::ScopedGatewayPort port_setting_;
  platform::ScopedOvimelHome home_;
  std::shared_ptr<platform::FakeWorkspaceLocator> workspace_;
  platform::ScopedService<platform::WorkspaceLocator> workspace_slot_;
  fake_tools::ScopedEnv no_root_{"OVIMEL_ROOT", std::nullopt};
  std::vector<std::pair<pid_t, int>> kills_;
  int kill_result_ = 0;
  detail::ScopedKillCall kill_call_;
  int command_calls_ = 0;
  std::vector<pid_t> started_;
};

TEST_F(Gateway, ProbeByStatus) {
  fake_lsof("4242\n");
  fake_tools::ScopedPathPrefix path(bin_);
  EXPECT_EQ(detail::is_gateway_running(), std::nullopt);  // connection refused
  struct Case {
    int status;
    std::optional<int> want;
  };
  const Case cases[] = {{200, 4242}, {307, 4242}, {404, 4242}, {500, std::nullopt}, {503, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    InProcessServer server(port_, c.status);
    EXPECT_EQ(detail::is_gateway_running(), c.want);
  }
  // lsof is asked for the listening socket of the port only.
  const auto calls = fake_tools::recorded_calls(bin_, "lsof");
  ASSERT_FALSE(calls.empty());
  EXPECT_THAT(calls[0], ElementsAre("-nP", "-t", "-iTCP:" + std::to_string(port_), "-sTCP:LISTEN"));
}

TEST_F(Gateway, PidUnknownWhenLsofMissingOrFindsOnlyUs) {
  InProcessServer server(port_, 200);
  {
    auto path = only_fakes_on_path();  // no lsof at all
    EXPECT_EQ(detail::is_gateway_running(), -1);
  }
  // The real lsof finds this very process listening: never a PID to signal.
  EXPECT_EQ(detail::is_gateway_running(), -1);

  auto path = only_fakes_on_path();
  EXPECT_EQ(start_gateway(), record({{"status", "already_running"}, {"port", port_}, {"pid", -1}}));
  std::ostringstream out;
  EXPECT_EQ(ensure_gateway(out), record({{"status", "already_running"}, {"port", port_}}));
  EXPECT_EQ(out.str(), "MCP Gateway active on port " + std::to_string(port_) + "\n");
  EXPECT_EQ(stop_gateway(), record({{"status", "error"}, {"error", "Gateway running but PID unknown"}}));
  EXPECT_EQ(start_solver("not-a-registry-alias"),
            record({{"status", "already_running"}, {"alias", "not-a-registry-alias"}, {"port", port_}, {"pid", -1}}));
  EXPECT_THAT(kills_, IsEmpty());
  // Nothing was created or started while the port answered.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "home" / "logs"));
  EXPECT_EQ(workspace_->calls(), 0);
}

TEST_F(Gateway, LsofTimeLimitGivesUnknownPid) {
  detail::ScopedTimeouts quick(detail::Timeouts{.lsof = 200ms});
  fake_tools::write_fake_command(bin_, "lsof", {{"*", {.out = "4242\n", .sleep_seconds = 30}}});
  fake_tools::ScopedPathPrefix path(bin_);
  InProcessServer server(port_, 200);
  EXPECT_EQ(detail::is_gateway_running(), -1);
}

TEST_F(Gateway, StartWaitsForTheChildAndStopSignalsIt) {
  // Each readiness pause lasts until the fake gateway has said it listens.
  RecordedPauses pauses([this] { wait_for_text(log_file(), "fake gateway listening"); });
  auto command = use_fake_gateway();
  std::filesystem::create_directories(log_file().parent_path());
  std::ofstream(log_file()) << "earlier run\n";

  std::ostringstream out;
  const base::Record started = ensure_gateway(out);
  ASSERT_EQ(started["status"], "started") << started.dump();
  const int pid = started["pid"];
  started_.push_back(pid);
  EXPECT_EQ(started, record({{"status", "started"}, {"port", port_}, {"pid", pid}, {"log", log_file().string()}}));
  EXPECT_EQ(out.str(), "MCP Gateway not running — starting it on port " + std::to_string(port_) +
                           " ...\nMCP Gateway ready (pid " + std::to_string(pid) + ", log " + log_file().string() +
                           "). Running in the background.\n");
  EXPECT_EQ(pauses.pauses().size(), 1u);
  EXPECT_EQ(pauses.pauses()[0], 500ms);

  // The log was appended to, and the child got the workspace root.
  const std::string log = read_file(log_file());
  EXPECT_THAT(log, ::testing::StartsWith("earlier run\nOVIMEL_ROOT=" + (dir_.path() / "workspace").string() + "\n"));
  EXPECT_EQ(workspace_->calls(), 1);

  // The real lsof names the child as the owner of the port; the real kill ends it.
  EXPECT_EQ(detail::is_gateway_running(), pid);
  EXPECT_EQ(start_solver("openfoam"),
            record({{"status", "already_running"}, {"alias", "openfoam"}, {"port", port_}, {"pid", pid}}));
  detail::ScopedKillCall real_kill([](pid_t p, int s) { return ::kill(p, s) == 0 ? 0 : errno; });
  EXPECT_EQ(stop_solver("all"), record({{"status", "stopped"}, {"pid", pid}}));
  EXPECT_TRUE(wait_until_ended(pid));
  EXPECT_TRUE(wait_for_text(log_file(), "fake gateway stopped by SIGTERM"));
  EXPECT_EQ(stop_gateway(), record({{"status", "not_running"}}));
}

TEST_F(Gateway, StartSolverReportsTheStartedChild) {
  RecordedPauses pauses([this] { wait_for_text(log_file(), "fake gateway listening"); });
  auto command = use_fake_gateway();
  fake_tools::ScopedEnv root("OVIMEL_ROOT", "");  // present, even empty: handed on unchanged
  const base::Record started = start_solver("xlb");
  ASSERT_EQ(started["status"], "started") << started.dump();
  const int pid = started["pid"];
  started_.push_back(pid);
  EXPECT_EQ(started, record({{"status", "started"}, {"alias", "xlb"}, {"port", port_}, {"pid", pid}}));
  EXPECT_THAT(read_file(log_file()), ::testing::StartsWith("OVIMEL_ROOT=\n"));
  EXPECT_EQ(workspace_->calls(), 0);
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(wait_until_ended(pid));
}

TEST_F(Gateway, ChildThatNeverAnswers) {
  RecordedPauses pauses;  // no waiting at all
  auto command = use_fake_gateway({"--exit-at-once"});
  const std::string error = "Gateway failed to start (check " + log_file().string() + ")";

  std::ostringstream out;
  EXPECT_EQ(ensure_gateway(out), record({{"status", "error"}, {"error", error}}));
  EXPECT_EQ(out.str(), "MCP Gateway not running — starting it on port " + std::to_string(port_) +
                           " ...\nCould not start the MCP Gateway: " + error +
                           "\nStart it manually with: ovimel --start-solver gateway\n");
  EXPECT_EQ(pauses.pauses(), std::vector<std::chrono::nanoseconds>(30, 500ms));
  EXPECT_TRUE(wait_for_text(log_file(), "fake gateway exiting at once"));

  // start_solver hands the error record back as it came.
  EXPECT_EQ(start_solver("openfoam"), record({{"status", "error"}, {"error", error}}));
}

TEST_F(Gateway, StartFailuresRaise) {
  RecordedPauses pauses;
  auto command = use_fake_gateway();
  std::ostringstream out;

  // No workspace locator installed: the import error, after the first line and
  // after the log folder was made; the program is never started.
  {
    platform::ScopedService<platform::WorkspaceLocator> none(platform::workspace_locator(), nullptr);
    EXPECT_THAT([&] { (void)ensure_gateway(out); },
                ThrowsMessage<base::ImportError>(StrEq("No module named 'workspace'")));
    EXPECT_EQ(out.str(), "MCP Gateway not running — starting it on port " + std::to_string(port_) + " ...\n");
    EXPECT_TRUE(std::filesystem::is_directory(log_file().parent_path()));
    EXPECT_EQ(command_calls_, 0);
  }
  // The locator itself fails.
  workspace_->fail_with("no workspace here");
  EXPECT_THAT([&] { (void)start_gateway(); }, ThrowsMessage<base::RuntimeError>(StrEq("no workspace here")));

  // The program is missing.
  fake_tools::ScopedEnv root("OVIMEL_ROOT", "/ws");
  {
    platform::ScopedGatewayCommand missing([](int) { return std::vector<std::string>{"/nonexistent/gateway"}; });
    EXPECT_THROW((void)start_gateway(), base::FileNotFoundError);
  }
  // The home folder cannot hold a logs folder (a file stands in its way).
  std::ofstream(dir_.path() / "plain_file") << "x";
  platform::ScopedOvimelHome blocked(dir_.path() / "plain_file");
  EXPECT_THAT([&] { (void)start_gateway(); },
              ThrowsMessage<base::RuntimeError>(HasSubstr((dir_.path() / "plain_file" / "logs").string())));
  EXPECT_THAT(pauses.pauses(), IsEmpty());
}

TEST_F(Gateway, StopOutcomesOfTheSignal) {
  fake_lsof("4242\n");
  fake_tools::ScopedPathPrefix path(bin_);
  EXPECT_EQ(stop_gateway(), record({{"status", "not_running"}}));
  EXPECT_THAT(kills_, IsEmpty());

  InProcessServer server(port_, 200);
  EXPECT_EQ(stop_gateway(), record({{"status", "stopped"}, {"pid", 4242}}));
  EXPECT_THAT(kills_, ElementsAre(std::make_pair(pid_t{4242}, SIGTERM)));
  kill_result_ = ESRCH;  // the process has already ended
  EXPECT_EQ(stop_gateway(), record({{"status", "not_running"}}));
  kill_result_ = EPERM;  // owned by another user
  EXPECT_EQ(stop_gateway(), record({{"status", "error"}, {"error", "Cannot kill PID 4242"}}));
  kill_result_ = EINVAL;
  EXPECT_THROW((void)stop_gateway(), base::RuntimeError);
}

TEST_F(Gateway, StopSolver) {
  EXPECT_EQ(stop_solver("all"), record({{"status", "not_running"}}));
  EXPECT_EQ(stop_solver("ALL"), record({{"status", "ok"}, {"note", "ALL is per-call, no persistent process to stop"}}));
  EXPECT_EQ(stop_solver("openfoam"),
            record({{"status", "ok"}, {"note", "openfoam is per-call, no persistent process to stop"}}));
  EXPECT_THAT(kills_, IsEmpty());
}

TEST(SolverAliases, EveryRegistryAliasOnce) {
  EXPECT_THAT(all_aliases(), ElementsAre("openfoam", "xlb", "domino", "chrono"));
}

class SolverContainers : public ::testing::Test {
 protected:
  void use_docker(std::map<std::string, fake_tools::Behaviour> behaviour) {
    fake_tools::write_fake_command(dir_.path(), "docker", behaviour);
  }
  std::vector<std::vector<std::string>> calls() { return fake_tools::recorded_calls(dir_.path(), "docker"); }
  static std::vector<std::string> list_args() {
    return {"ps", "--filter", "name=ovimel-solver", "--format", "{{.Names}}", "--no-trunc"};
  }

  fake_tools::TempDir dir_;
  fake_tools::ScopedEnv path_{"PATH", dir_.path().string()};  // only the stand-ins
};

TEST_F(SolverContainers, StopsEveryListedContainerWithOneCommand) {
  // Empty lines and surrounding white space (a no-break space included) give no names.
  use_docker({{"ps", {.out = "ovimel-solver-a\n\novimel-solver-b\n\u00a0\n"}},
              {"stop", {.out = "ovimel-solver-a\n"}}});
  EXPECT_THAT(stop_running_solvers(), ElementsAre("ovimel-solver-a", "ovimel-solver-b"));
  EXPECT_THAT(calls(), ElementsAre(list_args(), ElementsAre("stop", "--time", "5", "ovimel-solver-a",
                                                            "ovimel-solver-b")));
}

TEST_F(SolverContainers, ExitStatusesAreNotExamined) {
  use_docker({{"ps", {.out = "ovimel-solver-x\n", .exit_code = 1}}, {"stop", {.err = "no such container", .exit_code = 1}}});
  EXPECT_THAT(stop_running_solvers(), ElementsAre("ovimel-solver-x"));
}

TEST_F(SolverContainers, NothingListedRunsNoStop) {
  use_docker({{"ps", {.err = "Cannot connect to the Docker daemon\n", .exit_code = 1}}});
  EXPECT_THAT(stop_running_solvers(), IsEmpty());
  EXPECT_THAT(calls(), ElementsAre(list_args()));
}

TEST_F(SolverContainers, FailuresGiveAnEmptyList) {
  // Docker missing.
  EXPECT_THAT(stop_running_solvers(), IsEmpty());
  // The listing overruns its limit.
  {
    detail::ScopedTimeouts quick(detail::Timeouts{.docker_list = 300ms});
    use_docker({{"ps", {.out = "ovimel-solver-a\n", .sleep_seconds = 30}}});
    EXPECT_THAT(stop_running_solvers(), IsEmpty());
    EXPECT_THAT(calls(), ElementsAre(list_args()));
  }
  // The stop overruns its limit (containers may have been stopped all the same).
  detail::ScopedTimeouts quick(detail::Timeouts{.docker_stop = 300ms});
  use_docker({{"ps", {.out = "ovimel-solver-a\n"}}, {"stop", {.sleep_seconds = 30}}});
  EXPECT_THAT(stop_running_solvers(), IsEmpty());
  EXPECT_EQ(calls().size(), 3u);  // the second listing and its stop ran
}

}  // namespace
}  // namespace core::gateway_control
