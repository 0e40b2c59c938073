#include "usd/usda_writer.h"

#include "usd/errors.h"

namespace usd {

std::string write_usda(const Layer&) { throw UsdError("write_usda: not built yet"); }
void write_value(std::string&, const Value&) { throw UsdError("write_value: not built yet"); }
std::string value_text(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace usd
