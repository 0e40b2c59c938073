// The platform home directory OVIMEL_HOME: where the platform keeps its own
// files (the gateway log lives in its "logs" folder). A setting with a
// default; tests replace it for a scope with ScopedOvimelHome.
//
//   platform::ScopedOvimelHome home(tmp_dir);
//   platform::ovimel_home();   // tmp_dir
#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The home directory: the replacement of the innermost live ScopedOvimelHome;
// else the environment variable OVIMEL_HOME when set and not empty; else
// "$HOME/.ovimel"; else ".ovimel" under the current directory when HOME is
// unset. The directory is not created here.
[[nodiscard]] std::filesystem::path ovimel_home();

// Replaces ovimel_home() for the life of this object and restores the
// previous setting afterwards.
class ScopedOvimelHome {
 public:
  explicit ScopedOvimelHome(std::filesystem::path home);
  ~ScopedOvimelHome();
  ScopedOvimelHome(const ScopedOvimelHome&) = delete;
  ScopedOvimelHome& operator=(const ScopedOvimelHome&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

}  // namespace platform
