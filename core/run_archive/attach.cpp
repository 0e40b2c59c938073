// Run attachment: one run file as the strongest sublayer of the prototype layer.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/path_parts.h"
#include "core/run_archive/run_archive.h"
#include "usd/layer.h"
#include "usd/layer_edit.h"
#include "usd/value.h"

namespace core::run_archive {
namespace {

namespace fs = std::filesystem;

RunAttachResult result(std::string status, const std::string& prototype, const std::string& sublayer,
                       const std::string* reason = nullptr) {
  RunAttachResult r = base::Record::object();
  r["status"] = std::move(status);
  if (reason != nullptr) r["reason"] = *reason;
  r["prototype_layer"] = prototype;
  r["sublayer"] = sublayer;
  return r;
}

RunAttachResult skipped(const std::string& reason, const std::string& prototype, const std::string& sublayer) {
  return result("skipped", prototype, sublayer, &reason);
}

// True when `path` lies below `base`, component by component.
bool lies_under(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return p != path.end();
}

// The sublayer entry of the run file: relative to the prototype's folder when
// the run lies in the product folder, else a path that means the same file
// wherever the entry is resolved from.
std::string sublayer_entry(const fs::path& prototype, const fs::path& run) {
  const fs::path resolved_run = fs::weakly_canonical(fs::absolute(run));
  const fs::path base = fs::weakly_canonical(fs::absolute(prototype).parent_path()).parent_path();
  if (lies_under(resolved_run, base)) return "../" + resolved_run.lexically_relative(base).generic_string();
  // A relative entry would be resolved against layers/, not where the caller meant it.
  return run.is_absolute() ? run.string() : resolved_run.string();
}

}  // namespace

RunAttachResult attach_run_to_prototype(const fs::path& usda_path, const fs::path& run_layer_path) {
  const std::string prototype = base::normalize(base::parent(usda_path.string()) + "/layers/prototype.usda");
  const std::string run_text = run_layer_path.string();
  std::error_code ec;
  if (!fs::exists(prototype, ec)) {
    return skipped("prototype.usda not found at " + prototype, prototype, run_text);
  }
  if (!fs::is_regular_file(prototype, ec)) return skipped("cannot open " + prototype, prototype, run_text);
  if (!fs::exists(run_layer_path, ec)) return skipped("run file not found: " + run_text, prototype, run_text);
  // A folder (or any other thing that is not a file) would be a sublayer
  // that can never be read.
  if (!fs::is_regular_file(run_layer_path, ec)) {
    return skipped("run file is not a file: " + run_text, prototype, run_text);
  }

  const std::string entry = sublayer_entry(prototype, run_layer_path);
  bool attached = false;
  usd::edit_layer(prototype, [&](usd::Layer& layer) {
    std::vector<usd::SubLayer> sublayers = layer.sublayers();
    if (std::any_of(sublayers.begin(), sublayers.end(),
                    [&](const usd::SubLayer& s) { return s.asset_path == entry; })) {
      return;
    }
    // Inserted with the existing entries and their offsets as they are.
    sublayers.insert(sublayers.begin(), usd::SubLayer{entry, {}});
    layer.set_sublayers(std::move(sublayers));
    attached = true;
  });
  return result(attached ? "attached" : "already_attached", prototype, entry);
}

}  // namespace core::run_archive
