#include "core/gateway_control/gateway_control.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "base/errors.h"
#include "base/http.h"
#include "base/process.h"
#include "base/utf8.h"
#include "base/value_text.h"
#include "core/gateway_control/gateway_control_internal.h"
#include "core/solver/solver.h"
#include "platform/gateway_program.h"
#include "platform/paths.h"
#include "platform/workspace.h"

namespace core::gateway_control {
namespace {

constexpr int kReadinessProbes = 30;
constexpr std::chrono::milliseconds kReadinessPause{500};

struct Settings {
  std::mutex mutex;
  std::optional<int> port_override;
  detail::KillCall kill_call;
  detail::Timeouts timeouts;
};

Settings& settings() {
  static Settings s;
  return s;
}

detail::Timeouts timeouts() {
  std::lock_guard lock(settings().mutex);
  return settings().timeouts;
}

int send_signal(pid_t pid, int signal) {
  detail::KillCall call;
  {
    std::lock_guard lock(settings().mutex);
    call = settings().kill_call;
  }
  if (call) return call(pid, signal);
  return ::kill(pid, signal) == 0 ? 0 : errno;
}

// The port as read when the module was first used; a bad text fails every use.
int loaded_port() {
  static const int port = [] {
    const char* text = std::getenv("OVIMEL_GATEWAY_PORT");
    return detail::parse_gateway_port(text ? std::optional<std::string>(text) : std::nullopt);
  }();
  return port;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view first_field(std::string_view text) {
  text = trimmed(text);
  std::size_t end = 0;
  while (end < text.size() && !is_space(text[end])) ++end;
  return text.substr(0, end);
}

// A PID that may be signalled: a positive integer other than our own PID.
int usable_pid(std::string_view field) {
  try {
    const std::int64_t pid = base::parse_int(field);
    if (pid <= 0 || pid > INT32_MAX || pid == ::getpid()) return -1;
    return static_cast<int>(pid);
  } catch (const base::Error&) {
    return -1;
  }
}

int lookup_pid_unchecked(int port) {
#ifdef _WIN32
  const base::RunResult result = base::run({"netstat", "-ano"}, {.timeout = timeouts().netstat});
  if (result.outcome != base::RunOutcome::exited) return -1;
  return detail::pid_from_netstat(result.stdout_text, port);
#else
  // Only the listening socket: a plain ":<port>" query also lists every
  // client connected to the port, this process among them.
  const base::RunResult result =
      base::run({"lsof", "-nP", "-t", "-iTCP:" + base::value_text(port), "-sTCP:LISTEN"},
                {.timeout = timeouts().lsof});
  return detail::pid_from_lsof(result);
#endif
}

// Any failure of the look-up only means that the PID is unknown.
int lookup_pid(int port) {
  try {
    return lookup_pid_unchecked(port);
  } catch (const std::exception&) {
    return -1;
  }
}

base::Record status_record(const char* status) {
  base::Record record = base::Record::object();
  record["status"] = status;
  return record;
}

base::Record error_record(const std::string& error) {
  base::Record record = status_record("error");
  record["error"] = error;
  return record;
}

void print_line(std::ostream& out, const std::string& line) { out << line << '\n' << std::flush; }

}  // namespace

int gateway_port() {
  {
    std::lock_guard lock(settings().mutex);
    if (settings().port_override) return *settings().port_override;
  }
  return loaded_port();
}

base::Record start_gateway() {
  const int port = gateway_port();
  if (const std::optional<int> probe = detail::is_gateway_running()) {
    base::Record record = status_record("already_running");
    record["port"] = port;
    record["pid"] = *probe;
    return record;
  }

  const std::filesystem::path log_dir = platform::ovimel_home() / "logs";
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec) {
    throw base::RuntimeError("Cannot create the gateway log folder " + log_dir.string() + ": " + ec.message());
  }
  const std::filesystem::path log_file = log_dir / "gateway.log";

  base::Environment env = base::current_environment();
  // A value already present, even an empty one, is left as it is.
  if (!env.contains("OVIMEL_ROOT")) env["OVIMEL_ROOT"] = platform::workspace_root().string();

  const base::DetachedResult child =
      base::start_detached(platform::gateway_command(port), {.env = std::move(env), .log_path = log_file});
  if (!child.started()) {
    if (child.start_error == std::errc::no_such_file_or_directory) throw base::FileNotFoundError(child.error);
    throw base::RuntimeError(child.error);
  }

  for (int i = 0; i < kReadinessProbes; ++i) {
    base::sleep_for(kReadinessPause);
    if (detail::is_gateway_running()) {
      base::Record record = status_record("started");
      record["port"] = port;
      record["pid"] = static_cast<int>(child.pid);
      record["log"] = log_file.string();
      return record;
    }
  }
  // The child is left running: a later probe that finds it answering treats
  // it like any other gateway.
  return error_record("Gateway failed to start (check " + log_file.string() + ")");
}

base::Record ensure_gateway(std::ostream& out) {
  const int port = gateway_port();
  const std::string port_text = base::value_text(port);
  if (detail::is_gateway_running()) {
    print_line(out, "MCP Gateway active on port " + port_text);
    base::Record record = status_record("already_running");
    record["port"] = port;
    return record;
  }
  print_line(out, "MCP Gateway not running — starting it on port " + port_text + " ...");
  base::Record record = start_gateway();
  const base::Record& status = record["status"];
  if (status == "started") {
    print_line(out, "MCP Gateway ready (pid " + base::value_text(record["pid"]) + ", log " +
                        base::value_text(record["log"]) + "). Running in the background.");
  } else if (status == "already_running") {
    print_line(out, "MCP Gateway active on port " + port_text);
  } else {
    print_line(out, "Could not start the MCP Gateway: " + base::value_text(base::get(record, "error")));
    print_line(out, "Start it manually with: ovimel --start-solver gateway");
  }
  return record;
}

base::Record stop_gateway() {
  const std::optional<int> probe = detail::is_gateway_running();
  if (!probe) return status_record("not_running");
  if (*probe == -1) return error_record("Gateway running but PID unknown");

  const int pid = *probe;
  const int error = send_signal(pid, SIGTERM);
  if (error == 0) {
    base::Record record = status_record("stopped");
    record["pid"] = pid;
    return record;
  }
  if (error == ESRCH) return status_record("not_running");
  if (error == EPERM) return error_record("Cannot kill PID " + base::value_text(pid));
  throw base::RuntimeError("Cannot send SIGTERM to PID " + base::value_text(pid) + ": " + std::strerror(error));
}

base::Record start_solver(std::string_view alias) {
  base::Record started = start_gateway();
  if (started["status"] == "error") return started;
  base::Record record = base::Record::object();
  record["status"] = started["status"];
  record["alias"] = std::string(alias);
  record["port"] = gateway_port();
  record["pid"] = base::get(started, "pid");
  return record;
}

base::Record stop_solver(std::string_view alias) {
  if (alias == "all") return stop_gateway();
  base::Record record = status_record("ok");
  record["note"] = std::string(alias) + " is per-call, no persistent process to stop";
  return record;
}

std::vector<std::string> all_aliases() {
  std::vector<std::string> aliases;
  for (const base::Record& domain : solver::list_domains()) {
    const base::Record solvers = base::get(domain, "solvers", base::Record::array());
    for (const base::Record& record : solvers) {
      const base::Record alias = base::get(record, "domain_alias");
      if (alias.is_string() && !alias.get_ref<const std::string&>().empty()) aliases.push_back(alias);
    }
  }
  return aliases;
}

std::vector<std::string> stop_running_solvers() {
  // Run from interrupt handlers: whatever goes wrong ends in an empty list.
  try {
    const detail::Timeouts limits = timeouts();
    const base::RunResult listing =
        base::run({"docker", "ps", "--filter", "name=ovimel-solver", "--format", "{{.Names}}", "--no-trunc"},
                  {.timeout = limits.docker_list});
    if (listing.outcome != base::RunOutcome::exited) return {};

    std::vector<std::string> names;
    const std::string listed = base::strip(listing.stdout_text);
    std::string_view rest = listed;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view piece = rest.substr(0, end);
      if (!piece.empty()) names.emplace_back(piece);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    if (names.empty()) return {};

    std::vector<std::string> stop = {"docker", "stop", "--time", "5"};
    stop.insert(stop.end(), names.begin(), names.end());
    const base::RunResult stopped = base::run(stop, {.timeout = limits.docker_stop, .capture_output = false});
    if (stopped.outcome != base::RunOutcome::exited) return {};
    return names;
  } catch (const std::exception&) {
    return {};
  }
}

namespace detail {

std::optional<int> is_gateway_running() {
  const int port = gateway_port();
  try {
    const base::HttpResponse response =
        base::http_get("http://127.0.0.1:" + base::value_text(port) + "/mcp/", timeouts().http);
    if (response.status >= 500) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // no answer of any kind: nothing usable listens
  }
  return lookup_pid(port);
}

int parse_gateway_port(const std::optional<std::string>& text) {
  if (!text) return 8100;
  try {
    const std::int64_t port = base::parse_int(*text);
    if (port >= 1 && port <= 65535) return static_cast<int>(port);
  } catch (const base::Error&) {
    // Reported below with the variable's name.
  }
  throw base::ValueError("Invalid OVIMEL_GATEWAY_PORT " + base::literal_form(*text) +
                         ": expected a port number from 1 to 65535");
}

int pid_from_lsof(const base::RunResult& result) {
  if (!result.succeeded()) return -1;
  const std::string_view field = first_field(result.stdout_text);
  if (field.empty()) return -1;
  return usable_pid(field);
}

int pid_from_netstat(std::string_view output, int port) {
  const std::string needle = ":" + base::value_text(port);
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    if (line.find(needle) != std::string_view::npos && line.find("LISTENING") != std::string_view::npos) {
      std::string_view last;
      std::string_view rest = trimmed(line);
      while (!rest.empty()) {
        std::size_t i = 0;
        while (i < rest.size() && !is_space(rest[i])) ++i;
        last = rest.substr(0, i);
        rest = trimmed(rest.substr(i));
      }
      return last.empty() ? -1 : usable_pid(last);
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return -1;
}

ScopedKillCall::ScopedKillCall(KillCall call) {
  std::lock_guard lock(settings().mutex);
  previous_ = std::exchange(settings().kill_call, std::move(call));
}

ScopedKillCall::~ScopedKillCall() {
  std::lock_guard lock(settings().mutex);
  settings().kill_call = std::move(previous_);
}

ScopedGatewayPort::ScopedGatewayPort(int port) {
  std::lock_guard lock(settings().mutex);
  previous_ = std::exchange(settings().port_override, port);
}

ScopedGatewayPort::~ScopedGatewayPort() {
  std::lock_guard lock(settings().mutex);
  settings().port_override = previous_;
}

ScopedTimeouts::ScopedTimeouts(Timeouts timeouts) {
  std::lock_guard lock(settings().mutex);
  previous_ = std::exchange(settings().timeouts, timeouts);
}

ScopedTimeouts::~ScopedTimeouts() {
  std::lock_guard lock(settings().mutex);
  settings().timeouts = previous_;
}

}  // namespace detail
}  // namespace core::gateway_control
