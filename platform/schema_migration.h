// Attribute-name migration: newer products name attributes `ovimel:<area>:<name>`,
// older ones use camel-case legacy names. Callers always name an attribute by
// its legacy name; get_attr prefers the namespaced twin, write_attr authors it.
//
//   platform::new_name("currentCd");                     // "ovimel:current:cd"
//   platform::get_attr(prim, "targetCd", 0.35);         // twin, else legacy, else 0.35
//   platform::write_attr(spec, "currentCd", 0.285);      // authors ovimel:current:cd
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/record.h"

namespace usd {
class Prim;
class PrimSpec;
class Value;
}  // namespace usd

namespace platform {

// One legacy name and its namespaced twin.
struct NamePair {
  std::string_view legacy;
  std::string_view namespaced;
};

// Every pair the migration knows, legacy name first; each legacy name occurs once.
[[nodiscard]] std::span<const NamePair> name_pairs();

// The namespaced twin of `legacy_name`, or `legacy_name` itself when it has
// none (bodyStyle, length, simulationStatus, ...). Case-sensitive.
[[nodiscard]] std::string new_name(std::string_view legacy_name);

// The value of an attribute of the composed `prim`, named by its legacy name:
// the namespaced twin's value when the prim has that attribute with a value,
// else the legacy attribute's value, else `default_value` unchanged. An
// attribute without an authored default (or blocked with None) has no value.
// Values come as value_to_record gives them. Throws usd::InvalidObjectError
// for an invalid prim.
[[nodiscard]] base::Record get_attr(const usd::Prim& prim, std::string_view legacy_name,
                                    const base::Record& default_value = nullptr);

// Authors `value` as the default of the attribute named new_name(legacy_name)
// on `spec` (not saved). A missing attribute spec is created as "double" or
// "string" (not custom, varying); an existing one keeps its type, and a double
// written into a "float" or "half" attribute is narrowed. A legacy attribute
// already authored on the same spec (of a type that can hold the value) gets
// the value too, so raw-name readers never see a stale result; none is created.
// Throws usd::AuthoringError when the existing attribute's type cannot hold
// the value (a text into a double attribute).
void write_attr(usd::PrimSpec& spec, std::string_view legacy_name, double value);
void write_attr(usd::PrimSpec& spec, std::string_view legacy_name, std::string_view value);

// A USD value as a record value: bool as a boolean; the integer kinds as
// integers; half, float, double and timecode as doubles (a float keeps its
// exact 32-bit value: 0.3f gives 0.30000001192092896); string and token as
// texts; an asset path as its path text; arrays and tuples as lists;
// matrices as lists of rows; a dictionary as a record; a block as null.
[[nodiscard]] base::Record value_to_record(const usd::Value& value);

}  // namespace platform
