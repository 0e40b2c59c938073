// Crate writing speed on the product layer (bench_layers.h: 10 000 parts, an
// Xform and a Mesh each, about 20 MB of text, about 4.7 MB as crate).
//
// - WriteCrateProduct: write_crate on the parsed layer, in process;
//   WriteTextProduct: write_usda on the same layer, for scale.
// - UsdCatProductToCrate / UsdCatProductToText: `usd_cat product.usda -o
//   out.usdc` (or `.usda`) from start to exit; counter child_peak_rss_MB is
//   that run's own peak resident memory. A child started straight from this
//   process would report this process's peak instead (Linux keeps the
//   largest resident size across exec, and a spawned child starts from its
//   parent's memory), so each run goes through a fresh copy of this program
//   (`--peak-of`) that starts usd_cat and reports its peak.
// Counter load_avg_1m: the machine's one-minute load when the benchmark ends;
// wall-clock figures on a loaded machine say little without it.
//
//   crate_write_bench --product-text=/tmp/prims.usda   # only writes the text
#include <benchmark/benchmark.h>
#include <fcntl.h>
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

constexpr std::string_view kPeakOfFlag = "--peak-of";

// `--peak-of <program> <args>...`: runs the program (forked from this small
// process, so its peak starts from nothing) and prints its peak resident
// memory in KiB; exits as the program did.
int report_peak_of(char** argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    // Standard output carries the report alone.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return 127;
  std::printf("%ld\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}

// Runs usd_cat once (through `--peak-of`); false when it failed. `peak_kib`
// gets the largest of the runs' own peak resident memory.
bool run_usd_cat(const fs::path& in, const fs::path& out, long& peak_kib) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, std::string(kPeakOfFlag), OVIMEL_USD_CAT_PATH, in.string(), "-o",
                                   out.string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string report;
  if (spawned == 0) {
    char buffer[64];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (spawned != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  peak_kib = std::max(peak_kib, std::strtol(report.c_str(), nullptr, 10));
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
  if (argc >= 3 && std::string_view(argv[1]) == kPeakOfFlag) return report_peak_of(argv + 2);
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
