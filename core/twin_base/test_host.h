// Test support for the twin_base suites: a small product class built on
// TwinBase that stubs the rows other mixins provide, and a copy of the
// sample product in a scratch folder.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "base/record.h"
#include "core/twin_base/twin_base.h"
#include "tests/support/temp_dir.h"

namespace core::twin_base::testing {

class Host : public TwinBase {
 public:
  using TwinBase::TwinBase;
  base::Record simulate(const core::SimulateOptions&) override { return nullptr; }
  base::Record simulate_dynamics(const core::SimulateDynamicsOptions&) override { return nullptr; }
  base::Record run_all_dynamics(const base::Record*) override { return nullptr; }
  base::Record evaluate_gates(const base::Record*, const base::Record*) override { return nullptr; }
};

inline Host host(std::filesystem::path path, std::string_view vehicle_json) {
  return Host(std::move(path), base::Record::parse(vehicle_json));
}

// examples/sedan copied to <dir>/products/sedan; returns the root file.
inline std::filesystem::path copy_sedan(const test_support::TempDir& dir) {
  const std::filesystem::path to = dir.path() / "products" / "sedan";
  std::filesystem::create_directories(to);
  std::filesystem::copy(OVIMEL_TEST_SOURCE_DIR "/../../examples/sedan", to, std::filesystem::copy_options::recursive);
  return to / "sedan.usda";
}

}  // namespace core::twin_base::testing
