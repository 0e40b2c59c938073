// Test helpers of the run archive: a small layered product in a scratch
// folder, and a time series record of any length.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/record.h"
#include "tests/support/temp_dir.h"

namespace core::run_archive::testing {

inline constexpr std::string_view kRoot = R"(#usda 1.0
(
    defaultPrim = "Sedan"
    subLayers = [
        @./layers/prototype.usda@
    ]
)

def Xform "Sedan"
{
    double ovimel:target:cd = 0.3
}
)";

inline constexpr std::string_view kPrototype = R"(#usda 1.0
(
    subLayers = [
        @./design_intent.usda@ (offset = 10; scale = 2)
    ]
)

over "Sedan"
{
    double currentCd = 0.29
}
)";

// A scratch folder holding the product "sedan": sedan.usda (default prim
// Sedan) over layers/prototype.usda.
class Product : public test_support::TempDir {
 public:
  Product() : test_support::TempDir("run_archive_test") {
    root_ = write("sedan/sedan.usda", kRoot);
    write("sedan/layers/prototype.usda", kPrototype);
    write("sedan/layers/design_intent.usda", "#usda 1.0\n");
  }
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::filesystem::path dir() const { return root_.parent_path(); }
  [[nodiscard]] std::filesystem::path prototype() const { return dir() / "layers/prototype.usda"; }

 private:
  std::filesystem::path root_;
};

// {"time": [0, 1/fps, ...]} with `n` samples, and each run series given in
// `series` filled with i * scale.
inline base::Record series_record(std::size_t n, int fps, std::initializer_list<std::string_view> series) {
  base::Record r = base::Record::object();
  base::Record time = base::Record::array();
  for (std::size_t i = 0; i < n; ++i) time.push_back(static_cast<double>(i) / fps);
  r["time"] = std::move(time);
  double scale = 1;
  for (std::string_view name : series) {
    base::Record values = base::Record::array();
    for (std::size_t i = 0; i < n; ++i) values.push_back(static_cast<double>(i) * scale);
    r[std::string(name)] = std::move(values);
    scale *= 2;
  }
  return r;
}

// Makes `dir` the working folder for a scope.
class ScopedCurrentPath {
 public:
  explicit ScopedCurrentPath(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCurrentPath() { std::filesystem::current_path(old_); }
  ScopedCurrentPath(const ScopedCurrentPath&) = delete;
  ScopedCurrentPath& operator=(const ScopedCurrentPath&) = delete;

 private:
  std::filesystem::path old_;
};

using test_support::read_text;

}  // namespace core::run_archive::testing
