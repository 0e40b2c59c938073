#include "usd/asset_resolution.h"

#include <filesystem>
#include <system_error>

#include "usd/compose.h"
#include "usd/layer_registry.h"

namespace usd {

std::string resolve_asset_path(const Layer& layer, std::string_view asset) {
  if (asset.empty()) return "";
  std::string anchored = anchor_asset_path(layer, asset);
  std::error_code ec;
  // As the default resolver, a path resolves when something exists there,
  // file or folder; an unreadable place counts as nothing.
  if (!std::filesystem::exists(anchored, ec)) return "";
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
  return out;
}

}  // namespace usd
