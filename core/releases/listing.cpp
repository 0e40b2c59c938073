// Release listing and reading. Only reads: nothing is created, printed or logged.
#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value_text.h"
#include "core/releases/releases.h"
#include "platform/schema_migration.h"
#include "usd/stage.h"

namespace core::releases {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReleaseNamespace = "ovimel:release:";

// The releases folder beside the resolved root file (which need not exist).
fs::path releases_dir(const fs::path& usda_path) {
  return fs::weakly_canonical(fs::absolute(usda_path)).parent_path() / "releases";
}

// The attribute's value at the default time as text; "" when it is missing or has none.
std::string text_of(const usd::Prim& prim, std::string_view name) {
  const usd::Attribute attr = prim.attribute(name);
  if (!attr) return "";
  const std::optional<usd::Value> value = attr.get();
  if (!value) return "";
  if (std::optional<std::string> text = value->as_text()) return *text;
  return base::value_text(platform::value_to_record(*value));
}

base::Record text_or_null(std::string text) { return text.empty() ? base::Record(nullptr) : base::Record(text); }

}  // namespace

namespace detail {

ReleaseInfo read_release_metadata(const fs::path& release_path) {
  const std::shared_ptr<usd::Stage> stage = usd::Stage::open(release_path);
  const usd::Prim prim = stage->default_prim();
  if (!prim) return base::Record::object();
  ReleaseInfo info = base::Record::object();
  info["version"] = text_of(prim, "ovimel:release:version");
  info["timestamp"] = text_of(prim, "ovimel:release:timestamp");
  info["notes"] = text_of(prim, "ovimel:release:notes");
  info["git_commit"] = text_or_null(text_of(prim, "ovimel:release:git_commit"));
  info["source"] = text_of(prim, "ovimel:release:source");
  info["validation_summary"] = text_or_null(text_of(prim, "ovimel:release:validation_summary"));
  return info;
}

}  // namespace detail

std::vector<ReleaseInfo> list_releases(const fs::path& usda_path) {
  std::vector<ReleaseInfo> releases;
  const fs::path dir = releases_dir(usda_path);
  if (!fs::is_directory(dir)) return releases;
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".usda") && entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
  for (const fs::path& file : files) {
    ReleaseInfo info = detail::read_release_metadata(file);
    if (info.empty()) continue;
    info["path"] = file.string();
    releases.push_back(std::move(info));
  }
  // Time stamps compare as texts; a release without one ("") comes first.
  std::stable_sort(releases.begin(), releases.end(), [](const ReleaseInfo& a, const ReleaseInfo& b) {
    return a["timestamp"].get_ref<const std::string&>() < b["timestamp"].get_ref<const std::string&>();
  });
  return releases;
}

std::optional<ReleaseSnapshot> read_release(const fs::path& usda_path, std::string_view version) {
  const fs::path file = releases_dir(usda_path) / (detail::sanitise_version(version) + ".usda");
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  ReleaseSnapshot snapshot;
  snapshot.metadata = detail::read_release_metadata(file);
  snapshot.metadata["path"] = file.string();
  const std::shared_ptr<usd::Stage> stage = usd::Stage::open(file);
  const usd::Prim prim = stage->default_prim();
  if (!prim) return snapshot;
  for (const usd::Attribute& attr : prim.attributes()) {
    if (attr.name().starts_with(kReleaseNamespace)) continue;
    if (std::optional<usd::Value> value = attr.get()) snapshot.attributes.emplace_back(attr.name(), std::move(*value));
  }
  return snapshot;
}

}  // namespace core::releases
