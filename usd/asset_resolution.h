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

// The identifier OpenUSD's default resolver makes for `asset` written in
// `layer`: an absolute path normalised; a file-relative path ("./x",
// "../x") anchored to the layer's folder (anchor_asset_path) whether or not
// anything is there; any other relative path (a search path, "x/y.png")
// anchored only when something exists at the anchored place, else left as
// written. "" stays "".
[[nodiscard]] std::string asset_identifier(const Layer& layer, std::string_view asset);

// True for a relative path that is not file-relative: OpenUSD's search path
// ("tex/a.png", not "./tex/a.png" nor "/abs/a.png").
[[nodiscard]] bool is_search_path(std::string_view asset);

// The file `asset`, written in `layer`, names: anchor_asset_path (relative
// paths anchored to the layer's folder, the current folder for an anonymous
// layer) when something exists at that path, else "". An empty asset path
// resolves to "".
[[nodiscard]] std::string resolve_asset_path(const Layer& layer, std::string_view asset);

// The value of `attribute` at the default time when it is a single asset
// path, resolved against the layer that holds the strongest default opinion
// (a sublayer's or a referenced file's value is anchored to that file). A
// search path with nothing at its anchored place is then looked for as
// OpenUSD's default resolver does for a stage: in the current folder, then
// in the folder of the stage's root layer (not for an anonymous root). nullopt
// when the value is absent, blocked or of another kind (an asset array, a
// string). Throws usd::InvalidObjectError for an invalid attribute.
[[nodiscard]] std::optional<ResolvedAssetPath> get_asset(const Attribute& attribute);

}  // namespace usd
