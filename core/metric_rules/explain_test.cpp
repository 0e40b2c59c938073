#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "core/metric_rules/metric_rules.h"
#include "platform/fakes/fake_mcp_transport.h"
#include "platform/mcp_transport.h"

namespace core::metric_rules {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The rules as the loader builds them from the fixture document.
SolverMetricRules fixture_rules() {
  auto fake = std::make_shared<platform::FakeMcpTransport>();
  fake->serve("chrono", "get_metric_rules",
              base::Record::parse(read_file(OVIMEL_TEST_SOURCE_DIR "/testdata/explain_rules.json")));
  platform::ScopedService<platform::McpTransport> use(platform::mcp_transport(), fake);
  return load_metric_rules("chrono");
}

TEST(ExplainManoeuvre, MatchesTheGoldenTextByteForByte) {
  const std::string text = explain_manoeuvre(fixture_rules(), "step_steer");
  EXPECT_EQ(text, read_file(OVIMEL_TEST_SOURCE_DIR "/testdata/explain_step_steer.txt"));
  EXPECT_NE(text.back(), '\n');
}

TEST(ExplainManoeuvre, SparseManoeuvresAndUnknownNames) {
  const SolverMetricRules rules = fixture_rules();
  // No description, test conditions, events or KPIs: the reference label and
  // the empty line stay.
  EXPECT_EQ(explain_manoeuvre(rules, "bare"),
            "Solver:       chrono  (spec v3, kind=compliance)\n"
            "Manoeuvre:    bare\n"
            "Reference:    \n"
            "\n"
            "KPIs (0):");
  EXPECT_EQ(explain_manoeuvre(rules, "meta"),
            "Solver:       chrono  (spec v3, kind=compliance)\n"
            "Manoeuvre:    meta\n"
            "Reference:    \n"
            "Description:  Checks the rules themselves.\n"
            "Test conditions: (none \u2014 meta-level check)\n"
            "\n"
            "KPIs (0):");
  EXPECT_EQ(explain_manoeuvre(rules, "fishhook"), "Manoeuvre 'fishhook' not defined for chrono.");
  EXPECT_EQ(explain_manoeuvre(rules, "it's"), "Manoeuvre \"it's\" not defined for chrono.");
}

TEST(ExplainManoeuvre, RecordsOutsideTheModelAreTypeErrors) {
  SolverMetricRules rules = fixture_rules();
  rules.manoeuvres["step_steer"].kpis["roll_rms"].gate = base::Record("leq");
  EXPECT_THROW((void)explain_manoeuvre(rules, "step_steer"), base::TypeError);
  rules = fixture_rules();
  rules.manoeuvres["bare"].test_conditions = base::Record::array({1});
  EXPECT_THROW((void)explain_manoeuvre(rules, "bare"), base::TypeError);
}

}  // namespace
}  // namespace core::metric_rules
