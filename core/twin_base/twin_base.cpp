#include "core/twin_base/twin_base.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <string>
#include <system_error>

#include "base/errors.h"
#include "base/path_parts.h"
#include "base/value_text.h"
#include "core/reach_estimate/reach_estimate.h"
#include "core/solver/solver.h"
#include "core/twin_model/twin_model.h"
#include "platform/geometry_cache.h"
#include "platform/mcp_transport.h"
#include "platform/product_locator.h"
#include "platform/schema_migration.h"
#include "usd/fitted_value.h"
#include "usd/layer.h"
#include "usd/layer_edit.h"
#include "usd/stage.h"
#include "usd/value.h"

namespace core::twin_base {
namespace {

// Python's Path.parent: "." rather than "" for a bare file name.
std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// The setter's keywords and the attributes each one writes on the default
// prim. The tolerance rows write the attributes the twin reader takes the
// tolerances from (cdTolerance, clTolerance, cmTolerance) and the older
// targetClTolerance / targetCmPitchTolerance, so an edit shows after the reload.
struct TargetRow {
  std::string_view keyword;
  std::vector<std::string_view> attributes;
};

const std::vector<std::string_view>* target_attributes(std::string_view keyword) {
  static const std::vector<TargetRow> kTargetMap = {
      {"cd", {"targetCd"}},
      {"cl", {"targetCl"}},
      {"cm_pitch", {"targetCmPitch"}},
      {"cd_tolerance", {"cdTolerance"}},
      {"cl_tolerance", {"clTolerance", "targetClTolerance"}},
      {"cm_tolerance", {"cmTolerance", "targetCmPitchTolerance"}},
  };
  for (const TargetRow& row : kTargetMap) {
    if (row.keyword == keyword) return &row.attributes;
  }
  return nullptr;
}

base::Record value_or_null(const base::Record& record, std::string_view key) {
  return base::get(record, key, nullptr);
}

}  // namespace

// ------------------------------------------------------------------ detail tables

namespace detail {

std::string normalise_domain(std::string_view domain) {
  if (domain == "aerodynamics") return "aero";
  return std::string(domain);
}

std::optional<std::string> domain_default_solver(std::string_view domain) {
  if (domain == "aerodynamics" || domain == "aero") return "openfoam";
  if (domain == "dynamics") return "chrono";
  return std::nullopt;
}

const std::vector<std::string>* domain_valid_backends(std::string_view domain) {
  // Kept in ascending order: the error message lists them so.
  static const std::vector<std::string> aero = {"auto", "domino", "openfoam", "xlb"};
  static const std::vector<std::string> dynamics = {"auto", "chrono"};
  if (domain == "aerodynamics" || domain == "aero") return &aero;
  if (domain == "dynamics") return &dynamics;
  return nullptr;
}

std::vector<std::string> list_openfoam_templates() {
  // Capabilities are advisory: a server that cannot be asked, for whatever
  // reason, means "no templates", never an error.
  try {
    std::shared_ptr<platform::McpTransport> transport = platform::mcp_transport().get();
    base::Record parsed;
    {
      std::unique_ptr<platform::McpSession> session = transport->mcp_connect("openfoam");
      const base::Record reply = session->call_tool("list_templates", base::Record::object());
      parsed = transport->parse_tool_result(reply);
    }
    std::vector<std::string> names;
    if (!parsed.is_array()) return names;
    for (const base::Record& item : parsed) names.push_back(base::value_text(item));
    return names;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace detail

// ------------------------------------------------------------------ construction and loading

TwinBase::TwinBase(std::filesystem::path usd_path, base::Record vehicle) {
  base::require_dict(vehicle, "vehicle");
  usd_path_ = std::move(usd_path);
  vehicle_ = std::move(vehicle);
}

TwinBase::Loaded TwinBase::read_twin(const std::string& name_or_path) {
  // Both components are taken before the argument is looked at, so a missing
  // one fails every call, also one with an explicit file path.
  const std::shared_ptr<platform::ProductLocator> locator = platform::product_locator().get();
  const std::shared_ptr<platform::GeometryCache> cache = platform::geometry_cache().get();

  std::filesystem::path root;
  // The text taken as a path: "a//b/./sedan.usda/" names a/b/sedan.usda.
  const std::string as_path = base::normalize(name_or_path);
  const std::string suffix = base::suffix(as_path);
  // A NUL would cut the text short at the file system and name another file;
  // such a text is never taken as a path.
  const bool plain_text = name_or_path.find('\0') == std::string::npos;
  std::error_code ec;
  if ((suffix == ".usda" || suffix == ".usdc") && plain_text &&
      std::filesystem::exists(std::filesystem::path(as_path), ec)) {
    root = std::filesystem::canonical(std::filesystem::path(as_path));
  } else {
    root = locator->find_product_usd(name_or_path);
  }
  cache->resolve_product_geometry(parent_or_dot(root));
  base::Record vehicle = core::twin_model::load_product(root);
  return Loaded{std::move(root), std::move(vehicle)};
}

// ------------------------------------------------------------------ identity

std::filesystem::path TwinBase::product_dir() const { return parent_or_dot(usd_path_); }

std::string TwinBase::name() const {
  if (const base::Record* vehicle_name = base::find(vehicle_, "vehicle_name")) return base::value_text(*vehicle_name);
  return base::stem(usd_path_.string());
}

bool TwinBase::has_dynamics() const {
  // The wheelbase is not read when the mass test fails.
  return base::compare_number(base::get(vehicle_, "mass", 0), base::Comparison::greater, 500) &&
         base::compare_number(base::get(vehicle_, "wheelbase", 0), base::Comparison::greater, 0);
}

bool TwinBase::has_range_competitiveness() const {
  static constexpr std::array<std::string_view, 6> kProductionBodies = {"sedan",  "suv",    "hatchback",
                                                                         "coupe", "estate", "mpv"};
  // A record the twin reader built holds the body type under "body_style";
  // a caller's own record may name it "type".
  const base::Record* body = base::find(vehicle_, "type");
  if (body == nullptr) body = base::find(vehicle_, "body_style");
  if (body == nullptr || !body->is_string()) return false;
  const std::string& text = body->get_ref<const std::string&>();
  return std::find(kProductionBodies.begin(), kProductionBodies.end(), text) != kProductionBodies.end();
}

base::Record TwinBase::targets() const {
  base::Record t = base::Record::object();
  t["cd"] = value_or_null(vehicle_, "target_cd");
  t["cl"] = value_or_null(vehicle_, "target_cl");
  t["cm_pitch"] = value_or_null(vehicle_, "target_cm");
  t["target_cd_tol"] = value_or_null(vehicle_, "target_cd_tol");
  t["target_cl_tol"] = value_or_null(vehicle_, "target_cl_tol");
  t["target_cm_tol"] = value_or_null(vehicle_, "target_cm_tol");
  if (has_dynamics()) {
    t["lateral_g"] = base::get(vehicle_, "target_lateral_g", 0.8);
    t["yaw_rate_dps"] = base::get(vehicle_, "target_yaw_rate_dps", 15.0);
    t["roll_angle_deg"] = base::get(vehicle_, "target_roll_angle_deg", 3.0);
  }
  return t;
}

std::string TwinBase::product_identifier() const {
  const std::string root = usd_path_.string();
  std::string dir = base::parent(root);
  std::vector<std::string> names;
  for (std::string dir_name = base::name(dir); !dir_name.empty() && dir_name != "products";
       dir_name = base::name(dir)) {
    names.push_back(dir_name);
    dir = base::parent(dir);
  }
  if (names.empty()) return base::parent_name(root);
  // Collected innermost first: the programme is the outermost name.
  if (names.size() == 1) return names.front();
  return names.back() + ":" + names.front();
}

base::Record TwinBase::metadata(const std::string& action) const {
  base::Record banner = base::Record::object();
  banner["product"] = name();
  banner["product_id"] = product_identifier();
  banner["action"] = action;
  return banner;
}

std::string TwinBase::text_form() const {
  return "Ovimel(" + name() + ", cd_target=" + base::value_text(targets()["cd"]) + ")";
}

std::ostream& operator<<(std::ostream& out, const TwinBase& twin) { return out << twin.text_form(); }

// ------------------------------------------------------------------ views

base::Record TwinBase::benchmarks() const {
  base::Record b = base::Record::object();
  b["cd"] = value_or_null(vehicle_, "benchmark_cd");
  b["cl"] = value_or_null(vehicle_, "benchmark_cl");
  b["cm_pitch"] = value_or_null(vehicle_, "benchmark_cm");
  b["source"] = base::get(vehicle_, "benchmark_source", "");
  return b;
}

base::Record TwinBase::current() const {
  base::Record c = base::Record::object();
  c["cd"] = value_or_null(vehicle_, "current_cd");
  c["cl"] = value_or_null(vehicle_, "current_cl");
  c["cm_pitch"] = value_or_null(vehicle_, "current_cm");
  if (has_dynamics()) {
    c["lateral_g"] = value_or_null(vehicle_, "current_lateral_g");
    c["yaw_rate_dps"] = value_or_null(vehicle_, "current_yaw_rate_dps");
    c["roll_angle_deg"] = value_or_null(vehicle_, "current_roll_angle_deg");
  }
  return c;
}

std::vector<base::Record> TwinBase::simulations() const { return core::twin_model::load_product_history(usd_path_); }

base::Record TwinBase::export_info(const std::string& format) const {
  if (format != "usd") throw base::ValueError("Unknown format: " + format + ". Supported: usd");
  base::Record info = base::Record::object();
  info["format"] = "USD";
  info["path"] = usd_path_.string();
  return info;
}

base::Record TwinBase::diff(const core::ProductHost& other) const {
  return core::twin_model::diff_products(usd_path_, other.usd_path());
}

base::Record TwinBase::range_competitiveness(double cd) {
  return core::reach_estimate::range_competitiveness(vehicle_, usd_path_, cd);
}

// ------------------------------------------------------------------ target editing

base::Record TwinBase::set_targets(const base::Record& targets) {
  base::require_dict(targets, "targets");
  const std::string path_text = usd_path_.string();
  base::Record written = base::Record::object();

  usd::edit_layer(usd_path_, [&](usd::Layer& layer) {
    // The stage's edit target is the root layer: its opinion outweighs the
    // sublayer that defines the target, which stays as it is.
    const std::shared_ptr<usd::Stage> stage = usd::Stage::open(layer.shared_from_this());
    const usd::Prim prim = stage->default_prim();
    if (!prim) throw base::RuntimeError("No default prim in " + path_text);

    struct Edit {
      std::string keyword;
      std::vector<std::string> names;
      double value;
      const base::Record* given;
    };
    // Every value is converted before the first one is authored.
    std::vector<Edit> edits;
    for (auto it = targets.begin(); it != targets.end(); ++it) {
      const std::vector<std::string_view>* attributes = target_attributes(it.key());
      if (attributes == nullptr) continue;
      std::vector<std::string> present;
      for (std::string_view legacy : *attributes) {
        // Readers prefer the namespaced twin: both get the value.
        for (const std::string& attr_name : {std::string(legacy), platform::new_name(legacy)}) {
          if (std::find(present.begin(), present.end(), attr_name) == present.end() &&
              prim.has_attribute(attr_name)) {
            present.push_back(attr_name);
          }
        }
      }
      if (present.empty()) continue;
      edits.push_back(Edit{it.key(), std::move(present), base::to_float(it.value()), &it.value()});
    }
    for (const Edit& edit : edits) {
      for (const std::string& attr_name : edit.names) {
        const usd::Attribute attr = prim.attribute(attr_name);
        attr.set(usd::fitted_number(attr.type_name(), edit.value));
      }
      written[edit.keyword] = *edit.given;
    }
  });

  vehicle_ = core::twin_model::load_product(usd_path_);
  base::Record update = base::Record::object();
  update["status"] = "updated";
  update["targets"] = std::move(written);
  return update;
}

// ------------------------------------------------------------------ solver selection

base::Record TwinBase::set_solver(const std::string& domain, const std::string& backend_given) {
  const std::string backend = backend_given == "surrogate" ? std::string("auto") : backend_given;

  // The table is keyed by the domain as given, not normalised.
  if (const std::vector<std::string>* valid = detail::domain_valid_backends(domain)) {
    if (std::find(valid->begin(), valid->end(), backend) == valid->end()) {
      std::string options = "[";
      for (std::size_t i = 0; i < valid->size(); ++i) {
        if (i > 0) options += ", ";
        options += base::literal_form((*valid)[i]);
      }
      options += "]";
      throw base::ValueError("Unknown backend " + base::literal_form(backend) + " for domain " +
                             base::literal_form(domain) + ". Options: " + options);
    }
  }

  const base::Record* record = core::solver::get_solver_config(backend);
  if (record != nullptr && record->is_object() && !record->empty()) {
    const base::Record* compatible = base::find(*record, "compatible_products");
    if (compatible != nullptr && !compatible->is_null()) {
      const std::string display_name = name();
      auto listed = [compatible](const std::string& text) {
        return std::any_of(compatible->begin(), compatible->end(),
                           [&text](const base::Record& item) { return item.is_string() && item == text; });
      };
      if (!listed(display_name) && !listed(product_identifier())) {
        std::string names;
        bool first = true;
        for (const base::Record& item : *compatible) {
          if (!first) names += ", ";
          names += base::value_text(item);
          first = false;
        }
        throw base::ValueError(base::value_text(base::get(*record, "name")) + " is not compatible with " +
                               base::literal_form(display_name) + ". Compatible: " + names);
      }
    }
  }

  solver_backend_[detail::normalise_domain(domain)] = backend;
  base::Record selection = base::Record::object();
  selection["status"] = "selected";
  selection["domain"] = domain;
  selection["backend"] = backend;
  selection["product"] = name();
  return selection;
}

std::string TwinBase::get_solver_backend(const std::string& domain) const {
  const std::string key = detail::normalise_domain(domain);
  if (auto it = solver_backend_.find(key); it != solver_backend_.end()) return it->second;
  return detail::domain_default_solver(key).value_or("openfoam");
}

std::pair<std::string, base::Record> TwinBase::resolve_dispatch_backend(
    const std::string& domain, const core::ResolveDispatchOptions& options) const {
  if (options.conditions != nullptr && !options.conditions->is_null() && !options.conditions->is_object()) {
    throw base::kind_error("conditions", "a dict or None", *options.conditions);
  }
  const std::string backend = get_solver_backend(domain);
  if (backend == "auto") return {detail::domain_default_solver(domain).value_or("openfoam"), nullptr};
  return {backend, nullptr};
}

// ------------------------------------------------------------------ capabilities

base::Record TwinBase::capabilities() const {
  const std::string dir_name = base::name(product_dir().string());
  const std::vector<std::string> templates = detail::list_openfoam_templates();

  base::Record map = base::Record::object();
  for (const base::Record& domain_record : core::solver::list_domains()) {
    const base::Record* domain_value = base::find(domain_record, "domain");
    if (domain_value == nullptr) throw base::KeyError(base::literal_form("domain"));
    const std::string domain = base::value_text(*domain_value);

    bool available = false;
    if (domain == "aerodynamics" || domain == "aero") {
      available = std::find(templates.begin(), templates.end(), dir_name) != templates.end();
    } else if (domain == "dynamics") {
      available = has_dynamics();
    }

    const std::optional<base::Record> fallback = core::solver::default_solver_for(domain);
    const bool has_default = fallback && fallback->is_object() && !fallback->empty();
    base::Record entry = base::Record::object();
    entry["available"] = available;
    if (has_default) {
      const base::Record* solver_name = base::find(*fallback, "name");
      if (solver_name == nullptr) throw base::KeyError(base::literal_form("name"));
      entry["solver"] = *solver_name;
      entry["version"] = base::get(*fallback, "version");
    } else {
      entry["solver"] = nullptr;
      entry["version"] = nullptr;
    }
    entry["surrogate"] = false;
    const base::Record* status = base::find(domain_record, "status");
    if (status == nullptr) throw base::KeyError(base::literal_form("status"));
    entry["status"] = *status;
    const base::Record* list = base::find(domain_record, "solvers");
    entry["solver_count"] = (list != nullptr && list->is_array()) ? list->size() : std::size_t{0};
    map[domain] = std::move(entry);
  }
  return map;
}

std::vector<base::Record> TwinBase::solvers() { return core::solver::list_domains(); }

std::optional<base::Record> TwinBase::solver(std::string_view domain) { return core::solver::get_domain(domain); }

base::Record TwinBase::set_geometry(const std::filesystem::path& stl_path) const {
  const std::string text = base::normalize(stl_path.string());
  struct stat info {};
  // A NUL would cut the text short at the file system: nothing exists there.
  // The path is looked at in its normalised form, as it is reported: a
  // trailing "/" after a file name, or an empty text (".") change nothing.
  const bool found = text.find('\0') == std::string::npos && ::stat(text.c_str(), &info) == 0;
  if (!found) throw base::FileNotFoundError("STL not found: " + text);

  const std::string suffix = base::suffix(text);
  std::string lowered = suffix;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered != ".stl") throw base::ValueError("Expected .stl file, got: " + suffix);

  base::Record accepted = base::Record::object();
  accepted["status"] = "accepted";
  accepted["path"] = text;
  accepted["size_mb"] = base::round_half_even(static_cast<double>(info.st_size) / 1000000.0, 2);
  accepted["note"] = "Geometry registered. Run --prepare-cfd to rebuild CFD case.";
  return accepted;
}

}  // namespace core::twin_base
