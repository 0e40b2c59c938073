#include "agent_tools/aero/aero.h"

#include <utility>

#include "base/errors.h"
#include "base/utf8.h"
#include "base/value_text.h"

namespace agent_tools::aero {
namespace {

core::ProductHost& product_of(AgentContext& ctx) {
  if (!ctx.platform) throw base::AttributeError("'AgentContext' object has no attribute 'platform'");
  return *ctx.platform;
}

// The six-decimal text of a coefficient: 0 when absent or false; a value of
// another kind cannot take a fixed-point format.
std::string coefficient_text(const base::Record& record, std::string_view key) {
  const base::Record* value = base::find(record, key);
  if (value == nullptr || !base::truthy(*value)) return base::fixed(0.0, 6);
  if (!base::is_number(*value) && !value->is_boolean()) {
    throw base::ValueError("Unknown format code 'f' for object of type '" + std::string(base::type_name(*value)) +
                           "'");
  }
  return base::fixed(base::to_float(*value), 6);
}

std::string text_field(const base::Record& record, std::string_view key, std::string_view fallback) {
  const base::Record* value = record.is_object() ? base::find(record, key) : nullptr;
  return value == nullptr ? std::string(fallback) : base::value_text(*value);
}

base::Record fallback_solvers() {
  return base::Record::parse(R"([
    {"alias": "openfoam", "name": "OpenFOAM", "kind": "physics", "gpu": false},
    {"alias": "xlb", "name": "XLB", "kind": "physics", "gpu": true},
    {"alias": "domino", "name": "DoMINO", "kind": "surrogate", "gpu": false}])");
}

const base::Record& required(const base::Record& entry, std::string_view key) {
  const base::Record* value = base::find(entry, key);
  if (value == nullptr) throw base::KeyError("'" + std::string(key) + "'");
  return *value;
}

bool is_surrogate(const base::Record& entry) {
  const base::Record* kind = base::find(entry, "kind");
  return kind != nullptr && kind->is_string() && kind->get<std::string>() == "surrogate";
}

bool uses_gpu(const base::Record& entry) {
  const base::Record* gpu = base::find(entry, "gpu");
  return gpu != nullptr && base::truthy(*gpu);
}

base::Record schema(std::string_view name, std::string description, base::Record parameters) {
  base::Record function = base::Record::object();
  function["name"] = name;
  function["description"] = std::move(description);
  function["parameters"] = std::move(parameters);
  base::Record s = base::Record::object();
  s["type"] = "function";
  s["function"] = std::move(function);
  return s;
}

base::Record no_parameters() {
  base::Record p = base::Record::object();
  p["type"] = "object";
  p["properties"] = base::Record::object();
  return p;
}

const base::Record& arguments_record(const base::Record& arguments) {
  static const base::Record empty = base::Record::object();
  if (arguments.is_null()) return empty;
  if (!arguments.is_object()) throw base::kind_error("arguments", "a dict", arguments);
  return arguments;
}

}  // namespace

std::string run_simulation(AgentContext& ctx, const std::string& solver, std::int64_t steps) {
  core::ProductHost& product = product_of(ctx);
  (void)product.set_solver("aero", solver);
  core::SimulateOptions options;
  options.nprocs = 4;
  if (steps > 0) {
    options.timesteps = steps;
    options.iterations = steps;
  }
  base::Record result = product.simulate(options);
  ctx.last_aero_result = result;

  const base::Record* status = result.is_object() ? base::find(result, "status") : nullptr;
  if (status != nullptr && status->is_string() && status->get<std::string>() == "success") {
    return "SIMULATION COMPLETE (solver: " + text_field(result, "solver", solver) + "):\n" +
           "  Cd = " + coefficient_text(result, "cd") + "\n" +  //
           "  Cl = " + coefficient_text(result, "cl") + "\n" +  //
           "  CmPitch = " + coefficient_text(result, "cm_pitch") + "\n";
  }
  return "Simulation error: " + text_field(result, "error", "unknown");
}

std::string assess_aerodynamic_targets(AgentContext& ctx) {
  if (!ctx.last_aero_result) return "No simulation has been run yet. Call run_simulation first.";
  const base::Record evaluation = product_of(ctx).evaluate_gates(&*ctx.last_aero_result);
  const base::Record* gates = evaluation.is_object() ? base::find(evaluation, "gates") : nullptr;
  if (gates == nullptr || gates->empty()) return "No gates to report.";

  std::vector<std::string> lines{ctx.vname + " GATE RESULTS:"};
  bool failed = false;
  bool judged = false;  // a PASS, FAIL or NO_TOL line was printed
  for (const base::Record& g : *gates) {
    const std::string status = text_field(g, "status", "UNKNOWN");
    const std::string kpi = text_field(g, "kpi", "?");
    // A message that is absent, null or empty adds nothing to the line.
    const base::Record* message_value = g.is_object() ? base::find(g, "message") : nullptr;
    const std::string message =
        message_value != nullptr && base::truthy(*message_value) ? base::value_text(*message_value) : "";
    if (status == "PASS") {
      lines.push_back("  PASS: " + kpi);
      judged = true;
    } else if (status == "FAIL" || status == "NO_TOL") {
      lines.push_back("  " + status + ": " + kpi + (message.empty() ? "" : " — " + message));
      failed = true;
      judged = true;
    } else if (status == "NOT RUN") {
      lines.push_back("  SKIP: " + kpi + " (not run)");
    }
  }
  // With nothing judged (only skipped gates, or none printed) the targets
  // were not assessed: saying "ALL PASS" would report a failed run as a pass.
  lines.push_back(std::string("\nOverall: ") + (failed ? "GATES FAILED" : judged ? "ALL PASS" : "NOT EVALUATED"));
  return base::join(lines, "\n");
}

std::string get_range_competitiveness(AgentContext& ctx) {
  if (!ctx.last_aero_result) return "No aero simulation has been run yet. Call run_simulation first.";
  const base::Record& last = *ctx.last_aero_result;
  const base::Record* cd_value = last.is_object() ? base::find(last, "cd") : nullptr;
  const double cd = cd_value == nullptr || !base::truthy(*cd_value) ? 0.0 : base::to_float(*cd_value);
  const base::Record report = product_of(ctx).range_competitiveness(cd);
  return detail::format_range_report(report, ctx.vname);
}

ToolTable register_tools(std::shared_ptr<AgentContext> ctx, const base::Record* aero_solvers) {
  if (aero_solvers != nullptr && !aero_solvers->is_null() && !aero_solvers->is_array()) {
    throw base::kind_error("aero_solvers", "a list", *aero_solvers);
  }
  const base::Record solvers = aero_solvers == nullptr || aero_solvers->is_null() || aero_solvers->empty()
                                   ? fallback_solvers()
                                   : *aero_solvers;

  // In this order: every alias, the default (the first alias), then the
  // descriptions, which read the names; so a list that is wrong in several
  // ways always fails with the same error.
  base::Record aliases = base::Record::array();
  for (const base::Record& entry : solvers) {
    base::require_dict(entry, "aero solver entry");
    aliases.push_back(required(entry, "alias"));
  }
  if (!aliases[0].is_string()) throw base::kind_error("solver default", "a str", aliases[0]);
  const std::string default_solver = aliases[0].get<std::string>();

  std::vector<std::string> tool_items;
  std::vector<std::string> backend_items;
  for (const base::Record& entry : solvers) {
    const std::string alias_text = base::value_text(entry.at("alias"));
    const std::string name_text = base::value_text(required(entry, "name"));
    const bool gpu = uses_gpu(entry);
    const bool surrogate = is_surrogate(entry);
    tool_items.push_back("'" + alias_text + "' for " + name_text + (gpu ? " (fast GPU)" : "") +
                         (surrogate ? " (instant surrogate)" : ""));
    backend_items.push_back("'" + alias_text + "'=" + name_text + (gpu ? " (GPU, fast)" : "") +
                            (surrogate ? " (instant surrogate)" : "") +
                            (!gpu && !surrogate ? " (highest accuracy)" : ""));
  }
  base::Record solver_property = base::Record::object();
  solver_property["type"] = "string";
  solver_property["enum"] = aliases;
  solver_property["description"] =
      "Solver backend: " + base::join(backend_items, "; ") + ". Default is '" + default_solver + "'.";
  base::Record steps_property = base::Record::object();
  steps_property["type"] = "integer";
  steps_property["description"] =
      "Total simulation steps/iterations. Lower = faster, less converged. Default (0) uses the solver default. Use "
      "when the brief asks for fewer steps (e.g. '2000 steps', '100 iterations', 'quick run').";
  base::Record run_parameters = base::Record::object();
  run_parameters["type"] = "object";
  run_parameters["properties"]["solver"] = std::move(solver_property);
  run_parameters["properties"]["steps"] = std::move(steps_property);
  run_parameters["required"] = base::Record::array({"solver"});

  ToolTable table;
  table.push_back(
      {"run_simulation",
       [ctx, default_solver](const base::Record& arguments) {
         const base::Record& args = arguments_record(arguments);
         std::string solver = default_solver;
         if (const base::Record* s = base::find(args, "solver")) {
           if (!s->is_string()) throw base::kind_error("solver", "a str", *s);
           solver = s->get<std::string>();
         }
         std::int64_t steps = 0;
         if (const base::Record* n = base::find(args, "steps")) {
           if (!base::is_integer(*n)) throw base::kind_error("steps", "an int", *n);
           steps = n->get<std::int64_t>();
         }
         return run_simulation(*ctx, solver, steps);
       },
       schema("run_simulation",
              "Run CFD simulation. Choose solver based on the brief: " + base::join(tool_items, "; ") +
                  ". Returns Cd, Cl, CmPitch, cell count, convergence status.",
              std::move(run_parameters))});
  table.push_back({"assess_aerodynamic_targets",
                   [ctx](const base::Record&) { return assess_aerodynamic_targets(*ctx); },
                   schema("assess_aerodynamic_targets",
                          "Evaluate the last simulation against design_intent targets. No parameters needed — reads "
                          "from the platform's result store.",
                          no_parameters())});
  table.push_back({"get_range_competitiveness",
                   [ctx](const base::Record&) { return get_range_competitiveness(*ctx); },
                   schema("get_range_competitiveness",
                          "Analyse range competitiveness vs benchmarked competitors. No parameters needed — reads Cd "
                          "from the last simulation.",
                          no_parameters())});
  return table;
}

}  // namespace agent_tools::aero
