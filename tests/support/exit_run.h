// Test support: runs a check that may end the process (by throwing
// base::SystemExit) and keeps what it wrote and the exit code. Header-only.
//
//   auto [out, exit_code] = test_support::run_to_exit([&](std::ostream& o) { client.health_check(o); });
#pragma once

#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "base/errors.h"

namespace test_support {

struct ExitRun {
  std::string out;               // what the check wrote
  std::optional<int> exit_code;  // nothing: the check returned normally
};

// Calls `check(out)` with a stream of its own; other exceptions pass on.
template <class Check>
ExitRun run_to_exit(Check&& check) {
  std::ostringstream out;
  ExitRun run;
  try {
    check(static_cast<std::ostream&>(out));
  } catch (const base::SystemExit& exit) {
    run.exit_code = exit.code();
  }
  run.out = out.str();
  return run;
}

}  // namespace test_support
