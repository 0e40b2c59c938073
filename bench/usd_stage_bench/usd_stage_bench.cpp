// Speed of a composed stage over a large layer, with peak memory.
//
// Generated once in a temporary folder: large.usda (a mesh of one million
// points and one million quads, and twenty signals of 100 000 time samples
// each, about 100 MB of USDA) and a root.usda whose three sublayers are two
// small override layers and large.usda. Benchmarks:
// - OpenAndTraverse: open the stage from the files (parsing included) and
//   walk it, reading the default prim's attributes;
// - ComposeAndTraverse: the same with the layers already open (composition
//   alone: the stage copies no layer data);
// - Flatten / FlattenAndWrite: the composed stage as one new layer (and its
//   USDA text).
// - ProductParts/0 and /1: open (compose) a product of 10 000 parts held in
//   memory: /0 each part authoring its values, /1 each part inheriting a
//   class and selecting a variant that hold them. Composition stays
//   proportional to the number of specs: /1 should stay under twice /0.
//   ProductPartsRead: the same, then a traversal reading each part's value.
// Counters: files_MB (all four files), peak_rss_MB (the process's peak
// resident memory so far).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "usd/layer.h"
#include "usd/layer_registry.h"
#include "usd/stage.h"
#include "usd/usda_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPoints = 1'000'000;
constexpr int kFaces = 1'000'000;
constexpr int kSignals = 20;
constexpr int kSamples = 100'000;

struct Files {
  fs::path dir;
  fs::path root;
  std::size_t bytes = 0;
  ~Files() { fs::remove_all(dir); }
};

void write_layer(const usd::Layer& layer, const fs::path& path, std::size_t& bytes) {
  const std::string text = usd::write_usda(layer);
  usd::write_file_atomically(path, text);
  bytes += text.size();
}

usd::Path path(std::string_view text) { return usd::Path::from_string(text); }

const Files& files() {
  static const Files f = [] {
    Files out;
    out.dir = fs::temp_directory_path() / ("usd_stage_bench_" + std::to_string(::getpid()));
    fs::create_directories(out.dir);

    auto large = usd::Layer::create_anonymous();
    large->set_default_prim("Vehicle");
    large->set_time_codes_per_second(100);
    large->define_prim(path("/Vehicle"), "Xform");
    usd::PrimSpec& body = large->define_prim(path("/Vehicle/Body"), "Mesh");
    std::vector<std::int32_t> counts(kFaces, 4);
    std::vector<std::int32_t> indices;
    indices.reserve(4u * kFaces);
    for (int i = 0; i < kFaces; ++i) {
      for (int k = 0; k < 4; ++k) indices.push_back((i + k) % kPoints);
    }
    std::vector<usd::Vec3f> points;
    points.reserve(kPoints);
    for (int i = 0; i < kPoints; ++i) {
      points.push_back({static_cast<float>(i % 1000) * 0.013f, static_cast<float>(i / 1000) * 0.007f,
                        std::sin(static_cast<float>(i) * 0.001f)});
    }
    body.create_attribute("faceVertexCounts", "int[]").set_default(usd::Value::make(std::move(counts)));
    body.create_attribute("faceVertexIndices", "int[]").set_default(usd::Value::make(std::move(indices)));
    body.create_attribute("points", "point3f[]").set_default(usd::Value::make(std::move(points), "point3f[]"));
    usd::PrimSpec& signals = large->define_prim(path("/Vehicle/Signals"), "Scope");
    for (int k = 0; k < kSignals; ++k) {
      std::vector<double> times;
      std::vector<double> values;
      for (int i = 0; i < kSamples; ++i) {
        times.push_back(i);
        values.push_back(std::sin(i * 0.01 + k) * 100.0);
      }
      signals.create_attribute("signal_" + std::to_string(k), "double")
          .set_time_samples(usd::TimeSamples::series(std::move(times), std::move(values)));
    }
    write_layer(*large, out.dir / "large.usda", out.bytes);

    auto design = usd::Layer::create_anonymous();
    usd::PrimSpec& d = design->override_prim(path("/Vehicle"));
    d.create_attribute("targetCd", "double").set_default(usd::Value(0.3));
    d.create_attribute("targetCl", "double").set_default(usd::Value(0.0));
    write_layer(*design, out.dir / "design_intent.usda", out.bytes);

    auto prototype = usd::Layer::create_anonymous();
    usd::PrimSpec& p = prototype->override_prim(path("/Vehicle"));
    p.create_attribute("currentCd", "double").set_default(usd::Value(0.31));
    p.create_attribute("resultsHistory", "string[]").set_default(usd::Value(std::vector<std::string>{"20260101T000000|xlb|cd=0.31"}));
    prototype->override_prim(path("/Vehicle/Signals")).create_attribute("signal_0", "double").set_time_sample(0, usd::Value(1.0));
    write_layer(*prototype, out.dir / "prototype.usda", out.bytes);

    auto root = usd::Layer::create_anonymous();
    root->set_default_prim("Vehicle");
    root->set_sublayer_paths({"./layers/design_intent.usda", "./layers/prototype.usda", "./layers/large.usda"});
    root->define_prim(path("/Vehicle"), "Xform").create_attribute("vehicleName", "string").set_default(usd::Value("bench"));
    fs::create_directories(out.dir / "layers");
    for (const char* name : {"design_intent.usda", "prototype.usda", "large.usda"}) {
      fs::rename(out.dir / name, out.dir / "layers" / name);
    }
    out.root = out.dir / "root.usda";
    write_layer(*root, out.root, out.bytes);
    return out;
  }();
  return f;
}

void report(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["files_MB"] = static_cast<double>(files().bytes) / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;  // ru_maxrss is KiB
}

std::size_t traverse(const usd::Stage& stage) {
  std::size_t seen = 0;
  for (const usd::Prim& prim : stage.traverse()) {
    for (const usd::Attribute& attr : prim.attributes()) seen += attr.type_name().size();
  }
  for (const char* name : {"vehicleName", "targetCd", "currentCd", "resultsHistory"}) {
    seen += stage.default_prim().attribute(name).get().has_value() ? 1 : 0;
  }
  return seen;
}

void BM_OpenAndTraverse(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    // Nothing holds the layers between iterations: each open parses them.
    auto stage = usd::Stage::open(f.root);
    benchmark::DoNotOptimize(traverse(*stage));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.bytes));
  report(state);
}
BENCHMARK(BM_OpenAndTraverse)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ComposeAndTraverse(benchmark::State& state) {
  const Files& f = files();
  auto held = usd::Stage::open(f.root);  // keeps the layers open in the registry
  for (auto _ : state) {
    auto stage = usd::Stage::open(f.root);
    benchmark::DoNotOptimize(traverse(*stage));
  }
  report(state);
}
BENCHMARK(BM_ComposeAndTraverse)->Unit(benchmark::kMicrosecond);

void BM_Flatten(benchmark::State& state) {
  auto stage = usd::Stage::open(files().root);
  for (auto _ : state) {
    auto flat = stage->flatten();
    benchmark::DoNotOptimize(flat.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(files().bytes));
  report(state);
}
BENCHMARK(BM_Flatten)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FlattenAndWrite(benchmark::State& state) {
  auto stage = usd::Stage::open(files().root);
  for (auto _ : state) {
    std::string text = usd::write_usda(*stage->flatten());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(files().bytes));
  report(state);
}
BENCHMARK(BM_FlattenAndWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr int kParts = 10'000;

// A product of kParts parts, with or without a class and a variant per part.
std::shared_ptr<usd::Layer> product_layer(bool with_arcs) {
  auto layer = usd::Layer::create_anonymous("product");
  layer->set_default_prim("Product");
  layer->define_prim(path("/Product"), "Xform");
  if (with_arcs) {
    usd::PrimSpec& cls = layer->add_root_prim("_class_Part", usd::Specifier::class_);
    cls.create_attribute("density", "double").set_default(usd::Value(7.8));
  }
  for (int i = 0; i < kParts; ++i) {
    usd::PrimSpec& part = layer->define_prim(path("/Product/Part_" + std::to_string(i)), "Xform");
    part.create_attribute("mass", "double").set_default(usd::Value(static_cast<double>(i)));
    if (!with_arcs) {
      part.create_attribute("density", "double").set_default(usd::Value(7.8));
      part.create_attribute("roughness", "double").set_default(usd::Value(0.4));
      continue;
    }
    usd::PathListOp inherits;
    inherits.prepended = {path("/_class_Part")};
    part.list_op_field<usd::Path>("inherits") = inherits;
    usd::StringListOp sets;
    sets.prepended = {"finish"};
    part.list_op_field<std::string>("variantSets") = sets;
    part.set_variant_selection("finish", "matte");
    usd::VariantSetSpec& finish = part.add_variant_set("finish");
    finish.add_variant("gloss").create_attribute("roughness", "double").set_default(usd::Value(0.1));
    finish.add_variant("matte").create_attribute("roughness", "double").set_default(usd::Value(0.4));
  }
  return layer;
}

// Opening composes every prim once.
void BM_ProductParts(benchmark::State& state) {
  const auto layer = product_layer(state.range(0) != 0);
  for (auto _ : state) {
    auto stage = usd::Stage::open(layer);
    benchmark::DoNotOptimize(stage.get());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;
}
BENCHMARK(BM_ProductParts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same, then every part's roughness read.
void BM_ProductPartsRead(benchmark::State& state) {
  const auto layer = product_layer(state.range(0) != 0);
  for (auto _ : state) {
    auto stage = usd::Stage::open(layer);
    std::size_t seen = 0;
    for (const usd::Prim& prim : stage->traverse()) {
      const usd::Attribute roughness = prim.attribute("roughness");
      if (!roughness) continue;
      if (auto v = roughness.get()) seen += v->get<double>() > 0 ? 1 : 0;
    }
    benchmark::DoNotOptimize(seen);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;
}
BENCHMARK(BM_ProductPartsRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
