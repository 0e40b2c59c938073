// The solver registry: every solver the platform knows (its identity, its
// container and its physics domain) and every physics domain (KPIs, status,
// default solver). Both tables are fixed, built on first use and never changed.
//
//   auto aero = core::solver::default_solver_for("aero");   // the openfoam copy
//   const base::Record* xlb = core::solver::get_solver_config("xlb");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"

namespace core::solver {

// Host of the container registry that holds the solver images; every image
// reference is this host followed by "/ovimelhub/solver-<name>:latest".
inline constexpr std::string_view kContainerRegistryHost = "ghcr.io";

// The registry's own SolverRecord under exactly `alias` (case-sensitive, no
// trimming), or nullptr for an unknown alias. The record is shared and
// read-only; keys in order: name, version, domain, kind, differentiable,
// origin, [compatible_products], [run_as_root], image, entrypoint,
// [env_setup], gpu, container_type.
[[nodiscard]] const base::Record* get_solver_config(std::string_view alias);

// The registry's aliases in registry order: openfoam, xlb, domino, chrono.
[[nodiscard]] std::vector<std::string> all_solver_aliases();

// One DomainRecord per domain, in the order aero, dynamics, structural,
// thermal, crash, nvh. A DomainRecord holds, in order: "domain", "kpis",
// "status", "solvers" (copies of the domain's solver records, each followed by
// "domain_alias" and "_key" holding its alias; empty for a planned domain) and
// "default_solver" (an alias, or null).
[[nodiscard]] std::vector<base::Record> list_domains();

// The DomainRecord of exactly `domain` (case-sensitive), or nothing.
[[nodiscard]] std::optional<base::Record> get_domain(std::string_view domain);

// The same as list_domains().
[[nodiscard]] std::vector<base::Record> list_solvers_by_domain();

// The first solver of `domain` (exact comparison) whose lower-cased name, or
// whose alias, equals `name_or_alias` trimmed of surrounding white space and
// lower-cased. Returns a copy of its record followed by "domain_alias" (its
// alias; no "_key"), or nothing when none matches (an empty name included).
[[nodiscard]] std::optional<base::Record> find_solver(std::string_view domain,
                                                      std::string_view name_or_alias);

// The domain's default solver as find_solver returns it; nothing for an
// unknown domain or one without a default solver (the planned domains).
[[nodiscard]] std::optional<base::Record> default_solver_for(std::string_view domain);

namespace detail {
// Copies of the solver records whose "domain" equals `domain` exactly, in
// registry order, each followed by "domain_alias" and "_key" (its alias).
[[nodiscard]] std::vector<base::Record> solvers_for_domain(std::string_view domain);
}  // namespace detail

}  // namespace core::solver
