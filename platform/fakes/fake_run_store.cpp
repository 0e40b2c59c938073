#include "platform/fakes/fake_run_store.h"

#include "base/errors.h"

namespace platform {

std::filesystem::path FakeRunStore::run_dir(const std::filesystem::path& product_dir, const std::string& solver,
                                            const std::string& timestamp) {
  calls_.push_back({product_dir, solver, timestamp});
  if (failure_) throw base::RuntimeError(*failure_);
  if (answer_) return *answer_;
  const std::filesystem::path dir = product_dir / "simulation_runs" / solver / timestamp;
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace platform
