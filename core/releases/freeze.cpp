// Release freezing. Everything the release will hold (snapshot, summary,
// commit, source pointer) is gathered before the release layer is touched;
// then the layer is filled and saved once.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/path_parts.h"
#include "base/utf8.h"
#include "base/value_text.h"
#include "core/releases/releases.h"
#include "platform/git.h"
#include "platform/workspace.h"
#include "usd/layer.h"
#include "usd/layer_edit.h"
#include "usd/path.h"
#include "usd/stage.h"

namespace core::releases {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReleaseNamespace = "ovimel:release:";

std::mutex& timeout_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::chrono::milliseconds>& timeout_override() {
  static std::optional<std::chrono::milliseconds> value;
  return value;
}

ReleaseFreezeResult error(std::string message) {
  ReleaseFreezeResult r = base::Record::object();
  r["status"] = "error";
  r["error"] = std::move(message);
  return r;
}

ReleaseFreezeResult already_exists(const std::string& safe, const fs::path& release_file) {
  return error("Release " + safe + " already exists at " + release_file.string() + ". Pass force=True to overwrite.");
}

bool allowed_in_version(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// One attribute of the product's default prim as it will be frozen.
struct Frozen {
  std::string name;
  std::string type_name;
  usd::Value value;
  std::string documentation;
};

// Where the release came from: the root file relative to the workspace root
// when it lies inside it (compared component by component, so a sibling
// folder whose name merely begins with the root's is outside), else absolute.
std::string source_pointer(const fs::path& root_file, const fs::path& workspace) {
  const fs::path base = base::normalize(workspace.string());
  auto r = root_file.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++r) {
    if (r == root_file.end() || *r != *b) return root_file.string();
  }
  fs::path relative;
  for (; r != root_file.end(); ++r) relative /= *r;
  return relative.empty() ? root_file.string() : relative.string();
}

void fill_release(usd::Layer& layer, const std::string& prim_name, const std::vector<std::pair<std::string, std::string>>& metadata,
                  const std::vector<Frozen>& snapshot) {
  layer.clear();
  usd::PrimSpec& prim = layer.define_prim(usd::Path::absolute_root().append_child(prim_name), "Xform");
  layer.set_default_prim(prim_name);
  for (const auto& [name, text] : metadata) prim.create_attribute(name, "string").set_default(usd::Value(text));
  for (const Frozen& f : snapshot) {
    usd::AttributeSpec& attr = prim.create_attribute(f.name, f.type_name);
    attr.set_default(f.value);
    if (!f.documentation.empty()) attr.set_documentation(f.documentation);
  }
}

}  // namespace

namespace detail {

std::string sanitise_version(std::string_view version) {
  if (version.empty()) return "";
  const std::string stripped = base::strip(version);
  std::string safe;
  bool in_run = false;
  for (unsigned char c : stripped) {
    if (allowed_in_version(c)) {
      safe += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      safe += '_';
      in_run = true;
    }
  }
  return safe;
}

std::chrono::milliseconds git_timeout() {
  std::lock_guard lock(timeout_mutex());
  return timeout_override().value_or(std::chrono::seconds(3));
}

ScopedGitTimeout::ScopedGitTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(timeout_mutex());
  previous_ = std::exchange(timeout_override(), timeout);
}

ScopedGitTimeout::~ScopedGitTimeout() {
  std::lock_guard lock(timeout_mutex());
  timeout_override() = previous_;
}

std::optional<std::string> read_git_commit() {
  fs::path workspace;
  try {
    workspace = platform::workspace_root();
  } catch (const std::exception&) {
    return std::nullopt;  // no workspace root, no commit: not a failure of the freeze
  }
  return platform::git_short_commit(workspace, git_timeout());
}

}  // namespace detail

ReleaseFreezeResult freeze_release(const fs::path& usda_path, std::string_view version,
                                   const FreezeReleaseOptions& options) {
  // The workspace locator is needed later; without one nothing is done at all.
  (void)platform::workspace_locator().get();

  const fs::path root_file = fs::weakly_canonical(fs::absolute(usda_path));
  std::error_code ec;
  if (!fs::exists(root_file, ec)) return error("Product USD not found: " + root_file.string());
  const std::string safe = detail::sanitise_version(version);
  if (safe.empty()) return error("Invalid version: " + base::literal_form(version));

  const fs::path releases_dir = root_file.parent_path() / "releases";
  fs::create_directories(releases_dir);
  const fs::path release_file = releases_dir / (safe + ".usda");
  const bool exists = fs::exists(release_file, ec);
  if (exists && !options.force) return already_exists(safe, release_file);

  std::string prim_name;
  std::vector<Frozen> snapshot;
  std::string summary;
  {
    const std::shared_ptr<usd::Stage> stage = usd::Stage::open(root_file);
    const usd::Prim prim = stage->default_prim();
    if (!prim) return error("Product USD has no default prim");
    prim_name = prim.name();
    for (const usd::Attribute& attr : prim.attributes()) {
      if (!attr.has_authored_value()) continue;
      // Every value counts, zero and empty ones too; only a missing one is passed over.
      std::optional<usd::Value> value = attr.get();
      if (!value) continue;
      if (attr.name().starts_with(kReleaseNamespace)) continue;
      snapshot.push_back({attr.name(), attr.type_name(), std::move(*value), attr.documentation()});
    }
    summary = detail::build_validation_summary(*stage, root_file);
  }

  const base::DateTime when = options.timestamp ? *options.timestamp : base::DateTime::utc(base::utc_now());
  const std::string iso = base::iso_text(when);
  const std::optional<std::string> commit = detail::read_git_commit();
  std::vector<std::pair<std::string, std::string>> metadata;
  metadata.emplace_back("ovimel:release:version", safe);
  metadata.emplace_back("ovimel:release:timestamp", iso);
  metadata.emplace_back("ovimel:release:notes", options.notes);
  if (commit) metadata.emplace_back("ovimel:release:git_commit", *commit);
  metadata.emplace_back("ovimel:release:source", source_pointer(root_file, platform::workspace_root()));
  metadata.emplace_back("ovimel:release:validation_summary", summary);

  if (exists && !fs::is_regular_file(release_file, ec)) {
    return error("Could not create release layer at " + release_file.string());
  }
  // The release is written whole (temporary file, then rename) under the
  // release file's lock. Without force it is made only when no file exists
  // once the lock is held, so of several freezes of one version at once
  // exactly one makes it and the others find it there; forced freezes
  // rewrite it one after another.
  const auto fill = [&](usd::Layer& layer) { fill_release(layer, prim_name, metadata, snapshot); };
  if (options.force) {
    usd::edit_or_create_layer(release_file, fill);
  } else if (!usd::create_layer_exclusively(release_file, fill)) {
    return already_exists(safe, release_file);
  }

  ReleaseFreezeResult r = base::Record::object();
  r["status"] = "frozen";
  r["version"] = safe;
  r["path"] = release_file.string();
  r["source"] = root_file.string();
  r["timestamp"] = iso;
  r["git_commit"] = commit ? base::Record(*commit) : base::Record(nullptr);
  r["attributes_captured"] = snapshot.size();
  return r;
}

}  // namespace core::releases
