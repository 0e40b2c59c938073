// Test support: reads a YAML document back with yaml-cpp, resolving plain
// scalars as a YAML 1.1 reader (PyYAML) does, and compares the result with an
// expected record kind by kind (1 and 1.0 differ; NaN equals NaN).
#pragma once

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "base/record.h"
#include "base/value_text.h"

namespace yaml_readback {

inline base::Record scalar_value(const YAML::Node& node) {
  const std::string text = node.Scalar();
  if (node.Tag() != "?") return text;  // quoted: always a text
  static const std::regex null_re(R"(~|null|Null|NULL|)");
  static const std::regex bool_re(R"(yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)");
  static const std::regex int_re(R"([-+]?(0|[1-9][0-9_]*))");
  static const std::regex float_re(
      R"([-+]?([0-9][0-9_]*)?\.[0-9.]*([eE][-+][0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  if (std::regex_match(text, null_re)) return nullptr;
  if (std::regex_match(text, bool_re)) {
    const char c = text[0];
    return c == 'y' || c == 'Y' || c == 't' || c == 'T' || text == "on" || text == "On" || text == "ON";
  }
  if (std::regex_match(text, int_re)) return std::stoll(text);
  if (std::regex_match(text, float_re)) {
    if (text.find("nan") != std::string::npos || text.find("NaN") != std::string::npos ||
        text.find("NAN") != std::string::npos) {
      return std::nan("");
    }
    if (text.find("inf") != std::string::npos || text.find("Inf") != std::string::npos ||
        text.find("INF") != std::string::npos) {
      return text[0] == '-' ? -INFINITY : INFINITY;
    }
    return std::strtod(text.c_str(), nullptr);
  }
  return text;
}

inline base::Record to_record(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      base::Record out = base::Record::object();
      for (const auto& item : node) out[item.first.as<std::string>()] = to_record(item.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      base::Record out = base::Record::array();
      for (const auto& item : node) out.push_back(to_record(item));
      return out;
    }
    case YAML::NodeType::Scalar:
      return scalar_value(node);
    default:
      return nullptr;
  }
}

// Same kinds, same values, same key order.
inline bool same(const base::Record& a, const base::Record& b) {
  if (a.type() != b.type()) {
    const bool both_int = base::is_integer(a) && base::is_integer(b);
    if (!both_int) return false;
  }
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same(ia.value(), ib.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Parses `yaml` and checks that it reads back as `expected`.
inline ::testing::AssertionResult reads_back_as(const std::string& yaml, const base::Record& expected) {
  base::Record got;
  try {
    got = to_record(YAML::Load(yaml));
  } catch (const YAML::Exception& e) {
    return ::testing::AssertionFailure() << "YAML does not parse: " << e.what() << "\n" << yaml;
  }
  if (same(got, expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "read back " << base::value_text(got) << "\nexpected "
                                       << base::value_text(expected) << "\nfrom\n"
                                       << yaml;
}

}  // namespace yaml_readback
