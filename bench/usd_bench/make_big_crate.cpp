// Writes the large benchmark layer (bench_layers.h: a mesh of one million
// points and twenty signals of 100 000 samples) as a crate file, for the
// crate benchmarks of reader and writer.
//
//   make_big_crate /tmp/big.usdc
#include <cstdio>
#include <exception>

#include "bench/usd_bench/bench_layers.h"
#include "usd/layer.h"
#include "usd/usda_parser.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_big_crate <out.usdc>\n");
    return 2;
  }
  try {
    auto layer = usd::Layer::create_anonymous();
    usd::parse_usda(bench::make_signal_mesh_layer_text(), "large.usda", *layer);
    layer->export_to(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_big_crate: %s\n", e.what());
    return 1;
  }
  return 0;
}
