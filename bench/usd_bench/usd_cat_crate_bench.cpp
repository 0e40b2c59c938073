// usd_cat end to end on crate files, as a user runs it: the large benchmark
// layer (bench_layers.h) written as text to crate, and a crate file copied to
// a new crate file (read, write with its atomic save, exit). MB/s counts the
// input file; child_peak_rss_MB is the largest peak resident memory of any
// usd_cat run so far (the text-to-crate run comes first).
//
// The inputs are made in this process before any run and let go, and the
// peak counter is cleared, so a child's peak is its own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/process.h"
#include "bench/usd_bench/bench_layers.h"
#include "bench/usd_bench/usd_cat_run.h"

namespace {

namespace fs = std::filesystem;

const bench::TextAndCrateFolder& folder() {
  static const bench::TextAndCrateFolder f("usd_cat_crate_bench", "large", bench::make_signal_mesh_layer_text());
  return f;
}

void run_usd_cat(benchmark::State& state, const std::string& in, const std::string& out, std::size_t bytes) {
  bench::run_usd_cat_timed(state, OVIMEL_USD_CAT_PATH, folder().dir / in, folder().dir / out, bytes);
}

void BM_UsdCatTextToCrate(benchmark::State& state) {
  run_usd_cat(state, "large.usda", "text_out.usdc", folder().sizes.text_bytes);
}
BENCHMARK(BM_UsdCatTextToCrate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_UsdCatCrateToCrate(benchmark::State& state) {
  run_usd_cat(state, "large.usdc", "copy.usdc", folder().sizes.crate_bytes);
}
BENCHMARK(BM_UsdCatCrateToCrate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
