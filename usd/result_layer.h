// Which layer of a product receives results: the first direct sublayer of the
// root layer whose file stem contains "prototype", else the root layer.
//
//   usd::ResultLayer target = usd::result_layer(*stage);
//   usd::edit_layer(target.layer->real_path(), ...);
#pragma once

#include <memory>
#include <string_view>

namespace usd {

class Layer;
class Stage;

// The first sublayer of the stage's root layer, in stored order, whose file
// stem (the name without its last extension, after anchoring the entry to the
// root layer) contains `text`, case-sensitive: "prototype" finds
// layers/prototype.usda and car_prototype_v2.usda, not Prototype.usda nor
// prototype/other.usda. The walk stops at that entry, which is found among
// the layers already open or opened (find_or_open_layer): nullptr when its
// file does not exist, and nullptr when no entry matches. Only the root
// layer's own list is searched, not the sublayers' sublayers. Errors of
// opening the file pass on.
[[nodiscard]] std::shared_ptr<Layer> find_sublayer_by_stem(const Stage& stage, std::string_view text);

// The layer results go to, and whether it is the "prototype" sublayer.
struct ResultLayer {
  std::shared_ptr<Layer> layer;
  bool is_prototype = false;
};

// find_sublayer_by_stem(stage, "prototype"), else the stage's root layer.
[[nodiscard]] ResultLayer result_layer(const Stage& stage);

}  // namespace usd
