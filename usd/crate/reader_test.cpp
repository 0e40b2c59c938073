// The crate reader against files written by OpenUSD (../shared/usdc-samples,
// read in place; the tests skip when it is absent) and against damaged input.
#include "usd/crate/reader.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/layer_diff.h"
#include "tests/support/temp_dir.h"
#include "usd/crate/decode.h"
#include "usd/crate/format.h"
#include "usd/errors.h"
#include "usd/layer_registry.h"
#include "usd/usda_parser.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSamples = OVIMEL_USDC_SAMPLES_DIR;

std::vector<std::uint8_t> bytes_of(const fs::path& path) {
  const std::string text = test_support::read_text(path);
  return {text.begin(), text.end()};
}

// The files the manifest lists (its first column), without the damaged ones.
std::vector<std::string> sample_files() {
  std::vector<std::string> out;
  std::ifstream in(kSamples / "manifest.tsv");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    const std::string name = line.substr(0, line.find('\t'));
    if (!name.empty() && !name.starts_with("malformed/")) out.push_back(name);
  }
  if (out.empty()) out.push_back("");  // one skipped case when the samples are absent
  return out;
}

class CrateSample : public testing::TestWithParam<std::string> {};

TEST_P(CrateSample, ReadsToTheDataOfItsExpectedText) {
  if (GetParam().empty()) GTEST_SKIP() << "no samples at " << kSamples;
  const fs::path file = kSamples / GetParam();
  const std::vector<std::uint8_t> bytes = bytes_of(file);
  auto crate_layer = usd::Layer::create_anonymous();
  usd::crate::read_crate(bytes, file.string(), *crate_layer);
  EXPECT_EQ(crate_layer->file_format(), usd::FileFormat::crate);

  fs::path expected = kSamples / "expected" / GetParam();
  expected.replace_extension(".usda");
  auto text_layer = usd::Layer::create_anonymous();
  usd::parse_usda(test_support::read_text(expected), expected.string(), *text_layer);

  const std::vector<std::string> diffs = test_support::layer_differences(*crate_layer, *text_layer);
  EXPECT_TRUE(diffs.empty()) << test_support::join_lines(diffs);
}

INSTANTIATE_TEST_SUITE_P(Samples, CrateSample, testing::ValuesIn(sample_files()), [](const auto& info) {
  std::string name = info.param.empty() ? "none" : info.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

TEST(CrateReader, DamagedSamplesFailNamingTheFile) {
  if (!fs::exists(kSamples / "malformed")) GTEST_SKIP() << "no samples at " << kSamples;
  for (const char* name : {"malformed_truncated.usdc", "malformed_bad_toc_offset.usdc",
                           "malformed_bad_compressed_size.usdc"}) {
    const fs::path file = kSamples / "malformed" / name;
    try {
      (void)usd::find_or_open_layer(file);
      ADD_FAILURE() << name << " was read";
    } catch (const usd::UsdError& e) {
      EXPECT_NE(std::string(e.what()).find(usd::layer_identifier(file) + ": corrupt crate file: "), std::string::npos)
          << e.what();
    }
  }
}

TEST(CrateReader, OpensThroughTheRegistryWhateverTheExtension) {
  if (!fs::exists(kSamples / "mesh_scene.usdc")) GTEST_SKIP() << "no samples at " << kSamples;
  test_support::TempDir dir("usd_crate");
  const std::string bytes = test_support::read_text(kSamples / "mesh_scene.usdc");
  const fs::path path = dir.write("scene.usd", bytes);
  auto layer = usd::find_or_open_layer(path);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->file_format(), usd::FileFormat::crate);
  EXPECT_FALSE(layer->root_prims().empty());
  EXPECT_FALSE(layer->dirty());
}

// Worked examples of the integer coding (32-bit with every code, 64-bit).
TEST(CrateDecode, IntegerCoding) {
  usd::crate::Scratch scratch;
  {
    const std::vector<std::uint8_t> block = {0x00, 0xD0, 0x01, 0x00, 0x00, 0x00, 0x15, 0x05,
                                             0x04, 0x00, 0xFF, 0x02, 0xFD, 0x04, 0xF9};
    std::vector<std::uint32_t> out(10);
    usd::crate::decompress_integers<std::uint32_t>(block, 10, out.data(), scratch);
    EXPECT_EQ(out, (std::vector<std::uint32_t>{0, 0xFFFFFFFF, 1, 2, 0xFFFFFFFF, 3, 4, 5, 6, 0xFFFFFFFF}));
  }
  {
    const std::vector<std::uint8_t> block = {0x00, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x81, 0x03,
                                             0x0A, 0x22, 0x01, 0x44, 0x10, 0x01, 0x00};
    std::vector<std::int32_t> out(6);
    usd::crate::decompress_integers<std::int32_t>(block, 6, out.data(), scratch);
    EXPECT_EQ(out, (std::vector<std::int32_t>{10, 10, 10, 300, 70000, 70000}));
  }
  {
    const std::vector<std::uint8_t> block = {0x00, 0xB0, 0x06, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF, 0xFF};
    std::vector<std::int64_t> out(2);
    usd::crate::decompress_integers<std::int64_t>(block, 2, out.data(), scratch);
    EXPECT_EQ(out, (std::vector<std::int64_t>{-1, 5}));
  }
  // A claim of far more values than the block can hold is refused before
  // anything is allocated; a short stream is refused too.
  const std::vector<std::uint8_t> tiny = {0x00, 0x10, 0x00};
  std::vector<std::int32_t> out(8);
  EXPECT_THROW(usd::crate::decompress_integers<std::int32_t>(tiny, std::size_t{1} << 40, out.data(), scratch),
               usd::crate::FormatError);
  EXPECT_THROW(usd::crate::decompress_integers<std::int32_t>(tiny, 8, out.data(), scratch), usd::crate::FormatError);
}

TEST(CrateDecode, HalfToFloat) {
  EXPECT_EQ(usd::crate::half_to_float(0x3C00), 1.0f);
  EXPECT_EQ(usd::crate::half_to_float(0xC000), -2.0f);
  EXPECT_EQ(usd::crate::half_to_float(0x0001), std::ldexp(1.0f, -24));  // smallest subnormal
  EXPECT_EQ(usd::crate::half_to_float(0x7BFF), 65504.0f);
  EXPECT_TRUE(std::signbit(usd::crate::half_to_float(0x8000)));
  EXPECT_TRUE(std::isinf(usd::crate::half_to_float(0x7C00)));
  EXPECT_TRUE(std::isnan(usd::crate::half_to_float(0x7E00)));
}

}  // namespace

namespace {

// The hand-built seeds of the fuzz target (fuzz/make_crate_seeds.py): the
// same small layer in every file layout, and files it must refuse.
TEST(CrateReader, HandBuiltFilesOfEveryLayout) {
  for (const char* name : {"seed_v0_0_1.usdc", "seed_v0_3_0.usdc", "seed_v0_6_0.usdc", "seed_v0_9_0.usdc"}) {
    SCOPED_TRACE(name);
    auto layer = usd::Layer::create_anonymous();
    usd::crate::read_crate(bytes_of(fs::path(OVIMEL_TEST_SOURCE_DIR "/fuzz/crate_corpus") / name), name, *layer);
    ASSERT_EQ(layer->root_prims().size(), 2u);
    const usd::PrimSpec& a = *layer->root_prims()[0];
    EXPECT_EQ(a.type_name(), "Mesh");
    ASSERT_NE(a.attribute("x"), nullptr);
    EXPECT_EQ(a.attribute("x")->time_samples().size(), 2u);
    ASSERT_NE(a.attribute("y"), nullptr);
    EXPECT_EQ(a.attribute("y")->default_value()->get<std::vector<float>>().size(), 20u);
    EXPECT_TRUE(a.attribute("y")->uniform());
    ASSERT_NE(a.relationship("r"), nullptr);
    EXPECT_EQ(a.relationship("r")->targets().explicit_items, std::vector<usd::Path>{usd::Path::from_string("/B")});
    ASSERT_EQ(a.variant_sets().size(), 1u);
    EXPECT_EQ(a.variant_sets()[0]->variant("one")->attribute("z")->default_value()->get<std::vector<std::int32_t>>()[0],
              -3);
  }
  const struct {
    const char* file;
    const char* error;
  } refused[] = {
      {"seed_header_only.usdc", "section TOKENS is missing"},
      // A fuzzing find: the text form cannot hold an empty target path.
      {"bad_empty_target_v0_9_0.usdc", "empty path in a path list"},
  };
  for (const auto& r : refused) {
    auto layer = usd::Layer::create_anonymous();
    try {
      usd::crate::read_crate(bytes_of(fs::path(OVIMEL_TEST_SOURCE_DIR "/fuzz/crate_corpus") / r.file), r.file, *layer);
      ADD_FAILURE() << r.file << " was read";
    } catch (const usd::UsdError& e) {
      EXPECT_EQ(std::string(e.what()), std::string(r.file) + ": corrupt crate file: " + r.error);
    }
  }
}

// Counts and sizes a file merely claims are refused before anything is
// allocated for them (a huge allocation would fail or exhaust memory here).
TEST(CrateReader, HugeClaimedCountsAreRefused) {
  const std::vector<std::uint8_t> seed = bytes_of(OVIMEL_TEST_SOURCE_DIR "/fuzz/crate_corpus/seed_v0_9_0.usdc");
  ASSERT_GT(seed.size(), 200u);
  // Every 8-byte word of the file in turn set to a huge count: each read
  // either fails cleanly or reads (when the word was not a count).
  for (std::size_t at = 88; at + 8 <= seed.size(); at += 8) {
    std::vector<std::uint8_t> bytes = seed;
    const std::uint64_t huge = std::uint64_t{1} << 47;
    std::memcpy(bytes.data() + at, &huge, 8);
    auto layer = usd::Layer::create_anonymous();
    try {
      usd::crate::read_crate(bytes, "huge.usdc", *layer);
    } catch (const usd::UsdError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("huge.usdc: ")) << e.what();
    }
  }
}

}  // namespace
