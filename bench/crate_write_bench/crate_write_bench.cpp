// Crate writing speed on the product layer (bench_layers.h: 10 000 parts, an
// Xform and a Mesh each, about 20 MB of text, about 4.7 MB as crate).
//
// - WriteCrateProduct: write_crate on the parsed layer, in process;
//   WriteTextProduct: write_usda on the same layer, for scale.
// - UsdCatProductToCrate / UsdCatProductToText: `usd_cat product.usda -o
//   out.usdc` (or `.usda`) from start to exit; counter child_peak_rss_MB is
//   that run's own peak resident memory (each child waited for with wait4).
// Counter load_avg_1m: the machine's one-minute load when the benchmark ends;
// wall-clock figures on a loaded machine say little without it.
//
//   crate_write_bench --product-text=/tmp/prims.usda   # only writes the text
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/usd_bench/bench_layers.h"
#include "usd/crate/writer.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"
#include "usd/usda_parser.h"
#include "usd/usda_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

struct Folder {
  fs::path dir;
  std::size_t text_bytes = 0;
  Folder() : dir(fs::temp_directory_path() / ("crate_write_bench_" + std::to_string(::getpid()))) {
    fs::create_directories(dir);
    const std::string text = bench::make_product_layer_text();
    usd::write_file_atomically(dir / "product.usda", text);
    text_bytes = text.size();
  }
  ~Folder() { fs::remove_all(dir); }
};

const Folder& folder() {
  static const Folder f;
  return f;
}

const usd::Layer& product_layer() {
  static const std::shared_ptr<usd::Layer> layer = [] {
    auto l = usd::Layer::create_anonymous();
    usd::parse_usda(bench::product_layer_text(), "product.usda", *l);
    return l;
  }();
  return *layer;
}

void BM_WriteCrateProduct(benchmark::State& state) {
  const usd::Layer& layer = product_layer();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string crate = usd::crate::write_crate(layer);
    bytes = crate.size();
    benchmark::DoNotOptimize(crate.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bench::product_layer_text().size()));
  state.counters["crate_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["load_avg_1m"] = load_average();
}
BENCHMARK(BM_WriteCrateProduct)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteTextProduct(benchmark::State& state) {
  const usd::Layer& layer = product_layer();
  for (auto _ : state) {
    const std::string text = usd::write_usda(layer);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bench::product_layer_text().size()));
  state.counters["load_avg_1m"] = load_average();
}
BENCHMARK(BM_WriteTextProduct)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs usd_cat once; false when it failed. `peak_kib` gets the run's own
// peak resident memory.
bool run_usd_cat(const fs::path& in, const fs::path& out, long& peak_kib) {
  const std::string program = OVIMEL_USD_CAT_PATH;
  std::vector<std::string> args = {program, in.string(), "-o", out.string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return false;
  peak_kib = std::max(peak_kib, usage.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void usd_cat_product(benchmark::State& state, std::string_view out_name) {
  const Folder& f = folder();
  long peak_kib = 0;
  for (auto _ : state) {
    if (!run_usd_cat(f.dir / "product.usda", f.dir / out_name, peak_kib)) {
      state.SkipWithError("usd_cat failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.text_bytes));
  state.counters["file_MB"] = static_cast<double>(f.text_bytes) / 1e6;
  state.counters["out_MB"] = static_cast<double>(fs::file_size(f.dir / out_name)) / 1e6;
  state.counters["child_peak_rss_MB"] = static_cast<double>(peak_kib) * 1024.0 / 1e6;
  state.counters["load_avg_1m"] = load_average();
}

void BM_UsdCatProductToCrate(benchmark::State& state) { usd_cat_product(state, "out.usdc"); }
BENCHMARK(BM_UsdCatProductToCrate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_UsdCatProductToText(benchmark::State& state) { usd_cat_product(state, "out.usda"); }
BENCHMARK(BM_UsdCatProductToText)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kTextFlag = "--product-text=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kTextFlag)) {
    usd::write_file_atomically(std::string_view(argv[1]).substr(kTextFlag.size()), bench::product_layer_text());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
