// Child processes: run a command with a time limit and capture its output, or
// start one detached in a session of its own.
//
// Commands are always an argv, never a shell command line, and every run has a
// time limit after which the child's process group is killed and reaped.
//
//   base::RunResult r = base::run({"lsof", "-ti", ":8100"}, {.timeout = 5s});
//   if (r.outcome == base::RunOutcome::exited && r.exit_code == 0) use(r.stdout_text);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace base {

// A whole environment: variable name to value.
using Environment = std::map<std::string, std::string>;

// Options of `run`. The defaults give a 60 s limit, the caller's directory and
// environment, and an empty standard input.
struct RunOptions {
  // Time limit for the whole run (start, output, exit). Past it the child's
  // process group gets SIGKILL and the child is reaped.
  std::chrono::milliseconds timeout{60'000};
  // Working directory of the child; the caller's when absent.
  std::optional<std::filesystem::path> cwd{};
  // The child's whole environment; a copy of the caller's when absent. Its
  // "PATH" (when given) is also the one searched for argv[0].
  std::optional<Environment> env{};
  // Written to the child's standard input, which is then closed. Empty: the
  // child reads end of input at once (it never reads the caller's console).
  std::string stdin_text{};
  // False: the child's standard output and error go to the null device and
  // the result's texts stay empty.
  bool capture_output = true;
};

// How a run ended.
enum class RunOutcome {
  exited,           // the child ended by itself (exit code or signal)
  could_not_start,  // argv[0] not found, not executable, or no such cwd
  timed_out,        // the limit passed: the process group was killed and reaped
};

// The result of `run`. This is not an error: a non-zero exit, a time-out and
// a missing program are all told here, and `run` throws only for bad argv.
struct RunResult {
  RunOutcome outcome = RunOutcome::could_not_start;
  // exited: the exit status (0..255), or minus the signal number when the
  // child was ended by a signal (as Python's returncode). Otherwise -1.
  int exit_code = -1;
  // Captured standard output and error, decoded as UTF-8 with every
  // undecodable byte replaced by U+FFFD. On a time-out: what arrived before.
  std::string stdout_text{};
  std::string stderr_text{};
  // could_not_start: why, for a human ("No such file or directory: 'docker'").
  std::string error{};
  // could_not_start: the system's reason. std::errc::no_such_file_or_directory
  // for a program not found on PATH (or a missing cwd),
  // std::errc::permission_denied for a file that is there but not executable.
  std::error_code start_error{};

  // True when the child exited by itself with status 0.
  [[nodiscard]] bool succeeded() const {
    return outcome == RunOutcome::exited && exit_code == 0;
  }
};

// Runs argv[0] (looked up on PATH as execvp does when it holds no "/") with
// the arguments argv[1...], waits for it within `options.timeout` and returns
// its outcome with both output streams captured (read together, so a child
// that fills one pipe never blocks). The child runs in a process group of its
// own, and on a time-out that whole group is killed, so grandchildren that
// hold the pipes open do not outlive the limit.
// Throws base::ValueError for an empty argv, an argument holding a NUL byte,
// or an environment name that is empty or holds "=" or a NUL byte.
[[nodiscard]] RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Finds a program as Python's shutil.which does: a name with a "/" is checked
// as it stands; otherwise each directory of `path_list` (a PATH text; the
// process's PATH when absent, the system's default path when PATH is unset)
// is tried in order, an empty entry meaning the current directory. Returns the
// first candidate that is a regular file the caller may execute, else nothing.
[[nodiscard]] std::optional<std::filesystem::path> find_executable(
    std::string_view name, std::optional<std::string_view> path_list = std::nullopt);

// A copy of the calling process's whole environment.
[[nodiscard]] Environment current_environment();

// Options of `start_detached`.
struct DetachedOptions {
  // The child's whole environment; a copy of the caller's when absent. Its
  // "PATH" (when given) is also the one searched for argv[0].
  std::optional<Environment> env{};
  // Working directory of the child; the caller's when absent.
  std::optional<std::filesystem::path> cwd{};
  // Both output streams of the child are appended to this file. Its parent
  // directories are created when missing; the file is created when missing
  // and never truncated.
  std::filesystem::path log_path{};
};

// The result of `start_detached`: a PID, or why the program could not start.
struct DetachedResult {
  pid_t pid = -1;                // > 0 when started
  std::string error{};           // when not started: for a human
  std::error_code start_error{}; // when not started: as RunResult::start_error

  [[nodiscard]] bool started() const { return pid > 0; }
};

// Starts argv as a background process that outlives the caller: it leads a new
// session (setsid: no controlling terminal, its own process group), reads
// standard input from /dev/null, and appends standard output and standard
// error to `options.log_path`. The caller never waits for it: it is not the
// caller's child (it is started through an intermediate process), so it never
// lingers as the caller's zombie. Returns its PID, or a could-not-start result
// when argv[0] is not found or not executable or the cwd does not exist.
// Throws base::RuntimeError naming the path when the log directory cannot be
// created or the log file cannot be opened (the created directories stay),
// and base::ValueError for a bad argv or environment (as for `run`).
[[nodiscard]] DetachedResult start_detached(const std::vector<std::string>& argv,
                                            const DetachedOptions& options);

// True when a process with this PID exists and has not ended (a zombie counts
// as ended). Never true for a PID of zero or less.
[[nodiscard]] bool process_alive(pid_t pid);

}  // namespace base
