#include "usd/layer_registry.h"

#include "usd/errors.h"

namespace usd {

std::shared_ptr<Layer> find_or_open_layer(const std::filesystem::path&) { throw UsdError("not built yet"); }
std::shared_ptr<Layer> find_layer(const std::filesystem::path&) { return nullptr; }
std::shared_ptr<Layer> create_new_layer(const std::filesystem::path&) { throw UsdError("not built yet"); }
void write_file_atomically(const std::filesystem::path&, std::string_view) { throw UsdError("not built yet"); }
std::string layer_identifier(const std::filesystem::path& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}
std::string anchor_asset_path(const Layer&, std::string_view asset) { return std::string(asset); }
void Layer::save() { throw UsdError("not built yet"); }
void Layer::export_to(const std::filesystem::path&) const { throw UsdError("not built yet"); }
void Layer::reload() { throw UsdError("not built yet"); }
std::shared_ptr<Layer> Layer::find_or_open(const std::filesystem::path& path) { return find_or_open_layer(path); }

}  // namespace usd
