// The run store: where the files of one simulation run live. An outside
// component whose default is the project's own, so its slot holds the
// default from the start; tests install a fake.
//
//   auto dir = platform::run_store().get()->run_dir("products/sedan", "chrono_9.0.1", "20260419T051010");
//   // "products/sedan/simulation_runs/chrono_9.0.1/20260419T051010", created
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/service.h"

namespace platform {

class RunStore {
 public:
  virtual ~RunStore() = default;
  // The folder of the run of `solver` at the compact stamp `timestamp` of the
  // product in `product_dir`: `<product_dir>/simulation_runs/<solver>/<timestamp>`,
  // an existing folder when the call returns (made with its parents when
  // missing). The path is built from `product_dir` as given (not made
  // absolute), "." components dropped. Throws base::ValueError when `solver`
  // or `timestamp` is not one plain folder name (empty, ".", "..", holding
  // "/" or NUL), so no run lands outside `simulation_runs/`; errors of the
  // file system pass on.
  [[nodiscard]] virtual std::filesystem::path run_dir(const std::filesystem::path& product_dir,
                                                      const std::string& solver, const std::string& timestamp) = 0;
};

// The slot of the component "run_store", holding make_default_run_store()
// from the start. An emptied slot raises base::ImportError "No module named
// 'run_store'" at the step that needs it.
[[nodiscard]] ServiceSlot<RunStore>& run_store();

// The project's run store (the layout above, on the local file system).
[[nodiscard]] std::shared_ptr<RunStore> make_default_run_store();

}  // namespace platform
