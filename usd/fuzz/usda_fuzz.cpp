// Fuzz target of the USDA parser, with a round-trip check.
//
// Any input either fails with usd::ParseError whose message starts with
// "<source>:<line>:<column>: ", or reads into a layer that writes text which
// reads back and writes the same bytes again. Anything else (a crash, a hang,
// another exception, a changed second write) aborts. The layer is then
// composed as a stage's root (its arcs within the layer: inherits,
// specializes, variants, internal references) and flattened: problems are
// warnings there, so any exception aborts too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "usd/errors.h"
#include "usd/layer.h"
#include "usd/stage.h"
#include "usd/usda_parser.h"
#include "usd/usda_writer.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "usda_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool has_position(std::string_view message, std::string_view source) {
  // "<source>:<line>:<column>: <text>"
  if (message.substr(0, source.size() + 1) != std::string(source) + ":") return false;
  std::size_t i = source.size() + 1;
  for (int part = 0; part < 2; ++part) {
    const std::size_t start = i;
    while (i < message.size() && message[i] >= '0' && message[i] <= '9') ++i;
    if (i == start || i >= message.size() || message[i] != ':') return false;
    ++i;
  }
  return i < message.size() && message[i] == ' ';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto layer = usd::Layer::create_anonymous();
  try {
    usd::parse_usda(text, "fuzz.usda", *layer);
  } catch (const usd::ParseError& e) {
    if (!has_position(e.what(), "fuzz.usda")) fail("parse error without a position", e.what());
    return 0;
  } catch (const std::exception& e) {
    fail("unexpected exception from parse_usda", e.what());
  }
  std::string first;
  std::string second;
  try {
    first = usd::write_usda(*layer);
    auto again = usd::Layer::create_anonymous();
    usd::parse_usda(first, "first_save.usda", *again);
    second = usd::write_usda(*again);
  } catch (const std::exception& e) {
    fail("written text does not round-trip", e.what());
  }
  if (first != second) fail("second save differs from the first", second);
  try {
    auto stage = usd::Stage::open(layer);
    (void)usd::write_usda(*stage->flatten());
  } catch (const std::exception& e) {
    fail("composing the layer threw", e.what());
  }
  return 0;
}
