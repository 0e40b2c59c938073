// Requirement and static gates: one requirement (id, kpiKey, operator,
// targetValue) judged against a flat result record or a part's metadata.
#include <cmath>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/record.h"
#include "base/value_text.h"
#include "core/gates/detail/gate_parts.h"
#include "core/gates/gates.h"

namespace core::gates {

namespace detail {

base::Record resolve_nested_attr(const base::Record& data, std::string_view key_path) {
  const base::Record* item = &data;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key_path.find('.', start);
    const std::string_view segment =
        key_path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    item = base::find(*item, segment);  // nullptr for a non-record or a missing key
    if (item == nullptr) return nullptr;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (item->is_number() || item->is_boolean()) return *item;
  return nullptr;
}

}  // namespace detail

namespace {

// The four fields of a requirement, with their defaults for absent keys.
struct Requirement {
  base::Record id;
  base::Record kpi_key;
  base::Record op;
  base::Record target;
};

Requirement read_requirement(const base::Record& req) {
  return Requirement{base::get(req, "id", "unknown"), base::get(req, "kpiKey", ""), base::get(req, "operator", "lte"),
                     base::get(req, "targetValue", 0.0)};
}

struct Comparison {
  bool supported = false;
  bool passed = false;
  const char* sign = "";
};

Comparison compare(const base::Record& op, double value, double target) {
  if (!op.is_string()) return {};
  const std::string& word = op.get_ref<const std::string&>();
  if (word == "lte") {
    const bool passed = value <= target;
    return {true, passed, passed ? "≤" : ">"};
  }
  if (word == "gte") {
    const bool passed = value >= target;
    return {true, passed, passed ? "≥" : "<"};
  }
  if (word == "eq") {
    const bool passed = std::fabs(value - target) < 1e-9;
    return {true, passed, passed ? "==" : "!="};
  }
  return {};
}

// Converts value then target, then applies the operator; `suffix` ends the
// compared message, `unsupported_tail` the unsupported-operator one.
GateResult judge(const Requirement& r, const std::string& name, const base::Record& found, std::string_view suffix,
                 std::string_view unsupported_tail) {
  const std::string id = base::value_text(r.id);
  const double value = base::to_float(found);
  const double target = base::to_float(r.target);
  const Comparison c = compare(r.op, value, target);
  if (!c.supported) {
    return GateResult{name, false,
                      id + ": unsupported operator '" + base::value_text(r.op) + "'" + std::string(unsupported_tail)};
  }
  return GateResult{name, c.passed,
                    id + ": " + base::value_text(r.kpi_key) + "=" + base::fixed(value, 4) + " " + c.sign +
                        " target " + base::fixed(target, 4) + std::string(suffix),
                    value, target};
}

}  // namespace

GateResult evaluate_static_gate(const base::Record& req, const base::Record& part_metadata) {
  const Requirement r = read_requirement(req);
  if (!r.kpi_key.is_string()) throw base::kind_error("kpiKey", "a str", r.kpi_key);
  const std::string id = base::value_text(r.id);
  const std::string name = id + "_static";
  const base::Record found = detail::resolve_nested_attr(part_metadata, r.kpi_key.get<std::string>());
  if (found.is_null()) {
    return GateResult{name, false, id + ": attribute '" + r.kpi_key.get<std::string>() + "' not found in part.yaml"};
  }
  return judge(r, name, found, " [static gate]", " for static gate");
}

GateResult evaluate_requirement_gate(const base::Record& req, const base::Record& sim_result) {
  base::require_dict(sim_result, "sim_result");
  const Requirement r = read_requirement(req);
  const std::string id = base::value_text(r.id);
  const std::string name = id + "_req";
  // Record keys are texts: a kpiKey of another kind (null included) finds nothing.
  const base::Record found =
      r.kpi_key.is_string() ? base::get(sim_result, r.kpi_key.get<std::string>()) : base::Record(nullptr);
  if (found.is_null()) {
    return GateResult{name, false, id + ": kpiKey '" + base::value_text(r.kpi_key) + "' not found in solver output"};
  }
  return judge(r, name, found, "", "");
}

}  // namespace core::gates
