// Steps the replay wiring operations share: the root file's resolved path,
// opening the product's stage with "cannot open" as a status, and finding
// the attached replay sublayer.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/record.h"
#include "usd/stage.h"

namespace viz::trajectory::detail {

// `usda_path` made absolute with symbolic links resolved as far as they
// exist (Python's Path.resolve()).
[[nodiscard]] std::filesystem::path resolved_path(const std::filesystem::path& usda_path);

// The composed stage of `root`; nullptr when it cannot be opened (missing,
// unreadable, malformed or binary root file: the usd::UsdError of opening).
[[nodiscard]] std::shared_ptr<usd::Stage> open_product_stage(const std::filesystem::path& root);

// {"status": "skipped", "reason": reason}.
[[nodiscard]] base::Record skipped(const std::string& reason);

// The replay sublayer attached to the stage's root layer: the first entry of
// the root layer's own sublayer paths whose last component is exactly
// chassis_geometry.usda, anchored to the root layer. No value when no entry
// matches or nothing exists there. Throws the registry's errors for a file
// that exists but cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> find_replay_sublayer(const usd::Stage& stage);

// The reason camera and ground give when find_replay_sublayer finds nothing.
inline constexpr std::string_view kNotAttached = "chassis_geometry.usda not attached; call ensure_chassis_prim first";

}  // namespace viz::trajectory::detail
