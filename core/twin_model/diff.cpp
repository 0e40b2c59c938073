// Product comparison: two vehicle records key by key, or the product's
// default prim against one competitor prim attribute by attribute.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "base/errors.h"
#include "base/value_text.h"
#include "core/twin_model/twin_model.h"
#include "platform/schema_migration.h"
#include "usd/path.h"
#include "usd/stage.h"

namespace core::twin_model {
namespace {

// Numbers for a difference: integers, floats and booleans (as 1 and 0).
bool is_numeric(const base::Record& v) { return v.is_number() || v.is_boolean(); }

bool is_whole(const base::Record& v) { return v.is_number_integer() || v.is_boolean(); }

base::Record difference(const base::Record& a, const base::Record& b) {
  if (!is_numeric(a) || !is_numeric(b)) return nullptr;
  if (is_whole(a) && is_whole(b)) {
    std::int64_t d = 0;
    if (!__builtin_sub_overflow(base::to_int(a), base::to_int(b), &d)) return d;
  }
  return base::to_float(a) - base::to_float(b);
}

base::Record triple(const base::Record& a, const base::Record& b) {
  base::Record t = base::Record::array();
  t.push_back(a);
  t.push_back(b);
  t.push_back(difference(a, b));
  return t;
}

std::string names_list(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += base::literal_form(names[i]);
  }
  return text + "]";
}

std::set<std::string> attribute_names(const usd::Prim& prim) {
  std::set<std::string> names;
  for (const usd::Attribute& attr : prim.attributes()) {
    std::string name = attr.name();
    if (!name.starts_with("ovimel:provenance:")) names.insert(std::move(name));
  }
  return names;
}

base::Record value_of(const usd::Prim& prim, const std::string& name) {
  usd::Attribute attr = prim.attribute(name);
  if (!attr) return nullptr;
  std::optional<usd::Value> v = attr.get();
  return v ? platform::value_to_record(*v) : base::Record(nullptr);
}

}  // namespace

ProductDiff diff_products(const std::filesystem::path& path_a, const std::filesystem::path& path_b,
                          const std::optional<std::vector<std::string>>& attrs) {
  const VehicleSpec a = load_product(path_a);
  const VehicleSpec b = load_product(path_b);
  std::vector<std::string> keys;
  if (attrs && !attrs->empty()) {
    keys = *attrs;
  } else {
    for (const auto& [key, value] : a.items()) {
      const base::Record* other = base::find(b, key);
      if (other != nullptr && is_numeric(value) && is_numeric(*other)) keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
  }
  ProductDiff diff = base::Record::object();
  for (const std::string& key : keys) {
    if (diff.contains(key)) continue;  // a repeated key keeps its first place
    diff[key] = triple(base::get(a, key), base::get(b, key));
  }
  return diff;
}

ProductDiff diff_against_benchmark(const std::filesystem::path& usda_path, const std::string& competitor_name) {
  // A name from the caller becomes a prim path: only a plain prim name may.
  if (!usd::is_valid_identifier(competitor_name)) {
    throw base::ValueError("Invalid competitor name: " + base::literal_form(competitor_name));
  }
  const std::string text = usda_path.string();
  std::shared_ptr<usd::Stage> stage = usd::Stage::open(text);
  const usd::Prim own = stage->default_prim();
  if (!own) throw base::RuntimeError("No default prim in " + text);

  const usd::Path competitors_path = own.path().append_child("Competitors");
  const usd::Prim competitor = stage->prim_at_path(competitors_path.append_child(competitor_name));
  if (!competitor) {
    std::vector<std::string> available;
    if (const usd::Prim competitors = stage->prim_at_path(competitors_path)) {
      for (const usd::Prim& child : competitors.children()) available.push_back(child.name());
    }
    throw base::ValueError("Competitor '" + competitor_name + "' not found. Available: " + names_list(available));
  }

  const std::set<std::string> own_names = attribute_names(own);
  const std::set<std::string> other_names = attribute_names(competitor);
  ProductDiff diff = base::Record::object();
  // std::set orders by bytes, which for UTF-8 is character-code order.
  for (const std::string& name : own_names) {
    if (!other_names.contains(name)) continue;
    diff[name] = triple(value_of(own, name), value_of(competitor, name));
  }
  return diff;
}

}  // namespace core::twin_model
