// The vehicle-dynamics mixin of the product object: one manoeuvre on Project
// Chrono through the platform's MCP solver client, completed with the KPIs of
// Chrono's metric rules; a batch of manoeuvres; and the hand-over of a run's
// time series to the platform's trajectory writer.
//
//   class ProductTwin : public TwinBase, public core::twin_motion::DynamicsMixin, ... {};
//   base::Record summary = twin.run_all_dynamics();   // the four default manoeuvres
#pragma once

#include <array>
#include <string_view>

#include "base/record.h"
#include "core/product_host/product_host.h"

namespace core::twin_motion {

// Whether argument contracts are enforced at run time. Off; nothing reads it.
inline constexpr bool kEnforceContracts = false;

// The module's logger; only persist_trajectory writes to it (warnings).
inline constexpr std::string_view kLoggerName = "ovimel_platform.core.twin_motion";

// The manoeuvres of a batch run without a list, in run order.
inline constexpr std::array<std::string_view, 4> kDefaultManoeuvres = {"step_steer", "lane_change",
                                                                       "steady_state_cornering", "cruise"};

// The dynamics operations of the product object. Holds no product state:
// has_dynamics(), usd_path() and product_dir() are read from the host at each
// call, and every run uses a new solver client. Nothing is written to the twin
// and nothing is judged.
class DynamicsMixin : public virtual ProductHost {
 public:
  // One run of `options.manoeuvre` (a text) on Chrono. `config_path` (text or
  // null) and `verbose` are accepted and not used.
  //   - A product without dynamics capability gets {"status": "skipped",
  //     "reason": "Dynamics not applicable (no dynamics capability)"}; no
  //     client is bound.
  //   - Otherwise the solver client slot is bound (base::ImportError "No module
  //     named 'mcp.mcp_client'") and simulate_dynamics(<product directory
  //     name>, {"manoeuvre"}) is sent; the reply is the result.
  //   - A reply whose "status" is exactly "success" is completed in place by
  //     the metric-rules enrichment with solver "chrono" ("kpis" or
  //     "kpis_error"; unchanged when Chrono has no rules). An enrichment that
  //     fails with a base::Error leaves "kpis_error" "spec load failed: <error
  //     text>" instead, so the run is not lost.
  // Throws base::TypeError "config_path must be a str or None, not '<kind>'"
  // or "manoeuvre must be a str, not '<kind>'" before anything else, and
  // "dynamics_result must be a dict, not '<kind>'" for a reply that is not a
  // record. Errors of the client pass unchanged.
  base::Record simulate_dynamics(const SimulateDynamicsOptions& options = {}) override;

  // A batch: `manoeuvres` is a list of texts, or null (or a null record) for
  // kDefaultManoeuvres. Keys in order:
  //   completed: "status" "completed", "requested" (the list run), "results"
  //     (what simulate_dynamics returned, in order, whatever its status),
  //     "failures" ({"manoeuvre", "error": the text} for each run that raised
  //     a base::Error; the batch goes on after it);
  //   skipped (no dynamics capability): "status" "skipped", "requested" (the
  //     caller's list when it is not empty, else []), "results" [], "reason"
  //     "No dynamics capability".
  // Each run goes through the host's simulate_dynamics with verbose false.
  // Throws base::TypeError "manoeuvres must be a list or None, not '<kind>'",
  // and "manoeuvre must be a str, not '<kind>'" for an element of another
  // kind, both before the first run.
  base::Record run_all_dynamics(const base::Record* manoeuvres = nullptr) override;

  // Hands a run's time series to the trajectory writer. The KPI run layer
  // step comes first: the run archive offers no such layer, so it always
  // logs the warning "Failed to write KPI run layer: module 'run_archive' has
  // no attribute 'write_kpi_run_layer'". Then the writer is bound and called
  // with the run directory <product dir>/simulation_runs/dynamics/<manoeuvre>
  // (not created here), the "time_series" (an empty record when absent or
  // false), the "manoeuvre" ("step_steer" when absent) and the root file's
  // stem as the vehicle name. A manoeuvre that is not one plain path
  // component (text, not empty, without "/", "\" or NUL, not "." or "..")
  // writes nothing. Every failure of the writer step (a missing writer, an
  // error of the writer, an unsafe manoeuvre) becomes the warning "Failed to
  // write trajectory layer: <error text>" ("unsafe manoeuvre name <literal
  // form>"). Throws only base::TypeError "result must be a dict, not
  // '<kind>'".
  void persist_trajectory(const base::Record& result);
};

}  // namespace core::twin_motion
