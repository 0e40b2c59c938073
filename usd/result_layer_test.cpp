#include "usd/result_layer.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "usd/layer.h"
#include "usd/stage.h"

namespace usd {
namespace {

using test_support::TempDir;

// A root file listing `sublayers`; each file named in `existing` is created empty.
std::shared_ptr<Stage> stage_with(const TempDir& dir, const std::vector<std::string>& sublayers,
                                  const std::vector<std::string>& existing) {
  std::string list;
  for (const std::string& s : sublayers) list += (list.empty() ? "@" : ", @") + s + "@";
  for (const std::string& f : existing) dir.write(f, "#usda 1.0\n");
  const auto root = dir.write("root.usda", "#usda 1.0\n(\n    subLayers = [" + list + "]\n)\n");
  return Stage::open(root);
}

TEST(FindSublayerByStem, FirstSublayerWhoseStemContainsTheText) {
  struct Case {
    std::vector<std::string> sublayers;
    std::vector<std::string> existing;
    std::string want;  // the file found, relative to the folder; "" for none
  };
  const std::vector<Case> cases = {
      {{"./layers/prototype.usda"}, {"layers/prototype.usda"}, "layers/prototype.usda"},
      {{"prototype_v2.usda"}, {"prototype_v2.usda"}, "prototype_v2.usda"},
      {{"old_prototype.usda"}, {"old_prototype.usda"}, "old_prototype.usda"},
      {{"Prototype.usda"}, {"Prototype.usda"}, ""},  // case-sensitive
      {{"design_intent.usda", "b/prototype.usda", "a/prototype.usda"},
       {"design_intent.usda", "a/prototype.usda", "b/prototype.usda"},
       "b/prototype.usda"},
      // the first match ends the walk even when its file is missing
      {{"missing_prototype.usda", "prototype.usda"}, {"prototype.usda"}, ""},
      {{}, {}, ""},
      // only the stem counts, not the folder
      {{"prototype/other.usda"}, {"prototype/other.usda"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir dir("usd_result_layer");
    const auto stage = stage_with(dir, c.sublayers, c.existing);
    const std::shared_ptr<Layer> found = find_sublayer_by_stem(*stage, "prototype");
    if (c.want.empty()) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->real_path(), std::filesystem::weakly_canonical(dir / c.want));
    }
  }
}

TEST(FindSublayerByStem, GivesTheLayerTheStageAlreadyUses) {
  TempDir dir("usd_result_layer");
  const auto stage = stage_with(dir, {"./layers/prototype.usda"}, {"layers/prototype.usda"});
  const std::shared_ptr<Layer> found = find_sublayer_by_stem(*stage, "prototype");
  const auto stack = stage->layer_stack();
  ASSERT_EQ(stack.size(), 2u);
  EXPECT_EQ(found, stack[1]);
  EXPECT_TRUE(result_layer(*stage).is_prototype);
  const auto flat = Stage::open(dir.write("flat.usda", "#usda 1.0\n"));
  EXPECT_EQ(result_layer(*flat).layer, flat->root_layer());
  EXPECT_FALSE(result_layer(*flat).is_prototype);
}

}  // namespace
}  // namespace usd
