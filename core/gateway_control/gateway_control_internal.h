// Internals of the gateway control that tests reach: the probe, the PID
// look-ups, the port text, and the replaceable kill call, port and time limits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"

namespace core::gateway_control::detail {

// The probe: nothing when no usable answer comes from GET
// http://127.0.0.1:<port>/mcp/ (no answer, or a status of 500 or more);
// otherwise the PID of the process that listens on the port, or -1 when it
// cannot be determined.
[[nodiscard]] std::optional<int> is_gateway_running();

// The port from the text of OVIMEL_GATEWAY_PORT (no value: 8100). Accepts
// what Python's int() accepts (surrounding white space, a sign, "_" between
// digits) within 1..65535; throws base::ValueError otherwise.
[[nodiscard]] int parse_gateway_port(const std::optional<std::string>& text);

// The PID in lsof's answer (-t: one PID per line): the first field when lsof
// exited with status 0 and printed something, else -1. A field that is no
// integer, a PID of zero or less and the caller's own PID also give -1: such
// a PID is never signalled (kill() reads 0 and -1 as process groups).
[[nodiscard]] int pid_from_lsof(const base::RunResult& result);

// The PID in `netstat -ano` output (Windows): the last field of the first line
// that holds ":<port>" and "LISTENING"; -1 when no line qualifies or the field
// is no usable PID (as for lsof).
[[nodiscard]] int pid_from_netstat(std::string_view output, int port);

// Sends `signal` to `pid`: 0 on success, else the errno value.
using KillCall = std::function<int(pid_t pid, int signal)>;

// Replaces the kill call for a scope.
class ScopedKillCall {
 public:
  explicit ScopedKillCall(KillCall call);
  ~ScopedKillCall();
  ScopedKillCall(const ScopedKillCall&) = delete;
  ScopedKillCall& operator=(const ScopedKillCall&) = delete;

 private:
  KillCall previous_;
};

// Replaces the port for a scope (tests never use the fixed 8100).
class ScopedGatewayPort {
 public:
  explicit ScopedGatewayPort(int port);
  ~ScopedGatewayPort();
  ScopedGatewayPort(const ScopedGatewayPort&) = delete;
  ScopedGatewayPort& operator=(const ScopedGatewayPort&) = delete;

 private:
  std::optional<int> previous_;
};

// Time limits of the outside calls.
struct Timeouts {
  std::chrono::milliseconds http{3'000};
  std::chrono::milliseconds lsof{5'000};
  std::chrono::milliseconds netstat{10'000};
  std::chrono::milliseconds docker_list{5'000};
  std::chrono::milliseconds docker_stop{10'000};
};

// Replaces the time limits for a scope (tests shorten them).
class ScopedTimeouts {
 public:
  explicit ScopedTimeouts(Timeouts timeouts);
  ~ScopedTimeouts();
  ScopedTimeouts(const ScopedTimeouts&) = delete;
  ScopedTimeouts& operator=(const ScopedTimeouts&) = delete;

 private:
  Timeouts previous_;
};

}  // namespace core::gateway_control::detail
