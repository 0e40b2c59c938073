// usd_cat on crate files made to amplify what a reader decodes (the shared
// samples' hostile/amp_*, nested_long_names_*, deep_chain_*; valid files
// OpenUSD reads), with the allowance of decoded data lowered through
// OVIMEL_CRATE_DATA_ALLOWANCE_MIB (the benchmark's argument, in MiB). Each
// run reports its own wall time, the child's own peak resident memory and
// whether the file was read or refused; the load average is printed with
// them, since wall times on a shared machine follow it. A file is read or
// refused, naming the file and the limit, within a second on a quiet
// machine, at a peak near the allowance.
//
// Then an ordinary layer: 5,000 prims with `myMeta = 1` (metadata no schema
// registers, kept as its text), read from crate and from text: the crate
// read is no slower and no bigger.
//
// Measured on the shared 8-core machine, Release build, load about 1
// (time, peak; R read, else refused naming the limit):
//   file                               256 MiB          128 MiB        before (2 GiB)
//   amp_targets_longpath_3000          0.76 s, 276 MB   0.43 s, 142 MB 31.5 s, 7.6 GB, read
//   amp_shared_apischemas_20k_x4368    0.82 s, 277 MB   0.42 s, 143 MB 17.0 s, 3.9 GB, read
//   nested_long_names_100_x100k        0.90 s, 263 MB   0.52 s, 135 MB  3.6 s, 538 MB, read
//   amp_rawtext_meta_x69904 (R)        0.15 s, 45 MB    0.14 s, 45 MB  14.0 s, 4.5 GB, read
//   deep_chain_100k_target_all         0.87 s, 189 MB   0.58 s, 99 MB   9.8 s, 1.5 GB, refused
// Most of each refusal's time is the first touch of fresh pages (about 11 us
// a 4 KiB page here). The ordinary layer: crate 31-39 ms, text 27-35 ms,
// peak 10.1-10.5 MB for both (the same heap peak, 4.05 MB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/usd_bench/usd_cat_run.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path kHostile = fs::path(OVIMEL_USDC_SAMPLES_DIR) / "hostile";

struct ChildRun {
  double seconds = 0;
  double peak_rss_mb = 0;
  int exit_code = -1;
};

// `usd_cat <in> -o <out>` with the allowance `allowance_mib` (none: the
// default), its output thrown away; the child's own peak from wait4
// (base::run waits without it, and the process-wide RUSAGE_CHILDREN peak
// is only the largest of all runs so far).
ChildRun run_usd_cat(const fs::path& in, const fs::path& out, long allowance_mib) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string(*e).starts_with("OVIMEL_CRATE_DATA_ALLOWANCE_MIB=")) env_text.emplace_back(*e);
  }
  if (allowance_mib > 0) env_text.push_back("OVIMEL_CRATE_DATA_ALLOWANCE_MIB=" + std::to_string(allowance_mib));
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string program = OVIMEL_USD_CAT_PATH;
  std::string in_text = in.string();
  std::string o = "-o";
  std::string out_text = out.string();
  char* argv[] = {program.data(), in_text.data(), o.data(), out_text.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ChildRun run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data()) != 0) return run;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  run.peak_rss_mb = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;  // KiB
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

void report(benchmark::State& state, double peak_rss_mb) {
  state.counters["peak_rss_MB"] = peak_rss_mb;
  state.counters["load"] = load_average();
}

// One hostile file at the allowance state.range(0) MiB; `refused` is 1 when
// usd_cat refused it, 0 when it read it.
void BM_Hostile(benchmark::State& state, const char* name) {
  const fs::path in = kHostile / name;
  if (!fs::exists(in)) {
    state.SkipWithError(("no hostile samples at " + kHostile.string()).c_str());
    return;
  }
  const fs::path out = fs::temp_directory_path() / ("usd_cat_crate_hostile_" + std::to_string(::getpid()) + ".usda");
  double peak = 0;
  for (auto _ : state) {
    const ChildRun r = run_usd_cat(in, out, state.range(0));
    if (r.exit_code < 0) {
      state.SkipWithError("usd_cat did not end normally");
      break;
    }
    state.SetIterationTime(r.seconds);
    peak = std::max(peak, r.peak_rss_mb);
    state.counters["refused"] = r.exit_code != 0 ? 1 : 0;
  }
  std::error_code ignored;
  fs::remove(out, ignored);
  report(state, peak);
}

#define HOSTILE(file)                                                                                      \
  BENCHMARK_CAPTURE(BM_Hostile, file, #file ".usdc")->Arg(256)->Arg(128)->UseManualTime()->Iterations(3) \
      ->Unit(benchmark::kMillisecond)
HOSTILE(amp_targets_longpath_3000);
HOSTILE(amp_shared_apischemas_20k_x4368);
HOSTILE(nested_long_names_100_x100k);
HOSTILE(amp_rawtext_meta_x69904);
HOSTILE(deep_chain_100k_target_all);

std::string meta_layer_text() {
  std::string text = "#usda 1.0\n\n";
  for (int i = 0; i < 5000; ++i) {
    text += "def Xform \"P" + std::to_string(i) + "\" (\n    myMeta = 1\n)\n{\n}\n\n";
  }
  return text;
}

const bench::TextAndCrateFolder& meta_folder() {
  static const bench::TextAndCrateFolder f("usd_cat_crate_meta_bench", "meta", meta_layer_text());
  return f;
}

// The ordinary layer at the default allowance: from crate (arg 0) or text (1).
void BM_OrdinaryMetaLayer(benchmark::State& state) {
  const bool crate = state.range(0) == 0;
  const fs::path in = meta_folder().dir / (crate ? "meta.usdc" : "meta.usda");
  double peak = 0;
  for (auto _ : state) {
    const ChildRun r = run_usd_cat(in, meta_folder().dir / "out.usda", 0);
    if (r.exit_code != 0) {
      state.SkipWithError("usd_cat failed");
      break;
    }
    state.SetIterationTime(r.seconds);
    peak = std::max(peak, r.peak_rss_mb);
  }
  state.SetLabel(crate ? "crate" : "text");
  state.counters["file_KB"] =
      static_cast<double>(crate ? meta_folder().sizes.crate_bytes : meta_folder().sizes.text_bytes) / 1e3;
  report(state, peak);
}
BENCHMARK(BM_OrdinaryMetaLayer)->Arg(0)->Arg(1)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
