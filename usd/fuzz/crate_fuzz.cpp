// Fuzz target of the crate (.usdc) reader.
//
// Any input either fails with usd::UsdError naming the file ("fuzz.usdc: "),
// or reads into a layer whose USDA text reads back. Anything else (a crash, a
// hang, a huge allocation, another exception) aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "usd/crate/reader.h"
#include "usd/errors.h"
#include "usd/layer.h"
#include "usd/usda_parser.h"
#include "usd/usda_writer.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "crate_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto layer = usd::Layer::create_anonymous();
  try {
    usd::crate::read_crate(std::span(data, size), "fuzz.usdc", *layer);
  } catch (const usd::UsdError& e) {
    if (!std::string_view(e.what()).starts_with("fuzz.usdc: ")) fail("error without the file name", e.what());
    return 0;
  } catch (const std::exception& e) {
    fail("unexpected exception from read_crate", e.what());
  }
  // What was read is a layer like any other: it writes text that reads back.
  std::string text;
  try {
    text = usd::write_usda(*layer);
  } catch (const usd::UsdError&) {
    return 0;  // a value the text form cannot hold (an unwritable asset path)
  } catch (const std::exception& e) {
    fail("unexpected exception from write_usda", e.what());
  }
  try {
    auto again = usd::Layer::create_anonymous();
    usd::parse_usda(text, "fuzz.usda", *again);
  } catch (const std::exception& e) {
    fail("written text does not read back", e.what());
  }
  return 0;
}
