#include "usd/layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "usd/errors.h"

namespace usd {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

Path P(std::string_view text) { return Path::from_string(text); }

TEST(LayerModel, DefineAndOverridePrims) {
  auto layer = Layer::create_anonymous();
  EXPECT_FALSE(layer->dirty());
  PrimSpec& wheel = layer->define_prim(P("/World/Car/Wheel"), "Mesh");
  EXPECT_TRUE(layer->dirty());
  EXPECT_EQ(wheel.path().text(), "/World/Car/Wheel");
  EXPECT_EQ(wheel.specifier(), Specifier::def);
  EXPECT_EQ(wheel.type_name(), "Mesh");
  // Parents are created as "over".
  PrimSpec* car = layer->prim_at_path(P("/World/Car"));
  ASSERT_NE(car, nullptr);
  EXPECT_EQ(car->specifier(), Specifier::over);
  EXPECT_EQ(&layer->override_prim(P("/World/Car/Wheel")), &wheel);  // existing spec unchanged
  EXPECT_EQ(wheel.specifier(), Specifier::def);
  EXPECT_EQ(&layer->define_prim(P("/World/Car")), car);
  EXPECT_EQ(car->specifier(), Specifier::def);
  EXPECT_EQ(layer->prim_at_path(P("/World/Nope")), nullptr);
  EXPECT_EQ(layer->prim_at_path(P("/World/Car.x")), nullptr);
  EXPECT_THROW(layer->define_prim(P("/World.x")), AuthoringError);
  EXPECT_THROW(layer->define_prim(P("Relative")), AuthoringError);
  EXPECT_TRUE(layer->remove_prim(P("/World/Car")));
  EXPECT_EQ(layer->prim_at_path(P("/World/Car/Wheel")), nullptr);
  EXPECT_FALSE(layer->remove_prim(P("/World/Car")));
}

TEST(LayerModel, NameLookupsFollowRemovalsAndKeepAuthoredOrder) {
  auto layer = Layer::create_anonymous();
  PrimSpec& root = layer->define_prim(P("/Root"));
  for (const char* n : {"a", "b", "c"}) {
    root.add_child(n, Specifier::def);
    (void)root.create_attribute(std::string("x_") + n, "double");
  }
  EXPECT_TRUE(root.remove_child("b"));
  EXPECT_TRUE(root.remove_property("x_a"));
  EXPECT_EQ(root.child("b"), nullptr);
  EXPECT_EQ(root.property("x_a"), nullptr);
  ASSERT_NE(root.child("c"), nullptr);
  EXPECT_EQ(root.child("c")->path().text(), "/Root/c");
  PrimSpec& again = root.add_child("b", Specifier::over);  // a removed name can come back, at the end
  EXPECT_EQ(root.child("b"), &again);
  std::vector<std::string> names;
  for (const auto& c : root.children()) names.push_back(c->name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(root.property_names(), (std::vector<std::string>{"x_b", "x_c"}));
  layer->clear();
  EXPECT_EQ(layer->prim_at_path(P("/Root")), nullptr);
  PrimSpec& fresh = layer->define_prim(P("/Root"));
  EXPECT_EQ(layer->prim_at_path(P("/Root")), &fresh);
}

TEST(LayerModel, NamesAreCheckedBeforeAuthoring) {
  auto layer = Layer::create_anonymous();
  PrimSpec& world = layer->add_root_prim("World", Specifier::def, "Xform");
  EXPECT_THAT([&] { world.add_child("a\"b", Specifier::def); },
              ThrowsMessage<AuthoringError>(StrEq("invalid prim name: a\"b")));
  EXPECT_THAT([&] { world.add_child("Car", Specifier::def, "X\"form"); },
              ThrowsMessage<AuthoringError>(StrEq("invalid type name: X\"form")));
  EXPECT_THAT([&] { layer->add_root_prim("World", Specifier::over); },
              ThrowsMessage<AuthoringError>(StrEq("prim /World already exists")));
  EXPECT_THAT([&] { world.create_attribute("x = 1\n", "double"); },
              ThrowsMessage<AuthoringError>(StrEq("invalid property name: x = 1\n")));
  EXPECT_THAT([&] { world.create_attribute("mass", "double precision"); },
              ThrowsMessage<AuthoringError>(StrEq("invalid type name: double precision")));
  EXPECT_THROW(world.create_relationship("a::b"), AuthoringError);
  EXPECT_THAT([&] { world.set_field("x = 1\n}\ndef \"Evil\" {", Value(1)); },
              ThrowsMessage<AuthoringError>(StrEq("invalid metadata key: x = 1\n}\ndef \"Evil\" {")));
  EXPECT_THROW(layer->set_field("a b", Value(1)), AuthoringError);
  EXPECT_THROW(world.list_op_field<Path>("in herits"), AuthoringError);
  EXPECT_TRUE(world.fields().empty());
  EXPECT_THROW(layer->set_default_prim("a b"), AuthoringError);
  EXPECT_THROW(world.set_variant_selection("look", "red}x"), AuthoringError);
  EXPECT_THROW(world.add_variant_set("look\""), AuthoringError);
  EXPECT_THROW(world.set_name_children_order(std::vector<std::string>{"ok", "not ok"}), AuthoringError);
  EXPECT_TRUE(world.children().empty());
  EXPECT_TRUE(world.properties().empty());
}

TEST(LayerModel, AttributesKeepOrderAndCheckValueKinds) {
  auto layer = Layer::create_anonymous();
  PrimSpec& car = layer->define_prim(P("/Car"));
  AttributeSpec& mass = car.create_attribute("mass", "double");
  EXPECT_TRUE(mass.custom());
  EXPECT_FALSE(mass.uniform());
  AttributeSpec& order = car.create_attribute("xformOpOrder", "token[]", {.custom = false, .uniform = true});
  car.create_relationship("target");
  EXPECT_THAT(car.property_names(), ElementsAre("mass", "xformOpOrder", "target"));
  EXPECT_EQ(&car.create_attribute("mass", "double"), &mass);  // same type: the existing spec
  EXPECT_THAT([&] { car.create_attribute("mass", "float"); },
              ThrowsMessage<AuthoringError>(StrEq("property /Car.mass already exists with type double")));
  EXPECT_THAT([&] { car.create_attribute("target", "float"); },
              ThrowsMessage<AuthoringError>(StrEq("property /Car.target already exists as a relationship")));
  EXPECT_EQ(car.attribute("target"), nullptr);
  EXPECT_NE(car.relationship("target"), nullptr);

  EXPECT_EQ(mass.default_value(), std::nullopt);
  mass.set_default(1200.0);
  EXPECT_EQ(mass.default_value(), Value(1200.0));
  mass.set_default(Value::block());
  EXPECT_TRUE(mass.default_value()->is_block());
  EXPECT_THAT([&] { mass.set_default(Value(1200)); },
              ThrowsMessage<AuthoringError>(StrEq("value of type int does not fit attribute /Car.mass of type double")));
  EXPECT_THROW(order.set_default(Value(Token{"x"})), AuthoringError);  // scalar for an array type
  AttributeSpec& file = car.create_attribute("file", "asset");
  EXPECT_THROW(file.set_default(Value(AssetPath{"a\nb"})), AuthoringError);  // cannot be written
  EXPECT_EQ(file.default_value(), std::nullopt);
  order.set_default(Value::make(std::vector<Token>{Token{"xformOp:translate"}}));

  mass.set_time_sample(2.0, Value(3.0));
  mass.set_time_sample(1.0, Value::block());
  EXPECT_EQ(mass.time_samples().begin()->first, 1.0);
  EXPECT_THROW(mass.set_time_sample(std::nan(""), Value(1.0)), AuthoringError);
  EXPECT_THROW(mass.set_time_sample(3.0, Value("heavy")), AuthoringError);
  EXPECT_EQ(mass.time_samples().size(), 2u);

  EXPECT_EQ(layer->property_at_path(P("/Car.mass")), &mass);
  EXPECT_TRUE(car.remove_property("mass"));
  EXPECT_THAT(car.property_names(), ElementsAre("xformOpOrder", "target", "file"));
}

TEST(LayerModel, TypeNamesKeptAsWrittenPathDefaultsAndEmptySamples) {
  auto layer = Layer::create_anonymous();
  PrimSpec& a = layer->define_prim(P("/A"));
  // Legacy spellings become the modern type; the API still refuses unknown names.
  EXPECT_EQ(a.create_attribute("v", "Vec3f").type_name(), "float3");
  EXPECT_EQ(&a.create_attribute("v", "float3"), a.attribute("v"));
  EXPECT_THAT([&] { a.create_attribute("typo", "flaot"); },
              ThrowsMessage<AuthoringError>(StrEq("invalid type name: flaot")));

  // Kept as written: only value text or a block fits.
  AttributeSpec& typo = a.create_attribute_as_written("typo", "flaot[]");
  EXPECT_EQ(typo.type_name(), "flaot[]");
  typo.set_default(Value::raw("[1]"));
  typo.set_default(Value::block());
  EXPECT_THAT([&] { typo.set_default(Value(1.0)); },
              ThrowsMessage<AuthoringError>(StrEq("value of type double does not fit attribute /A.typo of type flaot[]")));
  EXPECT_EQ(a.create_attribute_as_written("ns", "Foo::Bar").type_name(), "Foo::Bar");
  EXPECT_EQ(a.create_attribute_as_written("known", "Vec2i").type_name(), "int2");
  struct Bad { std::string_view type; };
  constexpr Bad kBad[] = {{""}, {"a:b"}, {"1x"}, {"a::"}, {"x[][]"}, {"dictionary"}};
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.type);
    EXPECT_THAT([&] { a.create_attribute_as_written("bad", b.type); },
                ThrowsMessage<AuthoringError>(StrEq("invalid type name: " + std::string(b.type))));
  }
  // Raw text does not fit a type USDA knows.
  EXPECT_THROW(a.create_attribute("d", "double").set_default(Value::raw("1")), AuthoringError);

  // A path default fits any type, as OpenUSD reads it; not as a sample.
  AttributeSpec& out = a.create_attribute("out", "token");
  out.set_default(Value(P("/A.outputs:out")));
  EXPECT_THROW(out.set_time_sample(1, Value(P("/A.x"))), AuthoringError);

  // An empty set of samples is authored; removing the last sample authors none.
  AttributeSpec& d = *a.attribute("d");
  EXPECT_FALSE(d.has_time_samples());
  d.set_time_samples({});
  EXPECT_TRUE(d.has_time_samples());
  d.set_time_sample(1, Value(1.0));
  EXPECT_TRUE(d.remove_time_sample(1));
  EXPECT_FALSE(d.has_time_samples());
  d.set_time_samples({});
  d.clear_time_samples();
  EXPECT_FALSE(d.has_time_samples());
}

TEST(LayerModel, FieldsAndListOpsKeepTheirPlace) {
  auto layer = Layer::create_anonymous();
  PrimSpec& prim = layer->define_prim(P("/A"));
  prim.set_field("zeta", Value::raw("(1, 2)"));
  prim.set_kind("component");
  prim.set_active(false);
  prim.set_kind("assembly");  // replaced in place
  prim.list_op_field<Reference>("references").prepended.push_back(Reference{"./b.usda", P("/B"), {}, {}});
  ASSERT_EQ(prim.fields().size(), 4u);
  EXPECT_EQ(prim.fields()[1].key, "kind");
  EXPECT_EQ(prim.kind(), "assembly");
  EXPECT_EQ(prim.active(), false);
  EXPECT_EQ(prim.references().prepended.size(), 1u);
  EXPECT_TRUE(prim.inherits().empty());
  EXPECT_THROW(prim.list_op_field<Path>("kind"), UsdError);  // holds a token

  layer->set_sublayer_paths({"./a.usda", "./b.usda"});
  layer->set_time_codes_per_second(24);
  layer->set_default_prim("A");
  EXPECT_THAT(layer->sublayer_paths(), ElementsAre("./a.usda", "./b.usda"));
  EXPECT_EQ(layer->time_codes_per_second(), 24.0);
  EXPECT_EQ(layer->default_prim(), "A");
  EXPECT_EQ(layer->start_time_code(), std::nullopt);
  EXPECT_THROW(layer->set_up_axis("X"), AuthoringError);

  layer->mark_clean();
  layer->clear();
  EXPECT_TRUE(layer->dirty());
  EXPECT_TRUE(layer->fields().empty());
  EXPECT_TRUE(layer->root_prims().empty());

  // Many fields (found through an index): replaced in place, removed, added
  // again at the end, and found by key throughout.
  PrimSpec& many = layer->define_prim(P("/Many"));
  for (int i = 0; i < 40; ++i) many.set_field("m" + std::to_string(i), Value(i));
  many.set_field("m3", Value(300));
  EXPECT_TRUE(many.clear_field("m5"));
  EXPECT_FALSE(many.clear_field("m5"));
  many.set_field("m5", Value(500));
  many.list_op_field<Token>("apiSchemas").prepended.push_back(Token{"A"});
  ASSERT_EQ(many.fields().size(), 41u);
  EXPECT_EQ(many.fields()[3].key, "m3");
  EXPECT_EQ(many.fields()[39].key, "m5");
  EXPECT_EQ(many.fields()[40].key, "apiSchemas");
  for (int i = 0; i < 40; ++i) {
    const Value* v = many.field("m" + std::to_string(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, Value(i == 3 ? 300 : i == 5 ? 500 : i)) << i;
  }
  EXPECT_EQ(many.api_schemas().prepended.size(), 1u);
  EXPECT_EQ(many.field("m40"), nullptr);
}

TEST(LayerModel, VariantBodiesArePrimSpecs) {
  auto layer = Layer::create_anonymous();
  PrimSpec& car = layer->define_prim(P("/Car"));
  PrimSpec& red = car.add_variant_set("look").add_variant("red");
  EXPECT_EQ(red.path().text(), "/Car{look=red}");
  PrimSpec& body = red.add_child("Body", Specifier::over);
  EXPECT_EQ(body.path().text(), "/Car{look=red}Body");
  EXPECT_EQ(layer->prim_at_path(P("/Car{look=red}Body")), &body);
  PrimSpec* blue = &layer->override_prim(P("/Car{look=blue}"));
  EXPECT_EQ(blue, car.variant_set("look")->variant("blue"));
  car.set_variant_selection("look", "red");
  EXPECT_EQ(car.variant_selections().at("look"), "red");
}

}  // namespace
}  // namespace usd
