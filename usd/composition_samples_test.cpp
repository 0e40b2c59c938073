// The composition samples (fifteen cases of OpenUSD's composition tests, each
// with OpenUSD's flatten of its root layer): our flatten of each root layer,
// written out and read back, holds the same prims, properties, metadata and
// values as the expected flatten. Both are read into layers and written by
// one writer, so only their data is compared, not their layout; the layer's
// generated doc line (it names the root layer's full path) is left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "usd/layer.h"
#include "usd/stage.h"
#include "usd/usda_parser.h"
#include "usd/usda_writer.h"

namespace usd {
namespace {

namespace fs = std::filesystem;

const fs::path kSamples = USD_COMPOSITION_SAMPLES_DIR;

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kSamples, ec)) {
    if (e.is_directory() && fs::exists(e.path() / "expected.flat.usda")) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // One placeholder keeps the suite instantiated when the samples are absent.
  if (names.empty()) names.push_back("absent");
  return names;
}

// The layer's data as our writer writes it, without the generated doc.
std::string normalized(const std::string& text, const std::string& source) {
  auto layer = Layer::create_anonymous("sample");
  parse_usda(text, source, *layer);
  layer->clear_field("documentation");
  return write_usda(*layer);
}

class CompositionSample : public ::testing::TestWithParam<std::string> {};

TEST_P(CompositionSample, FlattenHoldsWhatOpenUsdFlattens) {
  const fs::path dir = kSamples / GetParam();
  if (!fs::exists(dir / "root.usda")) GTEST_SKIP() << "composition samples not found at " << kSamples.string();
  auto stage = Stage::open(dir / "root.usda");
  EXPECT_EQ(stage->warnings(), std::vector<std::string>{});
  const std::string ours = normalized(write_usda(*stage->flatten()), "flatten of " + GetParam());
  const fs::path expected = dir / "expected.flat.usda";
  EXPECT_EQ(ours, normalized(test_support::read_text(expected), expected.string()));
}

INSTANTIATE_TEST_SUITE_P(OpenUsd, CompositionSample, ::testing::ValuesIn(case_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace usd
