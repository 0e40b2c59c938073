#include "core/solver/solver.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace core::solver {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> keys_of(const base::Record& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

std::vector<std::string> aliases_in(const base::Record& domain) {
  std::vector<std::string> out;
  for (const base::Record& s : domain["solvers"]) out.push_back(s["domain_alias"]);
  return out;
}

TEST(SolverRegistry, AliasesInRegistryOrder) {
  EXPECT_THAT(all_solver_aliases(), ElementsAre("openfoam", "xlb", "domino", "chrono"));
}

TEST(SolverRegistry, RecordsHoldTheirKeysInOrder) {
  const base::Record* xlb = get_solver_config("xlb");
  ASSERT_NE(xlb, nullptr);
  EXPECT_THAT(keys_of(*xlb), ElementsAre("name", "version", "domain", "kind", "differentiable", "origin",
                                         "image", "entrypoint", "gpu", "container_type"));
  EXPECT_EQ((*xlb)["differentiable"], true);
  EXPECT_EQ((*xlb)["gpu"], true);
  EXPECT_EQ((*xlb)["image"], std::string(kContainerRegistryHost) + "/ovimelhub/solver-xlb:latest");
  EXPECT_EQ((*xlb)["entrypoint"], base::Record::parse(R"(["python","-m","ovimel_xlb.solver_runner","--case","/case"])"));

  const base::Record& openfoam = *get_solver_config("openfoam");
  EXPECT_THAT(keys_of(openfoam), ElementsAre("name", "version", "domain", "kind", "differentiable", "origin",
                                             "image", "entrypoint", "env_setup", "gpu", "container_type"));
  EXPECT_EQ(openfoam["env_setup"], "source /usr/lib/openfoam/openfoam2312/etc/bashrc && ");
  EXPECT_EQ(openfoam["version"], "v2312");

  const base::Record& domino = *get_solver_config("domino");
  EXPECT_THAT(keys_of(domino), ElementsAre("name", "version", "domain", "kind", "differentiable", "origin",
                                           "compatible_products", "image", "entrypoint", "gpu", "container_type"));
  EXPECT_EQ(domino["compatible_products"], base::Record::array({"drivaer-notchback"}));
  EXPECT_EQ(domino["kind"], "surrogate");
  EXPECT_EQ(domino["image"], std::string(kContainerRegistryHost) + "/ovimelhub/solver-domino-stl:latest");

  const base::Record& chrono = *get_solver_config("chrono");
  EXPECT_THAT(keys_of(chrono), ElementsAre("name", "version", "domain", "kind", "differentiable", "origin",
                                           "run_as_root", "image", "entrypoint", "gpu", "container_type"));
  EXPECT_EQ(chrono["version"], "9.0.1");
  EXPECT_EQ(chrono["domain"], "dynamics");
}

// Every field of every record, as the gateway and the provenance read them.
TEST(SolverRegistry, RecordsFieldByField) {
  const std::string host(kContainerRegistryHost);
  struct Case {
    const char* alias;
    std::string json;
  };
  const Case cases[] = {
      {"openfoam",
       R"({"name":"OpenFOAM","version":"v2312","domain":"aero","kind":"physics","differentiable":false,)"
       R"("origin":"internal","image":")" + host + R"(/ovimelhub/solver-openfoam:latest",)"
       R"("entrypoint":["python3","-m","ovimel_openfoam.solver_runner","/case"],)"
       R"("env_setup":"source /usr/lib/openfoam/openfoam2312/etc/bashrc && ",)"
       R"("gpu":false,"container_type":"per-call"})"},
      {"xlb",
       R"({"name":"XLB","version":"main","domain":"aero","kind":"physics","differentiable":true,)"
       R"("origin":"internal","image":")" + host + R"(/ovimelhub/solver-xlb:latest",)"
       R"("entrypoint":["python","-m","ovimel_xlb.solver_runner","--case","/case"],)"
       R"("gpu":true,"container_type":"per-call"})"},
      {"domino",
       R"({"name":"DoMINO","version":"2.0.0","domain":"aero","kind":"surrogate","differentiable":false,)"
       R"("origin":"external/drivaerml","compatible_products":["drivaer-notchback"],)"
       R"("image":")" + host + R"(/ovimelhub/solver-domino-stl:latest",)"
       R"("entrypoint":["python","/solver/solver_runner.py","/case"],"gpu":false,"container_type":"per-call"})"},
      {"chrono",
       R"({"name":"Chrono","version":"9.0.1","domain":"dynamics","kind":"physics","differentiable":false,)"
       R"("origin":"internal","run_as_root":true,"image":")" + host + R"(/ovimelhub/solver-chrono:latest",)"
       R"("entrypoint":["python","/solver/solver_runner.py"],"gpu":false,"container_type":"per-call"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    const base::Record* record = get_solver_config(c.alias);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->dump(), c.json);
  }

  // The domain table, without the solver copies.
  std::string domains;
  for (base::Record d : list_domains()) {
    d.erase("solvers");
    domains += d.dump() + "\n";
  }
  EXPECT_EQ(domains,
            R"({"domain":"aero","kpis":["cd","cl","cm_pitch"],"status":"active","default_solver":"openfoam"})" "\n"
            R"({"domain":"dynamics","kpis":["lateral_g","yaw_rate_dps","roll_angle_deg","speed_kmh"],)"
            R"("status":"active","default_solver":"chrono"})" "\n"
            R"({"domain":"structural","kpis":["max_stress","max_displacement","safety_factor"],)"
            R"("status":"planned","default_solver":null})" "\n"
            R"({"domain":"thermal","kpis":["max_temp","heat_rejection","coolant_delta_t"],)"
            R"("status":"planned","default_solver":null})" "\n"
            R"({"domain":"crash","kpis":["peak_decel","intrusion","hic"],)"
            R"("status":"planned","default_solver":null})" "\n"
            R"({"domain":"nvh","kpis":["modal_freq","spl","transfer_function"],)"
            R"("status":"planned","default_solver":null})" "\n");
}

TEST(SolverRegistry, GetSolverConfigIsExact) {
  EXPECT_EQ(get_solver_config("xlb"), get_solver_config("xlb"));  // the registry's own record
  EXPECT_EQ(get_solver_config("XLB"), nullptr);
  EXPECT_EQ(get_solver_config(" xlb"), nullptr);
  EXPECT_EQ(get_solver_config("nope"), nullptr);
}

TEST(SolverRegistry, FindSolverMatchesNameOrAlias) {
  auto openfoam = find_solver("aero", "  OpenFOAM \t");
  ASSERT_TRUE(openfoam);
  EXPECT_EQ((*openfoam)["domain_alias"], "openfoam");
  EXPECT_FALSE(openfoam->contains("_key"));
  EXPECT_EQ(keys_of(*openfoam).back(), "domain_alias");

  auto domino = find_solver("aero", "dOmInO");
  ASSERT_TRUE(domino);
  EXPECT_EQ((*domino)["name"], "DoMINO");
  auto by_alias = find_solver("aero", "XLB");  // the needle is lower-cased, then compared to the alias
  ASSERT_TRUE(by_alias);
  EXPECT_EQ((*by_alias)["domain_alias"], "xlb");
  auto unicode_blanks = find_solver("aero", "\u00a0xlb\u3000");  // white space in the Unicode sense
  ASSERT_TRUE(unicode_blanks);
  EXPECT_EQ((*unicode_blanks)["domain_alias"], "xlb");
  auto chrono = find_solver("dynamics", "Chrono");
  ASSERT_TRUE(chrono);
  EXPECT_EQ((*chrono)["domain_alias"], "chrono");

  EXPECT_FALSE(find_solver("Aero", "openfoam"));  // the domain is compared exactly
  EXPECT_FALSE(find_solver("aero", "chrono"));    // a solver of another domain
  EXPECT_FALSE(find_solver("aero", ""));
  EXPECT_FALSE(find_solver("aero", "   "));
}

TEST(SolverRegistry, FoundRecordsAreCopies) {
  auto copy = find_solver("aero", "openfoam");
  ASSERT_TRUE(copy);
  (*copy)["name"] = "changed";
  EXPECT_EQ((*get_solver_config("openfoam"))["name"], "OpenFOAM");
}

TEST(SolverRegistry, DefaultSolverPerDomain) {
  auto aero = default_solver_for("aero");
  ASSERT_TRUE(aero);
  EXPECT_EQ((*aero)["domain_alias"], "openfoam");
  auto dynamics = default_solver_for("dynamics");
  ASSERT_TRUE(dynamics);
  EXPECT_EQ((*dynamics)["domain_alias"], "chrono");
  for (const char* domain : {"structural", "thermal", "crash", "nvh", "unknown", "AERO"}) {
    SCOPED_TRACE(domain);
    EXPECT_FALSE(default_solver_for(domain));
  }
}

TEST(SolverRegistry, ListDomains) {
  const std::vector<base::Record> domains = list_domains();
  ASSERT_EQ(domains.size(), 6u);
  std::vector<std::string> names;
  for (const base::Record& d : domains) names.push_back(d["domain"]);
  EXPECT_THAT(names, ElementsAre("aero", "dynamics", "structural", "thermal", "crash", "nvh"));

  const base::Record& aero = domains[0];
  EXPECT_THAT(keys_of(aero), ElementsAre("domain", "kpis", "status", "solvers", "default_solver"));
  EXPECT_THAT(aliases_in(aero), ElementsAre("openfoam", "xlb", "domino"));
  for (const base::Record& s : aero["solvers"]) {
    EXPECT_EQ(s["_key"], s["domain_alias"]);
    std::vector<std::string> keys = keys_of(s);
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[keys.size() - 2], "domain_alias");
    EXPECT_EQ(keys.back(), "_key");
  }
  EXPECT_EQ(aero["kpis"], base::Record::array({"cd", "cl", "cm_pitch"}));
  EXPECT_EQ(aero["default_solver"], "openfoam");
  EXPECT_THAT(aliases_in(domains[1]), ElementsAre("chrono"));
  EXPECT_EQ(domains[1]["kpis"], base::Record::array({"lateral_g", "yaw_rate_dps", "roll_angle_deg", "speed_kmh"}));

  EXPECT_EQ(list_solvers_by_domain(), domains);
}

TEST(SolverRegistry, GetDomain) {
  auto structural = get_domain("structural");
  ASSERT_TRUE(structural);
  EXPECT_EQ((*structural)["status"], "planned");
  EXPECT_EQ((*structural)["kpis"], base::Record::array({"max_stress", "max_displacement", "safety_factor"}));
  EXPECT_EQ((*structural)["solvers"], base::Record::array());
  ASSERT_TRUE(structural->contains("default_solver"));
  EXPECT_TRUE((*structural)["default_solver"].is_null());

  EXPECT_FALSE(get_domain("STRUCTURAL"));
  auto aero = get_domain("aero");
  ASSERT_TRUE(aero);
  EXPECT_EQ(*aero, list_domains()[0]);
}

}  // namespace
}  // namespace core::solver
