#include "base/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "tests/support/temp_dir.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A scratch folder whose files are written with a mode (scripts executable).
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("ovimel-process") {}
  std::filesystem::path write(const std::string& name, const std::string& text, mode_t mode = 0755) const {
    const auto file = test_support::TempDir::write(name, text);
    ::chmod(file.c_str(), mode);
    return file;
  }
};

using test_support::read_text;

// The environment of the caller with PATH starting at `dir`.
Environment env_with_path_first(const std::filesystem::path& dir) {
  Environment env = current_environment();
  env["PATH"] = dir.string() + ":/usr/bin:/bin";
  return env;
}

TEST(Run, ExitCodesAndSignals) {
  struct Case {
    std::vector<std::string> argv;
    int want;
  };
  const Case cases[] = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"sh", "-c", "exit 7"}, 7},
      {{"sh", "-c", "kill -TERM $$"}, -SIGTERM},  // a signal is minus its number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    const RunResult r = run(c.argv, {.timeout = 10s});
    EXPECT_EQ(r.outcome, RunOutcome::exited);
    EXPECT_EQ(r.exit_code, c.want);
    EXPECT_EQ(r.succeeded(), c.want == 0);
  }
}

TEST(Run, CapturesBothStreamsWithoutDeadlock) {
  // The child fills standard error far past a pipe's buffer before it writes
  // standard output: reading one stream after the other would hang.
  const RunResult r = run({"sh", "-c",
                           "head -c 300000 /dev/zero | tr '\\0' e >&2; "
                           "head -c 200000 /dev/zero | tr '\\0' o; echo; echo tail >&2"},
                          {.timeout = 20s});
  ASSERT_EQ(r.outcome, RunOutcome::exited);
  EXPECT_EQ(r.stdout_text, std::string(200000, 'o') + "\n");
  EXPECT_EQ(r.stderr_text, std::string(300000, 'e') + "tail\n");
}

TEST(Run, DecodesOutputWithReplacement) {
  const RunResult r = run({"printf", "a\\377b\\342\\202c\\316\\224"}, {.timeout = 10s});
  EXPECT_EQ(r.stdout_text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xCE\x94");
}

TEST(Run, StandardInput) {
  // Large input and output at the same time: written while the output is read.
  const std::string big(1 << 20, 'x');
  RunResult r = run({"cat"}, {.timeout = 20s, .stdin_text = big});
  EXPECT_EQ(r.stdout_text, big);

  // A child that never reads its input neither blocks the run nor ends this
  // process with SIGPIPE.
  r = run({"true"}, {.timeout = 10s, .stdin_text = big});
  EXPECT_TRUE(r.succeeded());

  // No input: end of file at once, never the caller's console.
  r = run({"cat"}, {.timeout = 10s});
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.stdout_text, "");
}

TEST(Run, TimeOutKillsTheWholeGroupAndKeepsEarlierOutput) {
  TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  const RunResult r = run({"sh", "-c", "sleep 30 & echo $! > \"$1\"; echo started; wait", "sh", pid_file.string()},
                          {.timeout = 300ms});
  EXPECT_EQ(r.outcome, RunOutcome::timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.stdout_text, "started\n");
  const pid_t grandchild = std::stoi(read_text(pid_file));
  // SIGKILL went to the group; the orphaned grandchild is reaped by init.
  for (int i = 0; i < 200 && process_alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_alive(grandchild));
}

TEST(Run, CouldNotStartIsToldApart) {
  TempDir dir;
  dir.write("not-executable", "#!/bin/sh\necho hi\n", 0644);
  const Environment env = env_with_path_first(dir.path());
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    std::errc want;
  };
  const Case cases[] = {
      {{"ovimel-no-such-program"}, {}, std::errc::no_such_file_or_directory},
      {{(dir.path() / "missing").string()}, {}, std::errc::no_such_file_or_directory},  // with a slash
      {{"not-executable"}, {}, std::errc::permission_denied},  // found on PATH, no x bit
      {{(dir.path() / "not-executable").string()}, {}, std::errc::permission_denied},
      {{"true"}, dir.path() / "no-such-dir", std::errc::no_such_file_or_directory},  // bad cwd
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    const RunResult r = run(c.argv, {.timeout = 10s, .cwd = c.cwd, .env = env});
    EXPECT_EQ(r.outcome, RunOutcome::could_not_start);
    EXPECT_EQ(r.start_error, std::make_error_condition(c.want));
    EXPECT_THAT(r.error, HasSubstr("'"));
    EXPECT_EQ(r.exit_code, -1);
  }
  EXPECT_EQ(run({"ovimel-no-such-program"}).error, "No such file or directory: 'ovimel-no-such-program'");
}

TEST(Run, FakeProgramFirstOnPathGetsArgumentsUnchanged) {
  TempDir dir;
  const auto args_file = dir.path() / "args";
  dir.write("docker", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + args_file.string() +
                          "\"; done\necho fake-docker\nexit 3\n");
  // No shell between us and the program: quotes, `;` and `$(...)` arrive as text.
  const std::vector<std::string> argv = {"docker", "ps", "a b; echo hacked $(id)", "--format", "{{.Names}}", ""};
  const RunResult r = run(argv, {.timeout = 10s, .env = env_with_path_first(dir.path())});
  EXPECT_EQ(r.outcome, RunOutcome::exited);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stdout_text, "fake-docker\n");
  EXPECT_EQ(read_text(args_file), "ps\na b; echo hacked $(id)\n--format\n{{.Names}}\n\n");
}

TEST(Run, WorkingDirectoryEnvironmentAndDiscardedOutput) {
  TempDir dir;
  RunResult r = run({"pwd"}, {.timeout = 10s, .cwd = dir.path()});
  EXPECT_EQ(r.stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");

  // The given environment is the whole environment; without PATH the system's
  // default path still finds `env`.
  r = run({"env"}, {.timeout = 10s, .env = Environment{{"OVIMEL_ROOT", "/w s"}, {"EMPTY", ""}}});
  EXPECT_EQ(r.stdout_text, "EMPTY=\nOVIMEL_ROOT=/w s\n");

  r = run({"sh", "-c", "echo out; echo err >&2"}, {.timeout = 10s, .capture_output = false});
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "");
}

TEST(Run, BadArgv) {
  EXPECT_THROW((void)run({}), ValueError);                                    // no program
  EXPECT_THROW((void)run({"echo", std::string("a\0b", 3)}), ValueError);       // NUL in an argument
  EXPECT_THROW((void)run({"true"}, {.env = Environment{{"A=B", "x"}}}), ValueError);  // '=' in a name
}

TEST(FindExecutable, FollowsWhich) {
  TempDir dir;
  const auto tool = dir.write("tool", "#!/bin/sh\n");
  dir.write("plain", "data", 0644);
  std::filesystem::create_directory(dir.path() / "folder");
  const std::string path = "/nonexistent:" + dir.path().string();
  EXPECT_EQ(find_executable("tool", path), tool);
  EXPECT_EQ(find_executable("plain", path), std::nullopt);    // not executable
  EXPECT_EQ(find_executable("folder", path), std::nullopt);   // a directory
  EXPECT_EQ(find_executable("missing", path), std::nullopt);
  EXPECT_EQ(find_executable("tool", ""), std::nullopt);       // empty PATH finds nothing
  EXPECT_EQ(find_executable(tool.string(), "/nonexistent"), tool);  // a slash: taken as it stands
  EXPECT_EQ(find_executable("sh", "/usr/bin:/bin"), std::filesystem::path("/usr/bin/sh"));
  EXPECT_TRUE(find_executable("sh").has_value());              // the process's PATH
}

// Waits (bounded) until a background process has written `want` to its log.
std::string wait_for_log(const std::filesystem::path& log, const std::string& want) {
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text = read_text(log);
    if (text.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  return text;
}

TEST(StartDetached, NewSessionLogAppendedAndNotOurChild) {
  TempDir dir;
  const auto log = dir.path() / "home" / "logs" / "gateway.log";
  const std::string script =
      "read -r _ _ _ _ _ sid _ < /proc/$$/stat; "
      "[ \"$sid\" = \"$$\" ] && echo session-leader; "
      "echo \"pid=$$\"; echo \"stdin=$(readlink /proc/$$/fd/0)\"; echo \"root=$OVIMEL_ROOT\"; "
      "echo to-stderr >&2; echo done";
  Environment env = current_environment();
  env["OVIMEL_ROOT"] = "/work space";
  std::filesystem::create_directories(log.parent_path());
  std::ofstream(log) << "earlier line\n";

  const DetachedResult started = start_detached({"sh", "-c", script}, {.env = env, .cwd = dir.path(), .log_path = log});
  ASSERT_TRUE(started.started()) << started.error;
  const std::string text = wait_for_log(log, "done\n");
  EXPECT_EQ(text, "earlier line\nsession-leader\npid=" + std::to_string(started.pid) +
                      "\nstdin=/dev/null\nroot=/work space\nto-stderr\ndone\n");
  // The background process was started through an intermediate: it is not
  // this process's child, so there is nothing for us to wait for.
  EXPECT_EQ(::waitpid(started.pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(StartDetached, CreatesLogDirectoriesAndReportsLiveness) {
  TempDir dir;
  const auto log = dir.path() / "a" / "b" / "run.log";
  const DetachedResult started = start_detached({"sleep", "30"}, {.log_path = log});
  ASSERT_TRUE(started.started()) << started.error;
  EXPECT_TRUE(std::filesystem::exists(log));
  EXPECT_TRUE(process_alive(started.pid));
  ASSERT_EQ(::kill(started.pid, SIGKILL), 0);
  bool alive = true;
  for (int i = 0; i < 200 && alive; ++i) {
    alive = process_alive(started.pid);
    if (alive) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(alive);  // a zombie waiting for init counts as ended
}

TEST(StartDetached, Failures) {
  TempDir dir;
  dir.write("not-executable", "#!/bin/sh\n", 0644);
  const Environment env = env_with_path_first(dir.path());

  DetachedResult r = start_detached({"ovimel-no-such-program"}, {.env = env, .log_path = dir.path() / "x.log"});
  EXPECT_FALSE(r.started());
  EXPECT_EQ(r.start_error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(r.error, "No such file or directory: 'ovimel-no-such-program'");

  r = start_detached({"not-executable"}, {.env = env, .log_path = dir.path() / "x.log"});
  EXPECT_EQ(r.start_error, std::errc::permission_denied);

  // The log directory cannot be made below a regular file.
  const auto file = dir.write("file", "");
  EXPECT_THAT([&] { (void)start_detached({"true"}, {.log_path = file / "logs" / "g.log"}); },
              ::testing::ThrowsMessage<RuntimeError>(HasSubstr("Cannot create log directory '" +
                                                               (file / "logs").string() + "'")));
  // The log path is a directory: it cannot be opened for appending.
  EXPECT_THAT([&] { (void)start_detached({"true"}, {.log_path = dir.path()}); },
              ::testing::ThrowsMessage<RuntimeError>(HasSubstr("Cannot open log file")));
}

TEST(ProcessAlive, Edges) {
  EXPECT_TRUE(process_alive(::getpid()));
  EXPECT_FALSE(process_alive(0));   // would mean "my process group" to kill()
  EXPECT_FALSE(process_alive(-1));  // would mean "every process"
}

}  // namespace
}  // namespace base
