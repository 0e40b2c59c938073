// A stand-in for TwinBase's rows of the host contract, for the tests of the
// mixins: the product's state sits in public fields, and the backend
// selection answers a set alias and records what it was asked. A test host
// joins it with the mixin under test and stubs the rows left over.
// Header only; nothing outside tests includes it.
//
//   class Host : public core::FakeTwinBase, public core::twin_motion::DynamicsMixin {
//    public:
//     base::Record simulate(const core::SimulateOptions&) override { return nullptr; }
//     base::Record evaluate_gates(const base::Record*, const base::Record*) override { return nullptr; }
//   };
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/record.h"
#include "core/product_host/product_host.h"

namespace core {

class FakeTwinBase : public virtual ProductHost {
 public:
  std::filesystem::path path = "/data/products/sedan/sedan.usda";
  base::Record record = base::Record::object();
  base::Record xlb = nullptr;
  std::string display_name = "sedan";
  bool dynamics = false;
  std::string backend = "openfoam";
  // Every backend selection: the domain and the conditions ("<none>" when
  // none were given).
  mutable std::vector<std::pair<std::string, base::Record>> selections;

  const std::filesystem::path& usd_path() const override { return path; }
  // As the product object has it: the parent directory, "." for a bare name.
  std::filesystem::path product_dir() const override {
    std::filesystem::path parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
  }
  const base::Record& vehicle() const override { return record; }
  base::Record xlb_body_resolution() const override { return xlb; }
  std::string name() const override { return display_name; }
  bool has_dynamics() const override { return dynamics; }
  std::string product_identifier() const override { return display_name; }
  base::Record targets() const override { return base::Record::object(); }
  base::Record set_solver(const std::string&, const std::string&) override { return nullptr; }
  std::pair<std::string, base::Record> resolve_dispatch_backend(const std::string& domain,
                                                                const ResolveDispatchOptions& options) const override {
    selections.emplace_back(domain, options.conditions != nullptr ? *options.conditions : base::Record("<none>"));
    return {backend, nullptr};
  }
  base::Record range_competitiveness(double) override { return nullptr; }
};

}  // namespace core
