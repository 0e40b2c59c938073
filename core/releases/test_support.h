// Test helpers of the releases: a workspace in a scratch folder with a fake
// workspace locator pointing at it, and stand-in git programs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fakes/fake_workspace.h"
#include "platform/service.h"
#include "platform/workspace.h"
#include "tests/fake_gateway/fake_tools.h"
#include "tests/support/temp_dir.h"

namespace core::releases::testing {

using test_support::read_text;

// A scratch workspace root ("<tmp>/ws") installed as the workspace root for
// the life of the object, and a folder for stand-in programs.
class Workspace {
 public:
  Workspace()
      : root_(dir_ / "ws"),
        locator_(std::make_shared<platform::FakeWorkspaceLocator>(root_)),
        slot_(platform::workspace_locator(), locator_) {
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(bin_);
  }

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] const std::filesystem::path& scratch() const { return dir_.path(); }
  [[nodiscard]] platform::FakeWorkspaceLocator& locator() { return *locator_; }

  // Copies the sample product folder `examples/sedan` to `<where>/sedan` and
  // returns its root file.
  std::filesystem::path copy_sample(const std::filesystem::path& where) const {
    std::filesystem::create_directories(where);
    std::filesystem::copy(OVIMEL_TEST_SOURCE_DIR "/../../examples/sedan", where / "sedan",
                          std::filesystem::copy_options::recursive);
    return where / "sedan/sedan.usda";
  }

  // Writes a product root file holding `body` in its default prim "P".
  std::filesystem::path write_product(std::string_view relative, const std::string& body) const {
    return dir_.write(std::string("ws/") + std::string(relative),
                      "#usda 1.0\n(\n    defaultPrim = \"P\"\n)\n\ndef Xform \"P\"\n{\n" + body + "}\n");
  }

  // A stand-in git first on PATH that answers every call with `behaviour`.
  [[nodiscard]] fake_tools::ScopedPathPrefix fake_git(const fake_tools::Behaviour& behaviour) const {
    fake_tools::write_fake_command(bin_, "git", {{"*", behaviour}});
    return fake_tools::ScopedPathPrefix(bin_);
  }

 private:
  test_support::TempDir dir_{"releases_test"};
  std::filesystem::path root_;
  std::filesystem::path bin_ = dir_ / "bin";
  std::shared_ptr<platform::FakeWorkspaceLocator> locator_;
  platform::ScopedService<platform::WorkspaceLocator> slot_;
};

}  // namespace core::releases::testing
