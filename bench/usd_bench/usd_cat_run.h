// What the usd_cat benchmarks share: one timed `usd_cat <in> -o <out>` loop
// (runs the program once an iteration, counts the input's bytes, and reports
// the largest peak resident memory of any child so far), and a scratch folder
// holding a layer as text and as crate.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/process.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"
#include "usd/usda_parser.h"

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

// `text` saved in `dir` as <stem>.usda and, read and exported, as the crate
// file <stem>.usdc; returns their sizes in bytes.
struct TextAndCrateSizes {
  std::size_t text_bytes = 0;
  std::size_t crate_bytes = 0;
};
inline TextAndCrateSizes write_text_and_crate(const std::filesystem::path& dir, std::string_view stem,
                                              const std::string& text) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path usda = dir / (std::string(stem) + ".usda");
  const std::filesystem::path usdc = dir / (std::string(stem) + ".usdc");
  usd::write_file_atomically(usda, text);
  auto layer = usd::Layer::create_anonymous();
  usd::parse_usda(text, usda.string(), *layer);
  layer->export_to(usdc);
  return {std::filesystem::file_size(usda), std::filesystem::file_size(usdc)};
}

// A benchmark program's scratch folder "<prefix>_<pid>" holding one layer as
// text and as crate, removed at exit. The memory used to make them is handed
// back and the process's peak counter cleared, so that a child's peak is its
// own.
struct TextAndCrateFolder {
  std::filesystem::path dir;
  TextAndCrateSizes sizes;
  TextAndCrateFolder(std::string_view prefix, std::string_view stem, const std::string& text)
      : dir(std::filesystem::temp_directory_path() / (std::string(prefix) + "_" + std::to_string(::getpid()))),
        sizes(write_text_and_crate(dir, stem, text)) {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  ~TextAndCrateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  TextAndCrateFolder(const TextAndCrateFolder&) = delete;
  TextAndCrateFolder& operator=(const TextAndCrateFolder&) = delete;
};

}  // namespace bench
