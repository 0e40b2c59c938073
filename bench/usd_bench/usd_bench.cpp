// Parse and write speed of the two layer shapes (bench_layers.h), in MB/s,
// with peak memory.
//
// - LargeLayer: a mesh of one million points and quads and twenty signals of
//   100 000 time samples (about 140 MB of USDA);
// - ProductLayer: 20 000 small prims (parts and their meshes) with a handful
//   of attributes, metadata and a reference each (about 20 MB).
// Counters: file_MB (size of the text), peak_rss_MB (the process's peak
// resident memory so far, text included) and peak_over_file (their ratio).
// The product layer runs first and each parse before its write, so that a
// peak is not hidden by an earlier, bigger one.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench/usd_bench/bench_layers.h"
#include "usd/layer.h"
#include "usd/usda_parser.h"
#include "usd/usda_writer.h"

namespace {

void report_memory(benchmark::State& state, std::size_t file_size) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;  // ru_maxrss is in KiB on Linux
  state.counters["file_MB"] = static_cast<double>(file_size) / 1e6;
  state.counters["peak_rss_MB"] = peak / 1e6;
  state.counters["peak_over_file"] = peak / static_cast<double>(file_size);
}

void parse_layer(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto layer = usd::Layer::create_anonymous();
    usd::parse_usda(text, "bench.usda", *layer);
    benchmark::DoNotOptimize(layer.get());
    state.PauseTiming();  // freeing the layer is not part of parsing
    layer.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  report_memory(state, text.size());
}

void write_layer(benchmark::State& state, const std::string& text) {
  auto layer = usd::Layer::create_anonymous();
  usd::parse_usda(text, "bench.usda", *layer);
  std::size_t written = 0;
  for (auto _ : state) {
    std::string out = usd::write_usda(*layer);
    written = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(written));
  report_memory(state, written);
}

void BM_ParseProductLayer(benchmark::State& state) { parse_layer(state, bench::product_layer_text()); }
BENCHMARK(BM_ParseProductLayer)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WriteProductLayer(benchmark::State& state) { write_layer(state, bench::product_layer_text()); }
BENCHMARK(BM_WriteProductLayer)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ParseLargeLayer(benchmark::State& state) { parse_layer(state, bench::signal_mesh_layer_text()); }
BENCHMARK(BM_ParseLargeLayer)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WriteLargeLayer(benchmark::State& state) { write_layer(state, bench::signal_mesh_layer_text()); }
BENCHMARK(BM_WriteLargeLayer)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
