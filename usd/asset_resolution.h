// Asset paths resolved to files, as OpenUSD's default resolver does it: a
// relative asset path is anchored to the folder of the layer that wrote it,
// and resolves only when something exists there.
//
//   if (auto asset = usd::get_asset(prim.attribute("cadGeometry"))) {
//     asset->path;           // "./geometry/body.stl", as authored
//     asset->resolved_path;  // "/products/sedan/geometry/body.stl", or "" when no file is there
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "usd/layer.h"
#include "usd/stage.h"

namespace usd {

// An asset value with the file it resolves to.
struct ResolvedAssetPath {
  std::string path;           // as authored
  std::string resolved_path;  // absolute and normalised; "" when nothing exists there
  [[nodiscard]] bool operator==(const ResolvedAssetPath&) const = default;
};

// The file `asset`, written in `layer`, names: anchor_asset_path (relative
// paths anchored to the layer's folder, the current folder for an anonymous
// layer) when something exists at that path, else "". An empty asset path
// resolves to "".
[[nodiscard]] std::string resolve_asset_path(const Layer& layer, std::string_view asset);

// The value of `attribute` at the default time when it is a single asset
// path, resolved against the layer that holds the strongest default opinion
// (a sublayer's or a referenced file's value is anchored to that file). nullopt
// when the value is absent, blocked or of another kind (an asset array, a
// string). Throws usd::InvalidObjectError for an invalid attribute.
[[nodiscard]] std::optional<ResolvedAssetPath> get_asset(const Attribute& attribute);

}  // namespace usd
