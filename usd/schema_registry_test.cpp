// Built-in schemas: the table's inheritance and redefinitions, and how the
// stage lists, resolves, authors and flattens attributes a schema defines.
#include "usd/schema_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "usd/errors.h"
#include "usd/stage.h"
#include "usd/usda_parser.h"
#include "usd/usda_writer.h"

namespace usd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

Path P(std::string_view text) { return Path::from_string(text); }

std::shared_ptr<Stage> stage_from(std::string_view text) {
  auto layer = Layer::create_anonymous();
  parse_usda(text, "schema.usda", *layer);
  return Stage::open(layer);
}

std::vector<std::string> names_of(const Prim& prim) {
  std::vector<std::string> out;
  for (const Attribute& a : prim.attributes()) out.push_back(a.name());
  return out;
}

TEST(SchemaRegistry, InheritanceAndRedefinitions) {
  struct Case {
    const char* type;
    const char* attr;
    const char* type_name;  // "" when the type must not define it
    bool uniform;
    std::optional<Value> fallback;
  };
  const Case cases[] = {
      {"Xform", "purpose", "token", true, Value(Token{"default"})},
      {"Xform", "visibility", "token", false, Value(Token{"inherited"})},
      {"Xform", "xformOpOrder", "token[]", true, std::nullopt},
      {"Scope", "visibility", "token", false, Value(Token{"inherited"})},
      {"Scope", "xformOpOrder", "", false, std::nullopt},  // a Scope is not Xformable
      {"Xform", "proxyPrim", "", false, std::nullopt},     // a relationship, not an attribute
      {"Mesh", "extent", "float3[]", false, std::nullopt},  // from Boundable, no fallback
      {"Mesh", "points", "point3f[]", false, std::nullopt},
      {"Mesh", "doubleSided", "bool", true, Value(false)},
      {"Mesh", "subdivisionScheme", "token", true, Value(Token{"catmullClark"})},
      {"Mesh", "holeIndices", "int[]", false, Value::make(std::vector<std::int32_t>{})},
      // Redefinitions win over the base's definition.
      {"Plane", "doubleSided", "bool", true, Value(true)},
      {"Cube", "extent", "float3[]", false, Value::make(std::vector<Vec3f>{{-1, -1, -1}, {1, 1, 1}})},
      {"Capsule", "radius", "double", false, Value(0.5)},
      {"Camera", "clippingRange", "float2", false, Value::make(Vec2f{1, 1000000})},
      {"Camera", "extent", "", false, std::nullopt},  // Xformable, not Boundable
      {"BasisCurves", "widths", "float[]", false, std::nullopt},
      {"GeomSubset", "familyName", "token", true, Value(Token{""})},
      {"GeomSubset", "visibility", "", false, std::nullopt},  // not Imageable
      {"PointInstancer", "ids", "int64[]", false, std::nullopt},
      {"PointInstancer", "positions", "point3f[]", false, std::nullopt},
      {"PointInstancer", "invisibleIds", "int64[]", false, Value::make(std::vector<std::int64_t>{})},
      {"PointInstancer", "extent", "float3[]", false, std::nullopt},  // Boundable
      {"Points", "ids", "int64[]", false, std::nullopt},
      {"Material", "outputs:surface", "token", false, std::nullopt},
      {"Material", "visibility", "", false, std::nullopt},  // not Imageable
      {"Shader", "info:implementationSource", "token", true, Value(Token{"id"})},
      {"Shader", "info:id", "token", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "." + c.attr);
    const PrimDefinition* def = find_prim_definition(c.type);
    ASSERT_NE(def, nullptr);
    const SchemaAttribute* a = def->attribute(c.attr);
    if (std::string_view(c.type_name).empty()) {
      EXPECT_EQ(a, nullptr);
      continue;
    }
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type_name, c.type_name);
    EXPECT_EQ(a->uniform, c.uniform);
    EXPECT_EQ(a->fallback, c.fallback);
    if (a->fallback) {
      EXPECT_TRUE(a->fallback->fits_type(a->type_name));
    }
  }
  // Every fallback fits its declared type, and no name is defined twice.
  for (const std::string& type : schema_type_names()) {
    SCOPED_TRACE(type);
    std::set<std::string> seen;
    for (const SchemaAttribute& a : find_prim_definition(type)->attributes()) {
      EXPECT_TRUE(seen.insert(a.name).second) << a.name;
      if (a.fallback) {
        EXPECT_TRUE(a.fallback->fits_type(a.type_name)) << a.name;
      }
    }
  }
  // Abstract bases, unknown and empty type names have no definition.
  for (const char* none : {"", "Imageable", "Xformable", "Gprim", "PointBased", "Curves", "Competitor", "xform"}) {
    EXPECT_EQ(find_prim_definition(none), nullptr) << none;
  }
}

constexpr std::string_view kScene = R"(#usda 1.0

def Xform "Car"
{
    double drag = 0.3
    uniform token purpose = "render"
    rel proxyPrim = </Car/Proxy>

    def Scope "Rival"
    {
        token visibility = None
        uniform token[] xformOpOrder = None
    }

    def "Plain"
    {
        double drag = 0.4
    }

    def Competitor "Custom"
    {
        double drag = 0.5
    }
}
)";

TEST(SchemaAttributes, ListedWithAuthoredOnesOncePerName) {
  auto stage = stage_from(kScene);
  // Sorted together with the authored names; the relationship is left out.
  EXPECT_THAT(names_of(stage->prim_at_path("/Car")), ElementsAre("drag", "purpose", "visibility", "xformOpOrder"));
  // A Scope has no xformOpOrder of its own: the authored one is listed as authored.
  EXPECT_THAT(names_of(stage->prim_at_path("/Car/Rival")), ElementsAre("purpose", "visibility", "xformOpOrder"));
  // Untyped prims and types the table does not know have only authored attributes.
  EXPECT_THAT(names_of(stage->prim_at_path("/Car/Plain")), ElementsAre("drag"));
  EXPECT_THAT(names_of(stage->prim_at_path("/Car/Custom")), ElementsAre("drag"));
  EXPECT_FALSE(stage->prim_at_path("/Car/Plain").has_attribute("visibility"));
  EXPECT_FALSE(stage->prim_at_path("/Car").has_attribute("proxyPrim"));
  EXPECT_TRUE(stage->prim_at_path("/Car").has_attribute("xformOpOrder"));
}

TEST(SchemaAttributes, FallbackAuthoredValueAndBlock) {
  auto stage = stage_from(kScene);
  const Prim car = stage->prim_at_path("/Car");
  const Prim rival = stage->prim_at_path("/Car/Rival");
  struct Case {
    Attribute attr;
    std::optional<Value> value;
    bool has_value;
    bool has_authored_value;
    const char* type_name;
  };
  const Case cases[] = {
      // fallback only
      {car.attribute("visibility"), Value(Token{"inherited"}), true, false, "token"},
      // the authored value overrides the fallback
      {car.attribute("purpose"), Value(Token{"render"}), true, true, "token"},
      // defined without a fallback: an attribute with no value
      {car.attribute("xformOpOrder"), std::nullopt, false, false, "token[]"},
      // a block reverts to the fallback, as in OpenUSD
      {rival.attribute("visibility"), Value(Token{"inherited"}), true, false, "token"},
      // an authored attribute the Scope's schema does not define: a block is no value
      {rival.attribute("xformOpOrder"), std::nullopt, false, false, "token[]"},
      {rival.attribute("purpose"), Value(Token{"default"}), true, false, "token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attr.path().text());
    ASSERT_TRUE(c.attr);
    EXPECT_EQ(c.attr.get(), c.value);
    EXPECT_EQ(c.attr.get(12.0), c.value);
    EXPECT_EQ(c.attr.has_value(), c.has_value);
    EXPECT_EQ(c.attr.has_authored_value(), c.has_authored_value);
    EXPECT_EQ(c.attr.type_name(), c.type_name);
    EXPECT_FALSE(c.attr.custom());
  }
  EXPECT_TRUE(car.attribute("purpose").uniform());
  EXPECT_FALSE(car.attribute("visibility").uniform());
}

TEST(SchemaAttributes, TimeSamplesBeforeFallback) {
  auto stage = stage_from(R"(#usda 1.0

def Xform "Car"
{
    token visibility.timeSamples = {
        0: "invisible",
        10: None,
    }
}
)");
  const Attribute vis = stage->prim_at_path("/Car").attribute("visibility");
  EXPECT_EQ(vis.get(0.0), Value(Token{"invisible"}));
  EXPECT_EQ(vis.get(20.0), std::nullopt);  // a blocked sample has no value
  EXPECT_EQ(vis.get(), Value(Token{"inherited"}));  // the default time ignores samples
  EXPECT_TRUE(vis.has_authored_value());
}

TEST(SchemaAttributes, AuthoringCreatesTheSchemaSpec) {
  auto stage = stage_from(kScene);
  const Prim car = stage->prim_at_path("/Car");
  car.attribute("visibility").set(Value(Token{"invisible"}));
  car.attribute("xformOpOrder").set(Value::make(std::vector<Token>{Token{"xformOp:translate"}}));
  const PrimSpec* spec = stage->root_layer()->prim_at_path(P("/Car"));
  const AttributeSpec* vis = spec->attribute("visibility");
  ASSERT_NE(vis, nullptr);
  EXPECT_EQ(vis->type_name(), "token");
  EXPECT_FALSE(vis->uniform());
  EXPECT_FALSE(vis->custom());
  const AttributeSpec* order = spec->attribute("xformOpOrder");
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->type_name(), "token[]");
  EXPECT_TRUE(order->uniform());
  EXPECT_EQ(car.attribute("visibility").get(), Value(Token{"invisible"}));
  EXPECT_TRUE(car.attribute("visibility").has_authored_value());
  // A value of the wrong kind is refused and nothing is authored.
  const Prim sphere = stage->define_prim(P("/Ball"), "Sphere");
  EXPECT_EQ(sphere.attribute("radius").get(), Value(1.0));
  EXPECT_THROW(sphere.attribute("radius").set(Value(Token{"big"})), AuthoringError);
  EXPECT_EQ(stage->root_layer()->prim_at_path(P("/Ball"))->attribute("radius"), nullptr);
  sphere.attribute("radius").set(Value(2.5), 4.0);
  EXPECT_EQ(sphere.attribute("radius").get(4.0), Value(2.5));
  EXPECT_EQ(sphere.attribute("radius").get(), Value(1.0));
}

TEST(SchemaAttributes, FlattenWritesOnlyAuthoredOpinions) {
  auto stage = stage_from(kScene);
  auto flat = stage->flatten();
  const PrimSpec* car = flat->prim_at_path(P("/Car"));
  ASSERT_NE(car, nullptr);
  EXPECT_NE(car->attribute("purpose"), nullptr);
  EXPECT_EQ(car->attribute("visibility"), nullptr);
  EXPECT_EQ(car->attribute("xformOpOrder"), nullptr);
  // A blocked default is written as what it reads, the fallback, as
  // OpenUSD's flatten writes the value it reads; a block without a fallback
  // stays a block. Unauthored fallbacks are not written.
  ASSERT_NE(flat->prim_at_path(P("/Car/Rival"))->attribute("visibility"), nullptr);
  EXPECT_EQ(flat->prim_at_path(P("/Car/Rival"))->attribute("visibility")->default_value(), Value(Token{"inherited"}));
  EXPECT_TRUE(flat->prim_at_path(P("/Car/Rival"))->attribute("xformOpOrder")->default_value()->is_block());
  EXPECT_EQ(flat->prim_at_path(P("/Car/Rival"))->attribute("purpose"), nullptr);
  const std::string text = write_usda(*flat);
  EXPECT_THAT(text, Not(HasSubstr("\"default\"")));
}

}  // namespace
}  // namespace usd
