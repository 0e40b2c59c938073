// The product locator: the root USD file of a product named by the user. An
// outside component whose default is the project's own, so its slot holds the
// default from the start; the platform may install its own, tests a fake.
//
//   std::filesystem::path root = platform::find_product_usd("sedan");
//   // <workspace root>/products/sedan/sedan.usda
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/service.h"

namespace platform {

class ProductLocator {
 public:
  virtual ~ProductLocator() = default;
  // The root USD file of the product `name_or_path` (the text exactly as the
  // caller of the product loader passed it). The result's parent is the
  // product directory. Errors (no such product, a bad name) are thrown.
  [[nodiscard]] virtual std::filesystem::path find_product_usd(const std::string& name_or_path) const = 0;
};

// The slot of the component "api". It holds make_default_product_locator()
// from the start; reset() empties it (base::ImportError "No module named 'api'").
[[nodiscard]] ServiceSlot<ProductLocator>& product_locator();

// The installed locator's answer; base::ImportError when the slot is empty.
[[nodiscard]] std::filesystem::path find_product_usd(const std::string& name_or_path);

// The project's locator: <workspace_root()>/products/<name>/<name>.usda.
// Throws base::ValueError "Invalid product name: <literal form>" for a name
// that is not one plain path component (empty, ".", "..", or holding "/",
// "\" or a NUL character), checked before anything else, and
// base::FileNotFoundError "No product named <literal form>" when that file
// does not exist. Errors of workspace_root() (an unset workspace locator)
// pass unchanged.
[[nodiscard]] std::shared_ptr<ProductLocator> make_default_product_locator();

}  // namespace platform
