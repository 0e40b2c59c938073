// usd_cat end to end, as a user runs it: `usd_cat <in> -o <out>` on the two
// layer shapes (bench_layers.h), timed from start to exit (reading, writing
// with its atomic save, freeing and leaving). MB/s counts the input file.
//
// The inputs are written once into a temporary folder on the same file system
// as the outputs, before any run, and their texts are let go: a child's peak
// memory counts what its parent had, so the bench stays small. Counter
// child_peak_rss_MB: the largest peak resident memory of any usd_cat run so
// far (the product runs come first, so their figure is their own).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/process.h"
#include "bench/usd_bench/bench_layers.h"
#include "bench/usd_bench/usd_cat_run.h"
#include "usd/layer_registry.h"

namespace {

namespace fs = std::filesystem;

// The usd_cat program of this build (set by CMake), or the one named by
// USD_CAT_BENCH_PROGRAM, to compare another build.
std::string usd_cat_program() {
  const char* other = std::getenv("USD_CAT_BENCH_PROGRAM");
  return other != nullptr && *other != '\0' ? other : OVIMEL_USD_CAT_PATH;
}

struct Folder {
  fs::path dir;
  std::size_t product_bytes = 0;
  std::size_t large_bytes = 0;
  Folder() : dir(fs::temp_directory_path() / ("usd_cat_bench_" + std::to_string(::getpid()))) {
    fs::create_directories(dir);
    product_bytes = write("product", bench::make_product_layer_text());
    large_bytes = write("large", bench::make_signal_mesh_layer_text());
    // Hand the texts' memory back and start the peak again: a child starts
    // with its parent's peak, and keeps it past starting usd_cat.
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  ~Folder() { fs::remove_all(dir); }
  std::size_t write(const std::string& name, const std::string& text) const {
    usd::write_file_atomically(dir / (name + ".usda"), text);
    return text.size();
  }
};

const Folder& folder() {
  static const Folder f;
  return f;
}

void run_usd_cat(benchmark::State& state, const std::string& name, std::size_t bytes) {
  bench::run_usd_cat_timed(state, usd_cat_program(), folder().dir / (name + ".usda"),
                           folder().dir / (name + "_out.usda"), bytes);
}

void BM_UsdCatProductLayer(benchmark::State& state) { run_usd_cat(state, "product", folder().product_bytes); }
BENCHMARK(BM_UsdCatProductLayer)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_UsdCatLargeLayer(benchmark::State& state) { run_usd_cat(state, "large", folder().large_bytes); }
BENCHMARK(BM_UsdCatLargeLayer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
