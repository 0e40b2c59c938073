// The product object: everything the platform does with one product goes
// through a ProductTwin, joined from the identity mixin (TwinBase) and the
// design-intent gates, aerodynamic dispatch, workflow and vehicle-dynamics
// mixins. Each mixin implements its own rows of core::ProductHost, so callers
// that need only the host contract (the save gate, the agent's tools) take a
// `ProductHost&`.
//
//   std::unique_ptr<core::ProductTwin> twin = core::ProductTwin::load("sedan");
//   twin->set_solver("aero", "xlb");
//   base::Record result = twin->simulate();
//   base::Record evaluation = twin->evaluate_gates(&result);
#pragma once

#include <filesystem>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>

#include "base/record.h"
#include "core/twin_airflow/twin_airflow.h"
#include "core/twin_base/twin_base.h"
#include "core/twin_checks/twin_checks.h"
#include "core/twin_motion/twin_motion.h"
#include "core/twin_plan/twin_plan.h"

namespace core {

class ProductTwin final : public twin_base::TwinBase,
                          public twin_checks::GatesMixin,
                          public twin_airflow::AeroMixin,
                          public twin_plan::WorkflowMixin,
                          public twin_motion::DynamicsMixin {
 public:
  // Stores the root path and the vehicle record as they are (TwinBase);
  // the aerodynamic dispatch prints its lines to `out`.
  ProductTwin(std::filesystem::path usd_path, base::Record vehicle, std::ostream& out = std::cout);

  // The everyday entry: TwinBase::load for this class (a product name through
  // the product locator, or a root file path).
  [[nodiscard]] static std::unique_ptr<ProductTwin> load(const std::string& name_or_path);
};

}  // namespace core
