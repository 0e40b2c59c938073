#include "platform/fakes/fake_product_locator.h"

namespace platform {

void FakeProductLocator::answer(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(path);
  thrower_ = nullptr;
}

void FakeProductLocator::fail_with(std::function<void(const std::string&)> thrower) {
  std::lock_guard lock(mutex_);
  thrower_ = std::move(thrower);
}

std::filesystem::path FakeProductLocator::find_product_usd(const std::string& name_or_path) const {
  std::function<void(const std::string&)> thrower;
  std::filesystem::path answer;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(name_or_path);
    thrower = thrower_;
    answer = answer_;
  }
  if (thrower) thrower(name_or_path);
  return answer;
}

std::vector<std::string> FakeProductLocator::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace platform
