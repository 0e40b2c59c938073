#include "platform/product_locator.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "platform/fakes/fake_geometry_cache.h"
#include "platform/fakes/fake_product_locator.h"
#include "platform/fakes/fake_workspace.h"
#include "platform/geometry_cache.h"
#include "platform/paths.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(ProductLocator, DefaultFindsTheRootFileUnderProducts) {
  ASSERT_TRUE(product_locator().installed());
  test_support::TempDir ws("product_locator");
  const auto root = ws.write("products/sedan/sedan.usda", "#usda 1.0\n");
  ScopedService<WorkspaceLocator> use_ws(workspace_locator(), std::make_shared<FakeWorkspaceLocator>(ws.path()));
  EXPECT_EQ(find_product_usd("sedan"), root);
  EXPECT_THAT([] { (void)find_product_usd("coupe"); },
              ThrowsMessage<base::FileNotFoundError>(StrEq("No product named 'coupe'")));
}

TEST(ProductLocator, NamesThatAreNotOnePlainComponentAreRefusedFirst) {
  // No workspace locator at all: the name check comes before the workspace root is asked.
  ScopedService<WorkspaceLocator> no_ws(workspace_locator(), nullptr);
  struct Case {
    std::string name;
    const char* message;
  };
  const Case cases[] = {
      {"", "Invalid product name: ''"},
      {".", "Invalid product name: '.'"},
      {"..", "Invalid product name: '..'"},
      {"../etc", "Invalid product name: '../etc'"},         // walks out of products/
      {"/abs/sedan", "Invalid product name: '/abs/sedan'"},  // absolute path
      {"a\\b", "Invalid product name: 'a\\\\b'"},            // Windows separator
      {std::string("se\0dan", 6), "Invalid product name: 'se\\x00dan'"},  // NUL cuts the path
      {"sedan.usda/", "Invalid product name: 'sedan.usda/'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT([&] { (void)find_product_usd(c.name); }, ThrowsMessage<base::ValueError>(StrEq(c.message)));
  }
  // A plain name reaches the workspace root, which is not installed here.
  EXPECT_THROW((void)find_product_usd("sedan"), base::ImportError);
}

TEST(ProductLocator, EmptiedSlotAndFake) {
  {
    ScopedService<ProductLocator> none(product_locator(), nullptr);
    EXPECT_THAT([] { (void)find_product_usd("sedan"); },
                ThrowsMessage<base::ImportError>(StrEq("No module named 'api'")));
  }
  EXPECT_TRUE(product_locator().installed());  // the default is back

  auto fake = std::make_shared<FakeProductLocator>("/ws/products/sedan/sedan.usda");
  ScopedService<ProductLocator> use(product_locator(), fake);
  EXPECT_EQ(find_product_usd("sedan"), "/ws/products/sedan/sedan.usda");
  fake->fail_with([](const std::string& text) { throw base::FileNotFoundError("No product named " + text); });
  EXPECT_THROW((void)find_product_usd("x.usd"), base::FileNotFoundError);
  EXPECT_THAT(fake->requests(), ElementsAre("sedan", "x.usd"));
}

TEST(GeometryCache, DefaultChangesNothingAndNamesTheCache) {
  ASSERT_TRUE(geometry_cache().installed());
  test_support::TempDir dir("geometry_cache");
  const auto file = dir.write("products/sedan/sedan.usda", "#usda 1.0\n");
  resolve_product_geometry(file.parent_path());
  EXPECT_EQ(test_support::read_text(file), "#usda 1.0\n");
  {
    test_support::ScopedEnv env("OVIMEL_GEOMETRY_CACHE", "/srv/cache");
    EXPECT_EQ(cache_dir(), "/srv/cache");
  }
  test_support::ScopedEnv env("OVIMEL_GEOMETRY_CACHE", "");
  ScopedOvimelHome home(dir.path());
  EXPECT_EQ(cache_dir(), dir.path() / "geometry-cache");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "geometry-cache"));
}

TEST(GeometryCache, EmptiedSlotAndFake) {
  {
    ScopedService<GeometryCache> none(geometry_cache(), nullptr);
    EXPECT_THAT([] { resolve_product_geometry("/p"); },
                ThrowsMessage<base::ImportError>(StrEq("No module named 'geometry_cache'")));
    EXPECT_THROW((void)cache_dir(), base::ImportError);
  }
  auto fake = std::make_shared<FakeGeometryCache>("/tmp/cache");
  ScopedService<GeometryCache> use(geometry_cache(), fake);
  resolve_product_geometry("/ws/products/sedan");
  EXPECT_EQ(cache_dir(), "/tmp/cache");
  fake->fail_with("cache offline");
  EXPECT_THAT([] { resolve_product_geometry("/ws/products/coupe"); },
              ThrowsMessage<base::RuntimeError>(StrEq("cache offline")));
  EXPECT_THAT(fake->resolved(), ElementsAre("/ws/products/sedan", "/ws/products/coupe"));
}

}  // namespace
}  // namespace platform
