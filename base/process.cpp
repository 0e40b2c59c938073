// Written by hand on POSIX calls: no Debian C++ package offers an argv-only
// run with a time limit that kills a process group and reads both pipes at
// once (Boost.Process is not part of this project's stack), nor a detached
// start that reports an exec failure.
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include "base/errors.h"
#include "base/utf8.h"

extern char** environ;

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The search path execvp uses when PATH is unset.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

// Closes a descriptor once, on every path out of a function.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void check_argv(const std::vector<std::string>& argv) {
  if (argv.empty()) throw ValueError("A command needs at least the program name");
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      throw ValueError("A command argument holds a NUL byte");
    }
  }
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

struct Resolved {
  std::string path;
  int error = 0;  // errno when not found
};

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Looks a program up as execvp does: a name with a slash is taken as it
// stands; otherwise every PATH entry is tried, and a file that is found but
// cannot be executed gives EACCES only when no later entry has a runnable one.
Resolved resolve_program(const std::string& name, const std::string& path_list) {
  if (name.empty()) return {{}, ENOENT};
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return {name, 0};
    return {{}, exists(name) ? EACCES : ENOENT};
  }
  bool saw_unrunnable = false;
  size_t start = 0;
  while (true) {
    const size_t end = path_list.find(':', start);
    const std::string dir = path_list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = dir.empty() ? name : dir + "/" + name;
    if (is_executable_file(candidate)) return {candidate, 0};
    if (exists(candidate)) saw_unrunnable = true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {{}, saw_unrunnable ? EACCES : ENOENT};
}

std::string search_path(const std::optional<Environment>& env) {
  if (env) {
    auto found = env->find("PATH");
    return found != env->end() ? found->second : kDefaultPath;
  }
  const char* path = std::getenv("PATH");
  return path ? path : kDefaultPath;
}

// argv and envp as the exec calls want them: built before any fork, so the
// child allocates nothing.
struct ExecArgs {
  std::vector<std::string> env_strings;
  std::vector<char*> argv;
  std::vector<char*> envp;  // empty: use environ

  ExecArgs(const std::vector<std::string>& args, const std::optional<Environment>& env) {
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (env) {
      for (const auto& [key, value] : *env) {
        if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos ||
            key.find('=') != std::string::npos || key.empty()) {
          throw ValueError("Invalid environment variable name or value: " + quoted(key));
        }
        env_strings.push_back(key + "=" + value);
      }
      for (std::string& entry : env_strings) envp.push_back(entry.data());
      envp.push_back(nullptr);
    }
  }
  char* const* environment() { return envp.empty() ? environ : envp.data(); }
};

// Why a start failed, in the form "No such file or directory: 'docker'".
std::string start_error_text(int error, const std::string& what) {
  return std::string(std::strerror(error)) + ": " + quoted(what);
}

std::optional<std::pair<int, std::string>> check_cwd(const std::optional<std::filesystem::path>& cwd) {
  if (!cwd) return std::nullopt;
  struct stat info {};
  if (::stat(cwd->c_str(), &info) != 0) return std::pair{errno, start_error_text(errno, cwd->string())};
  if (!S_ISDIR(info.st_mode)) return std::pair{ENOTDIR, start_error_text(ENOTDIR, cwd->string())};
  return std::nullopt;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there; returns false at end of file (or a read error).
bool drain(int fd, std::string& into) {
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

pid_t wait_blocking(pid_t pid, int& status) {
  while (true) {
    const pid_t done = ::waitpid(pid, &status, 0);
    if (done >= 0 || errno != EINTR) return done;
  }
}

RunResult could_not_start(int error, std::string text) {
  RunResult result;
  result.outcome = RunOutcome::could_not_start;
  result.error = std::move(text);
  result.start_error = std::error_code(error, std::generic_category());
  return result;
}

// posix_spawn file actions and attributes, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  check_argv(argv);
  ExecArgs exec_args(argv, options.env);
  const Resolved program = resolve_program(argv[0], search_path(options.env));
  if (program.error != 0) return could_not_start(program.error, start_error_text(program.error, argv[0]));
  if (auto bad = check_cwd(options.cwd)) return could_not_start(bad->first, bad->second);

  // Every descriptor is opened close-on-exec, so a child started by another
  // thread at the same moment never inherits our pipe ends.
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, in_pair[2] = {-1, -1};
  if (options.capture_output) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      throw RuntimeError(std::string("Cannot create a pipe: ") + std::strerror(errno));
    }
  }
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]), err_read(err_pipe[0]), err_write(err_pipe[1]);
  // Standard input is a socket pair rather than a pipe: send() with
  // MSG_NOSIGNAL cannot raise SIGPIPE in this process when the child exits
  // without reading.
  const bool feed_stdin = !options.stdin_text.empty();
  if (feed_stdin && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    throw RuntimeError(std::string("Cannot create a socket pair: ") + std::strerror(errno));
  }
  Fd in_write(in_pair[0]), in_read(in_pair[1]);

  SpawnSetup setup;
  if (feed_stdin) {
    posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.capture_output) {
    posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());
  // A process group of its own, so a time-out kills what the child started
  // too; default signal handling and an empty mask, whatever the caller set.
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &no_signals);
  posix_spawnattr_setsigdefault(&setup.attr, &all_signals);

  const auto deadline = steady_clock::now() + options.timeout;
  pid_t pid = -1;
  const int spawn_error = ::posix_spawn(&pid, program.path.c_str(), &setup.actions, &setup.attr,
                                        exec_args.argv.data(), exec_args.environment());
  out_write.reset();
  err_write.reset();
  in_read.reset();
  if (spawn_error != 0) return could_not_start(spawn_error, start_error_text(spawn_error, argv[0]));

  std::string out_bytes, err_bytes;
  size_t written = 0;
  if (out_read.valid()) set_nonblocking(out_read.get());
  if (err_read.valid()) set_nonblocking(err_read.get());
  if (!feed_stdin) in_write.reset();

  bool timed_out = false;
  while (out_read.valid() || err_read.valid() || in_write.valid()) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds::zero()) {
      timed_out = true;
      break;
    }
    pollfd fds[3];
    nfds_t count = 0;
    Fd* owners[3];
    std::string* sinks[3];
    if (out_read.valid()) {
      fds[count] = {out_read.get(), POLLIN, 0};
      owners[count] = &out_read;
      sinks[count++] = &out_bytes;
    }
    if (err_read.valid()) {
      fds[count] = {err_read.get(), POLLIN, 0};
      owners[count] = &err_read;
      sinks[count++] = &err_bytes;
    }
    if (in_write.valid()) {
      fds[count] = {in_write.get(), POLLOUT, 0};
      owners[count] = &in_write;
      sinks[count++] = nullptr;
    }
    const int ready = ::poll(fds, count, static_cast<int>(std::min<milliseconds::rep>(left.count(), 1'000'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw RuntimeError(std::string("Waiting for a child process failed: ") + std::strerror(errno));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (sinks[i] != nullptr) {
        if (!drain(fds[i].fd, *sinks[i])) owners[i]->reset();
        continue;
      }
      const std::string& text = options.stdin_text;
      const ssize_t sent = ::send(fds[i].fd, text.data() + written, text.size() - written,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) written += static_cast<size_t>(sent);
      // A child that stops reading (or has ended) gets no more input.
      const bool broken = sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
      if (broken || written == text.size()) owners[i]->reset();
    }
  }

  // Both streams are at end of file: the child has ended or closed them.
  // Polling waitpid briefly covers a child that lives on after closing its
  // output; the first check almost always finds it ended.
  int status = 0;
  auto step = std::chrono::microseconds(200);
  while (!timed_out) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw RuntimeError(std::string("waitpid failed: ") + std::strerror(errno));
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::min<steady_clock::duration>(step, left));
    step = std::min<std::chrono::microseconds>(step * 2, std::chrono::milliseconds(20));
  }

  RunResult result;
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    wait_blocking(pid, status);
    // What the group wrote before it died is still in the pipes.
    if (out_read.valid()) drain(out_read.get(), out_bytes);
    if (err_read.valid()) drain(err_read.get(), err_bytes);
    result.outcome = RunOutcome::timed_out;
  } else {
    result.outcome = RunOutcome::exited;
    result.exit_code = exit_code_of(status);
  }
  result.stdout_text = decode_replace(out_bytes);
  result.stderr_text = decode_replace(err_bytes);
  return result;
}

std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     std::optional<std::string_view> path_list) {
  const std::string program(name);
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (is_executable_file(program)) return std::filesystem::path(program);
    return std::nullopt;
  }
  std::string path;
  if (path_list) {
    path = std::string(*path_list);
  } else {
    const char* env_path = std::getenv("PATH");
    path = env_path ? env_path : kDefaultPath;
  }
  if (path.empty()) return std::nullopt;
  size_t start = 0;
  while (true) {
    const size_t end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = dir.empty() ? program : dir + "/" + program;
    if (is_executable_file(candidate)) return std::filesystem::path(candidate);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

namespace {

// Messages from the intermediate and the grandchild to the caller.
struct StartReport {
  int kind;   // 1: the grandchild's PID; 2: errno of a failed step
  int value;
};

void report(int fd, int kind, int value) {
  const StartReport message{kind, value};
  ssize_t ignored = ::write(fd, &message, sizeof message);
  (void)ignored;
}

}  // namespace

DetachedResult start_detached(const std::vector<std::string>& argv, const DetachedOptions& options) {
  check_argv(argv);
  ExecArgs exec_args(argv, options.env);
  DetachedResult result;
  const Resolved program = resolve_program(argv[0], search_path(options.env));
  if (program.error != 0) {
    result.error = start_error_text(program.error, argv[0]);
    result.start_error = std::error_code(program.error, std::generic_category());
    return result;
  }
  if (auto bad = check_cwd(options.cwd)) {
    result.error = bad->second;
    result.start_error = std::error_code(bad->first, std::generic_category());
    return result;
  }

  const std::filesystem::path parent = options.log_path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw RuntimeError("Cannot create log directory " + quoted(parent.string()) + ": " + ec.message());
  }
  Fd log(::open(options.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!log.valid()) {
    throw RuntimeError("Cannot open log file " + quoted(options.log_path.string()) + ": " + std::strerror(errno));
  }
  Fd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int report_pipe[2];
  if (!null_input.valid() || ::pipe2(report_pipe, O_CLOEXEC) != 0) {
    throw RuntimeError(std::string("Cannot prepare a background process: ") + std::strerror(errno));
  }
  Fd report_read(report_pipe[0]), report_write(report_pipe[1]);
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
  char* const* envp = exec_args.environment();

  // Started through an intermediate process that exits at once, so the
  // background process is not our child and never waits as our zombie.
  // Between fork and exec only async-signal-safe calls are made.
  const pid_t intermediate = ::fork();
  if (intermediate < 0) throw RuntimeError(std::string("Cannot fork: ") + std::strerror(errno));
  if (intermediate == 0) {
    const pid_t child = ::fork();
    if (child < 0) {
      report(report_write.get(), 2, errno);
      ::_exit(127);
    }
    if (child > 0) {
      report(report_write.get(), 1, child);
      ::_exit(0);
    }
    ::setsid();
    if (::dup2(null_input.get(), STDIN_FILENO) < 0 || ::dup2(log.get(), STDOUT_FILENO) < 0 ||
        ::dup2(log.get(), STDERR_FILENO) < 0 || (cwd != nullptr && ::chdir(cwd) != 0)) {
      report(report_write.get(), 2, errno);
      ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    ::execve(program.path.c_str(), exec_args.argv.data(), envp);
    report(report_write.get(), 2, errno);
    ::_exit(127);
  }
  report_write.reset();
  int status = 0;
  wait_blocking(intermediate, status);

  // End of file on the report pipe means the grandchild's exec succeeded
  // (close-on-exec shut its end) or it has already reported and exited.
  pid_t child = -1;
  int failure = 0;
  StartReport message{};
  while (true) {
    const ssize_t got = ::read(report_read.get(), &message, sizeof message);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof message)) break;
    if (message.kind == 1) child = message.value;
    if (message.kind == 2) failure = message.value;
  }
  if (failure != 0 || child <= 0) {
    if (failure == 0) failure = ECHILD;
    result.error = start_error_text(failure, argv[0]);
    result.start_error = std::error_code(failure, std::generic_category());
    return result;
  }
  result.pid = child;
  return result;
}

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie still answers kill(); its state letter in /proc tells it apart.
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return true;
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace base
