// One timed `usd_cat <in> -o <out>` benchmark loop, shared by the text and
// crate benchmarks: runs the program once an iteration, counts the input's
// bytes, and reports the largest peak resident memory of any child so far.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/process.h"

namespace bench {

inline void run_usd_cat_timed(benchmark::State& state, const std::string& program, const std::filesystem::path& in,
                              const std::filesystem::path& out, std::size_t bytes) {
  for (auto _ : state) {
    base::RunResult r = base::run({program, in.string(), "-o", out.string()},
                                  {.timeout = std::chrono::minutes(5), .capture_output = false});
    if (!r.succeeded()) {
      state.SkipWithError("usd_cat failed");
      break;
    }
  }
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["child_peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;  // KiB
}

}  // namespace bench
