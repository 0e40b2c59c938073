// Test support shared by the test suites of every layer: a scratch folder,
// unique to its user and removed with everything in it at the end of its
// scope, and whole-file reads. Header-only; nothing outside tests includes it.
//
//   test_support::TempDir dir("usd_stage");
//   const auto path = dir.write("layers/a.usda", "#usda 1.0\n");
//   EXPECT_EQ(test_support::read_text(path), "#usda 1.0\n");
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace test_support {

// The whole content of a file, read as bytes ("" when it cannot be read).
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TempDir {
 public:
  // A new folder "<prefix>_XXXXXX" under the system's temporary folder
  // (mkdtemp: unique even across test processes running at once).
  explicit TempDir(std::string_view prefix = "ovimel_test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a folder like " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `text` to `name` below the folder (parent folders created) and
  // returns the full path.
  std::filesystem::path write(std::string_view name, std::string_view text) const {
    const std::filesystem::path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
