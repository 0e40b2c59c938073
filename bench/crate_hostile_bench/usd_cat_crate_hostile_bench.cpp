// usd_cat on crate files made to amplify what a reader decodes or the work
// it does (the shared samples' hostile/*: valid files OpenUSD reads, but for
// the empty path elements of b_empty_chain_*), with the allowance of decoded
// data lowered through OVIMEL_CRATE_DATA_ALLOWANCE_MIB (the benchmark's
// argument, in MiB), and files of the same kinds as a1, a3, b, c and d with
// other sizes and carriers, made here (tests/support/hostile_crates.h). Each
// run reports its own wall time, the child's own peak resident memory and
// whether the file was read or refused; the load average is printed with
// them, since wall times on a shared machine follow it. A file is read or
// refused, naming the file, within a second on a quiet machine, at a peak
// near or below the allowance.
//
// Then an ordinary layer: 5,000 prims with `myMeta = 1` (metadata no schema
// registers, kept as its text), read from crate and from text: the crate
// read is no slower and no bigger.
//
// Measured on the shared 8-core machine, Release build, load 3 to 4 (time,
// peak; R read, else refused naming the limit, E refused for an empty path
// element):
//   file                               256 MiB          128 MiB          64 MiB
//   amp_targets_longpath_3000          0.84 s, 276 MB   0.39 s, 142 MB   0.19 s, 75 MB
//   amp_shared_apischemas_20k_x4368    0.89 s, 277 MB   0.42 s, 142 MB   0.24 s, 75 MB
//   nested_long_names_100_x100k        1.02 s, 264 MB   0.51 s, 135 MB   0.24 s, 71 MB
//   amp_rawtext_meta_x69904 (R)        0.18 s, 45 MB    0.14 s, 45 MB    0.14 s, 45 MB
//   deep_chain_100k_target_all         1.00 s, 190 MB   0.56 s, 100 MB   0.30 s, 55 MB
//   a1_attr_dup_props_k2000_m1m (R)    0.05 s, 15 MB    0.04 s, 15 MB    0.04 s, 15 MB
//   a3_prims_shared_set_k2000_m1m      0.08 s, 15 MB    0.06 s, 15 MB    0.04 s, 15 MB
//   b_empty_chain_targets_* (E)        0.02 s, 18 MB    0.01 s, 18 MB    0.01 s, 18 MB
//   c_float_as_ints_200m               0.16 s, 58 MB    0.17 s, 58 MB    0.15 s, 58 MB
//   d_variant_revisit_k10000_p1m (R)   0.06 s, 46 MB    0.04 s, 46 MB    0.03 s, 46 MB
// Before the reader counted the walk of fields, built a spec listed again
// once, refused empty path elements and counted integers before making
// them (at 64 MiB): a1 15.8 s read, a3 11.6 s read, b 44 s read, c 1.0 s
// at 838 MB refused, d 21 s read. Made here, at 64 MiB (before: the read
// alone, in a program of its own): relationship or attribute listed 20,000
// times over 1,000,000 fields 0.04 s, 15 MB, R (before 49 s, and past
// 60 s); 5,000 prims sharing 2,000,000 fields 0.06 s, 24 MB (past 60 s;
// 82 s at the default allowance, read); the empty chain named by
// connections or a prim's relocates 0.02 s, 18 MB, E (52-59 s, read);
// double[] or half[] of 500,000,000 as integers 0.01-0.02 s, 8 MB (1.1-3.4 s
// at 2 GB, refused); float[] of 200,000,000 through a lookup table 0.15 s,
// 58 MB (0.4 s at 818 MB); a variant listed 20,000 times above 2,000,000
// path slots 0.03 s, 33 MB (89 s at the default allowance, read); and at
// the default allowance float[] of 500,000,000 as integers 0.39 s, 133 MB
// refused (7.5 s at 3.9 GB, read). Most of a long refusal's time is the first
// touch of fresh pages (about 11 us a 4 KiB page here). The ordinary layer:
// crate 30-39 ms, text 27-35 ms, peak 10.2-10.6 MB for both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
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
#include "tests/support/hostile_crates.h"
#include "tests/support/temp_dir.h"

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

// usd_cat on `in` at the allowance state.range(0) MiB, three times: each
// run's time, the highest peak, and `refused` 1 when usd_cat refused it, 0
// when it read it.
void run_hostile(benchmark::State& state, const fs::path& in) {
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
  state.counters["file_KB"] = static_cast<double>(fs::file_size(in)) / 1e3;
  report(state, peak);
}

// One shared hostile sample.
void BM_Hostile(benchmark::State& state, const char* name) {
  const fs::path in = kHostile / name;
  if (!fs::exists(in)) {
    state.SkipWithError(("no hostile samples at " + kHostile.string()).c_str());
    return;
  }
  run_hostile(state, in);
}

#define HOSTILE(file)                                                                                                \
  BENCHMARK_CAPTURE(BM_Hostile, file, #file ".usdc")->Arg(256)->Arg(128)->Arg(64)->UseManualTime()->Iterations(3) \
      ->Unit(benchmark::kMillisecond)
// Data amplified.
HOSTILE(amp_targets_longpath_3000);
HOSTILE(amp_shared_apischemas_20k_x4368);
HOSTILE(nested_long_names_100_x100k);
HOSTILE(amp_rawtext_meta_x69904);
HOSTILE(deep_chain_100k_target_all);
// Work made without counting it, bytes made before they were counted.
HOSTILE(a1_attr_dup_props_k2000_m1m);
HOSTILE(a3_prims_shared_set_k2000_m1m);
HOSTILE(b_empty_chain_targets_d100k_n100k);
HOSTILE(c_float_as_ints_200m);
HOSTILE(d_variant_revisit_k10000_p1m);

// Files of the same kinds as the last five samples, with other sizes and
// carriers, made here (tests/support/hostile_crates.h) into a folder of
// their own, each when first run.
template <class Make>
void BM_Built(benchmark::State& state, const char* name, Make make) {
  static const test_support::TempDir folder("usd_cat_crate_hostile_built");
  const fs::path in = folder / (std::string(name) + ".usdc");
  if (!fs::exists(in)) {
    {
      const std::vector<std::uint8_t> bytes = make();
      (void)folder.write(in.filename().string(),
                         std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    // A spawned child starts from this process's peak (posix_spawn shares
    // its memory until exec): the peak of making the file is reset.
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  run_hostile(state, in);
}

namespace hostile = test_support::hostile;
using hostile::ChainCarrier;
using usd::crate::ValueType;

#define BUILT(name, allowance, ...)                                                                       \
  BENCHMARK_CAPTURE(BM_Built, name, #name, [] { return __VA_ARGS__; })->Arg(allowance)->UseManualTime() \
      ->Iterations(3)->Unit(benchmark::kMillisecond)
BUILT(rel_listed_20k_x1m, 64, hostile::property_listed_again(true, 20'000, 1'000'000));
BUILT(attr_listed_20k_x1m, 64, hostile::property_listed_again(false, 20'000, 1'000'000));
BUILT(prims_shared_set_5k_x2m, 64, hostile::prims_sharing_one_set(5'000, 2'000'000));
BUILT(empty_chain_connections_d100k_n100k, 64, hostile::empty_chain(100'000, 100'000, ChainCarrier::kConnections));
BUILT(empty_chain_prim_relocates_d100k_n100k, 64,
      hostile::empty_chain(100'000, 100'000, ChainCarrier::kPrimRelocates));
BUILT(double_as_ints_500m, 64, hostile::zeros_attribute(ValueType::kDouble, "double[]", 500'000'000));
BUILT(half_as_ints_500m, 64, hostile::zeros_attribute(ValueType::kHalf, "half[]", 500'000'000));
BUILT(float_lookup_200m, 64, hostile::zeros_attribute(ValueType::kFloat, "float[]", 200'000'000, 't'));
BUILT(variant_listed_20k_slots_2m, 64, hostile::variant_listed_again(20'000, 2'000'000));
// At the default allowance: float[] of 500,000,000 stored as integers.
BUILT(float_as_ints_500m, 0, hostile::zeros_attribute(ValueType::kFloat, "float[]", 500'000'000));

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
