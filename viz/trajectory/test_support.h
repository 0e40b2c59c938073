// Test support of the trajectory tests: a scratch copy of the sample product
// (testdata/sedan: root layer over a prototype and a design-intent sublayer,
// body STL in geometry/, alignment attributes), a fake mesh converter
// installed for a scope with the converter cache emptied, and the sample
// product with its replay sublayer already written.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json_text.h"

#include "platform/fakes/fake_stl_to_usd.h"
#include "platform/service.h"
#include "platform/stl_to_usd.h"
#include "tests/support/temp_dir.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"
#include "viz/trajectory/detail/alignment.h"
#include "viz/trajectory/trajectory.h"

namespace viz::trajectory::testing {

namespace fs = std::filesystem;

// The sample product copied to <scratch>/sedan; `root` is its root file.
class Product {
 public:
  Product() {
    fs::copy(OVIMEL_TEST_SOURCE_DIR "/testdata/sedan", dir_.path() / "sedan", fs::copy_options::recursive);
    root = fs::weakly_canonical(dir_.path() / "sedan" / "sedan.usda");
    folder = root.parent_path();
  }
  // A file below the product folder, as bytes ("" when missing).
  [[nodiscard]] std::string read(std::string_view name) const { return test_support::read_text(folder / name); }
  // Writes a file below the scratch folder (not only the product's).
  fs::path write(std::string_view name, std::string_view text) const { return dir_.write(name, text); }
  [[nodiscard]] const fs::path& scratch() const { return dir_.path(); }

  fs::path root;
  fs::path folder;

 private:
  test_support::TempDir dir_{"trajectory"};
};

// A stream that drops what is written to it (progress lines nobody checks).
inline std::ostream& discard() {
  static std::ostream sink(nullptr);
  return sink;
}

// The expected text of testdata/expected/<name>.
inline std::string expected(std::string_view name) {
  return test_support::read_text(fs::path(OVIMEL_TEST_SOURCE_DIR "/testdata/expected") / name);
}

// A fake converter in the platform slot, with the module's converter cache
// empty at the start and at the end of the scope.
struct FakeConverter {
  detail::ScopedConverterCacheReset reset;
  std::shared_ptr<platform::FakeStlToUsd> fake = std::make_shared<platform::FakeStlToUsd>();
  platform::ScopedService<platform::StlToUsd> use{platform::stl_to_usd_converter(), fake};
};

// No converter installed (the slot emptied), cache empty.
struct NoConverter {
  detail::ScopedConverterCacheReset reset;
  platform::ScopedService<platform::StlToUsd> use{platform::stl_to_usd_converter(), nullptr};
};

// The sample product with its replay sublayer written and attached by
// ensure_chassis_prim (the fake converter makes the body mesh).
struct ReplayProduct {
  FakeConverter converter;
  Product p;
  ReplayProduct() {
    std::ostringstream out;
    const ChassisPrimResult r = ensure_chassis_prim(p.root, out);
    if (r["status"] != "created") throw std::runtime_error("no replay sublayer: " + base::json_text(r));
  }
  [[nodiscard]] fs::path sublayer() const { return p.folder / kChassisLayerName; }
  // The replay sublayer as its file holds it now, read afresh.
  [[nodiscard]] std::shared_ptr<usd::Layer> reread() const {
    std::shared_ptr<usd::Layer> layer = usd::find_or_open_layer(sublayer());
    layer->reload();
    return layer;
  }
};

}  // namespace viz::trajectory::testing
