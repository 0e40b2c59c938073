// usd_cat from crate to text against usd_cat from text to text, on the same
// content: the product layer of bench_layers.h (10 000 parts, an Xform and a
// Mesh each, a handful of attributes per prim; about 20 MB as text, under
// 5 MB as crate). Reading crate should be no slower than parsing the text,
// with no higher peak memory. MB/s counts the input file; child_peak_rss_MB
// is the largest peak resident memory of any usd_cat run so far, so the runs
// go in rising order of expected peak (crate first).
//
// Wall-clock times on a shared machine are noisy: note the load average
// (printed in the context) with the figures, and compare instructions with
// callgrind (and the heap with heaptrack) on the two files, which
//   usd_cat_crate_read_bench --write-inputs=<folder>
// writes (prims.usda, prims.usdc) without running anything.
//
// Measured on the shared 8-core machine at a load average of 0.9, Release
// build, mean of five runs: crate to text 0.36 to 0.38 s, peak 82 MB; text to
// text 0.37 to 0.41 s, peak 84 MB (earlier, at a load average of 8 to 10:
// crate 0.48 to 0.73 s against text 0.42 to 0.59 s; before the reader kept
// its path table as a tree and its tokens as views: 1.1 s and 104 MB).
// Callgrind: reading the crate file takes 0.85 G instructions (1.01 G
// before its specs lived in their path slots, the lists of a prim were
// reused and type names were looked up once), parsing the text 1.27 G.
// perf stat: 10.8 K page faults for the crate command (13.4 K before its
// tables shared huge-page chunks), 10.1 K for the text one. A 4 KiB
// first-touch fault costs about 11 us on this machine (64 MB touched page by
// page: 180 ms; in huge pages: 6 to 50 ms), so faults, not instructions,
// were what kept crate behind text; most of the rest is the layer's own
// allocations, the same for both. Heaptrack: the crate command makes 350 K
// allocations (550 K before the lists of a prim were reused), as many as the
// text one.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "bench/usd_bench/bench_layers.h"
#include "bench/usd_bench/usd_cat_run.h"

namespace {

namespace fs = std::filesystem;

// The product layer as prims.usda and prims.usdc in `dir`.
void write_inputs(const fs::path& dir) {
  (void)bench::write_text_and_crate(dir, "prims", bench::make_product_layer_text());
}

const bench::TextAndCrateFolder& folder() {
  static const bench::TextAndCrateFolder f("usd_cat_crate_read_bench", "prims", bench::make_product_layer_text());
  return f;
}

void BM_UsdCatCrateToText(benchmark::State& state) {
  bench::run_usd_cat_timed(state, OVIMEL_USD_CAT_PATH, folder().dir / "prims.usdc", folder().dir / "from_crate.usda",
                           folder().sizes.crate_bytes);
}
BENCHMARK(BM_UsdCatCrateToText)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_UsdCatTextToText(benchmark::State& state) {
  bench::run_usd_cat_timed(state, OVIMEL_USD_CAT_PATH, folder().dir / "prims.usda", folder().dir / "from_text.usda",
                           folder().sizes.text_bytes);
}
BENCHMARK(BM_UsdCatTextToText)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  constexpr std::string_view kWriteInputs = "--write-inputs=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kWriteInputs)) {
    write_inputs(std::string_view(argv[1]).substr(kWriteInputs.size()));
    return 0;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
