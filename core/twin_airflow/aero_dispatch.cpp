// Aerodynamic dispatch: the case document for the chosen backend, handed to a
// new solver client per run.
#include <memory>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/record.h"
#include "base/value_text.h"
#include "core/fvm_job/fvm_job.h"
#include "core/lbm_job/lbm_job.h"
#include "core/twin_airflow/twin_airflow.h"
#include "platform/mcp_solver_client.h"

namespace core::twin_airflow {
namespace {

// A count that may be null: null stays null, a number becomes an integer.
base::Record optional_count(const base::Record& value, std::string_view name) {
  if (value.is_null()) return nullptr;
  return base::int_argument(value, name);
}

// The host's vehicle record; a missing (empty) one reads as an empty record.
const base::Record& vehicle_record(const ProductHost& host) {
  static const base::Record empty = base::Record::object();
  const base::Record& vehicle = host.vehicle();
  return base::truthy(vehicle) ? vehicle : empty;
}

// The client's reply must be a record; the OpenFOAM and DoMINO paths also pass
// a null reply on.
base::Record checked_reply(base::Record reply, bool null_allowed) {
  if (reply.is_object() || (null_allowed && reply.is_null())) return reply;
  throw base::kind_error("aero_result", "a dict", reply);
}

}  // namespace

base::Record AeroMixin::simulate(const SimulateOptions& options) {
  // Every argument is checked before anything is read, printed or sent.
  const std::int64_t nprocs = base::int_argument(options.nprocs, "nprocs");
  const base::Record iterations = optional_count(options.iterations, "iterations");
  base::Record body_resolution = optional_count(options.body_resolution, "body_resolution");
  const base::Record timesteps = optional_count(options.timesteps, "timesteps");

  base::Record conditions = base::Record::object();
  for (const char* key : {"freestream_velocity", "yaw_deg"}) {
    const base::Record* value = base::find(vehicle_record(*this), key);
    if (value != nullptr && !value->is_null()) conditions[key] = base::to_float(*value);
  }
  const std::string backend = resolve_dispatch_backend("aero", {.conditions = &conditions}).first;

  if (backend == "xlb") {
    if (body_resolution.is_null()) body_resolution = optional_count(xlb_body_resolution(), "body_resolution");
    return dispatch_aero_xlb({.body_resolution = std::move(body_resolution), .timesteps = timesteps});
  }

  // Bound before any case is built or line printed, so a missing client
  // leaves no trace.
  const std::shared_ptr<platform::SolverMCPClientFactory> clients = platform::mcp_solver_client().get();

  if (backend == "domino") {
    // The surrogate takes the OpenFOAM case document with a single process
    // and no iteration count; the caller's counts are not sent.
    std::string case_yaml =
        fvm_job::build_case_yaml_openfoam(vehicle_record(*this), usd_path(), {.nprocs = 1, .iterations = nullptr});
    *out_ << " Aero backend: DoMINO NIM\n" << std::flush;
    base::Record arguments = base::Record::object();
    arguments["solver"] = "domino";
    arguments["case_yaml"] = std::move(case_yaml);
    return checked_reply(clients->create()->simulate_aero(product_dir_name(*this), arguments), true);
  }

  if (backend != "openfoam") {
    *out_ << " Warning: unknown aero backend " << base::literal_form(backend) << ", falling back to OpenFOAM\n"
          << std::flush;
  }
  std::string case_yaml = fvm_job::build_case_yaml_openfoam(vehicle_record(*this), usd_path(),
                                                            {.nprocs = nprocs, .iterations = iterations});
  *out_ << " Aero backend: OpenFOAM\n" << std::flush;
  base::Record arguments = base::Record::object();
  arguments["nprocs"] = nprocs;
  arguments["iterations"] = iterations;  // null when none: the solver's own count
  arguments["case_yaml"] = std::move(case_yaml);
  return checked_reply(clients->create()->simulate_aero(product_dir_name(*this), arguments), true);
}

base::Record AeroMixin::dispatch_aero_xlb(const DispatchAeroXlbOptions& options) {
  const base::Record body_resolution = optional_count(options.body_resolution, "body_resolution");
  const base::Record timesteps = optional_count(options.timesteps, "timesteps");

  const std::shared_ptr<platform::SolverMCPClientFactory> clients = platform::mcp_solver_client().get();
  const std::string product = product_dir_name(*this);

  // A count left out takes the builder's default.
  lbm_job::BuildCaseYamlXlbOptions builder;
  if (!body_resolution.is_null()) builder.body_resolution = body_resolution;
  if (!timesteps.is_null()) builder.timesteps = timesteps;
  std::string case_yaml = lbm_job::build_case_yaml_xlb(vehicle_record(*this), usd_path(), builder);
  *out_ << " Aero backend: XLB GPU LBM\n" << std::flush;

  base::Record arguments = base::Record::object();
  arguments["product_name"] = product;
  arguments["case_yaml"] = std::move(case_yaml);
  base::Record reply = checked_reply(clients->create()->simulate_aero_xlb(arguments), false);

  // A reported status stands: one of the failure statuses, or any other
  // value (null included).
  if (base::has_key(reply, "status")) return reply;
  if (base::has_key(reply, "cd")) {
    reply["status"] = "success";
  } else {
    // Neither a status nor a drag coefficient: the run produced nothing usable.
    reply["status"] = "error";
    if (!base::has_key(reply, "error")) reply["error"] = "XLB reply has neither status nor cd";
  }
  return reply;
}

}  // namespace core::twin_airflow
