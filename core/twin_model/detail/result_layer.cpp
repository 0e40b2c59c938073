#include "core/twin_model/detail/result_layer.h"

#include <filesystem>

#include "base/errors.h"
#include "base/path_parts.h"
#include "base/value_text.h"
#include "usd/fitted_value.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"
#include "usd/path.h"
#include "usd/stage.h"
#include "usd/value.h"

namespace core::twin_model::detail {

ResultTarget locate_result_layer(const std::filesystem::path& usda_path) {
  std::shared_ptr<usd::Stage> stage = usd::Stage::open(usda_path.string());
  const ResultLayer result = result_layer(*stage);
  return {result.layer->identifier(), result.is_prototype, default_prim_path(*stage)};
}

usd::AttributeSpec& find_or_create_attribute(usd::PrimSpec& spec, const std::string& name, std::string_view type) {
  if (usd::AttributeSpec* attr = spec.attribute(name)) return *attr;
  return spec.create_attribute(name, type, usd::AttributeOptions{.custom = false, .uniform = false});
}

void set_text(usd::AttributeSpec& attr, std::string_view text) {
  attr.set_default(usd::fitted_text(attr.type_name(), text));
}

void set_number(usd::AttributeSpec& attr, double value) {
  attr.set_default(usd::fitted_number(attr.type_name(), value));
}

void write_provenance_tag(usd::PrimSpec& spec, std::string_view legacy_name, std::string_view source) {
  set_text(find_or_create_attribute(spec, "ovimel:provenance:" + std::string(legacy_name), "string"), source);
}

void write_run_attributes(usd::PrimSpec& spec, const base::Record& provenance) {
  for (const auto& [key, value] : provenance.items()) {
    set_text(find_or_create_attribute(spec, "ovimel:run:" + key, "string"), value.get<std::string>());
  }
}

void write_assumption_attributes(usd::PrimSpec& spec, const base::Record& assumptions) {
  for (const auto& [name, description] : assumptions.items()) {
    if (!description.is_object()) continue;
    const base::Record value = base::get(description, "value");
    const base::Record unit = base::get(description, "unit", "");
    const std::string prefix = "ovimel:run:assumptions:" + name;
    usd::AttributeSpec& value_attr =
        find_or_create_attribute(spec, prefix + ":value", value.is_string() ? "string" : "double");
    if (value.is_null()) {
      value_attr.clear_default();
    } else if (value.is_string()) {
      set_text(value_attr, value.get<std::string>());
    } else {
      set_number(value_attr, base::to_float(value));
    }
    if (unit.is_string() && !unit.get<std::string>().empty()) {
      set_text(find_or_create_attribute(spec, prefix + ":unit", "string"), unit.get<std::string>());
    }
  }
}

std::vector<std::string> read_history(const usd::PrimSpec& spec) {
  std::vector<std::string> entries;
  const usd::AttributeSpec* attr = spec.attribute("resultsHistory");
  if (attr == nullptr) return entries;
  const std::optional<usd::Value> value = attr->default_value();
  if (!value) return entries;
  if (value->holds<std::vector<std::string>>()) return value->get<std::vector<std::string>>();
  if (value->holds<std::vector<usd::Token>>()) {
    for (const usd::Token& t : value->get<std::vector<usd::Token>>()) entries.push_back(t.text);
  }
  return entries;
}

void set_history(usd::PrimSpec& spec, const std::vector<std::string>& entries) {
  usd::AttributeSpec& attr = find_or_create_attribute(spec, "resultsHistory", "string[]");
  if (attr.type_name() == "token[]") {
    std::vector<usd::Token> tokens;
    for (const std::string& e : entries) tokens.push_back(usd::Token{e});
    attr.set_default(usd::Value::make(std::move(tokens)));
  } else {
    attr.set_default(usd::Value(entries));
  }
}

namespace {

void check_record_kind(std::string_view parameter, const std::optional<base::Record>& record) {
  if (record && !record->is_object() && !record->is_null()) {
    throw base::TypeError(std::string(parameter) + " must be a record or None, not " +
                          std::string(base::type_name(*record)));
  }
}

void check_attribute_name(std::string_view parameter, const std::string& key, const std::string& attribute) {
  if (!usd::is_valid_namespaced_identifier(attribute)) {
    throw base::ValueError(std::string(parameter) + " key " + base::literal_form(key) +
                           " does not make a valid attribute name");
  }
}

}  // namespace

void check_provenance(const std::optional<base::Record>& provenance) {
  check_record_kind("provenance", provenance);
  if (!provenance || provenance->is_null()) return;
  for (const auto& [key, value] : provenance->items()) {
    if (!value.is_string()) {
      throw base::TypeError("provenance value of " + base::literal_form(key) + " must be str, not " +
                            std::string(base::type_name(value)));
    }
    check_attribute_name("provenance", key, "ovimel:run:" + key);
  }
}

void check_assumptions(const std::optional<base::Record>& assumptions) {
  check_record_kind("assumptions", assumptions);
  if (!assumptions || assumptions->is_null()) return;
  for (const auto& [name, description] : assumptions->items()) {
    if (!description.is_object()) continue;
    check_attribute_name("assumptions", name, "ovimel:run:assumptions:" + name + ":value");
    const base::Record value = base::get(description, "value");
    if (!(value.is_null() || value.is_string() || value.is_number() || value.is_boolean())) {
      throw base::TypeError("assumptions value of " + base::literal_form(name) +
                            " must be a number or a text, not " + std::string(base::type_name(value)));
    }
    const base::Record unit = base::get(description, "unit", "");
    if (!unit.is_string() && !unit.is_null()) {
      throw base::TypeError("assumptions unit of " + base::literal_form(name) + " must be str, not " +
                            std::string(base::type_name(unit)));
    }
  }
}

usd::PrimSpec& target_prim_spec(usd::Layer& layer, const std::string& prim_path) {
  usd::PrimSpec* spec = prim_path.empty() ? nullptr : layer.prim_at_path(usd::Path::from_string(prim_path));
  if (spec == nullptr) throw base::RuntimeError("Prim " + prim_path + " not found in target layer");
  return *spec;
}

std::string default_prim_path(const usd::Stage& stage) {
  usd::Prim prim = stage.default_prim();
  return prim ? prim.path().text() : std::string();
}

}  // namespace core::twin_model::detail
