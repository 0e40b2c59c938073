#include "core/product_twin/product_twin.h"

#include <utility>

namespace core {

ProductTwin::ProductTwin(std::filesystem::path usd_path, base::Record vehicle, std::ostream& out)
    : TwinBase(std::move(usd_path), std::move(vehicle)), AeroMixin(out) {}

std::unique_ptr<ProductTwin> ProductTwin::load(const std::string& name_or_path) {
  return TwinBase::load<ProductTwin>(name_or_path);
}

}  // namespace core
