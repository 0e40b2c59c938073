// Vehicle-dynamics runs on Chrono, batches of them, and trajectory hand-over.
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/log.h"
#include "base/path_parts.h"
#include "base/record.h"
#include "base/value_text.h"
#include "core/metric_rules/metric_rules.h"
#include "core/twin_motion/twin_motion.h"
#include "platform/mcp_solver_client.h"
#include "platform/trajectory_writer.h"

namespace core::twin_motion {
namespace {

base::Logger& logger() { return base::get_logger(kLoggerName); }

// The run archive's KPI run layer, asked for by name. The archive offers no
// such operation, so the request fails on every call and the trajectory goes
// to the fallback folder.
std::filesystem::path write_kpi_run_layer(const std::filesystem::path& /*product_dir*/,
                                          std::string_view /*domain*/, const base::Record& /*manoeuvre*/,
                                          const base::Record& /*result*/) {
  throw base::AttributeError("module 'run_archive' has no attribute 'write_kpi_run_layer'");
}

// A manoeuvre name that can serve as one folder name and nothing more.
bool is_plain_component(const base::Record& name) {
  if (!name.is_string()) return false;
  const std::string& text = name.get_ref<const std::string&>();
  return !text.empty() && text != "." && text != ".." && text.find_first_of(std::string_view("/\\\0", 3)) ==
                                                             std::string::npos;
}

}  // namespace

base::Record DynamicsMixin::simulate_dynamics(const SimulateDynamicsOptions& options) {
  if (!options.config_path.is_null() && !options.config_path.is_string()) {
    throw base::kind_error("config_path", "a str or None", options.config_path);
  }
  if (!options.manoeuvre.is_string()) throw base::kind_error("manoeuvre", "a str", options.manoeuvre);

  if (!has_dynamics()) {
    base::Record skipped = base::Record::object();
    skipped["status"] = "skipped";
    skipped["reason"] = "Dynamics not applicable (no dynamics capability)";
    return skipped;
  }

  // Bound at every run, so a product works without a client until it runs.
  const std::shared_ptr<platform::SolverMCPClientFactory> clients = platform::mcp_solver_client().get();
  const std::unique_ptr<platform::SolverMCPClient> client = clients->create();
  base::Record arguments = base::Record::object();
  arguments["manoeuvre"] = options.manoeuvre;
  base::Record reply = client->simulate_dynamics(product_dir_name(*this), arguments);
  if (!reply.is_object()) throw base::kind_error("dynamics_result", "a dict", reply);

  const base::Record* status = base::find(reply, "status");
  if (status != nullptr && status->is_string() && status->get_ref<const std::string&>() == "success") {
    try {
      metric_rules::enrich_result_with_spec_kpis(reply, "chrono");
    } catch (const base::Error& error) {
      // The run itself succeeded: keep it, and say why it has no KPIs. The
      // enrichment leaves the record untouched when it fails.
      reply["kpis_error"] = std::string("spec load failed: ") + error.what();
    }
  }
  return reply;
}

base::Record DynamicsMixin::run_all_dynamics(const base::Record* manoeuvres) {
  const bool given = manoeuvres != nullptr && !manoeuvres->is_null();
  if (given && !manoeuvres->is_array()) throw base::kind_error("manoeuvres", "a list or None", *manoeuvres);

  if (!has_dynamics()) {
    base::Record skipped = base::Record::object();
    skipped["status"] = "skipped";
    skipped["requested"] = given && !manoeuvres->empty() ? *manoeuvres : base::Record::array();
    skipped["results"] = base::Record::array();
    skipped["reason"] = "No dynamics capability";
    return skipped;
  }

  base::Record requested = base::Record::array();
  if (given) {
    requested = *manoeuvres;
  } else {
    for (std::string_view name : kDefaultManoeuvres) requested.push_back(std::string(name));
  }
  // Every name is checked before the first run, so a bad one costs no run.
  for (const base::Record& name : requested) {
    if (!name.is_string()) throw base::kind_error("manoeuvre", "a str", name);
  }

  base::Record results = base::Record::array();
  base::Record failures = base::Record::array();
  for (const base::Record& name : requested) {
    try {
      results.push_back(simulate_dynamics({.manoeuvre = name, .verbose = false}));
    } catch (const base::Error& error) {
      // One failed run does not cost the others.
      base::Record failure = base::Record::object();
      failure["manoeuvre"] = name;
      failure["error"] = error.what();
      failures.push_back(std::move(failure));
    }
  }

  base::Record summary = base::Record::object();
  summary["status"] = "completed";
  summary["requested"] = std::move(requested);
  summary["results"] = std::move(results);
  summary["failures"] = std::move(failures);
  return summary;
}

void DynamicsMixin::persist_trajectory(const base::Record& result) {
  base::require_dict(result, "result");

  base::Record series = base::Record::object();
  if (const base::Record* value = base::find(result, "time_series"); value != nullptr && base::truthy(*value)) {
    series = *value;
  }
  const base::Record manoeuvre = base::get(result, "manoeuvre", "step_steer");

  // Outside components may fail in any way; each step's failure is only a
  // warning, so the caller's run is never lost to it.
  std::filesystem::path run_dir;
  try {
    run_dir = write_kpi_run_layer(product_dir(), "dynamics", manoeuvre, result);
  } catch (const std::exception& error) {
    logger().warning("Failed to write KPI run layer: %s", error.what());
  }

  try {
    const std::shared_ptr<platform::TrajectoryWriter> writer = platform::trajectory_writer().get();
    // The manoeuvre names a folder below the product only when it cannot
    // lead anywhere else.
    if (!is_plain_component(manoeuvre)) {
      const std::string reason = "unsafe manoeuvre name " + base::literal_form(manoeuvre);
      logger().warning("Failed to write trajectory layer: %s", reason.c_str());
      return;
    }
    const std::string& name = manoeuvre.get_ref<const std::string&>();
    if (run_dir.empty()) run_dir = product_dir() / "simulation_runs" / "dynamics" / name;
    writer->write_trajectory_layer(run_dir, series, name, base::stem(usd_path().string()));
  } catch (const std::exception& error) {
    logger().warning("Failed to write trajectory layer: %s", error.what());
  }
}

}  // namespace core::twin_motion
