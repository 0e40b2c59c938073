#include "core/solver/solver.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "base/utf8.h"

namespace core::solver {
namespace {

std::string image_ref(std::string_view path) {
  return std::string(kContainerRegistryHost) + std::string(path);
}

// Records are built by assignment, key by key: the insertion order is the
// order every caller sees.
base::Record make_solvers() {
  base::Record solvers = base::Record::object();

  base::Record openfoam = base::Record::object();
  openfoam["name"] = "OpenFOAM";
  openfoam["version"] = "v2312";
  openfoam["domain"] = "aero";
  openfoam["kind"] = "physics";
  openfoam["differentiable"] = false;
  openfoam["origin"] = "internal";
  openfoam["image"] = image_ref("/ovimelhub/solver-openfoam:latest");
  openfoam["entrypoint"] = base::Record::array({"python3", "-m", "ovimel_openfoam.solver_runner", "/case"});
  openfoam["env_setup"] = "source /usr/lib/openfoam/openfoam2312/etc/bashrc && ";
  openfoam["gpu"] = false;
  openfoam["container_type"] = "per-call";
  solvers["openfoam"] = std::move(openfoam);

  base::Record xlb = base::Record::object();
  xlb["name"] = "XLB";
  xlb["version"] = "main";
  xlb["domain"] = "aero";
  xlb["kind"] = "physics";
  xlb["differentiable"] = true;
  xlb["origin"] = "internal";
  xlb["image"] = image_ref("/ovimelhub/solver-xlb:latest");
  xlb["entrypoint"] = base::Record::array({"python", "-m", "ovimel_xlb.solver_runner", "--case", "/case"});
  xlb["gpu"] = true;
  xlb["container_type"] = "per-call";
  solvers["xlb"] = std::move(xlb);

  base::Record domino = base::Record::object();
  domino["name"] = "DoMINO";
  domino["version"] = "2.0.0";
  domino["domain"] = "aero";
  domino["kind"] = "surrogate";
  domino["differentiable"] = false;
  domino["origin"] = "external/drivaerml";
  domino["compatible_products"] = base::Record::array({"drivaer-notchback"});
  domino["image"] = image_ref("/ovimelhub/solver-domino-stl:latest");
  domino["entrypoint"] = base::Record::array({"python", "/solver/solver_runner.py", "/case"});
  domino["gpu"] = false;
  domino["container_type"] = "per-call";
  solvers["domino"] = std::move(domino);

  base::Record chrono = base::Record::object();
  chrono["name"] = "Chrono";
  chrono["version"] = "9.0.1";
  chrono["domain"] = "dynamics";
  chrono["kind"] = "physics";
  chrono["differentiable"] = false;
  chrono["origin"] = "internal";
  chrono["run_as_root"] = true;
  chrono["image"] = image_ref("/ovimelhub/solver-chrono:latest");
  chrono["entrypoint"] = base::Record::array({"python", "/solver/solver_runner.py"});
  chrono["gpu"] = false;
  chrono["container_type"] = "per-call";
  solvers["chrono"] = std::move(chrono);

  return solvers;
}

base::Record domain_entry(std::initializer_list<const char*> kpis, const char* status,
                          const char* default_solver) {
  base::Record entry = base::Record::object();
  entry["kpis"] = base::Record::array();
  for (const char* k : kpis) entry["kpis"].push_back(k);
  entry["status"] = status;
  entry["default_solver"] = default_solver ? base::Record(default_solver) : base::Record(nullptr);
  return entry;
}

base::Record make_domain_meta() {
  base::Record meta = base::Record::object();
  meta["aero"] = domain_entry({"cd", "cl", "cm_pitch"}, "active", "openfoam");
  meta["dynamics"] =
      domain_entry({"lateral_g", "yaw_rate_dps", "roll_angle_deg", "speed_kmh"}, "active", "chrono");
  meta["structural"] =
      domain_entry({"max_stress", "max_displacement", "safety_factor"}, "planned", nullptr);
  meta["thermal"] = domain_entry({"max_temp", "heat_rejection", "coolant_delta_t"}, "planned", nullptr);
  meta["crash"] = domain_entry({"peak_decel", "intrusion", "hic"}, "planned", nullptr);
  meta["nvh"] = domain_entry({"modal_freq", "spl", "transfer_function"}, "planned", nullptr);
  return meta;
}

const base::Record& solvers_table() {
  static const base::Record table = make_solvers();
  return table;
}

const base::Record& domain_meta() {
  static const base::Record table = make_domain_meta();
  return table;
}

base::Record domain_record(const std::string& name, const base::Record& entry) {
  base::Record record = base::Record::object();
  record["domain"] = name;
  record["kpis"] = entry["kpis"];
  record["status"] = entry["status"];
  base::Record solvers = base::Record::array();
  for (base::Record& s : detail::solvers_for_domain(name)) solvers.push_back(std::move(s));
  record["solvers"] = std::move(solvers);
  record["default_solver"] = entry["default_solver"];
  return record;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Surrounding white space in the Unicode sense (a no-break space included),
// then lower case; the names and aliases are ASCII.
std::string trimmed_lower(std::string_view text) { return ascii_lower(base::strip(text)); }

}  // namespace

const base::Record* get_solver_config(std::string_view alias) {
  return base::find(solvers_table(), alias);
}

std::vector<std::string> all_solver_aliases() {
  std::vector<std::string> aliases;
  for (const auto& [alias, record] : solvers_table().items()) aliases.push_back(alias);
  return aliases;
}

std::vector<base::Record> list_domains() {
  std::vector<base::Record> domains;
  for (const auto& [name, entry] : domain_meta().items()) domains.push_back(domain_record(name, entry));
  return domains;
}

std::optional<base::Record> get_domain(std::string_view domain) {
  const base::Record* entry = base::find(domain_meta(), domain);
  if (!entry) return std::nullopt;
  return domain_record(std::string(domain), *entry);
}

std::vector<base::Record> list_solvers_by_domain() { return list_domains(); }

std::optional<base::Record> find_solver(std::string_view domain, std::string_view name_or_alias) {
  const std::string needle = trimmed_lower(name_or_alias);
  for (const auto& [alias, record] : solvers_table().items()) {
    if (record["domain"].get_ref<const std::string&>() != domain) continue;
    if (ascii_lower(record["name"].get_ref<const std::string&>()) == needle || alias == needle) {
      base::Record copy = record;
      copy["domain_alias"] = alias;
      return copy;
    }
  }
  return std::nullopt;
}

std::optional<base::Record> default_solver_for(std::string_view domain) {
  const base::Record* entry = base::find(domain_meta(), domain);
  if (!entry) return std::nullopt;
  const base::Record& alias = (*entry)["default_solver"];
  if (!base::truthy(alias)) return std::nullopt;
  return find_solver(domain, alias.get_ref<const std::string&>());
}

namespace detail {

std::vector<base::Record> solvers_for_domain(std::string_view domain) {
  std::vector<base::Record> out;
  for (const auto& [alias, record] : solvers_table().items()) {
    if (record["domain"].get_ref<const std::string&>() != domain) continue;
    base::Record copy = record;
    copy["domain_alias"] = alias;
    copy["_key"] = alias;
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace detail
}  // namespace core::solver
