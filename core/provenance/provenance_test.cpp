#include "core/provenance/provenance.h"

#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "core/solver/solver.h"
#include "tests/fake_gateway/fake_tools.h"

namespace core::provenance {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Golden hashes: the canonical texts as other tools write them
// (json.dumps(value, sort_keys=True, ensure_ascii=False)) and their SHA-256.
TEST(ParamsHash, GoldenCanonicalTexts) {
  base::Record nested = base::Record::object();
  nested["b"] = base::Record::object();
  nested["b"]["z"] = 1;
  nested["b"]["a"] = base::Record::array({1.0, "x", nullptr, true, false});
  nested["a"] = 30;
  nested["c"] = base::Record::object();
  nested["d"] = base::Record::array();

  base::Record text = base::Record::object();
  text["Temp°"] = "Müller";
  text["ctrl"] = "\x01\t\"\\\b\f\n\r";
  text["del"] = "\x7f";
  text["é"] = "ü";
  text["😀"] = 1;
  text["\uffff"] = 2;
  text["Z"] = 3;

  base::Record numbers = base::Record::object();
  numbers["i"] = 30;
  numbers["f"] = 30.0;
  numbers["small"] = 1e-05;
  numbers["tenth_thousandth"] = 0.0001;
  numbers["big"] = 1.5e16;
  numbers["limit"] = 1e16;
  numbers["under"] = 1234567890123456.0;
  numbers["negz"] = -0.0;
  numbers["neg"] = -7;
  numbers["u"] = 18446744073709551615ULL;
  numbers["min"] = std::numeric_limits<std::int64_t>::min();

  base::Record specials = base::Record::object();
  specials["nan"] = kNaN;
  specials["inf"] = kInf;
  specials["ninf"] = -kInf;

  base::Record list = base::Record::array();
  list.push_back(base::Record::object());
  list[0]["b"] = 1;
  list[0]["a"] = 2;
  list.push_back("x");

  struct Case {
    const char* name;
    base::Record value;
    const char* hash;
  };
  const Case cases[] = {
      {"nested records, key order, empty containers", nested,
       "sha256:48289705d934e2656401b38f931f00fb51d941a7044f33f97937865d1c830713"},
      {"non-ASCII raw, control escapes, U+007F raw, code-point key order", text,
       "sha256:c30ac9471c3bd38b1e1ba20159cec738d2101bd06f2df562516a74a95d3760f1"},
      {"integers and floats", numbers, "sha256:51784f581d0a6280d085826322290bd2011fb09dc7a473945b3aceaf9aba313e"},
      {"NaN and infinities", specials, "sha256:7bb3a1e891323a4b23922e5e94422fdc4f89fb10e97e010777469fe3d121bc99"},
      {"a list at the top", list, "sha256:10c19b26dd51a7bb4df56588b5ccdcaca6d826d8cb323ca829763f9b95e1e4cf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hash_json(c.value), c.hash);
  }
  EXPECT_EQ(compute_params_hash(nested), cases[0].hash);
}

TEST(ParamsHash, IntegerAndFloatDiffer) {
  EXPECT_EQ(compute_params_hash({{"v", 30}}), "sha256:94b8f432117f59b6a3385573d6ae4cbd108d63840e8042db110d7c8c0de5d328");
  EXPECT_EQ(compute_params_hash({{"v", 30.0}}),
            "sha256:eabfea092b77a82a6aa193ae1140ad7e44858384636adad2c9677329a0fac1e6");
}

TEST(ParamsHash, InsertionOrderDoesNotMatter) {
  base::Record one = base::Record::object();
  one["solver"] = "xlb";
  one["inner"] = base::Record::object();
  one["inner"]["b"] = 2;
  one["inner"]["a"] = base::Record::array({base::Record::object()});
  one["inner"]["a"][0]["y"] = 1;
  one["inner"]["a"][0]["x"] = 2;
  base::Record two = base::Record::object();
  two["inner"] = base::Record::object();
  two["inner"]["a"] = base::Record::array({base::Record::object()});
  two["inner"]["a"][0]["x"] = 2;
  two["inner"]["a"][0]["y"] = 1;
  two["inner"]["b"] = 2;
  two["solver"] = "xlb";
  EXPECT_EQ(compute_params_hash(one), compute_params_hash(two));
}

TEST(ParamsHash, BytesAndBadKinds) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_bytes(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_bytes("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hash_bytes("abc").size(), 71u);
  EXPECT_THAT([] { (void)compute_params_hash(base::Record::array()); },
              ThrowsMessage<base::TypeError>(StrEq("params must be a dict, not 'list'")));
  EXPECT_THAT([] { (void)compute_params_hash(nullptr); },
              ThrowsMessage<base::TypeError>(StrEq("params must be a dict, not 'NoneType'")));
  base::Record binary = base::Record::object();
  binary["blob"] = base::Record::binary({1, 2});
  EXPECT_THROW((void)compute_params_hash(binary), base::TypeError);
}

TEST(DigestParsing, Table) {
  struct Case {
    const char* output;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"ghcr.io/ovimelhub/solver-xlb@sha256:abc123\n", "sha256:abc123"},
      {"  reg/a@sha256:x@sha256:y  ", "sha256:y"},  // the last marker counts
      {"r@sha256:ab\x1f\u00a0\n", "sha256:ab"},       // white space in the Unicode sense
      {"repo@md5:zz", "sha256:repo@md5:zz"},         // "@" without the marker: the whole text
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"<no value>", std::nullopt},  // no "@"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(detail::digest_from_inspect_output(c.output), c.want);
  }
}

// Docker stand-in first on PATH for each test.
class DockerDigest : public ::testing::Test {
 protected:
  void use_docker(fake_tools::Behaviour inspect) {
    fake_tools::write_fake_command(dir_.path(), "docker", {{"image", std::move(inspect)}});
  }
  std::vector<std::vector<std::string>> calls() { return fake_tools::recorded_calls(dir_.path(), "docker"); }

  fake_tools::TempDir dir_;
  // Only the stand-in folder: the real docker of the machine is never found.
  fake_tools::ScopedEnv path_{"PATH", dir_.path().string()};
};

TEST_F(DockerDigest, RepositoryDigestOfTheImage) {
  use_docker({.out = "ghcr.io/ovimelhub/solver-xlb@sha256:0123abcd\n", .err = "warning\n"});
  EXPECT_EQ(compute_solver_digest("ghcr.io/ovimelhub/solver-xlb:latest"), "sha256:0123abcd");
  EXPECT_THAT(calls(), ElementsAre(ElementsAre("image", "inspect", "ghcr.io/ovimelhub/solver-xlb:latest", "--format",
                                               "{{index .RepoDigests 0}}")));
}

TEST_F(DockerDigest, FailuresGiveNoDigest) {
  // Image without a repository digest: the template error goes to standard error, exit status 1.
  use_docker({.err = "template parsing error: index out of range\n", .exit_code = 1});
  EXPECT_EQ(compute_solver_digest("local/built:dev"), std::nullopt);
  // A digest printed with a failing exit status still counts: the status is not examined.
  use_docker({.out = "r@sha256:feed\n", .exit_code = 1});
  EXPECT_EQ(compute_solver_digest("r:1"), "sha256:feed");
}

TEST_F(DockerDigest, MissingDockerGivesNoDigest) {
  EXPECT_EQ(compute_solver_digest("ghcr.io/x:1"), std::nullopt);
}

TEST_F(DockerDigest, TimeLimitGivesNoDigest) {
  detail::ScopedDockerTimeout limit(std::chrono::milliseconds(200));
  use_docker({.out = "r@sha256:late\n", .sleep_seconds = 30});
  EXPECT_EQ(compute_solver_digest("r:1"), std::nullopt);
}

TEST_F(DockerDigest, OptionLikeImageNeverReachesDocker) {
  use_docker({.out = "r@sha256:feed\n"});
  EXPECT_EQ(compute_solver_digest("--help"), std::nullopt);
  EXPECT_EQ(compute_solver_digest("-"), std::nullopt);
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(DockerDigest, RunProvenanceFromRegistryRecord) {
  use_docker({.out = "ghcr.io/ovimelhub/solver-chrono@sha256:c0ffee\n"});
  base::Record params = base::Record::object();
  params["manoeuvre"] = "step_steer";
  params["vehicle"] = base::Record::object();
  params["vehicle"]["mass"] = 1500.0;
  const RunProvenance p = compute_run_provenance(params, *core::solver::get_solver_config("chrono"));
  EXPECT_EQ(p.params_hash, compute_params_hash(params));
  EXPECT_EQ(p.solver_digest, "sha256:c0ffee");
  EXPECT_EQ(p.solver_name, "Chrono");
  EXPECT_EQ(p.solver_version, "9.0.1");
  EXPECT_EQ(p.as_dict().dump(), R"({"params_hash":")" + p.params_hash +
                                    R"(","solver_digest":"sha256:c0ffee","solver_name":"Chrono","solver_version":"9.0.1"})");
  EXPECT_THAT(calls(), ElementsAre(ElementsAre("image", "inspect", std::string(core::solver::kContainerRegistryHost) +
                                                                      "/ovimelhub/solver-chrono:latest",
                                               "--format", "{{index .RepoDigests 0}}")));
}

TEST_F(DockerDigest, RunProvenanceWithoutDigest) {
  use_docker({.exit_code = 1});
  const RunProvenance p = compute_run_provenance(base::Record{{"cd", 0.3}}, base::Record{{"name", "XLB"},
                                                                                          {"version", "main"},
                                                                                          {"image", "x:1"}});
  EXPECT_EQ(p.solver_digest, "");
  EXPECT_EQ(p.as_dict().dump(), R"({"params_hash":")" + p.params_hash + R"(","solver_name":"XLB","solver_version":"main"})");
}

TEST_F(DockerDigest, NoImageRunsNoDocker) {
  use_docker({.out = "r@sha256:feed\n"});
  for (const base::Record& info : {base::Record{{"name", "X"}, {"version", 2}},
                                   base::Record{{"name", "X"}, {"version", 2}, {"image", ""}}}) {
    const RunProvenance p = compute_run_provenance(std::nullopt, info);
    EXPECT_EQ(p, (RunProvenance{"sha256:unknown", "", "X", "2"}));
  }
  EXPECT_THAT(calls(), IsEmpty());
}

TEST(RunProvenance, EmptyInputs) {
  const RunProvenance none = compute_run_provenance();
  EXPECT_EQ(none, (RunProvenance{"sha256:unknown", "", "", ""}));
  EXPECT_EQ(none.as_dict().dump(), R"({"params_hash":"sha256:unknown"})");
  EXPECT_EQ(compute_run_provenance(base::Record::object(), base::Record::object()), none);
  EXPECT_EQ(compute_run_provenance(base::Record(nullptr), base::Record(nullptr)), none);
  // One entry is enough to be hashed.
  EXPECT_NE(compute_run_provenance(base::Record{{"a", 1}}).params_hash, "sha256:unknown");
}

TEST(RunProvenance, RecordFormOmitsEmptyFields) {
  const RunProvenance p{.params_hash = "sha256:unknown", .solver_version = "v2"};
  EXPECT_EQ(p.as_dict().dump(), R"({"params_hash":"sha256:unknown","solver_version":"v2"})");
}

TEST(RunProvenance, BadArguments) {
  EXPECT_THAT([] { (void)compute_run_provenance(base::Record::array(), base::Record("x")); },
              ThrowsMessage<base::TypeError>(StrEq("params must be a dict or None, not 'list'")));
  EXPECT_THAT([] { (void)compute_run_provenance(std::nullopt, base::Record("x")); },
              ThrowsMessage<base::TypeError>(StrEq("solver_info must be a dict or None, not 'str'")));
  EXPECT_THAT([] { (void)compute_run_provenance(std::nullopt, base::Record{{"image", 5}}); },
              ThrowsMessage<base::TypeError>(StrEq("image must be a str, not 'int'")));
}

}  // namespace
}  // namespace core::provenance
