// Test helpers of the twin model: a scratch folder removed at the end of the
// test, small USD files written into it, and copies of the sample products.
#pragma once

#include <filesystem>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace core::twin_model::testing {

// A scratch folder that can also take copies of the sample products.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("twin_model_test") {}

  // Copies the sample product folder or file `examples/<name>` here.
  std::filesystem::path copy_example(std::string_view name) const {
    const std::filesystem::path from = std::filesystem::path(OVIMEL_TEST_SOURCE_DIR "/../../examples") / name;
    const std::filesystem::path to = path() / std::filesystem::path(name).filename();
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
    return to;
  }
};

using test_support::read_text;

}  // namespace core::twin_model::testing
