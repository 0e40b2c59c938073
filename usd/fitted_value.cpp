#include "usd/fitted_value.h"

#include <cmath>
#include <limits>
#include <string>

namespace usd {
namespace {

// IEEE round-to-nearest of a double to a float, spelled out for values past
// the float range, which a plain conversion leaves undefined.
float narrow(double value) {
  // Halfway between the largest float and 2**128: from here on the nearest
  // float is an infinity (the tie goes to the even neighbour, which is infinity).
  constexpr double kOverflow = 0x1.ffffffp127;
  if (!std::isnan(value) && std::fabs(value) >= kOverflow) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    return value > 0 ? kInf : -kInf;
  }
  return static_cast<float>(value);
}

}  // namespace

Value fitted_number(std::string_view type_name, double value) {
  if (type_name == "float") return Value(narrow(value));
  if (type_name == "half") return Value::make(Half::from_float(narrow(value)));
  return Value(value);
}

Value fitted_text(std::string_view type_name, std::string_view text) {
  if (type_name == "token") return Value(Token{std::string(text)});
  return Value(std::string(text));
}

}  // namespace usd
