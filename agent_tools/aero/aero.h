// The agent's aerodynamic tools: run a CFD simulation with a chosen solver,
// assess the last result against the design-intent targets, and report EV
// range against the benchmarked competitors. Each tool is bound to the
// agent's context and described by a function-calling schema for the LLM.
//
//   auto ctx = std::make_shared<agent_tools::aero::AgentContext>();
//   ctx->platform = product;  ctx->vname = "Sedan";
//   agent_tools::aero::ToolTable tools = agent_tools::aero::register_tools(ctx);
//   std::string reply = tools[0].fn(base::Record{{"solver", "xlb"}, {"steps", 2000}});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "core/product_host/product_host.h"

namespace agent_tools::aero {

// The agent's state, owned by the agent; every tool keeps a reference to it
// and sees later changes. `platform` is read afresh at every call.
struct AgentContext {
  // The product under discussion; a tool called without one throws
  // base::AttributeError "'AgentContext' object has no attribute 'platform'".
  std::shared_ptr<core::ProductHost> platform;
  // The aero_result of the latest simulation run through the tools (a failed
  // one included); empty until the first run.
  std::optional<base::Record> last_aero_result;
  // The product's display name, used in report headings.
  std::string vname;
};

// A tool function: the model's argument record in, the reply text out.
using ToolFunction = std::function<std::string(const base::Record& arguments)>;

// One registered tool: its name, its function and its ToolSchema record
// {"type": "function", "function": {"name", "description", "parameters"}}.
struct Tool {
  std::string name;
  ToolFunction fn;
  base::Record schema;
};

// The tool table: "run_simulation", "assess_aerodynamic_targets",
// "get_range_competitiveness", in this order.
using ToolTable = std::vector<Tool>;

// Makes the three tools over `ctx`. `aero_solvers` is a list of solver
// entries ({"alias", "name", "kind", "gpu"}), or null (or an empty list) for
// openfoam, xlb and domino. The first alias is run_simulation's default
// solver; the aliases are its "enum". Throws base::TypeError
// "aero_solvers must be a list, not '<type>'" for another kind and
// "aero solver entry must be a dict, not '<type>'" for an entry that is not a
// record; then base::KeyError "'alias'" for an entry without one,
// base::TypeError "solver default must be a str, not '<type>'" when the first
// alias is not text, and base::KeyError "'name'" for an entry without a name,
// in that order. Two calls give two independent tables.
[[nodiscard]] ToolTable register_tools(std::shared_ptr<AgentContext> ctx, const base::Record* aero_solvers = nullptr);

// The tools' typed entry points.

// Selects `solver` for the "aero" domain, simulates (nprocs 4; with steps > 0
// also timesteps and iterations = steps), keeps the result in
// ctx.last_aero_result and replies
//   "SIMULATION COMPLETE (solver: xlb):\n  Cd = 0.289000\n  Cl = 0.012000\n  CmPitch = 0.000000\n"
// or "Simulation error: <error>" ("unknown" without one). Errors of the
// product (a rejected backend: ctx.last_aero_result unchanged) pass on.
[[nodiscard]] std::string run_simulation(AgentContext& ctx, const std::string& solver, std::int64_t steps = 0);

// The last result judged by the product's design-intent gates, one line per
// gate that has a status word, then an empty line and the verdict: "Overall:
// GATES FAILED" when a gate failed or had no tolerance, "Overall: ALL PASS"
// when at least one passed and none failed, "Overall: NOT EVALUATED" when no
// gate was judged at all (every aerodynamic gate is not run after a failed
// simulation).
[[nodiscard]] std::string assess_aerodynamic_targets(AgentContext& ctx);

// The fixed-format range report for the last result's drag coefficient.
[[nodiscard]] std::string get_range_competitiveness(AgentContext& ctx);

namespace detail {
// The report text of a RangeReport record for the product named `vname`.
[[nodiscard]] std::string format_range_report(const base::Record& report, const std::string& vname);
}  // namespace detail

}  // namespace agent_tools::aero
