#include "usd/asset_resolution.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "usd/compose.h"
#include "usd/layer_registry.h"

namespace usd {

namespace {

bool something_at(const std::filesystem::path& path) {
  std::error_code ec;
  // As the default resolver, a path resolves when something exists there,
  // file or folder; an unreadable place counts as nothing.
  return std::filesystem::exists(path, ec);
}

}  // namespace

bool is_search_path(std::string_view asset) {
  if (asset.empty() || asset.front() == '/') return false;
  return !asset.starts_with("./") && !asset.starts_with("../");
}

std::string asset_identifier(const Layer& layer, std::string_view asset) {
  if (asset.empty()) return "";
  std::string anchored = anchor_asset_path(layer, asset);
  if (is_search_path(asset) && !something_at(anchored)) return std::string(asset);
  return anchored;
}

std::string resolve_asset_path(const Layer& layer, std::string_view asset) {
  if (asset.empty()) return "";
  std::string anchored = anchor_asset_path(layer, asset);
  if (!something_at(anchored)) return "";
  return anchored;
}

std::optional<ResolvedAssetPath> get_asset(const Attribute& attribute) {
  const std::optional<Value> value = attribute.get();  // throws for an invalid attribute
  if (!value || !value->holds<AssetPath>()) return std::nullopt;
  ResolvedAssetPath out{value->get<AssetPath>().path, ""};
  // The spec that gave the value: the strongest one holding a default.
  for (const AttributeSpec* spec : attribute_stack(attribute.prim().prim_stack(), attribute.name())) {
    if (spec->default_value()) {
      out.resolved_path = resolve_asset_path(spec->owner().layer(), out.path);
      break;
    }
  }
  if (out.resolved_path.empty() && is_search_path(out.path)) {
    // The search the default resolver makes for a search path: the current
    // folder, then the stage's own context (the root layer's folder).
    std::vector<std::filesystem::path> folders;
    std::error_code ec;
    if (std::filesystem::path cwd = std::filesystem::current_path(ec); !ec) folders.push_back(std::move(cwd));
    const std::shared_ptr<Layer> root = attribute.prim().stage()->root_layer();
    if (!root->is_anonymous()) folders.push_back(root->real_path().parent_path());
    for (const std::filesystem::path& folder : folders) {
      const std::filesystem::path candidate = (folder / out.path).lexically_normal();
      if (something_at(candidate)) {
        out.resolved_path = candidate.string();
        break;
      }
    }
  }
  return out;
}

}  // namespace usd
