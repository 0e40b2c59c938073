// Loading a solver's metric rules over MCP and checking the document.
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/record.h"
#include "base/utf8.h"
#include "base/value_text.h"
#include "core/metric_rules/metric_rules.h"
#include "platform/mcp_transport.h"

namespace core::metric_rules {
namespace {

// One MCP exchange with the server `solver`: connect, one call of `tool_name`
// with an empty argument record, parse, close. The session closes on every
// path, before any error leaves. Returns a record or null.
base::Record fetch_spec_via_mcp(std::string_view solver, std::string_view tool_name) {
  // Bound per call, so the module works without a transport until one is needed.
  std::shared_ptr<platform::McpTransport> transport = platform::mcp_transport().get();
  base::Record parsed;
  {
    std::unique_ptr<platform::McpSession> session = transport->mcp_connect(solver);
    base::Record reply = session->call_tool(tool_name, base::Record::object());
    parsed = transport->parse_tool_result(reply);
  }
  if (!parsed.is_object() && !parsed.is_null()) {
    throw base::TypeError("MCP reply must be a record or None, not '" + std::string(base::type_name(parsed)) +
                          "'");
  }
  return parsed;
}

std::string rules_prefix(std::string_view solver) {
  return "No metric rules for '" + std::string(solver);
}

// Where a message names a part of the document: "steady_state.lateral_g_peak".
struct Place {
  std::string text;
};

[[noreturn]] void wrong_kind(const Place& place, std::string_view key, std::string_view expected,
                             const base::Record& value) {
  throw base::TypeError(place.text + ": " + base::literal_form(key) + " must be " + std::string(expected) +
                        ", not '" + std::string(base::type_name(value)) + "'");
}

// A text field: absent or null gives `fallback`; a text is taken unchanged.
std::string text_field(const base::Record& record, std::string_view key, const Place& place,
                       std::string fallback = {}) {
  const base::Record* value = base::find(record, key);
  if (value == nullptr || value->is_null()) return fallback;
  if (!value->is_string()) wrong_kind(place, key, "a text", *value);
  return value->get<std::string>();
}

std::optional<std::string> optional_text(const base::Record& record, std::string_view key, const Place& place) {
  const base::Record* value = base::find(record, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) wrong_kind(place, key, "a text", *value);
  return value->get<std::string>();
}

// A description: a text with the white space around it removed.
std::string description_field(const base::Record& record, const Place& place) {
  const base::Record* value = base::find(record, "description");
  if (value == nullptr) return {};
  if (!value->is_string()) wrong_kind(place, "description", "a text", *value);
  return base::strip(value->get<std::string>());
}

// A record field whose empty value (null, {}, [], "", 0, false) means "none".
base::Record record_or_empty(const base::Record& record, std::string_view key, const Place& place) {
  const base::Record* value = base::find(record, key);
  if (value == nullptr || !base::truthy(*value)) return base::Record::object();
  if (!value->is_object()) wrong_kind(place, key, "a record", *value);
  return *value;
}

// A record field that may hold no value.
std::optional<base::Record> optional_record(const base::Record& record, std::string_view key, const Place& place) {
  const base::Record* value = base::find(record, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_object()) wrong_kind(place, key, "a record or None", *value);
  return *value;
}

std::optional<TimeWindow> read_window(const base::Record& kpi, const Place& place) {
  const base::Record* value = base::find(kpi, "window");
  if (value == nullptr) throw base::KeyError("KPI " + place.text + " has no 'window'");
  if (value->is_null()) return std::nullopt;
  if (!value->is_array() || value->size() != 2) {
    throw base::ValueError("KPI " + place.text + ": window must be [start_s, end_s] or null");
  }
  const double start = base::to_float((*value)[0]);
  const double end = base::to_float((*value)[1]);
  return TimeWindow{start, end};
}

std::optional<TargetValue> read_target_value(const base::Record& kpi) {
  const base::Record* value = base::find(kpi, "target_value");
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_boolean()) return TargetValue{value->get<bool>()};
  return TargetValue{base::to_float(*value)};
}

KpiDefinition read_kpi(const std::string& manoeuvre, const std::string& name, const base::Record& kpi) {
  const Place place{manoeuvre + "." + name};
  if (!kpi.is_object()) {
    throw base::TypeError("KPI " + place.text + " must be a record, not '" + std::string(base::type_name(kpi)) + "'");
  }
  // Window first, then the target value, then the rest: the order decides
  // which error a document with several faults reports.
  std::optional<TimeWindow> window = read_window(kpi, place);
  std::optional<TargetValue> target_value = read_target_value(kpi);
  const base::Record* reducer = base::find(kpi, "reducer");
  if (reducer == nullptr) throw base::KeyError("KPI " + place.text + " has no 'reducer'");
  if (!reducer->is_string()) wrong_kind(place, "reducer", "a text", *reducer);

  KpiDefinition out{
      .name = name,
      .signal = optional_text(kpi, "signal", place),
      .reducer = reducer->get<std::string>(),
      .window = window,
      .units = text_field(kpi, "units", place),
      .reference = text_field(kpi, "reference", place),
      .description = description_field(kpi, place),
      .target_attr = optional_text(kpi, "target_attr", place),
      .reducer_args = record_or_empty(kpi, "reducer_args", place),
      .gate = optional_record(kpi, "gate", place),
      .target_value = target_value,
      .kpi_kind = text_field(kpi, "kpi_kind", place, "numeric"),
      .requirement_id = optional_text(kpi, "requirementId", place),
  };
  return out;
}

ManoeuvreSpec read_manoeuvre(const std::string& name, const base::Record& manoeuvre) {
  const Place place{name};
  if (!manoeuvre.is_object()) {
    throw base::TypeError("manoeuvre " + base::literal_form(name) + " must be a record, not '" +
                          std::string(base::type_name(manoeuvre)) + "'");
  }
  ManoeuvreSpec out;
  out.name = name;
  // KPIs first, then the manoeuvre's own fields.
  if (const base::Record* kpis = base::find(manoeuvre, "kpis"); kpis != nullptr) {
    if (!kpis->is_object()) wrong_kind(place, "kpis", "a record", *kpis);
    for (const auto& [kpi_name, kpi] : kpis->items()) {
      out.kpis[kpi_name] = read_kpi(name, kpi_name, kpi);
    }
  }
  out.reference = text_field(manoeuvre, "reference", place);
  out.description = description_field(manoeuvre, place);
  out.events = record_or_empty(manoeuvre, "events", place);
  out.test_conditions = optional_record(manoeuvre, "test_conditions", place);
  return out;
}

}  // namespace

SolverMetricRules load_metric_rules(std::string_view solver) {
  base::Record document;
  try {
    document = fetch_spec_via_mcp(solver, "get_metric_rules");
  } catch (const base::ConnectionError&) {
    throw;  // an unreachable server is not "no rules": the caller must see it
  } catch (const std::exception& failure) {
    throw base::FileNotFoundError(rules_prefix(solver) + "': MCP fetch failed: " + failure.what());
  }
  if (!document.is_object()) {
    throw base::FileNotFoundError(rules_prefix(solver) + "': unexpected response None");
  }
  if (const base::Record* status = base::find(document, "status");
      status != nullptr && status->is_string() && status->get<std::string>() == "error") {
    const base::Record* error = base::find(document, "error");
    throw base::FileNotFoundError(rules_prefix(solver) + "': " +
                                  (error == nullptr ? std::string("None") : base::value_text(*error)));
  }

  const Place top{"metric rules of " + base::literal_form(solver)};
  std::string kind;
  if (base::has_key(document, "kind") && !document["kind"].is_null()) {
    kind = text_field(document, "kind", top);
  } else {
    kind = base::has_key(document, "regulations") ? "compliance" : "performance";
  }

  base::Record chosen = base::Record::object();
  std::string_view chosen_key = "manoeuvres";
  if (const base::Record* m = base::find(document, "manoeuvres"); m != nullptr && base::truthy(*m)) {
    chosen = *m;
  } else if (const base::Record* r = base::find(document, "regulations"); r != nullptr && base::truthy(*r)) {
    chosen = *r;
    chosen_key = "regulations";
  }
  if (!chosen.is_object()) wrong_kind(top, chosen_key, "a record", chosen);

  SolverMetricRules rules;
  for (const auto& [name, manoeuvre] : chosen.items()) {
    rules.manoeuvres[name] = read_manoeuvre(name, manoeuvre);
  }
  rules.solver = text_field(document, "solver", top, std::string(solver));
  rules.version = base::to_int(base::get(document, "version", 1));
  rules.kind = std::move(kind);
  return rules;
}

}  // namespace core::metric_rules
