// The product object's host contract: the members that the mixins of the
// product object (TwinBase, GatesMixin, AeroMixin, WorkflowMixin,
// DynamicsMixin) rely on, and the members that the save gate and the agent's
// tools call. Header only.
//
// Each mixin derives virtually from ProductHost and implements its own rows;
// ProductTwin (core/product_twin) joins them, so every row has exactly one
// final implementation. Code outside the product facade takes a
// `ProductHost&`; tests use a small host that implements what they need.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "base/path_parts.h"
#include "base/record.h"

namespace core {

// Arguments of ProductHost::simulate. Counts are records, as the case
// builders take them (an integer, or a float or boolean truncated toward
// zero; null for none).
struct SimulateOptions {
  base::Record nprocs = 4;
  base::Record iterations = nullptr;
  base::Record body_resolution = nullptr;
  base::Record timesteps = nullptr;
};

// Arguments of ProductHost::simulate_dynamics. `manoeuvre` is a record so that
// a value of another kind (null included) reaches the operation's own type
// check.
struct SimulateDynamicsOptions {
  base::Record config_path = nullptr;
  base::Record manoeuvre = "step_steer";
  bool verbose = true;
};

// Arguments of ProductHost::resolve_dispatch_backend; neither changes the
// result.
struct ResolveDispatchOptions {
  const base::Record* conditions = nullptr;
  bool force_physics = false;
};

class ProductHost {
 public:
  virtual ~ProductHost() = default;

  // State (TwinBase).
  // The product's root USD file, as constructed.
  [[nodiscard]] virtual const std::filesystem::path& usd_path() const = 0;
  // The parent directory of usd_path(); its name names the product towards
  // the solver client.
  [[nodiscard]] virtual std::filesystem::path product_dir() const = 0;
  // The vehicle record itself (not a copy).
  [[nodiscard]] virtual const base::Record& vehicle() const = 0;
  // The XLB body resolution set by callers outside the system: null when
  // absent or none.
  [[nodiscard]] virtual base::Record xlb_body_resolution() const = 0;

  // Identity and views (TwinBase).
  [[nodiscard]] virtual std::string name() const = 0;
  [[nodiscard]] virtual bool has_dynamics() const = 0;
  [[nodiscard]] virtual std::string product_identifier() const = 0;
  // DesignTargets, built afresh at each call.
  [[nodiscard]] virtual base::Record targets() const = 0;

  // Solver selection (TwinBase).
  virtual base::Record set_solver(const std::string& domain = "aerodynamics",
                                  const std::string& backend = "openfoam") = 0;
  // (backend alias, null).
  [[nodiscard]] virtual std::pair<std::string, base::Record> resolve_dispatch_backend(
      const std::string& domain, const ResolveDispatchOptions& options = {}) const = 0;
  // The EV range report for drag coefficient `cd` (RangeReport).
  [[nodiscard]] virtual base::Record range_competitiveness(double cd) = 0;

  // Aerodynamic dispatch (AeroMixin): the client's aero_result.
  virtual base::Record simulate(const SimulateOptions& options = {}) = 0;

  // Vehicle dynamics (DynamicsMixin): one run, and the batch (`manoeuvres` a
  // list of texts, or null for the four default manoeuvres).
  virtual base::Record simulate_dynamics(const SimulateDynamicsOptions& options = {}) = 0;
  virtual base::Record run_all_dynamics(const base::Record* manoeuvres = nullptr) = 0;

  // Design-intent gates (GatesMixin): GateEvaluation of the given results
  // (null for none).
  [[nodiscard]] virtual base::Record evaluate_gates(const base::Record* aero_result = nullptr,
                                                    const base::Record* dynamics_result = nullptr) = 0;
};

// The product's name towards the solver client and its servers: the last
// component of product_dir() as a path text names it, so "." components do
// not count ("/p/sedan/./sedan.usda" names "sedan"); "" when the directory is
// ".". Every operation that names the product to the client takes it from
// here.
[[nodiscard]] inline std::string product_dir_name(const ProductHost& host) {
  return base::name(host.product_dir().string());
}

}  // namespace core
