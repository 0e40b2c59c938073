#include "usd/value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "usd/errors.h"

namespace usd {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(FormatNumber, ShortestTextThatReadsBack) {
  struct Case { double value; std::string_view want; };
  const Case kCases[] = {
      {1.0, "1"},         {24.0, "24"},     {0.1, "0.1"},    {0.01, "0.01"},
      {1e-07, "1e-07"},   {1e16, "1e+16"},  {-0.0, "-0"} /* sign kept */,
      {123456.789, "123456.789"},           {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},              {-std::nan(""), "nan"} /* no "-nan" in USDA */,
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_double(c.value), c.want);
  }
  // Every finite double reads back bit for bit.
  const double kValues[] = {1.0 / 3, 2.0 / 3, 1e300, 5e-324, -123.456e-7, 0.1 + 0.2, 9007199254740993.0};
  for (double v : kValues) {
    std::string text = format_double(v);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
}

TEST(FormatNumber, FloatsAsThirtyTwoBitValues) {
  EXPECT_EQ(format_float(0.1f), "0.1");  // not 0.10000000149011612
  EXPECT_EQ(format_float(1.0f / 3), "0.33333334");
  EXPECT_EQ(format_float(16777217.0f), "16777216");
  EXPECT_EQ(format_float(-2.5f), "-2.5");
}

TEST(HalfValue, RoundsToNearestHalf) {
  struct Case { float in; float want; };
  const Case kCases[] = {
      {1.0f, 1.0f},
      {0.1f, 0.0999755859375f},      // nearest half below
      {1.0009765625f, 1.0009765625f},  // exactly 1 + 2^-10
      {1.00048828125f, 1.0f},        // a tie goes to even
      {65504.0f, 65504.0f},          // largest half
      {65519.0f, 65504.0f},
      {65520.0f, std::numeric_limits<float>::infinity()},
      {5.9604645e-08f, 5.9604645e-08f},  // smallest subnormal half
      {1e-08f, 0.0f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Half::from_float(c.in).value, c.want);
  }
}

TEST(QuoteString, EscapesEverythingThatCouldEndTheLiteral) {
  struct Case { std::string_view in; std::string_view want; };
  const Case kCases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {R"(say "hi")", R"('say "hi"')"},                 // single quotes avoid escapes
      {R"(both " and ')", R"("both \" and '")"},         // the quote in use is escaped
      {"a\\b", R"("a\\b")"},
      {"tab\there\r", R"("tab\there\r")"},
      {"two\nlines", "\"\"\"two\nlines\"\"\""},         // triple quotes keep newlines
      {"end\"\"\"\nx", "'''end\"\"\"\nx'''"},
      {"both'\"\"\"\nx", "\"\"\"both'\\\"\\\"\\\"\nx\"\"\""},  // no triple quote can close early
      {std::string_view("nul\0x", 5), R"("nul\x00x")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},               // valid UTF-8 kept
      {"bad\xff", R"("bad\xff")"},                      // invalid UTF-8 escaped
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote_string(c.in), c.want);
  }
}

TEST(QuoteAssetPath, DelimitsOrRefuses) {
  EXPECT_EQ(quote_asset_path("./car.usda"), "@./car.usda@");
  EXPECT_EQ(quote_asset_path("a@b.usda"), "@@@a@b.usda@@@");
  EXPECT_EQ(quote_asset_path("a@@@b"), "@@@a\\@@@b@@@");
  // Bad inputs.
  EXPECT_THROW((void)quote_asset_path("a\nb"), AuthoringError);  // a newline
  EXPECT_THROW((void)quote_asset_path("ends@"), AuthoringError);  // merges with the closing "@@@"
}

TEST(ValueKinds, TypeNamesRolesAndAccess) {
  Value point = Value::make(Vec3f{1, 2, 3}, "point3f");
  EXPECT_EQ(point.type_name(), "point3f");
  EXPECT_EQ(point.kind(), ValueKind::kFloat3);
  EXPECT_TRUE(point.fits_type("color3f"));
  EXPECT_FALSE(point.fits_type("double3"));
  EXPECT_FALSE(point.fits_type("float3[]"));
  EXPECT_EQ(point, Value::make(Vec3f{1, 2, 3}));  // the role is not part of equality

  EXPECT_EQ(Value(std::vector<double>{1, 2}).type_name(), "double[]");
  EXPECT_EQ(Value::make(std::vector<Vec2f>{}, "texCoord2f[]").type_name(), "texCoord2f[]");
  EXPECT_EQ(Value(Token{"x"}).type_name(), "token");
  EXPECT_EQ(Value(Dictionary{}).type_name(), "dictionary");
  EXPECT_EQ(Value::make(TimeCode{3}).type_name(), "timecode");
  EXPECT_TRUE(Value::block().is_block());
  EXPECT_TRUE(Value::block().fits_type("float3"));

  EXPECT_EQ(Value(7).as_double(), 7.0);
  EXPECT_EQ(Value::make(Half::from_float(0.5f)).as_double(), 0.5);
  EXPECT_EQ(Value(true).as_double(), std::nullopt);
  EXPECT_EQ(Value(AssetPath{"a.usda"}).as_text(), "a.usda");
  EXPECT_EQ(Value(1.5).as_text(), std::nullopt);

  EXPECT_THAT([] { (void)Value(1.5).get<std::string>(); },
              ThrowsMessage<UsdError>(StrEq("value of type double is not string")));
  EXPECT_THAT([] { (void)Value::make(Vec3f{}, "color3f").get<Vec3d>(); },
              ThrowsMessage<UsdError>(StrEq("value of type color3f is not double3")));
  EXPECT_THROW((void)Value::make(Vec3f{}, "point3d"), UsdError);  // role of another kind
  EXPECT_THROW((void)Value::make(1.0, "nosuchtype"), UsdError);
}

// Matrices 3x3 and 4x4 and list ops are held on the heap; they must still
// behave as plain values.
TEST(ValueKinds, BigKindsCopyCompareAndVisitAsPlainValues) {
  Matrix4d m{};
  m.m[0] = 2;
  Value frame = Value::make(m, "frame4d");
  Value copy = frame;
  copy.get_mutable<Matrix4d>().m[0] = 3;  // a deep copy: the original keeps 2
  EXPECT_EQ(frame.get<Matrix4d>().m[0], 2);
  EXPECT_NE(frame, copy);
  copy.get_mutable<Matrix4d>().m[0] = 2;
  EXPECT_EQ(frame, copy);
  EXPECT_EQ(copy.type_name(), "frame4d");
  EXPECT_TRUE(frame.holds<Matrix4d>());
  EXPECT_FALSE(frame.holds<Matrix3d>());
  EXPECT_TRUE(frame.fits_type("matrix4d"));
  EXPECT_EQ(frame.kind(), ValueKind::kMatrix4d);
  EXPECT_EQ(frame.visit([](const auto& v) { return std::is_same_v<std::decay_t<decltype(v)>, Matrix4d>; }), true);

  Value moved = std::move(copy);
  EXPECT_EQ(moved, frame);
  copy = frame;  // a moved-from value can be assigned again
  EXPECT_EQ(copy, frame);

  Matrix3d with_nan{};
  with_nan.m[4] = std::nan("");
  Value nan_value = Value::make(with_nan);
  EXPECT_NE(nan_value, nan_value);  // NaN is unequal to itself, boxed or not

  TokenListOp op;
  op.prepended = {Token{"a"}};
  Value list = Value::make(op);
  Value other = list;
  other.get_mutable<TokenListOp>().deleted = {Token{"b"}};
  EXPECT_EQ(list.get<TokenListOp>(), op);
  EXPECT_NE(list, other);
  EXPECT_EQ(list.kind(), ValueKind::kOther);
  EXPECT_EQ(list.type_name(), "");

  EXPECT_THAT([&] { (void)frame.get<Matrix3d>(); },
              ThrowsMessage<UsdError>(StrEq("value of type frame4d is not matrix3d")));
  EXPECT_THAT([&] { (void)list.get<double>(); },
              ThrowsMessage<UsdError>(StrEq("value of type token list op is not double")));
  EXPECT_THAT([] { (void)Value(1.5).get<ReferenceListOp>(); },
              ThrowsMessage<UsdError>(StrEq("value of type double is not reference list op")));
}

TEST(DictionaryValue, KeysAreUniqueAndKeepTheirPlace) {
  Dictionary d;
  d.set("b", Value(1));
  d.set("a", Value(2));
  d.set("b", Value(3));
  ASSERT_EQ(d.entries.size(), 2u);
  EXPECT_EQ(d.entries[0].key, "b");
  EXPECT_EQ(*d.find("b"), Value(3));
  EXPECT_TRUE(d.erase("a"));
  EXPECT_FALSE(d.erase("a"));
  EXPECT_EQ(d.find("a"), nullptr);
}

}  // namespace
}  // namespace usd
