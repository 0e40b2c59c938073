// Releases: a product's composed state frozen as a named release file
// `releases/<version>.usda` beside its root file, with metadata and a one-line
// validation summary; listing and reading releases.
//
//   auto r = core::releases::freeze_release("products/sedan/sedan.usda", "2026-04-19-gate-pass",
//                                           {.notes = "gate pass"});
//   for (const auto& info : core::releases::list_releases("products/sedan/sedan.usda")) { ... }
//   if (auto snap = core::releases::read_release("products/sedan/sedan.usda", "2026-04-19-gate-pass")) {
//     snap->attributes;  // frozen values with their USD types
//   }
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/date_time.h"
#include "base/record.h"
#include "usd/value.h"

namespace usd {
class Stage;
}  // namespace usd

namespace core::releases {

// {"status": "frozen", "version", "path", "source", "timestamp", "git_commit"
// (text or null), "attributes_captured"} or {"status": "error", "error"}.
using ReleaseFreezeResult = base::Record;

// {"version", "timestamp", "notes", "git_commit" (text or null), "source",
// "validation_summary" (text or null)[, "path"]}.
using ReleaseInfo = base::Record;

struct FreezeReleaseOptions {
  std::string notes{};
  // Replace an existing release of the same (sanitised) version.
  bool force = false;
  // The release time, used as given (with or without zone); none: now, in UTC.
  std::optional<base::DateTime> timestamp{};
};

// Freezes the composed default prim of the product at `usda_path` (symbolic
// links followed) into `<product folder>/releases/<sanitised version>.usda`:
// one Xform prim, the layer's default prim, carrying the string attributes
// ovimel:release:version, :timestamp (ISO text), :notes, :git_commit (only
// when the workspace's short commit could be read), :source (the root file's
// path relative to the workspace root when it lies inside it, else absolute)
// and :validation_summary, then a copy of every attribute that has an authored
// value and a value at the default time (zeros, empty texts and empty arrays
// included), in listing order, with its type name and non-empty
// documentation; "ovimel:release:" attributes of the product are not copied.
//
// Errors returned, in this order: "Product USD not found: <resolved path>";
// "Invalid version: <literal form of the version>" (nothing made); "Release
// <version> already exists at <path>. Pass force=True to overwrite." (the
// file untouched); "Product USD has no default prim"; "Could not create
// release layer at <path>". The `releases` folder is made before the last
// three checks. The release file is written whole (never half) under its
// lock: of several freezes of one version at once without force exactly one
// makes it and every other gets the already-exists error; forced freezes
// rewrite it one after another. Throws base::ImportError "No module named
// 'workspace'" first of all when the workspace slot is empty; errors of the
// USD library (saving included), of the file system and of the workspace
// locator (for the source pointer) pass on, with no release file written.
[[nodiscard]] ReleaseFreezeResult freeze_release(const std::filesystem::path& usda_path, std::string_view version,
                                                 const FreezeReleaseOptions& options = {});

// The metadata of every release of the product (`releases/*.usda` beside the
// resolved root file; the root file need not exist) with "path", sorted by
// time stamp text, oldest first, file-name order on ties, releases without a
// stamp first. Files without a valid default prim are left out; other files
// are ignored. Empty when there is no release. A malformed release file fails
// the whole call with the USD library's error.
[[nodiscard]] std::vector<ReleaseInfo> list_releases(const std::filesystem::path& usda_path);

// One release as read back.
struct ReleaseSnapshot {
  // ReleaseInfo with "path"; only "path" when the file has no valid default prim.
  ReleaseInfo metadata;
  // Every attribute of the default prim with a value at the default time,
  // "ovimel:release:" ones excepted, in listing order, with its USD value
  // (a double stays a double, a token a token, an array an array).
  std::vector<std::pair<std::string, usd::Value>> attributes;
};

// The release of `version` (sanitised as freeze_release does), or none when
// no such release file exists. The USD library's errors pass on.
[[nodiscard]] std::optional<ReleaseSnapshot> read_release(const std::filesystem::path& usda_path,
                                                          std::string_view version);

namespace detail {

// The version as a file name: "" for "", else stripped of surrounding white
// space with each run of characters other than ASCII letters, digits, ".",
// "_" and "-" replaced by one "_" ("  Q2 beta " -> "Q2_beta", "a/b" -> "a_b").
[[nodiscard]] std::string sanitise_version(std::string_view version);

// The short commit of the workspace root (git run there within
// git_timeout()); none on any failure.
[[nodiscard]] std::optional<std::string> read_git_commit();

// How long git may take: 3 s unless replaced for a scope (tests).
[[nodiscard]] std::chrono::milliseconds git_timeout();
class ScopedGitTimeout {
 public:
  explicit ScopedGitTimeout(std::chrono::milliseconds timeout);
  ~ScopedGitTimeout();
  ScopedGitTimeout(const ScopedGitTimeout&) = delete;
  ScopedGitTimeout& operator=(const ScopedGitTimeout&) = delete;

 private:
  std::optional<std::chrono::milliseconds> previous_;
};

// The one-line validation summary of the product's composed stage: the latest
// aerodynamic and dynamics results-history entries against the design
// targets, "aero pass", "aero FAIL (Cd=0.310 > 0.300)", "aero (no Cd gate)",
// "aero (data error)", "dynamics 1/3 pass (≤G, ≤roll FAIL)", joined by " · ";
// "(no gate results recorded)" when there is nothing to judge. `usda_path`
// is not used. The USD library's errors pass on.
[[nodiscard]] std::string build_validation_summary(const usd::Stage& stage, const std::filesystem::path& usda_path);

// The metadata block of one release file, without "path"; the empty record
// when it has no valid default prim.
[[nodiscard]] ReleaseInfo read_release_metadata(const std::filesystem::path& release_path);

}  // namespace detail
}  // namespace core::releases
