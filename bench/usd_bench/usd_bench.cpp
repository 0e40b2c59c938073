// Parse and write speed of the two layer shapes (bench_layers.h), in MB/s,
// with peak memory.
//
// - LargeLayer: a mesh of one million points and quads and twenty signals of
//   100 000 time samples (about 140 MB of USDA);
// - ProductLayer: 20 000 small prims (parts and their meshes) with a handful
//   of attributes, metadata and a reference each (about 20 MB).
// - ManyFieldsOnOnePrim: one prim with 50 000 metadata fields (1 MB).
// - LargeCrate: the LargeLayer's content as a crate (.usdc) file (about
//   45 MB), read from memory (ReadLargeCrate) and opened from a file with
//   one read (OpenLargeCrateFile); layer_MB is the layer it reads to
//   (resident after the read) and peak_over_layer the read's peak over it.
// Counters: file_MB (size of the text), peak_rss_MB (the process's peak
// resident memory during the benchmark), added_MB (what the benchmark added
// to what was resident when it started: the layer for a parse, the output
// text for a write) and, for a parse, peak_over_file (the text and its layer
// over the text's size).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "bench/usd_bench/bench_layers.h"
#include "tests/support/temp_dir.h"
#include "usd/crate/reader.h"
#include "usd/crate/writer.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"
#include "usd/usda_parser.h"
#include "usd/usda_writer.h"

namespace {

// Reads a "<key>: <n> kB" line of /proc/self/status, in bytes.
double status_bytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) * 1024.0;
  }
  return 0;
}

// The peak resident memory starts again from what is resident now (memory
// an earlier benchmark freed is handed back first), so each benchmark sees
// its own peak. Returns what is resident now, in bytes.
double reset_peak() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_bytes("VmRSS:");
}

// Counters: file_MB; peak_rss_MB, the process's peak during the benchmark;
// added_MB, what the benchmark added to what was resident when it started.
void report_memory(benchmark::State& state, std::size_t file_size, double resident_before) {
  const double peak = status_bytes("VmHWM:");
  state.counters["file_MB"] = static_cast<double>(file_size) / 1e6;
  state.counters["peak_rss_MB"] = peak / 1e6;
  state.counters["added_MB"] = (peak - resident_before) / 1e6;
}

// A parse's peak_over_file is the text and the layer made from it (the
// added memory) over the text's size: the process's own libraries and other
// benchmarks' texts are not counted.
void parse_layer(benchmark::State& state, const std::string& text) {
  const double resident = reset_peak();
  for (auto _ : state) {
    auto layer = usd::Layer::create_anonymous();
    usd::parse_usda(text, "bench.usda", *layer);
    benchmark::DoNotOptimize(layer.get());
    state.PauseTiming();  // freeing the layer is not part of parsing
    layer.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  report_memory(state, text.size(), resident);
  state.counters["peak_over_file"] =
      (static_cast<double>(text.size()) + state.counters["added_MB"] * 1e6) / static_cast<double>(text.size());
}

void write_layer(benchmark::State& state, const std::string& text) {
  auto layer = usd::Layer::create_anonymous();
  usd::parse_usda(text, "bench.usda", *layer);
  const double resident = reset_peak();
  std::size_t written = 0;
  for (auto _ : state) {
    std::string out = usd::write_usda(*layer);
    written = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(written));
  report_memory(state, written, resident);
}

void BM_ParseProductLayer(benchmark::State& state) { parse_layer(state, bench::product_layer_text()); }
BENCHMARK(BM_ParseProductLayer)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WriteProductLayer(benchmark::State& state) { write_layer(state, bench::product_layer_text()); }
BENCHMARK(BM_WriteProductLayer)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ParseLargeLayer(benchmark::State& state) { parse_layer(state, bench::signal_mesh_layer_text()); }
BENCHMARK(BM_ParseLargeLayer)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WriteLargeLayer(benchmark::State& state) { write_layer(state, bench::signal_mesh_layer_text()); }
BENCHMARK(BM_WriteLargeLayer)->Unit(benchmark::kMillisecond)->Iterations(3);

// One prim holding 50 000 metadata fields, as text: a spec's fields are
// found through an index once there are many, so this parses in linear time
// (usd_cat from this text to crate took 3.6 s when each field was looked for
// among all before it, 0.1 s since; the parse alone takes about 30 ms).
const std::string& many_fields_text() {
  static const std::string text = [] {
    std::string t = "#usda 1.0\n\ndef \"P\" (\n";
    for (int i = 0; i < 50'000; ++i) t += "    m" + std::to_string(i) + " = 1\n";
    return t + ")\n{\n}\n";
  }();
  return text;
}
void BM_ParseManyFieldsOnOnePrim(benchmark::State& state) { parse_layer(state, many_fields_text()); }
BENCHMARK(BM_ParseManyFieldsOnOnePrim)->Unit(benchmark::kMillisecond)->Iterations(3);

// The large layer as crate bytes, made once per process.
const std::string& large_crate_bytes() {
  static const std::string bytes = [] {
    auto layer = usd::Layer::create_anonymous();
    usd::parse_usda(bench::signal_mesh_layer_text(), "bench.usda", *layer);
    return usd::crate::write_crate(*layer);
  }();
  return bytes;
}

// Runs `read` (which returns the layer it made) and reports the crate's size,
// the read's peak and the layer's own size.
template <class Read>
void read_crate_layer(benchmark::State& state, Read&& read) {
  const std::string& bytes = large_crate_bytes();
  const double resident = reset_peak();
  double layer_bytes = 0;
  for (auto _ : state) {
    std::shared_ptr<usd::Layer> layer = read();
    benchmark::DoNotOptimize(layer.get());
    state.PauseTiming();  // freeing the layer is not part of reading
    ::malloc_trim(0);
    layer_bytes = status_bytes("VmRSS:") - resident;
    layer.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
  report_memory(state, bytes.size(), resident);
  state.counters["layer_MB"] = layer_bytes / 1e6;
  state.counters["peak_over_layer"] = state.counters["added_MB"] * 1e6 / layer_bytes;
}

void BM_ReadLargeCrate(benchmark::State& state) {
  const std::string& bytes = large_crate_bytes();
  read_crate_layer(state, [&bytes] {
    auto layer = usd::Layer::create_anonymous();
    usd::crate::read_crate(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                           "bench.usdc", *layer);
    return layer;
  });
}
BENCHMARK(BM_ReadLargeCrate)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenLargeCrateFile(benchmark::State& state) {
  test_support::TempDir dir("usd_bench_crate");
  const auto path = dir.write("large.usdc", large_crate_bytes());
  read_crate_layer(state, [&path] { return usd::find_or_open_layer(path); });
}
BENCHMARK(BM_OpenLargeCrateFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
