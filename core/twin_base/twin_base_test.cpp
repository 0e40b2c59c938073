#include "core/twin_base/twin_base.h"

#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "core/reach_estimate/reach_estimate.h"
#include "core/twin_base/test_host.h"
#include "core/twin_model/twin_model.h"
#include "platform/fakes/fake_geometry_cache.h"
#include "platform/fakes/fake_product_locator.h"
#include "platform/fakes/fake_workspace.h"
#include "platform/geometry_cache.h"
#include "platform/product_locator.h"
#include "platform/workspace.h"

namespace core::twin_base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testing::Host;
using testing::host;

// Fakes for both loading components, installed for one test.
struct LoadFakes {
  std::shared_ptr<platform::FakeProductLocator> locator = std::make_shared<platform::FakeProductLocator>();
  std::shared_ptr<platform::FakeGeometryCache> cache = std::make_shared<platform::FakeGeometryCache>();
  platform::ScopedService<platform::ProductLocator> use_locator{platform::product_locator(), locator};
  platform::ScopedService<platform::GeometryCache> use_cache{platform::geometry_cache(), cache};
};

// ------------------------------------------------------------------ load

TEST(Load, ExistingRootFileIsResolvedReadAndGeometryResolved) {
  test_support::TempDir dir("twin_base");
  const auto root = testing::copy_sedan(dir);
  const auto link = dir.path() / "sedan_link.usda";
  std::filesystem::create_symlink(root, link);
  LoadFakes fakes;

  const std::unique_ptr<Host> twin = TwinBase::load<Host>(link.string());
  const auto resolved = std::filesystem::canonical(root);
  EXPECT_EQ(twin->usd_path(), resolved);
  EXPECT_TRUE(twin->usd_path().is_absolute());
  EXPECT_THAT(fakes.cache->resolved(), ElementsAre(resolved.parent_path()));
  // The text is taken as a path: a trailing "/" after the file name changes nothing.
  EXPECT_EQ(TwinBase::load<Host>(root.string() + "/")->usd_path(), resolved);
  EXPECT_THAT(fakes.locator->requests(), IsEmpty());
  // The record is the one the twin reader gives for the resolved path.
  EXPECT_EQ(twin->vehicle(), core::twin_model::load_product(resolved));
  EXPECT_EQ(twin->name(), "OVM Form-K Sedan");
  EXPECT_EQ(twin->product_identifier(), "sedan");
}

TEST(Load, OtherTextsGoToTheLocatorExactlyAsGiven) {
  test_support::TempDir dir("twin_base");
  const auto root = testing::copy_sedan(dir);
  const auto upper = dir.write("upper/sedan.USDA", "#usda 1.0\n");
  const auto usd = dir.write("other/sedan.usd", "#usda 1.0\n");
  LoadFakes fakes;
  fakes.locator->answer(root);

  const std::string missing = (dir.path() / "nowhere" / "sedan.usda").string();
  const std::string with_nul = root.string() + std::string(1, '\0') + ".usda";
  for (const std::string& text : {upper.string(), missing, usd.string(), std::string("sedan"), with_nul}) {
    const std::unique_ptr<Host> twin = TwinBase::load<Host>(text);
    EXPECT_EQ(twin->usd_path(), root);  // the locator's answer, as it is
  }
  EXPECT_THAT(fakes.locator->requests(), ElementsAre(upper.string(), missing, usd.string(), "sedan", with_nul));
  EXPECT_EQ(fakes.cache->resolved().size(), 5u);
}

TEST(Load, DefaultLocatorFindsTheProductInTheWorkspace) {
  test_support::TempDir dir("twin_base");
  const auto root = testing::copy_sedan(dir);
  platform::ScopedService<platform::WorkspaceLocator> ws(platform::workspace_locator(),
                                                         std::make_shared<platform::FakeWorkspaceLocator>(dir.path()));
  const std::unique_ptr<Host> twin = TwinBase::load<Host>("sedan");
  EXPECT_EQ(twin->usd_path(), root);
  EXPECT_EQ(twin->vehicle()["target_cd"], 0.26);
  EXPECT_THAT([] { (void)TwinBase::load<Host>("../sedan"); },
              ThrowsMessage<base::ValueError>(StrEq("Invalid product name: '../sedan'")));
  EXPECT_THAT([] { (void)TwinBase::load<Host>("coupe"); },
              ThrowsMessage<base::FileNotFoundError>(StrEq("No product named 'coupe'")));
}

TEST(Load, MissingComponentsAndTheirErrorsFailTheLoad) {
  test_support::TempDir dir("twin_base");
  const auto root = testing::copy_sedan(dir);
  LoadFakes fakes;
  {
    // An emptied slot fails even an existing root file, before anything is asked.
    platform::ScopedService<platform::GeometryCache> none(platform::geometry_cache(), nullptr);
    EXPECT_THAT([&] { (void)TwinBase::load<Host>(root.string()); },
                ThrowsMessage<base::ImportError>(StrEq("No module named 'geometry_cache'")));
  }
  {
    platform::ScopedService<platform::ProductLocator> none(platform::product_locator(), nullptr);
    EXPECT_THAT([&] { (void)TwinBase::load<Host>(root.string()); },
                ThrowsMessage<base::ImportError>(StrEq("No module named 'api'")));
  }
  EXPECT_THAT(fakes.cache->resolved(), IsEmpty());

  fakes.locator->fail_with([](const std::string&) { throw base::FileNotFoundError("No product named 'x'"); });
  EXPECT_THAT([] { (void)TwinBase::load<Host>("x"); },
              ThrowsMessage<base::FileNotFoundError>(StrEq("No product named 'x'")));
  fakes.cache->fail_with("cache offline");
  EXPECT_THAT([&] { (void)TwinBase::load<Host>(root.string()); },
              ThrowsMessage<base::RuntimeError>(StrEq("cache offline")));

  const auto empty = dir.write("empty/empty.usda", "#usda 1.0\n");
  platform::ScopedService<platform::GeometryCache> real(platform::geometry_cache(),
                                                        platform::make_default_geometry_cache());
  const std::string resolved = std::filesystem::canonical(empty).string();
  EXPECT_THAT([&] { (void)TwinBase::load<Host>(empty.string()); },
              ThrowsMessage<base::RuntimeError>(StrEq("No default prim in " + resolved)));
}

// ------------------------------------------------------------------ identity

TEST(Identity, ConstructorRefusesAVehicleThatIsNotARecord) {
  EXPECT_THAT([] { Host h("/p/x.usda", nullptr); },
              ThrowsMessage<base::TypeError>(StrEq("vehicle must be a dict, not 'NoneType'")));
  EXPECT_THAT([] { Host h("/p/x.usda", base::Record::array()); },
              ThrowsMessage<base::TypeError>(StrEq("vehicle must be a dict, not 'list'")));
}

TEST(Identity, HasDynamics) {
  struct Case {
    const char* vehicle;
    bool want;
  };
  const Case cases[] = {
      {R"({"mass": 500, "wheelbase": 2.7})", false},   // strictly greater than 500
      {R"({"mass": 1500, "wheelbase": 0})", false},
      {R"({"mass": 1500, "wheelbase": 2.7})", true},
      {R"({"mass": 500.5, "wheelbase": 0.1})", true},
      {R"({})", false},                                // missing keys count as 0
      {R"({"mass": 400, "wheelbase": "long"})", false},  // the wheelbase is not read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vehicle);
    EXPECT_EQ(host("/p/x.usda", c.vehicle).has_dynamics(), c.want);
  }
  EXPECT_THAT([] { (void)host("/p/x.usda", R"({"mass": "heavy"})").has_dynamics(); },
              ThrowsMessage<base::TypeError>(StrEq("'>' not supported between instances of 'str' and 'int'")));
  EXPECT_THAT([] { (void)host("/p/x.usda", R"({"mass": 1500, "wheelbase": null})").has_dynamics(); },
              ThrowsMessage<base::TypeError>(StrEq("'>' not supported between instances of 'NoneType' and 'int'")));
}

TEST(Identity, NameAndProductIdentifier) {
  EXPECT_EQ(host("/p/sedan_a.usda", R"({"vehicle_name": ""})").name(), "");
  EXPECT_EQ(host("/p/sedan_a.usda", R"({})").name(), "sedan_a");

  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/w/products/sedan/sedan.usda", "sedan"},
      {"/w/products/sedan/sport/sedan.usda", "sedan:sport"},
      {"/w/products/a/b/c/x.usda", "a:c"},  // names between the first and last are dropped
      {"/w/products/x.usda", "products"},
      {"/data/cars/x.usda", "data:cars"},    // no "products" above: up to the root
      {"x.usda", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(host(c.path, "{}").product_identifier(), c.want);
  }
}

TEST(Identity, MetadataTextFormAndSpecs) {
  const Host cars = host("/data/cars/x.usda", R"({"vehicle_name": "sedan-a", "target_cd": 0.3})");
  EXPECT_EQ(cars.metadata("simulate").dump(),
            R"({"product":"sedan-a","product_id":"data:cars","action":"simulate"})");
  EXPECT_EQ(cars.text_form(), "Ovimel(sedan-a, cd_target=0.3)");
  std::ostringstream printed;
  printed << cars;
  EXPECT_EQ(printed.str(), "Ovimel(sedan-a, cd_target=0.3)");
  EXPECT_EQ(host("/p/x.usda", R"({"vehicle_name": "n", "target_cd": null})").text_form(),
            "Ovimel(n, cd_target=None)");
  EXPECT_EQ(host("/p/x.usda", R"({"vehicle_name": "n", "target_cd": 0.35})").text_form(),
            "Ovimel(n, cd_target=0.35)");

  // A joined class's own members are the ones shown.
  struct Renamed : Host {
    using Host::Host;
    std::string name() const override { return "Renamed"; }
  };
  EXPECT_EQ(Renamed("/p/x.usda", base::Record::object()).text_form(), "Ovimel(Renamed, cd_target=None)");

  Host twin = host("/p/x.usda", R"({"vehicle_name": "n", "history": ["a"]})");
  base::Record copy = twin.specs();
  copy["vehicle_name"] = "changed";
  EXPECT_EQ(twin.specs()["vehicle_name"], "n");
  EXPECT_EQ(twin.product_dir(), "/p");
  EXPECT_EQ(host("x.usda", "{}").product_dir(), ".");
}

TEST(Identity, RangeCompetitivenessFlagReadsTypeElseBodyStyle) {
  struct Case {
    const char* vehicle;
    bool want;
  };
  const Case cases[] = {
      {R"({"body_style": "sedan"})", true},  // all a loaded record has
      {R"({"type": "suv"})", true},
      {R"({"type": "truck", "body_style": "sedan"})", false},  // "type" wins when present
      {R"({"body_style": "Sedan"})", false},                   // exact comparison
      {R"({"body_style": " mpv"})", false},
      {R"({"body_style": ""})", false},
      {R"({})", false},
      {R"({"type": 1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vehicle);
    EXPECT_EQ(host("/p/x.usda", c.vehicle).has_range_competitiveness(), c.want);
  }
}

TEST(Identity, Targets) {
  const Host plain = host("/p/x.usda", R"({"target_cd": 0.3, "target_cl_tol": 0.02, "mass": 100})");
  EXPECT_EQ(plain.targets().dump(),
            R"({"cd":0.3,"cl":null,"cm_pitch":null,"target_cd_tol":null,"target_cl_tol":0.02,"target_cm_tol":null})");

  const Host moving = host("/p/x.usda", R"({"mass": 1500, "wheelbase": 2.7, "target_yaw_rate_dps": null})");
  const base::Record t = moving.targets();
  EXPECT_EQ(t["lateral_g"], 0.8);
  EXPECT_TRUE(t["yaw_rate_dps"].is_null());  // present without a value: none, not 15.0
  EXPECT_EQ(t["roll_angle_deg"], 3.0);
  EXPECT_EQ(t.size(), 9u);

  // A twin without target attributes, through the reader's defaults.
  test_support::TempDir dir("twin_base");
  const auto bare = dir.write("bare/bare.usda", "#usda 1.0\n(\n    defaultPrim = \"Bare\"\n)\n\ndef Xform \"Bare\"\n{\n}\n");
  const Host read(bare, core::twin_model::load_product(bare));
  EXPECT_EQ(read.targets().dump(),
            R"({"cd":0.35,"cl":0.0,"cm_pitch":0.0,"target_cd_tol":null,"target_cl_tol":null,"target_cm_tol":null})");
}

// ------------------------------------------------------------------ views

TEST(Views, BenchmarksCurrentAndExport) {
  const Host plain = host("/p/x.usda", R"({"benchmark_cl": 0.1, "current_cd": 0.29, "current_lateral_g": 0.8})");
  EXPECT_EQ(plain.benchmarks().dump(), R"({"cd":null,"cl":0.1,"cm_pitch":null,"source":""})");
  EXPECT_EQ(plain.current().dump(), R"({"cd":0.29,"cl":null,"cm_pitch":null})");
  const Host moving = host("/p/x.usda", R"({"mass": 1500, "wheelbase": 2.7, "current_lateral_g": 0.8})");
  EXPECT_EQ(moving.current().dump(),
            R"({"cd":null,"cl":null,"cm_pitch":null,"lateral_g":0.8,"yaw_rate_dps":null,"roll_angle_deg":null})");

  EXPECT_EQ(plain.export_info().dump(), R"({"format":"USD","path":"/p/x.usda"})");
  EXPECT_EQ(plain.export_info("usd"), plain.export_info());
  EXPECT_THAT([&] { (void)plain.export_info("USD"); },
              ThrowsMessage<base::ValueError>(StrEq("Unknown format: USD. Supported: usd")));
}

TEST(Views, HistoryDiffAndRangeReadTheTwin) {
  test_support::TempDir dir("twin_base");
  const auto root = testing::copy_sedan(dir);
  Host twin(root, core::twin_model::load_product(root));

  const std::vector<base::Record> history = twin.history();
  EXPECT_EQ(history, twin.simulations());
  EXPECT_EQ(history, core::twin_model::load_product_history(root));
  EXPECT_EQ(history.size(), 3u);

  const auto flat = std::filesystem::path(OVIMEL_TEST_SOURCE_DIR "/../../examples/flat_coupe.usda");
  const Host other(flat, base::Record::object());
  EXPECT_EQ(twin.diff(other), core::twin_model::diff_products(root, flat));

  EXPECT_EQ(twin.range_competitiveness(0), core::reach_estimate::range_competitiveness(twin.vehicle(), root, 0.0));
  const base::Record report = twin.range_competitiveness(0.28);
  EXPECT_EQ(report["product"], "OVM Form-K Sedan");
  EXPECT_EQ(report["crr"], 0.0085);
  EXPECT_EQ(report["competitors"].size(), 2u);

  const Host gone(dir.path() / "gone.usda", base::Record::object());
  EXPECT_THAT([&] { (void)gone.simulations(); },
              ThrowsMessage<base::RuntimeError>(StrEq("Failed to open USD: " + (dir.path() / "gone.usda").string())));
}

}  // namespace
}  // namespace core::twin_base
