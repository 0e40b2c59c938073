// Writing and reading back the run file of a ten-minute run at 1 kHz:
// 600 000 samples of nine series (the five run series and four wheels), in
// MB/s of run file, with peak memory.
//
// Counters: file_MB (the run file), input_MB (resident memory once the input
// record is built, before anything is written), peak_MB (the process's peak
// resident memory during the operation, the input record included: the peak
// is reset before each call) and peak_over_file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/date_time.h"
#include "base/record.h"
#include "core/run_archive/run_archive.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFps = 1000;
constexpr std::size_t kSamples = 600'000;

// Resident memory now and at its peak (VmRSS, VmHWM), in bytes.
double status_bytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) * 1024.0;
  }
  return 0;
}

// Starts a new peak: the kernel resets VmHWM to the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Resident memory once the input record was built.
double g_input_rss = 0;

struct Fixture {
  fs::path dir;
  fs::path root;
  base::Record series;

  Fixture() {
    char pattern[] = "/tmp/run_archive_bench_XXXXXX";
    dir = ::mkdtemp(pattern);
    root = dir / "sedan/sedan.usda";
    fs::create_directories(root.parent_path());
    std::ofstream(root) << "#usda 1.0\n(\n    defaultPrim = \"Sedan\"\n)\n\ndef Xform \"Sedan\"\n{\n}\n";

    series = base::Record::object();
    base::Record time = base::Record::array();
    for (std::size_t i = 0; i < kSamples; ++i) time.push_back(static_cast<double>(i) / kFps);
    series["time"] = std::move(time);
    const char* names[] = {"lateral_g", "yaw_rate_dps", "roll_angle_deg", "speed_kmh", "ground_z"};
    int k = 0;
    for (const char* name : names) series[name] = signal(++k);
    base::Record wheels = base::Record::object();
    for (std::string_view wheel : core::run_archive::WHEEL_NAMES) {
      wheels[std::string(wheel)] = base::Record{{"omega_y", signal(++k)}};
    }
    series["wheels"] = std::move(wheels);
    g_input_rss = status_bytes("VmRSS");
  }
  ~Fixture() { fs::remove_all(dir); }

  static base::Record signal(int k) {
    base::Record values = base::Record::array();
    for (std::size_t i = 0; i < kSamples; ++i) values.push_back(std::sin(static_cast<double>(i) * 1e-3 + k) * 10.0 * k);
    return values;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report(benchmark::State& state, double file_size) {
  const double peak = status_bytes("VmHWM");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(file_size));
  state.counters["file_MB"] = file_size / 1e6;
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["peak_over_file"] = peak / file_size;
  state.counters["input_MB"] = g_input_rss / 1e6;
}

fs::path g_written;

void BM_WriteRunLayer(benchmark::State& state) {
  Fixture& f = fixture();
  int second = 0;
  double file_size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(f.dir / "sedan/simulation_runs");
    reset_peak();
    state.ResumeTiming();
    const base::Record r = core::run_archive::write_run_layer(
        f.root, f.series, "step_steer",
        {.timestamp = base::DateTime(2026, 4, 19, 5, 10, second++), .fps = kFps});
    g_written = r["layer"].get<std::string>();
    file_size = static_cast<double>(fs::file_size(g_written));
  }
  report(state, file_size);
}
BENCHMARK(BM_WriteRunLayer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ReadRunTimeseries(benchmark::State& state) {
  Fixture& f = fixture();
  const double file_size = static_cast<double>(fs::file_size(g_written));
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak();
    state.ResumeTiming();
    const base::Record back = core::run_archive::read_run_timeseries(f.root, {.run_path = g_written});
    benchmark::DoNotOptimize(back.size());
    if (back["time"].size() != kSamples) state.SkipWithError("readback lost samples");
  }
  report(state, file_size);
}
BENCHMARK(BM_ReadRunTimeseries)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
