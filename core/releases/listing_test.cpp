// Release listing and reading: order, what is listed, and values read back
// with their types.
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/releases/releases.h"
#include "core/releases/test_support.h"
#include "usd/errors.h"

namespace core::releases {
namespace {

using ::testing::ElementsAre;
using testing::Workspace;

// A release file with the given stamp (none: no stamp attribute).
std::string release_text(const std::string& version, const std::string& stamp) {
  std::string text = "#usda 1.0\n(\n    defaultPrim = \"P\"\n)\n\ndef Xform \"P\"\n{\n";
  text += "    string ovimel:release:version = \"" + version + "\"\n";
  if (!stamp.empty()) text += "    string ovimel:release:timestamp = \"" + stamp + "\"\n";
  return text + "    string ovimel:release:validation_summary = \"\"\n    double cd = 0.3\n}\n";
}

class ListingTest : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(dir_ / "releases");
    std::ofstream(dir_ / "releases" / name) << text;
  }
  std::vector<std::string> listed_versions() const {
    std::vector<std::string> out;
    for (const ReleaseInfo& info : list_releases(root_)) out.push_back(info["version"]);
    return out;
  }
  test_support::TempDir tmp_{"releases_listing"};
  std::filesystem::path dir_ = tmp_ / "p";
  std::filesystem::path root_ = dir_ / "p.usda";  // need not exist
};

TEST_F(ListingTest, NoReleasesFolder) {
  EXPECT_TRUE(list_releases(root_).empty());
  EXPECT_EQ(read_release(root_, "v1"), std::nullopt);
}

TEST_F(ListingTest, OrderedByStampThenFileNameWithoutStampsFirst) {
  write("b.usda", release_text("b", "2026-04-19T10:00:00+00:00"));
  write("a.usda", release_text("a", "2026-04-20T09:00:00+00:00"));
  write("c.usda", release_text("c", "2026-04-19T10:00:00+00:00"));  // ties b: file-name order
  write("d.usda", release_text("d", ""));
  write("notes.txt", "not a release");
  write("e.usdc", "PXR-USDC");
  write("no_default.usda", "#usda 1.0\ndef Xform \"P\"\n{\n}\n");
  write(".usda", release_text("hidden", "2026-01-01T00:00:00"));
  EXPECT_THAT(listed_versions(), ElementsAre("d", "hidden", "b", "c", "a"));

  const std::vector<ReleaseInfo> infos = list_releases(root_);
  EXPECT_EQ(infos.front().dump(), (base::Record{{"version", "d"},
                                               {"timestamp", ""},
                                               {"notes", ""},
                                               {"git_commit", nullptr},
                                               {"source", ""},
                                               {"validation_summary", nullptr},
                                               {"path", (dir_ / "releases/d.usda").string()}})
                                      .dump());
}

TEST_F(ListingTest, AFileWithoutReleaseAttributesIsListedAndAMalformedOneFailsTheCall) {
  write("bare.usda", "#usda 1.0\n(\n    defaultPrim = \"P\"\n)\n\ndef \"P\"\n{\n}\n");
  ASSERT_EQ(list_releases(root_).size(), 1u);
  EXPECT_EQ(list_releases(root_)[0]["version"], "");
  write("broken.usda", "#usda 1.0\ndef Xform \"P\"\n{\n    double = \n}\n");
  EXPECT_THROW((void)list_releases(root_), usd::ParseError);
}

TEST_F(ListingTest, ReadByVersionAsFreezingNamesIt) {
  write("Q2_beta.usda", release_text("Q2_beta", "2026-04-19T10:00:00+00:00"));
  const auto snap = read_release(root_, "  Q2 beta  ");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->metadata["path"], (dir_ / "releases/Q2_beta.usda").string());
  ASSERT_EQ(snap->attributes.size(), 3u);
  EXPECT_EQ(snap->attributes[0].first, "cd");
  EXPECT_EQ(snap->attributes[0].second, usd::Value(0.3));
  EXPECT_EQ(read_release(root_, "Q3"), std::nullopt);
  EXPECT_EQ(read_release(root_, ""), std::nullopt);  // looks for ".usda", which freezing never writes

  write("odd.usda", "#usda 1.0\ndef Xform \"P\"\n{\n    double x = 1\n}\n");  // no default prim
  const auto odd = read_release(root_, "odd");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->metadata.dump(), (base::Record{{"path", (dir_ / "releases/odd.usda").string()}}).dump());
  EXPECT_TRUE(odd->attributes.empty());
}

TEST(ReadRelease, FrozenValuesKeepTheirTypesAndFalseValuesAreKept) {
  Workspace ws;
  const auto root = ws.write_product("p/p.usda",
                                     "    double tolerance = 0\n    token mode = \"sport\"\n"
                                     "    float3 offset = (1, 2, 3)\n    int[] ids = []\n    string label = \"\"\n"
                                     "    bool flag = 0\n    string ovimel:release:notes = \"old\"\n");
  ASSERT_EQ(freeze_release(root, "v1")["attributes_captured"], 6);
  const auto snap = read_release(root, "v1");
  ASSERT_TRUE(snap);
  std::vector<std::string> names;
  for (const auto& [name, value] : snap->attributes) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("flag", "ids", "label", "mode", "offset", "purpose", "tolerance", "visibility"));
  auto value = [&](const std::string& name) {
    for (const auto& [n, v] : snap->attributes) {
      if (n == name) return v;
    }
    return usd::Value();
  };
  EXPECT_TRUE(value("tolerance").holds<double>());
  EXPECT_EQ(value("tolerance").get<double>(), 0.0);
  EXPECT_EQ(value("mode").get<usd::Token>().text, "sport");
  EXPECT_EQ(value("offset").get<usd::Vec3f>(), (usd::Vec3f{1, 2, 3}));
  EXPECT_TRUE(value("ids").get<std::vector<std::int32_t>>().empty());
  EXPECT_EQ(value("label").get<std::string>(), "");
  EXPECT_EQ(value("flag").get<bool>(), false);
  EXPECT_EQ(snap->metadata["notes"], "");  // the release's own notes, not the product's
}

}  // namespace
}  // namespace core::releases
