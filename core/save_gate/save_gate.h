// The save gate: the one step through which the results of a command-line run
// are saved to the product's twin. It collects the domains whose results
// succeeded, saves at once when all gates passed and otherwise asks once on
// the console (60 s, no answer counts as yes), computes each domain's run
// provenance and hands the results to the MCP solver client's save
// operations.
//
//   bool saved = core::save_gate::prompt_save_usd(product, {.aero_result = &aero,
//                                                           .all_gates_passed = evaluation.all_passed});
#pragma once

#include "base/record.h"
#include "core/product_host/product_host.h"

namespace core::save_gate {

// Arguments of prompt_save_usd. A result is a record as the MCP solver client
// returned it, or null (the pointer or a JSON null) for none.
struct PromptSaveUsdOptions {
  const base::Record* aero_result = nullptr;
  const base::Record* dynamics_result = nullptr;
  bool all_gates_passed = false;
};

// Saves the aerodynamic and dynamics results whose "status" is "success", in
// that order, and returns true when at least one was saved; false when none
// was to be saved (nothing printed, nothing asked), the user declined, or
// every save failed.
//
// Lines go to the console's output (platform::console()): the auto-save line
// when all gates passed, else the question through deadline_prompt ("", "y"
// and "yes" in any case and with blanks around, and a time-out, save; any
// other answer prints "   Skipped -- results not saved." and saves nothing);
// per failed save "   ⚠ Save failed: <error as text>"; at the end
// "   Results saved to USD twin (<saved domains>)." when one was saved.
//
// Each domain gets a new client from platform::mcp_solver_client(); its
// arguments travel as one record in the order product_name (the name of the
// folder holding product.usd_path(), from product_dir_name as for every
// client call), cd, cl, cm_pitch, solver, provenance, assumptions; or
// product_name, lateral_g, yaw_rate_dps, roll_angle_deg, manoeuvre, solver,
// provenance, assumptions. Absent values default to 0.0,
// the solver to the result's "executor_id" ("openfoam") or "solver"
// ("chrono_9.0.1"), the manoeuvre to "unknown", assumptions to null. The
// aerodynamic provenance hashes the whole result, the dynamics provenance
// {"manoeuvre", "vehicle": product.vehicle() or {}}, each with the solver's
// registry record.
//
// Catches nothing: base::KeyboardInterrupt from the question, the
// base::RuntimeError of a line that cannot be written (the question or the
// auto-save line included, so nothing is saved after them), the import
// error of an unset client slot, provenance and client errors pass to the
// caller, and a save done before stays done. Throws base::TypeError
// "<aero_result|dynamics_result> must be a dict or None, not '<kind>'" for a
// result of another kind, "alias must be a str, not '<kind>'" for an
// "executor_id" that is not text, and "<operation> reply must be a dict, not
// '<kind>'" for a reply that is not a record.
bool prompt_save_usd(ProductHost& product, const PromptSaveUsdOptions& options = {});

}  // namespace core::save_gate
