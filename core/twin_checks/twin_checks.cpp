#include "core/twin_checks/twin_checks.h"

#include <cmath>
#include <cstdint>

#include "base/errors.h"
#include "base/value_text.h"

namespace core::twin_checks {
namespace {

struct GateRule {
  std::string_view op;
  std::string_view domain;
  std::string_view tolerance_key;  // empty: none
};

GateRule rule_for(std::string_view kpi) {
  if (kpi == "cd") return {"within", "aero", "target_cd_tol"};
  if (kpi == "cl") return {"within", "aero", "target_cl_tol"};
  if (kpi == "cm_pitch") return {"within", "aero", "target_cm_tol"};
  if (kpi == "lateral_g") return {"gte", "dynamics", ""};
  return {"lte", "dynamics", ""};
}

std::string_view label_for(std::string_view kpi) {
  for (const auto& [key, label] : detail::kTargetLabels) {
    if (key == kpi) return label;
  }
  return kpi;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The measured value of `kpi` in a result that succeeded; null otherwise.
base::Record measured(const base::Record* result, std::string_view kpi) {
  if (result == nullptr || !result->is_object() || result->empty()) return nullptr;
  const base::Record* status = base::find(*result, "status");
  if (status == nullptr || !status->is_string() || status->get<std::string>() != "success") return nullptr;
  const base::Record* value = base::find(*result, kpi);
  return value == nullptr ? base::Record(nullptr) : *value;
}

const base::Record& required(const base::Record& g, std::string_view key) {
  const base::Record* value = g.is_object() ? base::find(g, key) : nullptr;
  if (value == nullptr) throw base::KeyError("'" + std::string(key) + "'");
  return *value;
}

std::string_view op_symbol(std::string_view op) {
  if (op == "lte") return "≤";
  if (op == "gte") return "≥";
  if (op == "lt") return "<";
  if (op == "gt") return ">";
  if (op == "eq") return "=";
  return op;
}

std::string text_of(const base::Record& value) {
  return value.is_string() ? value.get<std::string>() : base::value_text(value);
}

}  // namespace

namespace detail {

bool evaluate_operator(std::string_view op, double value, double target) {
  if (op == "lte") return value <= target;
  if (op == "gte") return value >= target;
  if (op == "within") {
    throw base::ValueError(
        "'within' operator requires an explicit tolerance — call evaluate_gates() which reads tolerance from "
        "design_intent");
  }
  if (op == "eq") return std::fabs(value - target) < 1e-9;
  if (op == "lt") return value < target;
  if (op == "gt") return value > target;
  return value <= target;
}

std::string gate_message(const base::Record& g) {
  // Every key is looked up before a value is written.
  const base::Record& value = required(g, "value");
  const base::Record& threshold = required(g, "threshold");
  const std::string op = text_of(required(g, "operator"));
  const base::Record* tolerance = base::find(g, "tolerance");
  const std::string kpi = text_of(required(g, "kpi"));
  const std::string status = text_of(required(g, "status"));
  if (op == "within" && tolerance != nullptr && !tolerance->is_null()) {
    const double v = base::to_float(value);
    const double t = base::to_float(threshold);
    return kpi + "=" + base::fixed(v, 4) + " vs target " + base::fixed(t, 4) + " (|Δ|=" +
           base::fixed(std::fabs(v - t), 4) + " ≤ tol " + base::fixed(base::to_float(*tolerance), 3) + ") → " +
           status;
  }
  // Values as they are: a double in its shortest form, a missing one as None.
  return kpi + "=" + base::value_text(value) + " vs " + std::string(op_symbol(op)) + " " +
         base::value_text(threshold) + " → " + status;
}

}  // namespace detail

base::Record GatesMixin::evaluate_gates(const base::Record* aero_result, const base::Record* dynamics_result) {
  const base::Record targets = this->targets();
  base::Record evaluation = base::Record::object();
  if (!targets.is_object() || targets.empty()) {
    evaluation["gates"] = base::Record::array();
    evaluation["all_passed"] = true;
    evaluation["summary"] = "No targets defined in design intent.";
    return evaluation;
  }

  base::Record gates = base::Record::array();
  for (const auto& [kpi, target] : targets.items()) {
    if (target.is_null() || ends_with(kpi, "_tol")) continue;
    const GateRule rule = rule_for(kpi);
    const base::Record value = measured(rule.domain == "aero" ? aero_result : dynamics_result, kpi);

    base::Record g = base::Record::object();
    g["req_id"] = "KPI-" + upper_ascii(kpi);
    g["domain"] = rule.domain;
    g["kpi"] = kpi;
    if (value.is_null()) {
      g["passed"] = nullptr;
      g["value"] = nullptr;
      g["threshold"] = base::to_float(target);
      g["operator"] = rule.op;
      g["description"] = label_for(kpi);
      g["status"] = "NOT RUN";
      gates.push_back(std::move(g));
      continue;
    }

    const double v = base::to_float(value);
    const double t = base::to_float(target);
    base::Record tolerance = nullptr;
    bool passed = false;
    if (rule.op == "within") {
      const base::Record* tol = base::find(targets, rule.tolerance_key);
      if (tol == nullptr || tol->is_null()) {
        g["passed"] = false;
        g["value"] = v;
        g["threshold"] = t;
        g["tolerance"] = nullptr;
        g["operator"] = "within";
        g["description"] = label_for(kpi);
        g["status"] = "NO_TOL";
        g["message"] = kpi + ": no tolerance authored in design_intent — gate cannot evaluate";
        gates.push_back(std::move(g));
        continue;
      }
      const double tolerance_value = base::to_float(*tol);
      tolerance = tolerance_value;
      passed = std::fabs(v - t) <= tolerance_value;
    } else {
      passed = detail::evaluate_operator(rule.op, v, t);
    }
    g["passed"] = passed;
    g["value"] = v;
    g["threshold"] = t;
    g["tolerance"] = tolerance;
    g["operator"] = rule.op;
    g["description"] = label_for(kpi);
    g["status"] = passed ? "PASS" : "FAIL";
    gates.push_back(std::move(g));
  }

  std::int64_t n_passed = 0;
  std::int64_t n_failed = 0;
  std::int64_t n_not_run = 0;
  for (const base::Record& g : gates) {
    const base::Record& p = g["passed"];
    if (p.is_null()) {
      ++n_not_run;
    } else if (p.get<bool>()) {
      ++n_passed;
    } else {
      ++n_failed;
    }
  }
  evaluation["gates"] = std::move(gates);
  evaluation["all_passed"] = n_failed == 0;
  evaluation["summary"] = base::integer_text(n_passed) + " passed, " + base::integer_text(n_failed) + " failed, " +
                          base::integer_text(n_not_run) + " not run (" +
                          base::integer_text(n_passed + n_failed + n_not_run) + " total)";
  return evaluation;
}

base::Record GatesMixin::run_gates(const base::Record* aero_result, const base::Record* dynamics_result) {
  base::Record evaluation = evaluate_gates(aero_result, dynamics_result);
  base::Record entries = base::Record::array();
  for (const base::Record& g : evaluation["gates"]) {
    if (g["passed"].is_null()) continue;
    base::Record entry = base::Record::object();
    entry["name"] = g["req_id"];
    entry["passed"] = g["passed"];
    entry["domain"] = g["domain"];
    entry["message"] = detail::gate_message(g);
    entries.push_back(std::move(entry));
  }
  base::Record report = base::Record::object();
  report["gates"] = std::move(entries);
  report["all_passed"] = evaluation["all_passed"];
  report["report"] = evaluation["summary"];
  return report;
}

base::Record GatesMixin::assess(const base::Record* aero_result, const base::Record* dynamics_result) {
  base::Record evaluation = evaluate_gates(aero_result, dynamics_result);
  base::Record assessment = base::Record::object();
  base::Record recommendations = base::Record::array();
  for (const base::Record& g : evaluation["gates"]) {
    if (g["value"].is_null()) continue;
    const std::string kpi = g["kpi"].get<std::string>();
    base::Record entry = base::Record::object();
    entry["value"] = g["value"];
    entry["target"] = g["threshold"];
    entry["pass"] = g["passed"];
    assessment[kpi] = std::move(entry);
    if (g["passed"].is_boolean() && !g["passed"].get<bool>()) {
      const std::string op = g["operator"].get<std::string>();
      recommendations.push_back(kpi + " (" + base::fixed(g["value"].get<double>(), 4) + ") " +
                                (op == "lte" ? ">" : "<") + " target (" + op + " " +
                                base::shortest_double(g["threshold"].get<double>()) + ")");
    }
  }
  base::Record result = base::Record::object();
  result["product"] = name();
  result["overall"] = evaluation["all_passed"].get<bool>() ? "PASS" : "FAIL";
  result["assessment"] = std::move(assessment);
  result["recommendations"] = std::move(recommendations);
  return result;
}

std::string GatesMixin::post_simulation(const base::Record* aero_result, const base::Record* dynamics_result) {
  return evaluate_gates(aero_result, dynamics_result)["summary"].get<std::string>();
}

}  // namespace core::twin_checks
