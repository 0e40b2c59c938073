/*
 * Saves a run's aerodynamic and dynamics results to the product's twin after one confirmation.
 * prompt_save_usd first checks both results, so a bad result kind throws before anything is
 * printed. It then gets the console once, confirms through the auto-save line or a timed question,
 * and saves aero before dynamics. Each save builds its own arguments and run provenance and goes
 * through send on a fresh client. Each domain whose save fails is removed from the list, so the
 * closing line names only the domains that were saved.
 */
#include "core/save_gate/save_gate.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/utf8.h"
#include "base/value_text.h"
#include "core/deadline_prompt/deadline_prompt.h"
#include "core/provenance/provenance.h"
#include "core/solver/solver.h"
#include "platform/console.h"
#include "platform/mcp_solver_client.h"

namespace core::save_gate {
namespace {

// Seconds to wait for an answer; the question text states "60s" separately, so changing one means
// changing the other.
constexpr double kQuestionTimeout_s = 60.0;

// True for a result that counts: a non-empty record whose "status" is "success".
bool succeeded(const base::Record* result, std::string_view name) {
  // A null pointer or a JSON null means there is no result, which is not an error.
  if (result == nullptr || result->is_null()) return false;
  if (!result->is_object()) throw base::kind_error(name, "a dict or None", *result);
  const base::Record* status = base::find(*result, "status");
  // Only the exact string "success" counts; a missing, non-string or differently cased status such
  // as "Success" is treated as no result.
  return status != nullptr && status->is_string() && status->get_ref<const std::string&>() == "success";
}

// ", " goes only between items, so {"aero", "dynamics"} gives "aero, dynamics" and a single domain
// gives just its name.
std::string joined(const std::vector<std::string>& domains) {
  std::string text;
  for (const std::string& d : domains) {
    if (!text.empty()) text += ", ";
    text += d;
  }
  return text;
}

// The auto-save line, or the question. False when the user declined.
bool confirmed(const std::string& domains, bool all_gates_passed, platform::Console& console) {
  // When all gates passed, nothing is asked and only the auto-save line is printed.
  if (all_gates_passed) {
    console.write("\n   All gates passed \u2014 auto-saving (" + domains + ") to digital twin ...\n");
    return true;
  }
  const deadline_prompt::PromptAnswer reply = deadline_prompt::deadline_prompt(
      "\n   Save results (" + domains + ") to digital twin? [Y/n] (auto-saves in 60s) ", kQuestionTimeout_s);
  if (reply.timed_out) {
    // No answer counts as yes.
    console.write("   Timed out \u2014 saving (" + domains + ") by default.\n");
    return true;
  }
  // Only ASCII letters matter: the answer is compared with "y" and "yes", and
  // no other character lowers to one of their letters.
  const std::string answer = base::ascii_lower(base::strip(reply.answer));
  // An empty answer (just Enter, or only blanks) counts as yes; for example "  YES " strips and
  // lowers to "yes".
  if (!answer.empty() && answer != "y" && answer != "yes") {
    console.write("   Skipped -- results not saved.\n");
    return false;
  }
  return true;
}

using SaveOperation = base::Record (platform::SolverMCPClient::*)(const base::Record&);

// Ends both saves' arguments with the provenance and the assumptions, sends
// them on a new client and reads the reply; prints the failure line when the
// save failed.
bool send(SaveOperation save, std::string_view operation, base::Record arguments,
          const provenance::RunProvenance& run, const base::Record& result, platform::Console& console) {
  // These are set after the domain fields, so they come last in the record and overwrite any
  // same-named key.
  arguments["provenance"] = run.as_dict();
  // With no default given, a result without "assumptions" sends the value base::get returns for a
  // missing key.
  arguments["assumptions"] = base::get(result, "assumptions");
  // Each save uses its own client, which the unique_ptr destroys when send returns.
  const std::unique_ptr<platform::SolverMCPClient> client = platform::mcp_solver_client().get()->create();
  // The member pointer picks save_aero_results or save_dynamics_results on that client.
  const base::Record reply = ((*client).*save)(arguments);
  if (!reply.is_object()) throw base::kind_error(std::string(operation) + " reply", "a dict", reply);
  const base::Record* status = base::find(reply, "status");
  // A save reply counts as successful only when its status is "ok", not the "success" used by
  // results.
  if (status != nullptr && status->is_string() && status->get_ref<const std::string&>() == "ok") return true;
  console.write("   \u26a0 Save failed: " + base::value_text(base::get(reply, "error", "unknown error")) + "\n");
  return false;
}

// Returns a copy of the registry record, or nullopt when get_solver_config finds no record for the
// alias.
std::optional<base::Record> registry_record(std::string_view alias) {
  const base::Record* record = solver::get_solver_config(alias);
  if (record == nullptr) return std::nullopt;
  return *record;
}

bool save_aero(const base::Record& result, const std::string& product_name, platform::Console& console) {
  // Without an "executor_id", the alias is "openfoam", and that alias is also sent as the solver.
  const base::Record alias = base::get(result, "executor_id", "openfoam");
  if (!alias.is_string()) throw base::kind_error("alias", "a str", alias);
  const provenance::RunProvenance run =
      provenance::compute_run_provenance(result, registry_record(alias.get_ref<const std::string&>()));

  base::Record arguments = base::Record::object();
  arguments["product_name"] = product_name;
  // Missing coefficients are sent as 0.0.
  arguments["cd"] = base::get(result, "cd", 0.0);
  arguments["cl"] = base::get(result, "cl", 0.0);
  arguments["cm_pitch"] = base::get(result, "cm_pitch", 0.0);
  arguments["solver"] = alias;
  return send(&platform::SolverMCPClient::save_aero_results, "save_aero_results", std::move(arguments), run, result,
              console);
}

bool save_dynamics(const base::Record& result, const ProductHost& product, const std::string& product_name,
                   platform::Console& console) {
  const base::Record& vehicle = product.vehicle();
  std::optional<base::Record> solver_info = registry_record("chrono");
  // When no "chrono" record exists, an empty record is used instead of nullopt, whereas the aero
  // path passes nullopt.
  if (!solver_info) solver_info = base::Record::object();
  const base::Record manoeuvre = base::get(result, "manoeuvre", "unknown");

  // The whole vehicle record counts for the hash: targets, current results
  // and history included.
  base::Record params = base::Record::object();
  params["manoeuvre"] = manoeuvre;
  // A vehicle that base::truthy judges false is hashed as an empty record.
  params["vehicle"] = base::truthy(vehicle) ? vehicle : base::Record::object();
  const provenance::RunProvenance run = provenance::compute_run_provenance(params, solver_info);

  base::Record arguments = base::Record::object();
  arguments["product_name"] = product_name;
  arguments["lateral_g"] = base::get(result, "lateral_g", 0.0);
  arguments["yaw_rate_dps"] = base::get(result, "yaw_rate_dps", 0.0);
  arguments["roll_angle_deg"] = base::get(result, "roll_angle_deg", 0.0);
  arguments["manoeuvre"] = manoeuvre;
  // This solver name comes from the result and not from the registry record used in the
  // provenance.
  arguments["solver"] = base::get(result, "solver", "chrono_9.0.1");
  return send(&platform::SolverMCPClient::save_dynamics_results, "save_dynamics_results", std::move(arguments), run,
              result, console);
}

}  // namespace

bool prompt_save_usd(ProductHost& product, const PromptSaveUsdOptions& options) {
  // Both results are checked before any output, so a TypeError stops the call before the question
  // is asked.
  const bool aero = succeeded(options.aero_result, "aero_result");
  const bool dynamics = succeeded(options.dynamics_result, "dynamics_result");
  std::vector<std::string> domains;
  if (aero) domains.push_back("aero");
  if (dynamics) domains.push_back("dynamics");
  // When neither result succeeded, the function returns false without printing or asking anything.
  if (domains.empty()) return false;

  const std::shared_ptr<platform::Console> console = platform::console().get();
  if (!confirmed(joined(domains), options.all_gates_passed, *console)) return false;

  const std::string product_name = product_dir_name(product);
  // Removes the failed domain so that the closing line lists only saved ones.
  auto drop = [&domains](std::string_view domain) { std::erase(domains, std::string(domain)); };
  // The dynamics save goes ahead when the aerodynamic one failed.
  if (aero && !save_aero(*options.aero_result, product_name, *console)) drop("aero");
  if (dynamics && !save_dynamics(*options.dynamics_result, product, product_name, *console)) drop("dynamics");

  // When every save failed, the function returns false and only the failure lines have been
  // printed.
  if (domains.empty()) return false;
  console->write("   Results saved to USD twin (" + joined(domains) + ").\n");
  return true;
}

}  // namespace core::save_gate
