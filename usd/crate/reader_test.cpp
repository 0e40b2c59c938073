// The crate reader against files written by OpenUSD (../shared/usdc-samples,
// read in place; the tests skip when it is absent), against damaged input,
// and against small files whose data would take far more memory than they do.
#include "usd/crate/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/child_run.h"
#include "tests/support/crate_builder.h"
#include "tests/support/hostile_crates.h"
#include "tests/support/layer_diff.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "usd/crate/decode.h"
#include "usd/crate/encode.h"
#include "usd/crate/format.h"
#include "usd/crate/writer.h"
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
    // Samples too big to keep as text (compressible_big) are read on their own.
    fs::path expected = kSamples / "expected" / name;
    expected.replace_extension(".usda");
    if (!name.empty() && !name.starts_with("malformed/") && fs::exists(expected)) out.push_back(name);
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

namespace {

using usd::crate::ValueRep;
using usd::crate::ValueType;

// A crate file built by hand: a pseudo-root with the given fields and
// nothing else (its path table "/" unless `paths` replaces it), the value
// data at offset 88 (right after the header).
struct HandBuiltCrate : test_support::CrateBuilder {
  std::vector<std::pair<std::uint32_t, ValueRep>> root_fields;  // name token, value

  [[nodiscard]] std::vector<std::uint8_t> bytes() const {
    test_support::CrateBuilder crate = *this;
    std::vector<std::uint32_t> set;
    for (const auto& [name, rep] : root_fields) {
      crate.fields.emplace_back(name, rep);
      set.push_back(static_cast<std::uint32_t>(crate.fields.size() - 1));
    }
    crate.spec(crate.root(), crate.field_set(set), usd::crate::SpecType::kPseudoRoot);
    return crate.bytes();
  }
};

// Reads `bytes` in a child process that may take `room` bytes of address
// space beyond what this process holds now: the outcome is "read" or the
// error's text, and an allocation past the room shows as "out of memory".
std::string read_with_memory_room(const std::vector<std::uint8_t>& bytes, std::size_t room,
                                  usd::crate::ReadOptions options = {}) {
  const std::string outcome = test_support::run_with_memory_room(room, [&]() -> std::string {
    try {
      auto layer = usd::Layer::create_anonymous();
      usd::crate::read_crate(bytes, "hostile.usdc", *layer, options);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "read";
  });
  return outcome.starts_with("child ended") ? "the reading process died" : outcome;
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Ordinary data that compresses to almost nothing is read, from OpenUSD's
// file and from ours: ten million float zeros, thirty million equal ints.
TEST(CrateReader, ReadsHighlyCompressibleArrays) {
  auto check = [](const usd::Layer& layer, const char* zeros, const char* sevens) {
    const usd::PrimSpec* p = layer.root_prims().empty() ? nullptr : layer.root_prims()[0].get();
    ASSERT_NE(p, nullptr);
    const auto& z = p->attribute(zeros)->default_value()->get<std::vector<float>>();
    ASSERT_EQ(z.size(), 10'000'000u);
    EXPECT_EQ(z.front(), 0.0f);
    EXPECT_EQ(z[z.size() / 2], 0.0f);
    EXPECT_EQ(z.back(), 0.0f);
    const auto& s = p->attribute(sevens)->default_value()->get<std::vector<std::int32_t>>();
    ASSERT_EQ(s.size(), 30'000'000u);
    EXPECT_EQ(s.front(), 7);
    EXPECT_EQ(s[s.size() / 2], 7);
    EXPECT_EQ(s.back(), 7);
  };
  {
    auto layer = usd::Layer::create_anonymous();
    usd::PrimSpec& p = layer->add_root_prim("P", usd::Specifier::def, "");
    p.create_attribute_as_written("zeros", "float[]", {})
        .set_default(usd::Value::make(std::vector<float>(10'000'000, 0.0f)));
    p.create_attribute_as_written("sevens", "int[]", {})
        .set_default(usd::Value::make(std::vector<std::int32_t>(30'000'000, 7)));
    const std::string file = usd::crate::write_crate(*layer);
    layer.reset();
    EXPECT_LT(file.size(), 100'000u);
    auto back = usd::Layer::create_anonymous();
    usd::crate::read_crate(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()), "ours.usdc",
                           *back);
    check(*back, "zeros", "sevens");
  }
  if (!fs::exists(kSamples / "compressible_big.usdc")) GTEST_SKIP() << "no samples at " << kSamples;
  auto layer = usd::Layer::create_anonymous();
  usd::crate::read_crate(bytes_of(kSamples / "compressible_big.usdc"), "compressible_big.usdc", *layer);
  check(*layer, "zeros", "sevens");
}

// OpenUSD stores upAxis on a prim as a value of no registered field; it
// reads as the text does.
TEST(CrateReader, UpAxisOnAPrimReadsAsTheText) {
  if (!fs::exists(kSamples / "prim_upaxis.usdc")) GTEST_SKIP() << "no samples at " << kSamples;
  auto crate_layer = usd::Layer::create_anonymous();
  usd::crate::read_crate(bytes_of(kSamples / "prim_upaxis.usdc"), "prim_upaxis.usdc", *crate_layer);
  auto text_layer = usd::Layer::create_anonymous();
  usd::parse_usda(test_support::read_text(kSamples / "src" / "prim_upaxis.usda"), "prim_upaxis.usda", *text_layer);
  const std::vector<std::string> diffs = test_support::layer_differences(*crate_layer, *text_layer);
  EXPECT_TRUE(diffs.empty()) << test_support::join_lines(diffs);
}

// A file named .usdc that is not USDA text is crate: empty, garbage or text
// without its header is a crate error naming the file.
TEST(CrateReader, UsdcFilesThatAreNotCrateAreCrateErrors) {
  test_support::TempDir dir("usd_crate");
  for (const char* content : {"", "PXR-USDA and then some", "def \"P\" {}\n"}) {
    const fs::path path = dir.write("bad.usdc", content);
    try {
      (void)usd::find_or_open_layer(path);
      ADD_FAILURE() << "read: " << content;
    } catch (const usd::UsdError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(usd::layer_identifier(path) + ": corrupt crate file: "))
          << e.what();
    }
  }
  // USDA text so named has always been read as text, and still is.
  const fs::path text = dir.write("text.usdc", "#usda 1.0\ndef \"P\" {}\n");
  EXPECT_NE(usd::find_or_open_layer(text)->prim_at_path(usd::Path::from_string("/P")), nullptr);
}

// Memory follows the data a file really holds, never a count it claims, and
// stays within the documented limit: each case runs with little room.
TEST(CrateReader, SmallFilesCannotClaimMemory) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves more address space than a limit leaves";
  // Twenty million empty tokens (80 KB of LZ4): only the text is held.
  {
    HandBuiltCrate crate;
    crate.extra_empty_tokens = 20'000'000;
    crate.root_fields.emplace_back(crate.token("doc"), ValueRep::make(ValueType::kString, true, false,
                                                                      crate.string("a small layer")));
    const std::vector<std::uint8_t> bytes = crate.bytes();
    EXPECT_LT(bytes.size(), 200'000u);
    EXPECT_EQ(read_with_memory_room(bytes, 256 * kMiB), "read");
  }
  // A path table claiming twenty million slots whose entries stop short:
  // refused before the slots are made.
  {
    HandBuiltCrate crate;
    using usd::crate::put;
    const std::vector<std::uint32_t> zeros(20'000'000, 0);
    put<std::uint64_t>(crate.paths, zeros.size());
    put<std::uint64_t>(crate.paths, zeros.size());
    usd::crate::append_int_block(crate.paths, std::span<const std::uint32_t>(zeros));
    usd::crate::append_int_block(crate.paths, std::span<const std::uint32_t>(zeros.data(), 16));
    const std::vector<std::uint8_t> bytes = crate.bytes();
    EXPECT_LT(bytes.size(), 200'000u);
    const std::string outcome = read_with_memory_room(bytes, 384 * kMiB);
    EXPECT_TRUE(outcome.starts_with("hostile.usdc: corrupt crate file: ")) << outcome;
    EXPECT_EQ(outcome.find("out of memory"), std::string::npos) << outcome;
  }
  // One megabyte token named by 2,500 string[] elements (2.5 GB of copies):
  // refused before any copy is made.
  auto string_array_bomb = [] {
    HandBuiltCrate crate;
    const std::uint32_t big = crate.string(std::string(kMiB, 'x'));
    using usd::crate::put;
    put<std::uint64_t>(crate.values, 2500);
    for (int i = 0; i < 2500; ++i) put(crate.values, big);
    crate.root_fields.emplace_back(crate.token("names"),
                                   HandBuiltCrate::rep_at(ValueType::kString, HandBuiltCrate::value_offset(0), true));
    return crate.bytes();
  };
  std::vector<std::vector<std::uint8_t>> bombs = {string_array_bomb()};
  if (fs::exists(kSamples / "hostile" / "string_array_bomb.usdc")) {
    bombs.push_back(bytes_of(kSamples / "hostile" / "string_array_bomb.usdc"));
  }
  for (const auto& bomb : bombs) {
    EXPECT_LT(bomb.size(), 20'000u);
    const std::string outcome = read_with_memory_room(bomb, 256 * kMiB);
    EXPECT_TRUE(outcome.starts_with("hostile.usdc: corrupt crate file: decoded data exceeds the limit")) << outcome;
  }
}

// The shared hostile samples (valid files OpenUSD reads, but for the one
// with empty path elements): with the allowance lowered, each is read or
// refused naming the file, in a process with little more room than the
// allowance.
TEST(CrateReader, HostileSamplesStayWithinTheLimit) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves more address space than a limit leaves";
  if (!fs::exists(kSamples / "hostile" / "a1_attr_dup_props_k2000_m1m.usdc")) {
    GTEST_SKIP() << "no hostile samples at " << (kSamples / "hostile");
  }
  const std::string refused = "hostile.usdc: corrupt crate file: ";
  const std::string over_limit = refused + "decoded data exceeds the limit of the file's size and 64 MiB";
  const struct {
    const char* file;
    std::string outcome;  // "read", or the start of the refusal
  } cases[] = {
      // Data amplified.
      {"amp_targets_longpath_3000.usdc", over_limit},        // 3,000 copies of a 1 MB path
      {"amp_shared_apischemas_20k_x4368.usdc", over_limit},  // 4,368 copies of a list op of 20,000 tokens
      {"nested_long_names_100_x100k.usdc", over_limit},      // prim paths of up to 10 MB
      {"amp_rawtext_meta_x69904.usdc", "read"},              // 69,904 prims, each with metadata kept as text
      {"deep_chain_100k_target_all.usdc", over_limit},       // targets naming every level of a deep chain
      // Work made without counting it, and bytes made before they were counted.
      {"a1_attr_dup_props_k2000_m1m.usdc", "read"},          // one attribute listed 2,000 times
      {"a3_prims_shared_set_k2000_m1m.usdc", over_limit},    // 2,000 prims sharing a set of 1,000,000 fields
      {"b_empty_chain_targets_d100k_n100k.usdc", refused + "path element of slot "},
      {"c_float_as_ints_200m.usdc", over_limit},             // float[] of 200,000,000 as integers
      {"d_variant_revisit_k10000_p1m.usdc", "read"},         // one variant listed 10,000 times
  };
  for (const auto& c : cases) {
    const std::string outcome =
        read_with_memory_room(bytes_of(kSamples / "hostile" / c.file), 160 * kMiB, {.decoded_allowance = 64 * kMiB});
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.file << ": " << outcome;
  }
}

std::vector<std::uint8_t> crate_bytes_of(const usd::Layer& layer) {
  const std::string file = usd::crate::write_crate(layer);
  return {file.begin(), file.end()};
}

// What a small crate file makes the layer hold counts against the limit,
// however it is made: copies of one path named by many targets, copies of
// one list op shared by many prims, the texts of prims' paths. Values kept
// as text hold only their own size.
TEST(CrateReader, EveryCopyTheLayerHoldsIsCounted) {
  const std::string long_name(100'000, 'a');
  const auto targets = [&] {
    auto layer = usd::Layer::create_anonymous();
    usd::PathListOp op;
    op.is_explicit = true;
    op.explicit_items.assign(2'000, usd::Path::from_string("/" + long_name));
    layer->define_prim(usd::Path::from_string("/A")).create_relationship("r").set_targets(op);
    return layer;
  };
  const auto shared_list_op = [] {
    auto layer = usd::Layer::create_anonymous();
    usd::TokenListOp op;
    for (int i = 0; i < 5'000; ++i) op.prepended.push_back(usd::Token{"Schema" + std::to_string(i) + "API"});
    for (int i = 0; i < 200; ++i) {
      layer->define_prim(usd::Path::from_string("/P" + std::to_string(i))).set_field("apiSchemas", usd::Value::make(op));
    }
    return layer;
  };
  const auto nested_long_names = [&] {
    auto layer = usd::Layer::create_anonymous();
    usd::PrimSpec* prim = &layer->add_root_prim(long_name, usd::Specifier::def);
    for (int i = 0; i < 29; ++i) prim = &prim->add_child(long_name, usd::Specifier::def);
    return layer;
  };
  const struct {
    const char* what;
    std::function<std::shared_ptr<usd::Layer>()> make;
  } cases[] = {{"2,000 targets naming one path of 100 KB", targets},
               {"200 prims sharing a list op of 5,000 tokens", shared_list_op},
               {"30 prims nested, each named by 100 KB", nested_long_names}};
  for (const auto& c : cases) {
    const auto written = c.make();
    const std::vector<std::uint8_t> bytes = crate_bytes_of(*written);
    EXPECT_LT(bytes.size(), 4 * kMiB) << c.what;
    auto read = usd::Layer::create_anonymous();
    usd::crate::read_crate(bytes, "amplified.usdc", *read);
    EXPECT_TRUE(test_support::layer_differences(*read, *written).empty()) << c.what;
    const auto read_small = [&] {
      auto small = usd::Layer::create_anonymous();
      usd::crate::read_crate(bytes, "amplified.usdc", *small, {.decoded_allowance = 16 * kMiB});
    };
    EXPECT_THAT(read_small,
                testing::ThrowsMessage<usd::UsdError>(testing::StartsWith(
                    "amplified.usdc: corrupt crate file: decoded data exceeds the limit of the file's size and 16 MiB")))
        << c.what;
  }

  // 5,000 prims with metadata nobody registers: each value's text is "1".
  auto meta = usd::Layer::create_anonymous();
  for (int i = 0; i < 5'000; ++i) {
    meta->define_prim(usd::Path::from_string("/P" + std::to_string(i))).set_field("myMeta", usd::Value::raw("1"));
  }
  auto read = usd::Layer::create_anonymous();
  usd::crate::read_crate(crate_bytes_of(*meta), "meta.usdc", *read, {.decoded_allowance = 16 * kMiB});
  ASSERT_EQ(read->root_prims().size(), 5'000u);
  for (const auto& prim : read->root_prims()) {
    const usd::Value* v = prim->field("myMeta");
    ASSERT_TRUE(v != nullptr && v->holds<usd::RawText>());
    EXPECT_EQ(v->get<usd::RawText>().text, "1");
    EXPECT_LT(v->get<usd::RawText>().text.capacity(), 64u);
  }
}

// Forty fields share one value of no registered field whose text is a
// list of a million items: it is parsed once, and each field's copy counts
// against the limit.
TEST(CrateReader, ValueSharedByManyFieldsIsDecodedOnceAndCounted) {
  HandBuiltCrate crate;
  std::string list = "[1";
  for (int i = 1; i < 1'000'000; ++i) list += ", 1";
  list += "]";
  const std::uint32_t text = crate.string(list);
  using usd::crate::put;
  put<std::int64_t>(crate.values, 8);  // a nested value record: its rep follows at once
  put(crate.values, ValueRep::make(ValueType::kString, true, false, text).data);
  for (int i = 0; i < 40; ++i) {
    crate.root_fields.emplace_back(
        crate.token("shared" + std::to_string(i)),
        HandBuiltCrate::rep_at(ValueType::kUnregisteredValue, HandBuiltCrate::value_offset(0)));
  }
  const std::vector<std::uint8_t> bytes = crate.bytes();
  EXPECT_LT(bytes.size(), 100'000u);

  auto layer = usd::Layer::create_anonymous();
  usd::crate::read_crate(bytes, "shared.usdc", *layer);
  ASSERT_EQ(layer->fields().size(), 40u);
  for (const auto& f : layer->fields()) EXPECT_EQ(f.value, layer->fields()[0].value) << f.key;
  EXPECT_EQ(layer->fields()[0].value.get<usd::RawText>().text.size(), list.size());

  // 40 copies of 3 MB do not fit a limit of 64 MiB.
  try {
    auto small = usd::Layer::create_anonymous();
    usd::crate::read_crate(bytes, "shared.usdc", *small, {.decoded_allowance = 64 * kMiB});
    ADD_FAILURE() << "read within 64 MiB";
  } catch (const usd::UsdError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("shared.usdc: corrupt crate file: decoded data exceeds the limit"))
        << e.what();
  }
  // Whoever reads bigger layers sets the allowance; the error names the setting.
  {
    test_support::ScopedEnv allowance("OVIMEL_CRATE_DATA_ALLOWANCE_MIB", "64");
    auto small = usd::Layer::create_anonymous();
    EXPECT_THAT([&] { usd::crate::read_crate(bytes, "shared.usdc", *small); },
                testing::ThrowsMessage<usd::UsdError>(testing::EndsWith(
                    "exceeds the limit of the file's size and 64 MiB (OVIMEL_CRATE_DATA_ALLOWANCE_MIB sets it)")));
  }
  for (const char* ignored : {"", "0", "64k", "-1", "99999999999999999999"}) {
    test_support::ScopedEnv allowance("OVIMEL_CRATE_DATA_ALLOWANCE_MIB", ignored);
    EXPECT_EQ(usd::crate::decoded_data_allowance(), usd::crate::kDecodedDataAllowance) << ignored;
  }
}

// A layer big enough that the reader's tables (path slots, field sets, the
// structural lists) run to megabytes, one of them past a 2 MiB page, with
// prims several levels down, a kept dictionary, paths named by values and
// variants: the data read is the data written.
TEST(CrateReader, ManyPrimsReadToTheDataTheyWereWrittenFrom) {
  std::string text = "#usda 1.0\n(\n    defaultPrim = \"Root\"\n)\n\ndef Xform \"Root\"\n{\n";
  for (int i = 0; i < 25'000; ++i) {
    const std::string n = std::to_string(i);
    text += "    def Xform \"P_" + n + "\" (\n        kind = \"component\"\n        customData = {int n = " +
            std::to_string(i % 3) + "}\n    )\n    {\n";
    text += "        double3 xformOp:translate = (" + n + ", 0.5, -1)\n";
    text += "        uniform token[] xformOpOrder = [\"xformOp:translate\"]\n";
    text += "        rel target = </Root/P_" + std::to_string(i / 2) + ">\n";
    if (i % 1000 == 0) {
      text += "        def Mesh \"Geom\" (\n            variants = {string look = \"red\"}\n"
              "            prepend variantSets = \"look\"\n        )\n        {\n"
              "            int[] faceVertexCounts = [4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4]\n"
              "            variantSet \"look\" = {\n                \"red\" {\n"
              "                    color3f[] primvars:displayColor = [(1, 0, 0)]\n                }\n"
              "            }\n        }\n";
    }
    text += "    }\n";
  }
  text += "}\n";
  auto written = usd::Layer::create_anonymous();
  usd::parse_usda(text, "many.usda", *written);
  const std::string file = usd::crate::write_crate(*written);

  auto read = usd::Layer::create_anonymous();
  usd::crate::read_crate(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()), "many.usdc",
                         *read);
  ASSERT_EQ(read->root_prims().size(), 1u);
  EXPECT_EQ(read->root_prims()[0]->children().size(), 25'000u);
  const std::vector<std::string> diffs = test_support::layer_differences(*read, *written);
  EXPECT_TRUE(diffs.empty()) << test_support::join_lines(diffs);
}

// ---- files that make the reader work, or make bytes, beyond what it counts

using test_support::CrateBuilder;
using usd::crate::SpecType;

std::shared_ptr<usd::Layer> read_bytes(const std::vector<std::uint8_t>& bytes, std::size_t allowance) {
  auto layer = usd::Layer::create_anonymous();
  usd::crate::read_crate(bytes, "work.usdc", *layer, {.decoded_allowance = allowance});
  return layer;
}

const auto kRefusedAt16MiB = testing::ThrowsMessage<usd::UsdError>(
    testing::StartsWith("work.usdc: corrupt crate file: decoded data exceeds the limit of the file's size and 16 MiB"));

// One field set may serve every spec and name one field without end: each
// entry a spec walks counts, so many prims sharing a long set are refused
// at the limit, while one prim with it reads.
TEST(CrateReader, FieldsWalkedCountAgainstTheLimit) {
  const std::vector<std::uint8_t> one = test_support::hostile::prims_sharing_one_set(1, 100'000);
  const std::vector<std::uint8_t> many = test_support::hostile::prims_sharing_one_set(500, 100'000);
  EXPECT_LT(many.size(), 20'000u);
  const auto layer = read_bytes(one, 16 * kMiB);
  ASSERT_EQ(layer->root_prims().size(), 1u);
  EXPECT_EQ(layer->root_prims()[0]->specifier(), usd::Specifier::def);
  EXPECT_THAT([&] { (void)read_bytes(many, 16 * kMiB); }, kRefusedAt16MiB);
}

// A name listed again in a prim's properties, variant sets or a set's
// variants finds the spec it found before, which is built once: the layer
// holds it once, and its fields (a doc string of 256 KB here) are read and
// counted once, so a spec listed 200 times reads within 16 MiB. A prim
// child named twice is refused, as before.
TEST(CrateReader, ASpecListedAgainIsBuiltOnce) {
  const std::string doc(256 * 1024, 'd');
  enum class Listed { kAttribute, kRelationship, kVariantSet, kVariant, kPrimChild };
  const auto file = [&](Listed listed) {
    CrateBuilder crate;
    const std::uint32_t a = crate.path(crate.root(), "A");
    const std::uint32_t documentation =
        crate.field("documentation", CrateBuilder::inline_rep(ValueType::kString, crate.string(doc)));
    const auto names = [&](std::string_view name, std::size_t times) {
      return crate.token_vector(std::vector<std::uint32_t>(times, crate.token(name)));
    };
    std::vector<std::uint32_t> a_fields;
    switch (listed) {
      case Listed::kAttribute: {
        crate.spec(crate.path(a, "x", true), crate.field_set({crate.type_name_field("int"), documentation}),
                   SpecType::kAttribute);
        a_fields.push_back(crate.field("properties", names("x", 200)));
        break;
      }
      case Listed::kRelationship:
        crate.spec(crate.path(a, "r", true), crate.field_set({documentation}), SpecType::kRelationship);
        a_fields.push_back(crate.field("properties", names("r", 200)));
        break;
      case Listed::kVariantSet:
      case Listed::kVariant: {
        const bool sets = listed == Listed::kVariantSet;
        crate.spec(crate.path(a, "{v=}"), crate.field_set({crate.field("variantChildren", names("x", sets ? 1 : 200))}),
                   SpecType::kVariantSet);
        crate.spec(crate.path(a, "{v=x}"), crate.field_set({documentation}), SpecType::kVariant);
        a_fields.push_back(crate.field("variantSetChildren", names("v", sets ? 200 : 1)));
        break;
      }
      case Listed::kPrimChild:
        crate.spec(crate.path(a, "B"), crate.field_set({}), SpecType::kPrim);
        a_fields.push_back(crate.field("primChildren", names("B", 2)));
        break;
    }
    crate.def_prim(a, a_fields);
    crate.pseudo_root({a});
    return crate.bytes();
  };
  for (Listed listed : {Listed::kAttribute, Listed::kRelationship}) {
    const auto layer = read_bytes(file(listed), 16 * kMiB);
    const usd::PrimSpec& a = *layer->root_prims().at(0);
    ASSERT_EQ(a.properties().size(), 1u);
    EXPECT_EQ(a.properties()[0]->documentation(), doc);
    EXPECT_EQ(a.properties()[0]->is_attribute(), listed == Listed::kAttribute);
  }
  for (Listed listed : {Listed::kVariantSet, Listed::kVariant}) {
    const auto layer = read_bytes(file(listed), 16 * kMiB);
    const usd::PrimSpec& a = *layer->root_prims().at(0);
    ASSERT_EQ(a.variant_sets().size(), 1u);
    ASSERT_EQ(a.variant_sets()[0]->variants().size(), 1u);
    EXPECT_EQ(a.variant_sets()[0]->variant("x")->documentation(), doc);
  }
  EXPECT_THAT([&] { (void)read_bytes(file(Listed::kPrimChild), 16 * kMiB); },
              testing::ThrowsMessage<usd::UsdError>(
                  testing::StrEq("work.usdc: corrupt crate file: prim /A/B already exists")));

  // The shapes of the shared samples: one attribute listed 2,000 times
  // whose set names one field 100,000 times; one variant listed 10,000
  // times above 100,000 path slots with no spec (each building of it
  // walked them all).
  const auto listed = read_bytes(test_support::hostile::property_listed_again(false, 2'000, 100'000), 16 * kMiB);
  EXPECT_EQ(listed->root_prims().at(0)->properties().size(), 1u);
  const auto variant = read_bytes(test_support::hostile::variant_listed_again(10'000, 100'000), 16 * kMiB);
  const usd::PrimSpec* x = variant->root_prims().at(0)->variant_sets().at(0)->variant("x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->attribute("p")->default_value()->get<std::int32_t>(), 7);
}

// A path element with an empty name (any but the root's) is damage: the
// file is refused naming it, whatever names the paths below it, rather than
// a chain of such elements walked for every one of them.
TEST(CrateReader, EmptyPathElementsAreRefused) {
  using test_support::hostile::ChainCarrier;
  for (ChainCarrier carrier : {ChainCarrier::kTargets, ChainCarrier::kConnections, ChainCarrier::kPrimRelocates,
                               ChainCarrier::kLayerRelocates}) {
    EXPECT_THAT([&] { (void)read_bytes(test_support::hostile::empty_chain(1'000, 100, carrier), 16 * kMiB); },
                testing::ThrowsMessage<usd::UsdError>(
                    testing::StrEq("work.usdc: corrupt crate file: path element of slot 1 is empty")))
        << static_cast<int>(carrier);
  }
}

// What a read makes on the way is counted before it is made: the integers
// a float, double or half array is made from (stored as integers or as
// indexes into a lookup table) with the array itself, the text of
// relocates at its size, the text of a value kept as text as it grows.
// Each file runs in a process with room for little more than its
// allowance: a step made before it was counted (the integers of a hundred
// million values: 400 MB) would not fit.
TEST(CrateReader, WhatAReadMakesOnTheWayIsCountedFirst) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves more address space than a limit leaves";
  using test_support::hostile::long_relocates;
  using test_support::hostile::zeros_attribute;
  // Metadata nobody models holding twenty million ints: kept as text.
  const auto ints_as_text = [] {
    HandBuiltCrate crate;
    crate.root_fields.emplace_back(crate.token("myInts"), crate.zeros_array(ValueType::kInt, 20'000'000));
    return crate.bytes();
  };
  const std::string over = "hostile.usdc: corrupt crate file: decoded data exceeds the limit of the file's size and ";
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::size_t allowance_mib;
    std::string outcome;  // "read", or the start of the refusal
  } cases[] = {
      {"float[] as integers", zeros_attribute(ValueType::kFloat, "float[]", 100'000'000), 64, over + "64 MiB"},
      {"double[] as integers", zeros_attribute(ValueType::kDouble, "double[]", 100'000'000), 64, over + "64 MiB"},
      {"half[] as integers", zeros_attribute(ValueType::kHalf, "half[]", 100'000'000), 64, over + "64 MiB"},
      {"float[] through a lookup table", zeros_attribute(ValueType::kFloat, "float[]", 100'000'000, 't'), 64,
       over + "64 MiB"},
      // 100 MB of text: fifty pairs of paths of 1 MB.
      {"a prim's relocates of 100 MB", long_relocates(false, 50, kMiB), 128, "read"},
      {"the layer's relocates of 100 MB", long_relocates(true, 50, kMiB), 128, "read"},
      {"ints kept as text", ints_as_text(), 128, over + "128 MiB"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(c.bytes.size(), 4 * kMiB) << c.what;
    const std::string outcome =
        read_with_memory_room(c.bytes, (c.allowance_mib + 32) * kMiB, {.decoded_allowance = c.allowance_mib * kMiB});
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.what << ": " << outcome;
  }
}

}  // namespace
