// The platform's STL-to-USD converter on a binary STL of two million
// triangles (a closed grid surface, about a million distinct vertices,
// 100 MB), written as a crate mesh. Each conversion runs in a child process
// (this program started again with --convert), so its peak resident memory
// is its own: counter child_peak_rss_MB, with stl_MB for the STL's size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "platform/stl_to_usd.h"

namespace {

namespace fs = std::filesystem;

// A torus of `rings` x `sides` quads, two triangles each.
void write_torus_stl(const fs::path& path, std::uint32_t rings, std::uint32_t sides) {
  auto vertex = [&](std::uint32_t r, std::uint32_t s) {
    const double u = 2 * M_PI * (r % rings) / rings;
    const double v = 2 * M_PI * (s % sides) / sides;
    return std::array<float, 3>{static_cast<float>((3 + std::cos(v)) * std::cos(u)),
                                static_cast<float>((3 + std::cos(v)) * std::sin(u)), static_cast<float>(std::sin(v))};
  };
  std::ofstream out(path, std::ios::binary);
  std::string header(80, ' ');
  out.write(header.data(), 80);
  const std::uint32_t count = rings * sides * 2;
  out.write(reinterpret_cast<const char*>(&count), 4);
  std::vector<char> tri(50, '\0');
  auto put = [&](const std::array<float, 3>& a, const std::array<float, 3>& b, const std::array<float, 3>& c) {
    std::memcpy(tri.data() + 12, a.data(), 12);
    std::memcpy(tri.data() + 24, b.data(), 12);
    std::memcpy(tri.data() + 36, c.data(), 12);
    out.write(tri.data(), 50);
  };
  for (std::uint32_t r = 0; r < rings; ++r) {
    for (std::uint32_t s = 0; s < sides; ++s) {
      put(vertex(r, s), vertex(r + 1, s), vertex(r + 1, s + 1));
      put(vertex(r, s), vertex(r + 1, s + 1), vertex(r, s + 1));
    }
  }
}

struct Folder {
  fs::path dir = fs::temp_directory_path() / ("stl_to_usd_bench_" + std::to_string(::getpid()));
  fs::path stl = dir / "body.stl";
  Folder() {
    fs::create_directories(dir);
    write_torus_stl(stl, 1000, 1000);  // 2 000 000 triangles
  }
  ~Folder() { fs::remove_all(dir); }
};

const Folder& folder() {
  static const Folder f;
  return f;
}

void BM_StlToCrateMesh(benchmark::State& state) {
  const fs::path out = folder().dir / "body.usdc";
  for (auto _ : state) {
    fs::remove(out);
    base::RunResult r = base::run({"/proc/self/exe", "--convert", folder().stl.string(), out.string()},
                                  {.timeout = std::chrono::minutes(5), .capture_output = false});
    if (!r.succeeded()) {
      state.SkipWithError("conversion failed");
      break;
    }
  }
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto bytes = static_cast<double>(fs::file_size(folder().stl));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["stl_MB"] = bytes / 1e6;
  state.counters["usdc_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
  state.counters["child_peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;  // KiB
}
BENCHMARK(BM_StlToCrateMesh)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--convert") {
    try {
      platform::make_default_stl_to_usd()->stl_to_usd(argv[2], argv[3], "body");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
