// TwinBase: the identity mixin of the product object. It holds the product's
// state (root USD path, vehicle record, chosen backend per domain), loads a
// product by name or path, and offers identity, views of targets, results and
// benchmarks, the target editor, solver selection, capabilities and the EV
// range comparison. The other mixins reach this state through ProductHost.
//
//   auto twin = core::twin_base::TwinBase::load<ProductTwin>("sedan");
//   twin->set_solver("aero", "xlb");
//   twin->set_targets(base::Record{{"cd", 0.27}});
#pragma once

#include <concepts>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.h"
#include "core/product_host/product_host.h"

namespace core::twin_base {

class TwinBase : public virtual core::ProductHost {
 public:
  // Stores both arguments as they are; reads and checks nothing about the
  // path. Throws base::TypeError "vehicle must be a dict, not '<kind>'" when
  // `vehicle` is not a record.
  TwinBase(std::filesystem::path usd_path, base::Record vehicle);

  // Makes a `Product` (the class the caller asks for, constructible from a
  // root path and a vehicle record) from a product name or a root file path:
  //   1. the product locator and the geometry cache are taken from their
  //      slots (base::ImportError when one is empty, whatever the argument);
  //   2. a text that, taken as a path (normalised: "x//sedan.usda/" is
  //      x/sedan.usda), ends in ".usda" or ".usdc" (case-sensitive) and names
  //      an existing file is the root, made absolute with links resolved;
  //   3. any other text goes to the product locator exactly as given;
  //   4. the geometry cache resolves the root's directory;
  //   5. twin_model::load_product reads the vehicle record.
  // Errors of the locator, the cache and the reader pass unchanged.
  template <class Product>
    requires std::derived_from<Product, TwinBase> &&
             std::constructible_from<Product, std::filesystem::path, base::Record>
  [[nodiscard]] static std::unique_ptr<Product> load(const std::string& name_or_path) {
    Loaded loaded = read_twin(name_or_path);
    return std::make_unique<Product>(std::move(loaded.usd_path), std::move(loaded.vehicle));
  }

  // ---------------------------------------------------------------- state
  [[nodiscard]] const std::filesystem::path& usd_path() const override { return usd_path_; }
  // The parent of usd_path() ("." for a bare file name).
  [[nodiscard]] std::filesystem::path product_dir() const override;
  [[nodiscard]] const base::Record& vehicle() const override { return vehicle_; }
  // Null unless a caller set it.
  [[nodiscard]] base::Record xlb_body_resolution() const override { return xlb_body_resolution_; }
  void set_xlb_body_resolution(base::Record value) { xlb_body_resolution_ = std::move(value); }

  // ---------------------------------------------------------------- identity
  // The record's "vehicle_name" when it holds the key (its value text, an
  // empty text included), else the root file's stem.
  [[nodiscard]] std::string name() const override;
  // A shallow copy of the vehicle record.
  [[nodiscard]] base::Record specs() const { return vehicle_; }
  // "mass" > 500 and "wheelbase" > 0 (a missing key counts as 0). Throws
  // base::TypeError when a value cannot be compared with a number.
  [[nodiscard]] bool has_dynamics() const override;
  // The body type ("type" when the record holds it, else "body_style") is one
  // of sedan, suv, hatchback, coupe, estate, mpv (exact comparison).
  [[nodiscard]] bool has_range_competitiveness() const;
  // DesignTargets: "cd", "cl", "cm_pitch", "target_cd_tol", "target_cl_tol",
  // "target_cm_tol" (null when the record lacks the key), then with dynamics
  // "lateral_g", "yaw_rate_dps", "roll_angle_deg" (0.8, 15.0, 3.0 when absent).
  [[nodiscard]] base::Record targets() const override;
  // The programme-and-variant identifier from the directories above the root
  // file, up to one named "products": "sedan", "sedan:sport", "a:c" (middle
  // names dropped); with no directory name, the parent's name.
  [[nodiscard]] std::string product_identifier() const override;
  // {"product": name(), "product_id": product_identifier(), "action": action}.
  [[nodiscard]] base::Record metadata(const std::string& action) const;
  // "Ovimel(<name>, cd_target=<targets()["cd"] as value text>)".
  [[nodiscard]] std::string text_form() const;

  // ---------------------------------------------------------------- views
  // {"cd", "cl", "cm_pitch"} from "benchmark_*" (null when absent), "source"
  // from "benchmark_source" ("" when absent).
  [[nodiscard]] base::Record benchmarks() const;
  // {"cd", "cl", "cm_pitch"} from "current_*", then with dynamics
  // "lateral_g", "yaw_rate_dps", "roll_angle_deg"; null when absent.
  [[nodiscard]] base::Record current() const;
  // The results history read anew from the twin (twin_model errors pass).
  [[nodiscard]] std::vector<base::Record> simulations() const;
  [[nodiscard]] std::vector<base::Record> history() const { return simulations(); }
  // {"format": "USD", "path": <root path text>}; writes nothing. Throws
  // base::ValueError "Unknown format: <format>. Supported: usd" for any
  // format other than "usd" (case-sensitive).
  [[nodiscard]] base::Record export_info(const std::string& format = "usd") const;
  // twin_model::diff_products of this product's root and `other`'s.
  [[nodiscard]] base::Record diff(const core::ProductHost& other) const;
  // reach_estimate::range_competitiveness of the vehicle record, the root
  // path and `cd`.
  [[nodiscard]] base::Record range_competitiveness(double cd) override;

  // ---------------------------------------------------------------- target editing
  // Writes design targets into the root layer under the layer lock, then
  // reloads the vehicle record. `targets` maps keywords to numbers or texts
  // holding numbers, in the caller's order:
  //   "cd" -> targetCd, "cl" -> targetCl, "cm_pitch" -> targetCmPitch,
  //   "cd_tolerance" -> cdTolerance, "cl_tolerance" -> clTolerance and
  //   targetClTolerance, "cm_tolerance" -> cmTolerance and
  //   targetCmPitchTolerance;
  // each attribute together with its namespaced twin (ovimel:target:cd), and
  // each only where the composed default prim already has it (none is
  // created). Unknown keywords, and keywords none of whose attributes exist,
  // are skipped. Every value is converted before anything is authored: a bad
  // one (base::ValueError / base::TypeError of float()) leaves file, layer and
  // record unchanged. Returns {"status": "updated", "targets": {keyword: value
  // as given}} for the keywords written. Throws base::TypeError when `targets`
  // is not a record, base::RuntimeError "No default prim in <path>", and the
  // errors of the layer edit and of the reload.
  base::Record set_targets(const base::Record& targets);

  // ---------------------------------------------------------------- solver selection
  // Records `backend` ("surrogate" stored as "auto") for `domain` after
  // checking it against the domain's valid backends and the registry's
  // compatible products. Returns {"status": "selected", "domain", "backend",
  // "product"}. Throws base::ValueError "Unknown backend 'x' for domain 'y'.
  // Options: ['a', 'b']" and "<Solver> is not compatible with '<name>'.
  // Compatible: <a>, <b>"; a failed call changes nothing.
  base::Record set_solver(const std::string& domain = "aerodynamics",
                          const std::string& backend = "openfoam") override;
  // The stored choice for the normalised domain ("auto" possible), else the
  // domain's default backend, else "openfoam".
  [[nodiscard]] std::string get_solver_backend(const std::string& domain = "aerodynamics") const;
  // (alias, null): the stored choice with "auto" replaced by the domain's
  // default. The options change nothing; base::TypeError "conditions must be
  // a dict or None, not '<kind>'" for conditions of another kind.
  [[nodiscard]] std::pair<std::string, base::Record> resolve_dispatch_backend(
      const std::string& domain, const core::ResolveDispatchOptions& options = {}) const override;

  // ---------------------------------------------------------------- capabilities
  // One CapabilityEntry per registry domain: {"available", "solver",
  // "version", "surrogate", "status", "solver_count"}. Aerodynamics is
  // available when the OpenFOAM server lists a template named like the
  // product directory; dynamics when has_dynamics().
  [[nodiscard]] base::Record capabilities() const;
  // The registry's domain catalogue, and one domain of it (nothing when unknown).
  [[nodiscard]] static std::vector<base::Record> solvers();
  [[nodiscard]] static std::optional<base::Record> solver(std::string_view domain);
  // Checks an offered STL file and reports its size; stores nothing.
  // {"status": "accepted", "path": <normalised text>, "size_mb": bytes / 1e6
  // rounded to 2 places, "note": ...}. Throws base::FileNotFoundError "STL
  // not found: <path>" when nothing exists there, then base::ValueError
  // "Expected .stl file, got: <suffix>" unless the suffix lower-cased is ".stl".
  [[nodiscard]] base::Record set_geometry(const std::filesystem::path& stl_path) const;

 private:
  struct Loaded {
    std::filesystem::path usd_path;
    base::Record vehicle;
  };
  [[nodiscard]] static Loaded read_twin(const std::string& name_or_path);

  std::filesystem::path usd_path_;
  base::Record vehicle_;
  std::map<std::string, std::string> solver_backend_;
  base::Record xlb_body_resolution_ = nullptr;
};

// Prints text_form().
std::ostream& operator<<(std::ostream& out, const TwinBase& twin);

namespace detail {

// "aerodynamics" becomes "aero"; every other text is returned as it is.
[[nodiscard]] std::string normalise_domain(std::string_view domain);
// The default backend of a domain ("aerodynamics", "aero": "openfoam";
// "dynamics": "chrono"); nothing for any other text.
[[nodiscard]] std::optional<std::string> domain_default_solver(std::string_view domain);
// The backends set_solver accepts for a domain, in ascending order; nullptr
// for a domain without a table entry (no check).
[[nodiscard]] const std::vector<std::string>* domain_valid_backends(std::string_view domain);
// The OpenFOAM server's case template names ("list_templates" over the MCP
// transport, the session closed on every path), each element as its text;
// empty on any failure or when the reply is not a list. Never throws.
[[nodiscard]] std::vector<std::string> list_openfoam_templates();

}  // namespace detail

}  // namespace core::twin_base
