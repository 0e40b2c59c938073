#include "platform/product_locator.h"

#include <string_view>

#include "base/errors.h"
#include "base/value_text.h"
#include "platform/workspace.h"

namespace platform {
namespace {

// A name must stay one component under "products": anything that could walk
// out of it (separators, dot names) or cut the path short (NUL) is refused.
bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

class DefaultProductLocator final : public ProductLocator {
 public:
  std::filesystem::path find_product_usd(const std::string& name) const override {
    if (!is_plain_component(name)) throw base::ValueError("Invalid product name: " + base::literal_form(name));
    std::filesystem::path root = workspace_root() / "products" / name / (name + ".usda");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(root, ec)) {
      throw base::FileNotFoundError("No product named " + base::literal_form(name));
    }
    return root;
  }
};

}  // namespace

ServiceSlot<ProductLocator>& product_locator() {
  static ServiceSlot<ProductLocator> slot{"api"};
  static const bool installed = (slot.set(make_default_product_locator()), true);
  (void)installed;
  return slot;
}

std::filesystem::path find_product_usd(const std::string& name_or_path) {
  return product_locator().get()->find_product_usd(name_or_path);
}

std::shared_ptr<ProductLocator> make_default_product_locator() {
  return std::make_shared<DefaultProductLocator>();
}

}  // namespace platform
