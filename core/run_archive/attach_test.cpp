// Run attachment: the entry it makes in the prototype layer, what it leaves
// alone, and that the composed product then sees the run.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/run_archive/run_archive.h"
#include "core/run_archive/test_product.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"
#include "usd/stage.h"

namespace core::run_archive {
namespace {

using ::testing::ElementsAre;
using testing::Product;
using testing::read_text;

constexpr std::string_view kRun = R"(#usda 1.0

def Xform "Sedan"
{
    def Scope "SimulationRuns"
    {
        def Scope "run_a"
        {
            double ovimel:ts:lateral_g.timeSamples = {
                0: 0.25,
            }
        }
    }
}
)";

std::vector<usd::SubLayer> sublayers(const std::filesystem::path& layer) {
  return usd::find_or_open_layer(layer)->sublayers();
}

TEST(Attach, AttachesOnceAheadOfExistingSublayersWhoseOffsetsStay) {
  Product product;
  const auto first = product.write("sedan/simulation_runs/chrono/20260419T051010/result.usda", kRun);
  const auto second = product.write("sedan/simulation_runs/chrono/20260419T051011/result.usda", kRun);
  const std::string prototype = product.prototype().string();

  const RunAttachResult a = attach_run_to_prototype(product.root(), first);
  EXPECT_EQ(a.dump(), (base::Record{{"status", "attached"},
                                    {"prototype_layer", prototype},
                                    {"sublayer", "../simulation_runs/chrono/20260419T051010/result.usda"}})
                          .dump());
  const std::string after_first = read_text(prototype);
  const RunAttachResult again = attach_run_to_prototype(product.root(), first);
  EXPECT_EQ(again["status"], "already_attached");
  EXPECT_EQ(again["sublayer"], a["sublayer"]);
  EXPECT_EQ(read_text(prototype), after_first);

  (void)attach_run_to_prototype(product.root(), second);
  const std::vector<usd::SubLayer> subs = sublayers(prototype);
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0].asset_path, "../simulation_runs/chrono/20260419T051011/result.usda");
  EXPECT_EQ(subs[1].asset_path, "../simulation_runs/chrono/20260419T051010/result.usda");
  EXPECT_EQ(subs[2].asset_path, "./design_intent.usda");
  EXPECT_EQ(subs[2].offset, (usd::LayerOffset{10, 2}));

  // The composed product now holds the run's samples.
  const auto stage = usd::Stage::open(product.root());
  const usd::Attribute series = stage->prim_at_path("/Sedan/SimulationRuns/run_a").attribute("ovimel:ts:lateral_g");
  ASSERT_TRUE(series);
  EXPECT_EQ(series.get(0.0)->get<double>(), 0.25);
}

TEST(Attach, RelativePathsInsideAndOutsideTheProduct) {
  Product product;
  const auto run = product.write("sedan/simulation_runs/chrono/20260419T051010/result.usda", kRun);
  const auto outside = product.write("elsewhere/result.usda", kRun);
  testing::ScopedCurrentPath cwd(product.path());
  // Relative paths of both files; the prototype path is shown as built from the root path.
  const RunAttachResult in = attach_run_to_prototype("sedan/sedan.usda", "sedan/simulation_runs/chrono/20260419T051010/result.usda");
  EXPECT_EQ(in["prototype_layer"], "sedan/layers/prototype.usda");
  EXPECT_EQ(in["sublayer"], "../simulation_runs/chrono/20260419T051010/result.usda");
  // Outside the product: a relative path is entered resolved (as written it
  // would be read from layers/), an absolute one as given.
  const RunAttachResult rel = attach_run_to_prototype("sedan/sedan.usda", "elsewhere/result.usda");
  EXPECT_EQ(rel["sublayer"], std::filesystem::weakly_canonical(outside).string());
  const RunAttachResult abs = attach_run_to_prototype("sedan/sedan.usda", product.path() / "elsewhere/../elsewhere/result.usda");
  EXPECT_EQ(abs["status"], "attached");
  EXPECT_EQ(abs["sublayer"], (product.path() / "elsewhere/../elsewhere/result.usda").string());
  EXPECT_EQ(sublayers(product.prototype()).size(), 4u);
  (void)run;
}

TEST(Attach, SkipsLeaveTheProductUntouched) {
  Product product;
  const auto run = product.write("sedan/simulation_runs/chrono/20260419T051010/result.usda", kRun);
  const std::string before = read_text(product.prototype());
  const std::string missing = (product.dir() / "simulation_runs/chrono/nope/result.usda").string();
  EXPECT_EQ(attach_run_to_prototype(product.root(), missing).dump(),
            (base::Record{{"status", "skipped"},
                          {"reason", "run file not found: " + missing},
                          {"prototype_layer", product.prototype().string()},
                          {"sublayer", missing}})
                .dump());
  EXPECT_EQ(read_text(product.prototype()), before);
  // A folder where the run file should be is no run file either.
  const std::string folder = (product.dir() / "simulation_runs/chrono/20260419T051010").string();
  EXPECT_EQ(attach_run_to_prototype(product.root(), folder).dump(),
            (base::Record{{"status", "skipped"},
                          {"reason", "run file is not a file: " + folder},
                          {"prototype_layer", product.prototype().string()},
                          {"sublayer", folder}})
                .dump());
  EXPECT_EQ(read_text(product.prototype()), before);

  const auto flat = product.write("flat/flat.usda", "#usda 1.0\n");
  const std::string want = (product / "flat/layers/prototype.usda").string();
  EXPECT_EQ(attach_run_to_prototype(flat, run).dump(),
            (base::Record{{"status", "skipped"},
                          {"reason", "prototype.usda not found at " + want},
                          {"prototype_layer", want},
                          {"sublayer", run.string()}})
                .dump());
  EXPECT_FALSE(std::filesystem::exists(product / "flat/layers"));

  std::filesystem::create_directories(product / "odd/layers/prototype.usda");  // a folder, not a layer
  EXPECT_EQ(attach_run_to_prototype(product / "odd/odd.usda", run)["reason"],
            "cannot open " + (product / "odd/layers/prototype.usda").string());
}

TEST(Attach, AttachmentsMadeAtOnceAreAllKept) {
  Product product;
  std::vector<std::filesystem::path> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(product.write("sedan/simulation_runs/chrono/2026041905101" + std::to_string(i) + "/result.usda", kRun));
  }
  std::vector<std::thread> threads;
  for (const auto& run : runs) {
    threads.emplace_back([&product, run] { (void)attach_run_to_prototype(product.root(), run); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(sublayers(product.prototype()).size(), runs.size() + 1);
}

}  // namespace
}  // namespace core::run_archive
