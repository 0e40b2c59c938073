// The platform's MCP solver client: runs and saves simulations through the
// MCP gateway. The platform installs a factory; every use makes a new client,
// as the platform's client is made anew for each call.
//
//   auto client = platform::mcp_solver_client().get()->create();  // ImportError when unset
//   base::Record reply = client->simulate_aero("sedan", args);
//
// Named arguments travel as a record in the order the caller builds them, so
// that an argument sent as null ("iterations": null) differs from one not sent.
#pragma once

#include <memory>
#include <string>

#include "base/record.h"
#include "platform/service.h"

namespace platform {

// One solver client. Replies are the client's records (any JSON value: the
// caller checks the kind). Errors of the client (base::ConnectionError when
// the gateway cannot be reached, other base::Error kinds) pass to the caller.
class SolverMCPClient {
 public:
  virtual ~SolverMCPClient() = default;

  // An OpenFOAM or DoMINO run of `product` (the product directory name) with
  // the named `arguments` ("solver", "nprocs", "iterations", "case_yaml" as
  // the caller sends them).
  virtual base::Record simulate_aero(const std::string& product, const base::Record& arguments) = 0;
  // An XLB run; every argument by name ("product_name", "case_yaml").
  virtual base::Record simulate_aero_xlb(const base::Record& arguments) = 0;
  // A vehicle-dynamics run of `product` ("manoeuvre").
  virtual base::Record simulate_dynamics(const std::string& product, const base::Record& arguments) = 0;
  // Saves of results to the twin, every argument by name: "product_name",
  // "cd", "cl", "cm_pitch", "solver", "provenance", "assumptions"; and
  // "product_name", "lateral_g", "yaw_rate_dps", "roll_angle_deg",
  // "manoeuvre", "solver", "provenance", "assumptions".
  virtual base::Record save_aero_results(const base::Record& arguments) = 0;
  virtual base::Record save_dynamics_results(const base::Record& arguments) = 0;
};

// Makes clients. Shared between threads; each client belongs to its caller.
class SolverMCPClientFactory {
 public:
  virtual ~SolverMCPClientFactory() = default;
  [[nodiscard]] virtual std::unique_ptr<SolverMCPClient> create() = 0;
};

// The installed factory, named "mcp.mcp_client" in its import error. Nothing
// is installed by default: the client is the platform's own.
[[nodiscard]] ServiceSlot<SolverMCPClientFactory>& mcp_solver_client();

}  // namespace platform
