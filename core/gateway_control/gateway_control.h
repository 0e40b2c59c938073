// Control of the platform's one MCP gateway process and of the solver
// containers it starts: probe the gateway's port, start it detached and wait
// until it answers, tell the user what happened, stop it with SIGTERM, and
// stop left-over solver containers. Every operation probes afresh and returns
// a GatewayStatus record; expected failures are reported in it.
//
//   base::Record status = core::gateway_control::ensure_gateway();  // prints 1-3 lines
//   if (status["status"] == "error") ...
#pragma once

#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"

namespace core::gateway_control {

// The gateway's TCP port on 127.0.0.1: the environment variable
// OVIMEL_GATEWAY_PORT, read once at first use ("8100" when absent). Throws
// base::ValueError "Invalid OVIMEL_GATEWAY_PORT '<text>': expected a port
// number from 1 to 65535" for any other text; every operation below then
// fails with it.
[[nodiscard]] int gateway_port();

// Starts the gateway unless something answers on the port already.
// Returns {"status": "already_running", "port", "pid"} (pid -1 when the
// owner of the port cannot be determined) without creating anything;
// {"status": "started", "port", "pid" (the child's), "log"} once the child
// answers; or {"status": "error", "error": "Gateway failed to start (check
// <log>)"} when it has not answered after 30 pauses of 0.5 s (the child is
// left running). The child is the gateway command (platform/gateway_program.h)
// run detached in a session of its own, its output appended to
// <OVIMEL_HOME>/logs/gateway.log, with the caller's environment plus
// OVIMEL_ROOT = the workspace root when OVIMEL_ROOT is absent.
// Throws base::RuntimeError when the log folder cannot be created or the log
// opened, base::ImportError when the workspace locator is needed and not
// installed (and the locator's own errors), base::FileNotFoundError or
// RuntimeError when the program cannot be started.
[[nodiscard]] base::Record start_gateway();

// The check-or-start run before a solver dispatch. When the port answers:
// prints "MCP Gateway active on port <port>" and returns {"status":
// "already_running", "port"}. Otherwise prints "MCP Gateway not running —
// starting it on port <port> ...", calls start_gateway and prints "MCP
// Gateway ready (pid <pid>, log <log>). Running in the background." for a
// start, "MCP Gateway active on port <port>" for already_running, or "Could
// not start the MCP Gateway: <error>" and "Start it manually with: ovimel
// --start-solver gateway" for an error; returns start_gateway's record.
// Errors of start_gateway pass on after the first line.
[[nodiscard]] base::Record ensure_gateway(std::ostream& out = std::cout);

// Sends SIGTERM to the process that listens on the port and returns
// {"status": "stopped", "pid"} without waiting for it to end;
// {"status": "not_running"} when nothing answers or the process is gone;
// {"status": "error", "error": "Gateway running but PID unknown"} when the
// owner cannot be determined (no signal is sent); {"status": "error",
// "error": "Cannot kill PID <pid>"} when signalling is not permitted.
// Throws base::RuntimeError for any other failure of the signal call.
[[nodiscard]] base::Record stop_gateway();

// start_gateway, without printing. Its "error" record comes back unchanged;
// otherwise {"status", "alias" (as given, not looked up), "port", "pid"}.
[[nodiscard]] base::Record start_solver(std::string_view alias);

// "all" (exactly) stops the gateway (stop_gateway's record). Any other alias
// touches nothing: {"status": "ok", "note": "<alias> is per-call, no
// persistent process to stop"}.
[[nodiscard]] base::Record stop_solver(std::string_view alias);

// The "domain_alias" of every solver of every domain of the registry, in
// list_domains order.
[[nodiscard]] std::vector<std::string> all_aliases();

// Stops every container that Docker lists under the name filter
// "name=ovimel-solver" with one "docker stop --time 5 <names...>" (10 s
// limit) and returns their names in Docker's order. Returns an empty list,
// and never throws, when Docker lists nothing, is missing, or either command
// cannot start or exceeds its limit (the listing has 5 s).
[[nodiscard]] std::vector<std::string> stop_running_solvers();

}  // namespace core::gateway_control
