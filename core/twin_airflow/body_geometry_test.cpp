// Typed failure records, the product's cad path and cached body meshes, and
// the cached geometry that a stage references.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/record.h"
#include "core/product_host/fakes/fake_twin_base.h"
#include "core/twin_airflow/twin_airflow.h"
#include "platform/fakes/fake_geometry_cache.h"
#include "platform/geometry_cache.h"
#include "tests/support/temp_dir.h"
#include "usd/stage.h"

namespace core::twin_airflow {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using detail::CachedGeometryRef;

TEST(AeroFailure, KeysInOrderWithExtraMergedInPlace) {
  const base::Record captures = base::Record::parse(R"({"stderr": "oom"})");
  const base::Record extra = base::Record::parse(R"({"status": "timeout", "retry": true})");
  EXPECT_EQ(detail::aero_failure("timeout", "took 3600 s", {.captures = &captures, .extra = &extra}).dump(),
            R"({"status":"timeout","class":"timeout","gate_result":"inconclusive","message":"took 3600 s",)"
            R"("error":"took 3600 s","captures":{"stderr":"oom"},"retry":true})");
  const base::Record empty = base::Record::object();
  const base::Record none = nullptr;
  EXPECT_EQ(detail::aero_failure("crashed", "boom", {.captures = &empty, .extra = &none}).dump(),
            R"({"status":"error","class":"crashed","gate_result":"inconclusive","message":"boom","error":"boom"})");
}

TEST(AeroFailure, RefusesOptionalPartsThatAreNotRecords) {
  const base::Record list = base::Record::array({1});
  const base::Record text = "x";
  EXPECT_THAT([&] { (void)detail::aero_failure("a", "b", {.captures = &list}); },
              ThrowsMessage<base::TypeError>(StrEq("captures must be a dict or None, not 'list'")));
  EXPECT_THAT([&] { (void)detail::aero_failure("a", "b", {.extra = &text}); },
              ThrowsMessage<base::TypeError>(StrEq("extra must be a dict or None, not 'str'")));
}

TEST(ProcessUsdcAssetPath, AssetPathsGiveCadPathAndPatch) {
  struct Case {
    const char* asset_path;
    std::optional<CachedGeometryRef> want;
  };
  const Case cases[] = {
      {R"(C:\twins\geometry-cache\sedan\body.usdc)", CachedGeometryRef{"sedan", std::nullopt}},
      {"/home/u/.geometry-cache/sedan/wheel_fl.usdc", CachedGeometryRef{"sedan", "wheel_fl"}},
      {"/srv/geometry-cache/sedan/base/base.usdc", CachedGeometryRef{"sedan/base", std::nullopt}},
      {"ovimel-geo:///sedan/variant_a/mirror.usdc", CachedGeometryRef{"sedan/variant_a", "mirror"}},
      {"/w/ovimel_assets/cad/sedan/body.usdc", CachedGeometryRef{"sedan", std::nullopt}},
      // The first marker from the left wins.
      {"/srv/geometry-cache/a/ovimel_assets/cad/b/x.usdc", CachedGeometryRef{"a/ovimel_assets/cad/b", "x"}},
      // Empty components count like any other.
      {"/srv/geometry-cache//body.usdc", CachedGeometryRef{"", std::nullopt}},
      {"ovimel-geo:///sedan//door.usdc", CachedGeometryRef{"sedan/", "door"}},
      // Nothing: one component only, no marker, "cad" without "ovimel_assets".
      {"ovimel-geo:///body.usdc", std::nullopt},
      {"/srv/geometry-cache/body.usdc", std::nullopt},
      {"/cad/sedan/body.usdc", std::nullopt},
      {"cad/sedan/body.usdc", std::nullopt},
      {"/products/sedan/body.usdc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asset_path);
    std::set<CachedGeometryRef> seen;
    std::vector<CachedGeometryRef> result;
    detail::process_usdc_asset_path(c.asset_path, seen, result);
    if (c.want) {
      ASSERT_EQ(result.size(), 1u);
      EXPECT_EQ(result[0].cad_path, c.want->cad_path);
      EXPECT_EQ(result[0].patch, c.want->patch);
      EXPECT_EQ(seen.count(*c.want), 1u);
      detail::process_usdc_asset_path(c.asset_path, seen, result);  // a repeat adds nothing
      EXPECT_EQ(result.size(), 1u);
    } else {
      EXPECT_TRUE(result.empty());
      EXPECT_TRUE(seen.empty());
    }
  }
}

TEST(CollectUsdcReferences, PrependedAndAppendedReferencesOfEveryLayerOnceEach) {
  test_support::TempDir dir("twin_airflow_refs");
  dir.write("layers/parts.usda", R"(#usda 1.0

over "Car"
{
    over "Body" (
        append references = @/c/geometry-cache/sedan/body.usdc@
    )
    {
    }

    def "Door" (
        prepend references = [@/c/geometry-cache/sedan/door.usdc@, @/c/geometry-cache/sedan/mirror.usdc@]
    )
    {
    }
}
)");
  const auto root = dir.write("sedan.usda", R"(#usda 1.0
(
    defaultPrim = "Car"
    subLayers = [@./layers/parts.usda@]
)

def Xform "Car"
{
    def "Body" (
        prepend references = @/c/geometry-cache/sedan/body.usdc@
    )
    {
    }

    def "Wheel" (
        prepend references = [@/c/geometry-cache/sedan/wheel.USDC@, @/c/geometry-cache/sedan/hub.usda@]
        references = @/c/geometry-cache/sedan/spoiler.usdc@
    )
    {
    }

    class "Template" (
        prepend references = @/c/geometry-cache/sedan/template.usdc@
    )
    {
    }
}
)");
  const auto stage = usd::Stage::open(root);
  const std::vector<CachedGeometryRef> refs = detail::collect_usdc_references(*stage);
  // Body (twice, in two layers), Door's two parts; the upper-case extension,
  // the explicit list and the abstract prim are not collected.
  const std::vector<CachedGeometryRef> want = {
      {"sedan", std::nullopt}, {"sedan", "door"}, {"sedan", "mirror"}};
  EXPECT_EQ(refs, want);
}

class NamedHost : public FakeTwinBase, public AeroMixin {
 public:
  base::Record simulate_dynamics(const SimulateDynamicsOptions&) override { return nullptr; }
  base::Record run_all_dynamics(const base::Record*) override { return nullptr; }
  base::Record evaluate_gates(const base::Record*, const base::Record*) override { return nullptr; }
};

TEST(CadPath, IsTheDisplayNameWhichMustNotBeEmpty) {
  NamedHost host;
  host.display_name = "sedan-a";
  EXPECT_EQ(host.cad_path_for_mcp(), "sedan-a");
  EXPECT_EQ(host.ensure_usdcs_for_replay(), 0);
  host.display_name = "";
  EXPECT_THAT([&] { (void)host.cad_path_for_mcp(); },
              ThrowsMessage<base::FileNotFoundError>(StrEq("Product '' has no name set")));
}

class BodyCacheTest : public ::testing::Test {
 protected:
  test_support::TempDir cache_{"twin_airflow_cache"};
  std::shared_ptr<platform::FakeGeometryCache> fake_ = std::make_shared<platform::FakeGeometryCache>(cache_.path());
  platform::ScopedService<platform::GeometryCache> use_{platform::geometry_cache(), fake_};
  NamedHost host_;
};

TEST_F(BodyCacheTest, FindsTheCachedBodyMeshesOfTheProduct) {
  host_.display_name = "sedan/base";
  const auto stl = cache_.write("sedan/base/body.stl", "solid body\n");
  EXPECT_EQ(host_.resolve_body_stl(), stl);
  const std::string usdc = (cache_.path() / "sedan/base/body.usdc").string();
  EXPECT_THAT([&] { (void)host_.resolve_body_usd(); },
              ThrowsMessage<base::FileNotFoundError>(StrEq(
                  "USDC not in geometry cache: " + usdc + ". Populate from workspace CAD archive or solver output.")));
  (void)cache_.write("sedan/base/body.usdc", "PXR-USDC");
  EXPECT_EQ(host_.resolve_body_usd(), cache_.path() / "sedan/base/body.usdc");
  host_.display_name = "coupe";
  EXPECT_THAT([&] { (void)host_.resolve_body_stl(); },
              ThrowsMessage<base::FileNotFoundError>(StrEq("STL not in geometry cache: " +
                                                           (cache_.path() / "coupe/body.stl").string() +
                                                           ". Populate from workspace CAD archive or solver output.")));
}

TEST_F(BodyCacheTest, ACadPathThatCouldLeaveTheCacheIsRefused) {
  (void)cache_.write("body.stl", "solid outside\n");
  struct Case {
    const char* name;
    const char* message;
  };
  constexpr Case kCases[] = {
      {"/etc", "Invalid cad path: '/etc'"},          // absolute
      {"..", "Invalid cad path: '..'"},              // the cache's parent
      {"a/../../b", "Invalid cad path: 'a/../../b'"},  // climbs out through a part
      {"./sedan", "Invalid cad path: './sedan'"},
      {"sedan/.", "Invalid cad path: 'sedan/.'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    host_.display_name = c.name;
    EXPECT_THAT([&] { (void)host_.resolve_body_stl(); }, ThrowsMessage<base::ValueError>(StrEq(c.message)));
    EXPECT_THAT([&] { (void)host_.resolve_body_usd(); }, ThrowsMessage<base::ValueError>(StrEq(c.message)));
  }
}

TEST_F(BodyCacheTest, TheCacheIsBoundBeforeTheName) {
  host_.display_name = "";
  EXPECT_THAT([&] { (void)host_.resolve_body_stl(); },
              ThrowsMessage<base::FileNotFoundError>(StrEq("Product '' has no name set")));
  platform::ScopedService<platform::GeometryCache> none(platform::geometry_cache(), nullptr);
  EXPECT_THAT([&] { (void)host_.resolve_body_stl(); },
              ThrowsMessage<base::ImportError>(StrEq("No module named 'geometry_cache'")));
}

}  // namespace
}  // namespace core::twin_airflow
