// Parse and write speed of a large text layer, in MB/s, with peak memory.
//
// The layer is generated here: a mesh of one million points and one million
// quads, and twenty signals of 100 000 time samples each (about 100 MB of
// USDA). Counters: file_MB (size of the text), peak_rss_MB (the process's
// peak resident memory so far, text included) and peak_over_file (their
// ratio).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>

#include "usd/layer.h"
#include "usd/usda_parser.h"
#include "usd/usda_writer.h"

namespace {

constexpr int kPoints = 1'000'000;
constexpr int kFaces = 1'000'000;
constexpr int kSignals = 20;
constexpr int kSamples = 100'000;

template <class T>
void append_number(std::string& out, T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string make_layer_text() {
  std::string s;
  s.reserve(120u << 20);
  s += "#usda 1.0\n(\n    defaultPrim = \"Vehicle\"\n    timeCodesPerSecond = 100\n)\n\n";
  s += "def Xform \"Vehicle\"\n{\n    def Mesh \"Body\"\n    {\n";
  s += "        int[] faceVertexCounts = [";
  for (int i = 0; i < kFaces; ++i) s += i == 0 ? "4" : ", 4";
  s += "]\n        int[] faceVertexIndices = [";
  for (int i = 0; i < kFaces; ++i) {
    for (int k = 0; k < 4; ++k) {
      if (i != 0 || k != 0) s += ", ";
      append_number(s, (i + k) % kPoints);
    }
  }
  s += "]\n        point3f[] points = [";
  for (int i = 0; i < kPoints; ++i) {
    if (i != 0) s += ", ";
    s += '(';
    append_number(s, static_cast<float>(i % 1000) * 0.013f);
    s += ", ";
    append_number(s, static_cast<float>(i / 1000) * 0.007f);
    s += ", ";
    append_number(s, std::sin(static_cast<float>(i) * 0.001f));
    s += ')';
  }
  s += "]\n    }\n\n    def Scope \"Signals\"\n    {\n";
  for (int k = 0; k < kSignals; ++k) {
    s += "        double signal_";
    append_number(s, k);
    s += ".timeSamples = {\n";
    for (int i = 0; i < kSamples; ++i) {
      s += "            ";
      append_number(s, i);
      s += ": ";
      append_number(s, std::sin(i * 0.01 + k) * 100.0);
      s += ",\n";
    }
    s += "        }\n";
  }
  s += "    }\n}\n\n";
  return s;
}

const std::string& layer_text() {
  static const std::string text = make_layer_text();
  return text;
}

void report_memory(benchmark::State& state, std::size_t file_size) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;  // ru_maxrss is in KiB on Linux
  state.counters["file_MB"] = static_cast<double>(file_size) / 1e6;
  state.counters["peak_rss_MB"] = peak / 1e6;
  state.counters["peak_over_file"] = peak / static_cast<double>(file_size);
}

void BM_ParseLargeLayer(benchmark::State& state) {
  const std::string& text = layer_text();
  for (auto _ : state) {
    auto layer = usd::Layer::create_anonymous();
    usd::parse_usda(text, "large.usda", *layer);
    benchmark::DoNotOptimize(layer.get());
    state.PauseTiming();  // freeing the layer is not part of parsing
    layer.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  report_memory(state, text.size());
}
BENCHMARK(BM_ParseLargeLayer)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WriteLargeLayer(benchmark::State& state) {
  auto layer = usd::Layer::create_anonymous();
  usd::parse_usda(layer_text(), "large.usda", *layer);
  std::size_t written = 0;
  for (auto _ : state) {
    std::string out = usd::write_usda(*layer);
    written = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(written));
  report_memory(state, written);
}
BENCHMARK(BM_WriteLargeLayer)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
