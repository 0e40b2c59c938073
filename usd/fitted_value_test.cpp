#include "usd/fitted_value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "usd/value.h"

namespace usd {
namespace {

TEST(FittedNumber, NarrowsForFloatAndHalfOnly) {
  EXPECT_EQ(fitted_number("double", 0.1), Value(0.1));
  EXPECT_EQ(fitted_number("float", 0.1), Value(0.1f));
  EXPECT_EQ(fitted_number("half", 0.1), Value::make(Half::from_float(0.1f)));
  EXPECT_TRUE(fitted_number("float", 0.1).fits_type("float"));
  EXPECT_TRUE(fitted_number("half", 0.1).fits_type("half"));
  // Any other type gets a double, which set_default then refuses with its own message.
  EXPECT_EQ(fitted_number("int", 2.0), Value(2.0));
  EXPECT_FALSE(fitted_number("string", 2.0).fits_type("string"));
  // Past the float range the nearest float is an infinity; the largest float stays.
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(fitted_number("float", 1e300), Value(inf));
  EXPECT_EQ(fitted_number("float", -1e39), Value(-inf));
  const float max = std::numeric_limits<float>::max();
  EXPECT_EQ(fitted_number("float", static_cast<double>(max)), Value(max));
  EXPECT_TRUE(std::isnan(fitted_number("float", std::nan("")).get<float>()));
}

TEST(FittedText, TokenForTokenAttributesElseString) {
  EXPECT_EQ(fitted_text("token", "COMPLETE"), Value(Token{"COMPLETE"}));
  EXPECT_EQ(fitted_text("string", "COMPLETE"), Value(std::string("COMPLETE")));
}

}  // namespace
}  // namespace usd
