#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "core/metric_rules/metric_rules.h"
#include "platform/fakes/fake_mcp_transport.h"
#include "platform/mcp_transport.h"

namespace core::metric_rules {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Failure = platform::FakeMcpTransport::Failure;

class LoaderTest : public ::testing::Test {
 protected:
  void serve(const std::string& json) { fake_->serve("chrono", "get_metric_rules", base::Record::parse(json)); }

  std::shared_ptr<platform::FakeMcpTransport> fake_ = std::make_shared<platform::FakeMcpTransport>();
  platform::ScopedService<platform::McpTransport> use_{platform::mcp_transport(), fake_};
};

std::vector<std::string> names_of(const auto& map) {
  std::vector<std::string> names;
  for (const auto& entry : map) names.push_back(entry.first);
  return names;
}

TEST_F(LoaderTest, BuildsTheTreeInDocumentOrderWithItsConversions) {
  serve(R"({
    "solver": "chrono", "version": 2, "extra": "ignored",
    "manoeuvres": {
      "step_steer": {
        "reference": "ISO 7401:2011 \u00a75",
        "description": "  Step steer input.\n",
        "events": {"steer_start": 1, "settle": 2.5},
        "test_conditions": {"speed_kmh": 80},
        "kpis": {
          "yaw_gain": {"signal": "yaw_rate_dps", "reducer": "steady_state", "window": [3, "5.5"],
                       "units": " deg/s ", "reference": " ISO ", "description": " Gain. \n",
                       "target_attr": "targetYawRateDps", "gate": {"operator": "geq", "tolerance": 0.1},
                       "target_value": "0.35", "kpi_kind": "numeric", "requirementId": "REQ-7",
                       "reducer_args": {"percent": 0.5}},
          "response": {"signal": "yaw_rate_dps", "reducer": "no_such_reducer", "window": null,
                       "target_value": true, "reducer_args": null},
          "count": {"reducer": "value", "window": null, "target_value": 1, "reducer_args": {}}
        }
      },
      "alpha": {"events": null}
    }
  })");
  const SolverMetricRules rules = load_metric_rules("chrono");
  EXPECT_EQ(rules.solver, "chrono");
  EXPECT_EQ(rules.version, 2);
  EXPECT_EQ(rules.kind, "performance");
  EXPECT_THAT(names_of(rules.manoeuvres), ElementsAre("step_steer", "alpha"));

  const ManoeuvreSpec& m = rules.manoeuvres.at("step_steer");
  EXPECT_EQ(m.name, "step_steer");
  EXPECT_EQ(m.reference, "ISO 7401:2011 \u00a75");
  EXPECT_EQ(m.description, "Step steer input.");
  EXPECT_EQ(m.events.dump(), R"({"steer_start":1,"settle":2.5})");  // integer times stay integers
  EXPECT_EQ(m.test_conditions, base::Record({{"speed_kmh", 80}}));
  EXPECT_THAT(names_of(m.kpis), ElementsAre("yaw_gain", "response", "count"));

  const KpiDefinition want{
      .name = "yaw_gain",
      .signal = "yaw_rate_dps",
      .reducer = "steady_state",
      .window = TimeWindow{3.0, 5.5},
      .units = " deg/s ",
      .reference = " ISO ",
      .description = "Gain.",
      .target_attr = "targetYawRateDps",
      .reducer_args = {{"percent", 0.5}},
      .gate = base::Record{{"operator", "geq"}, {"tolerance", 0.1}},
      .target_value = TargetValue{0.35},
      .kpi_kind = "numeric",
      .requirement_id = "REQ-7",
  };
  EXPECT_EQ(m.kpis.at("yaw_gain"), want);

  const KpiDefinition& response = m.kpis.at("response");
  EXPECT_EQ(response.reducer, "no_such_reducer");  // names are checked only when computed
  EXPECT_FALSE(response.window.has_value());
  EXPECT_EQ(response.target_value, TargetValue{true});
  EXPECT_EQ(response.reducer_args, base::Record::object());
  EXPECT_EQ(response.units, "");
  EXPECT_FALSE(response.gate.has_value());
  EXPECT_EQ(m.kpis.at("count").target_value, TargetValue{1.0});
  EXPECT_FALSE(m.kpis.at("count").signal.has_value());

  const ManoeuvreSpec& alpha = rules.manoeuvres.at("alpha");
  EXPECT_EQ(alpha.events, base::Record::object());
  EXPECT_TRUE(alpha.kpis.empty());
  EXPECT_FALSE(alpha.test_conditions.has_value());
  EXPECT_EQ(alpha.reference, "");
}

TEST_F(LoaderTest, AsksTheServerAnewOnEveryCallAndClosesTheSession) {
  serve(R"({"manoeuvres": {}})");
  (void)load_metric_rules("chrono");
  (void)load_metric_rules("chrono");
  EXPECT_EQ(fake_->connects(), 2);
  EXPECT_EQ(fake_->tool_calls(), 2);
  EXPECT_EQ(fake_->open_sessions(), 0);
  ASSERT_EQ(fake_->calls().size(), 2u);
  EXPECT_EQ(fake_->calls()[0].server, "chrono");
  EXPECT_EQ(fake_->calls()[0].tool, "get_metric_rules");
  EXPECT_EQ(fake_->calls()[0].arguments, base::Record::object());
}

TEST_F(LoaderTest, KindManoeuvresVersionAndSolverRules) {
  struct Case {
    const char* document;
    const char* kind;
    std::vector<std::string> manoeuvres;
    std::int64_t version;
    const char* solver;
  };
  const Case cases[] = {
      {R"({"kind": "compliance", "manoeuvres": {"a": {}}})", "compliance", {"a"}, 1, "chrono"},
      {R"({"regulations": {"r": {}}})", "compliance", {"r"}, 1, "chrono"},
      {R"({"regulations": {}})", "compliance", {}, 1, "chrono"},
      {R"({"regulations": null})", "compliance", {}, 1, "chrono"},
      {R"({})", "performance", {}, 1, "chrono"},
      {R"({"manoeuvres": {}, "regulations": {"r": {}}})", "compliance", {"r"}, 1, "chrono"},
      {R"({"manoeuvres": {"m": {}}, "regulations": {"r": {}}})", "compliance", {"m"}, 1, "chrono"},
      {R"({"kind": "homologation", "manoeuvres": []})", "homologation", {}, 1, "chrono"},
      {R"({"version": 2.9, "solver": "chrono_9"})", "performance", {}, 2, "chrono_9"},
      {R"({"version": "3", "status": "ok"})", "performance", {}, 3, "chrono"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    serve(c.document);
    const SolverMetricRules rules = load_metric_rules("chrono");
    EXPECT_EQ(rules.kind, c.kind);
    EXPECT_EQ(names_of(rules.manoeuvres), c.manoeuvres);
    EXPECT_EQ(rules.version, c.version);
    EXPECT_EQ(rules.solver, c.solver);
  }
}

TEST_F(LoaderTest, MalformedDocumentsFailWithTheirKindAndMessage) {
  const std::string window_error = "KPI m.k: window must be [start_s, end_s] or null";
  struct Case {
    const char* kpi;  // the KPI "k" of the manoeuvre "m"
    std::string message;
  };
  // Value errors of the window: anything but null or a list of two.
  const Case bad_windows[] = {
      {R"({"reducer": "mean", "window": [0, 5, 10]})", window_error},  // three elements
      {R"({"reducer": "mean", "window": [5]})", window_error},         // one element
      {R"({"reducer": "mean", "window": "0,5"})", window_error},       // a text
      {R"({"reducer": "mean", "window": 5})", window_error},           // a single number
      {R"({"window": {}})", window_error},                             // read before the reducer
      {R"({"reducer": "mean", "window": [0, "soon"]})", "could not convert string to float: 'soon'"},
      {R"({"reducer": "mean", "window": null, "target_value": "high"})", "could not convert string to float: 'high'"},
  };
  for (const Case& c : bad_windows) {
    SCOPED_TRACE(c.kpi);
    serve(std::string(R"({"manoeuvres": {"m": {"kpis": {"k": )") + c.kpi + "}}}}");
    EXPECT_THAT([] { (void)load_metric_rules("chrono"); }, ThrowsMessage<base::ValueError>(StrEq(c.message)));
  }

  const Case missing_keys[] = {
      {R"({"reducer": "mean"})", "KPI m.k has no 'window'"},  // even with all else present
      {R"({"window": null})", "KPI m.k has no 'reducer'"},
  };
  for (const Case& c : missing_keys) {
    SCOPED_TRACE(c.kpi);
    serve(std::string(R"({"manoeuvres": {"m": {"kpis": {"k": )") + c.kpi + "}}}}");
    EXPECT_THAT([] { (void)load_metric_rules("chrono"); }, ThrowsMessage<base::KeyError>(StrEq(c.message)));
  }

  // Parts of the wrong kind are type errors that say where.
  const char* wrong_kinds[] = {
      R"({"manoeuvres": [1]})",                                           // manoeuvres not a record
      R"({"manoeuvres": {"m": 3}})",                                      // a manoeuvre not a record
      R"({"manoeuvres": {"m": {"kpis": null}}})",                         // kpis present without value
      R"({"manoeuvres": {"m": {"kpis": {"k": []}}}})",                    // a KPI not a record
      R"({"manoeuvres": {"m": {"description": 4}}})",                     // description not a text
      R"({"manoeuvres": {"m": {"kpis": {"k": {"window": null, "reducer": "mean", "gate": "leq"}}}}})",
      R"({"manoeuvres": {"m": {"kpis": {"k": {"window": null, "reducer": "mean", "units": 5}}}}})",
      R"({"manoeuvres": {"m": {"kpis": {"k": {"window": null, "reducer": "mean", "target_value": [1]}}}}})",
      R"({"version": null})",
  };
  for (const char* document : wrong_kinds) {
    SCOPED_TRACE(document);
    serve(document);
    EXPECT_THROW((void)load_metric_rules("chrono"), base::TypeError);
  }
  serve(R"({"manoeuvres": {"m": {"kpis": {"k": {"window": null, "reducer": "mean", "gate": "leq"}}}}})");
  EXPECT_THAT([] { (void)load_metric_rules("chrono"); },
              ThrowsMessage<base::TypeError>(StrEq("m.k: 'gate' must be a record or None, not 'str'")));
  // The message names the key the manoeuvres were taken from.
  serve(R"({"manoeuvres": [1]})");
  EXPECT_THAT([] { (void)load_metric_rules("chrono"); },
              ThrowsMessage<base::TypeError>(
                  StrEq("metric rules of 'chrono': 'manoeuvres' must be a record, not 'list'")));
  serve(R"({"manoeuvres": {}, "regulations": "R111"})");
  EXPECT_THAT([] { (void)load_metric_rules("chrono"); },
              ThrowsMessage<base::TypeError>(
                  StrEq("metric rules of 'chrono': 'regulations' must be a record, not 'str'")));
  serve(R"({"version": "3.0"})");
  EXPECT_THROW((void)load_metric_rules("chrono"), base::ValueError);
}

TEST_F(LoaderTest, ServersWithoutUsableRulesGiveFileNotFound) {
  struct Case {
    base::Record raw_reply;
    std::string message;
  };
  const Case cases[] = {
      {platform::text_tool_result(nullptr), "No metric rules for 'chrono': unexpected response None"},
      {platform::text_tool_result(base::Record::array({1})),
       "No metric rules for 'chrono': MCP fetch failed: MCP reply must be a record or None, not 'list'"},
      {platform::text_tool_result({{"status", "error"}, {"error", "rules not found"}}),
       "No metric rules for 'chrono': rules not found"},
      {platform::text_tool_result({{"status", "error"}}), "No metric rules for 'chrono': None"},
      {platform::text_tool_result({{"status", "error"}, {"error", 42}}), "No metric rules for 'chrono': 42"},
      {base::Record::parse(R"({"isError": true, "content": [{"type": "text", "text": "boom"}]})"),
       "No metric rules for 'chrono': MCP fetch failed: MCP tool reported an error: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fake_->serve_raw("chrono", "get_metric_rules", c.raw_reply);
    EXPECT_THAT([] { (void)load_metric_rules("chrono"); }, ThrowsMessage<base::FileNotFoundError>(StrEq(c.message)));
  }
  EXPECT_EQ(fake_->open_sessions(), 0);
}

TEST_F(LoaderTest, ConnectionErrorsPassAndOtherFailuresBecomeFileNotFound) {
  serve("{}");
  fake_->fail("chrono", Failure::kConnectRefused, "Connection refused");
  EXPECT_THAT([] { (void)load_metric_rules("chrono"); }, ThrowsMessage<base::ConnectionError>(StrEq("Connection refused")));
  fake_->fail("chrono", Failure::kCallDisconnects, "Server disconnected");
  EXPECT_THAT([] { (void)load_metric_rules("chrono"); },
              ThrowsMessage<base::ConnectionError>(StrEq("Server disconnected")));
  fake_->fail("chrono", Failure::kConnectFails, "handshake failed");
  EXPECT_THAT([] { (void)load_metric_rules("chrono"); },
              ThrowsMessage<base::FileNotFoundError>(
                  StrEq("No metric rules for 'chrono': MCP fetch failed: handshake failed")));
  fake_->fail("chrono", Failure::kCallFails, "tool crashed");
  EXPECT_THAT([] { (void)load_metric_rules("chrono"); },
              ThrowsMessage<base::FileNotFoundError>(StrEq("No metric rules for 'chrono': MCP fetch failed: tool crashed")));
  EXPECT_EQ(fake_->open_sessions(), 0);  // closed on every failing path
  EXPECT_THAT([] { (void)load_metric_rules("openfoam"); },
              ThrowsMessage<base::ConnectionError>(HasSubstr("'openfoam'")));
}

TEST(Loader, WithoutATransportEveryFetchFails) {
  platform::ScopedService<platform::McpTransport> none(platform::mcp_transport(), nullptr);
  EXPECT_THAT([] { (void)load_metric_rules("chrono"); },
              ThrowsMessage<base::FileNotFoundError>(
                  StrEq("No metric rules for 'chrono': MCP fetch failed: No module named 'mcp.mcp_transport'")));
}

}  // namespace
}  // namespace core::metric_rules
