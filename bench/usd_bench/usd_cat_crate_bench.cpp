// usd_cat end to end on crate files, as a user runs it: the large benchmark
// layer (bench_layers.h) written as text to crate, and a crate file copied to
// a new crate file (read, write with its atomic save, exit). MB/s counts the
// input file; child_peak_rss_MB is the largest peak resident memory of any
// usd_cat run so far (the text-to-crate run comes first).
//
// The inputs are made in this process before any run and let go, and the
// peak counter is cleared, so a child's peak is its own.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/process.h"
#include "bench/usd_bench/bench_layers.h"
#include "bench/usd_bench/usd_cat_run.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"
#include "usd/usda_parser.h"

namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path dir;
  std::size_t text_bytes = 0;
  std::size_t crate_bytes = 0;
  Folder() : dir(fs::temp_directory_path() / ("usd_cat_crate_bench_" + std::to_string(::getpid()))) {
    fs::create_directories(dir);
    {
      const std::string text = bench::make_signal_mesh_layer_text();
      usd::write_file_atomically(dir / "large.usda", text);
      text_bytes = text.size();
      auto layer = usd::Layer::create_anonymous();
      usd::parse_usda(text, "large.usda", *layer);
      layer->export_to(dir / "large.usdc");
      crate_bytes = fs::file_size(dir / "large.usdc");
    }
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  ~Folder() { fs::remove_all(dir); }
};

const Folder& folder() {
  static const Folder f;
  return f;
}

void run_usd_cat(benchmark::State& state, const std::string& in, const std::string& out, std::size_t bytes) {
  bench::run_usd_cat_timed(state, OVIMEL_USD_CAT_PATH, folder().dir / in, folder().dir / out, bytes);
}

void BM_UsdCatTextToCrate(benchmark::State& state) {
  run_usd_cat(state, "large.usda", "text_out.usdc", folder().text_bytes);
}
BENCHMARK(BM_UsdCatTextToCrate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_UsdCatCrateToCrate(benchmark::State& state) {
  run_usd_cat(state, "large.usdc", "copy.usdc", folder().crate_bytes);
}
BENCHMARK(BM_UsdCatCrateToCrate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
