#include "base/yaml_text.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "base/errors.h"

namespace base {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// yaml-cpp tags a plain scalar "?" and a quoted one "!". A plain scalar that
// a reader can take as null, a boolean or a number is not a text.
bool plain_reads_as_non_text(const YAML::Node& n) {
  if (n.Tag() != "?") return false;
  bool b = false;
  double d = 0;
  return n.IsNull() || YAML::convert<bool>::decode(n, b) || YAML::convert<double>::decode(n, d);
}

// Walks the record and the parsed document together: same shape, keys in the
// same order, every value of the same kind and value.
void expect_same(const Record& want, const YAML::Node& got, const std::string& where) {
  SCOPED_TRACE(where);
  switch (want.type()) {
    case Record::value_t::object: {
      ASSERT_TRUE(got.IsMap());
      ASSERT_EQ(got.size(), want.size());
      auto it = got.begin();
      for (const auto& [key, value] : want.items()) {
        EXPECT_EQ(it->first.as<std::string>(), key);
        EXPECT_FALSE(plain_reads_as_non_text(it->first)) << key;
        expect_same(value, it->second, where + "/" + key);
        ++it;
      }
      return;
    }
    case Record::value_t::array:
      ASSERT_TRUE(got.IsSequence());
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) expect_same(want[i], got[i], where + "/" + std::to_string(i));
      return;
    case Record::value_t::string:
      ASSERT_TRUE(got.IsScalar());
      EXPECT_EQ(got.as<std::string>(), want.get<std::string>());
      EXPECT_FALSE(plain_reads_as_non_text(got)) << got.as<std::string>();
      return;
    case Record::value_t::null: EXPECT_TRUE(got.IsNull()); return;
    case Record::value_t::boolean:
      EXPECT_EQ(got.Tag(), "?");
      EXPECT_EQ(got.as<bool>(), want.get<bool>());
      return;
    case Record::value_t::number_integer:
    case Record::value_t::number_unsigned:
      EXPECT_EQ(got.Tag(), "?");
      EXPECT_EQ(got.as<std::int64_t>(), want.get<std::int64_t>());
      return;
    case Record::value_t::number_float: {
      EXPECT_EQ(got.Tag(), "?");
      const double d = got.as<double>();
      if (std::isnan(want.get<double>())) EXPECT_TRUE(std::isnan(d));
      else EXPECT_EQ(d, want.get<double>());
      // A YAML 1.1 reader takes a float only with a point, an exponent with a
      // sign, or the dotted words: never a bare integer form.
      const std::string text = got.Scalar();
      EXPECT_TRUE(text.find('.') != std::string::npos) << text;
      return;
    }
    default: FAIL() << "unexpected kind";
  }
}

void expect_round_trip(const Record& doc) {
  const std::string text = yaml_text(doc);
  expect_same(doc, YAML::Load(text), text);
}

TEST(YamlText, CaseDocumentLayout) {
  Record doc;
  doc["template"] = "ahmed";
  doc["flow"]["freestream_velocity_mps"] = 40.0;
  doc["reference"]["area_m2"] = 2.2;
  doc["reference"]["length_m"] = 4.6;
  doc["reference"]["width_m"] = 1.8;
  doc["reference"]["height_m"] = 1.4;
  doc["reference"]["aero_length_m"] = 2.875;
  doc["reference"]["centre_of_rotation_m"] = Record::array({1.4375, 0.0, 0.55});
  doc["discretisation"]["nprocs"] = 4;
  doc["discretisation"]["iterations"] = 500;
  EXPECT_EQ(yaml_text(doc),
            "template: ahmed\n"
            "flow:\n"
            "  freestream_velocity_mps: 40.0\n"
            "reference:\n"
            "  area_m2: 2.2\n"
            "  length_m: 4.6\n"
            "  width_m: 1.8\n"
            "  height_m: 1.4\n"
            "  aero_length_m: 2.875\n"
            "  centre_of_rotation_m:\n"
            "  - 1.4375\n"
            "  - 0.0\n"
            "  - 0.55\n"
            "discretisation:\n"
            "  nprocs: 4\n"
            "  iterations: 500\n");
  expect_round_trip(doc);

  Record lbm;  // keys stay in insertion order, never sorted
  lbm["flow"]["freestream_velocity_mps"] = 40.0;
  lbm["reference"]["area_m2"] = 2.2;
  lbm["reference"]["length_m"] = 2.875;
  lbm["reference"]["centre_of_rotation_m"] = Record::array({1.4375, 0.0, 0.55});
  lbm["discretisation"]["body_resolution"] = 128;
  lbm["discretisation"]["domain_streamwise_ratio"] = 4;
  lbm["discretisation"]["timesteps"] = 100000;
  lbm["template"] = nullptr;
  EXPECT_EQ(yaml_text(lbm),
            "flow:\n"
            "  freestream_velocity_mps: 40.0\n"
            "reference:\n"
            "  area_m2: 2.2\n"
            "  length_m: 2.875\n"
            "  centre_of_rotation_m:\n"
            "  - 1.4375\n"
            "  - 0.0\n"
            "  - 0.55\n"
            "discretisation:\n"
            "  body_resolution: 128\n"
            "  domain_streamwise_ratio: 4\n"
            "  timesteps: 100000\n"
            "template: null\n");
  expect_round_trip(lbm);
}

TEST(YamlText, NestedCollections) {
  const Record doc = Record::parse(
      R"({"list_of_maps": [{"a": 1, "b": [1, 2]}, {"c": {"d": null}}], "list_of_lists": [[1, 2], []],
          "empty_map": {}, "nested": {"deep": {"x": [true, false]}}})");
  EXPECT_EQ(yaml_text(doc),
            "list_of_maps:\n- a: 1\n  b:\n  - 1\n  - 2\n- c:\n    d: null\n"
            "list_of_lists:\n- - 1\n  - 2\n- []\n"
            "empty_map: {}\n"
            "nested:\n  deep:\n    x:\n    - true\n    - false\n");
  expect_round_trip(doc);
  EXPECT_EQ(yaml_text(Record::parse(R"([{"a": 1}, "x"])")), "- a: 1\n- x\n");
  EXPECT_EQ(yaml_text(Record::object()), "{}\n");
  EXPECT_EQ(yaml_text(Record::array()), "[]\n");
  EXPECT_EQ(yaml_text("abc"), "abc\n...\n");  // a plain root scalar ends the document explicitly
  EXPECT_EQ(yaml_text(5), "5\n...\n");
  EXPECT_EQ(yaml_text("yes"), "'yes'\n");
}

TEST(YamlText, TextsQuotedOnlyWhenAReaderWouldTakeThemOtherwise) {
  struct Case { std::string_view text; std::string_view written; };
  const Case cases[] = {
      {"ahmed", "ahmed"}, {"plain text", "plain text"}, {"9.0.1", "9.0.1"}, {"a:b", "a:b"},
      {"a#x", "a#x"}, {"-x", "-x"}, {"it's", "it's"},  // a quote inside is harmless
      {"yes", "'yes'"}, {"Yes", "'Yes'"}, {"ON", "'ON'"}, {"off", "'off'"}, {"y", "'y'"}, {"N", "'N'"},
      {"true", "'true'"}, {"False", "'False'"}, {"yEs", "'yEs'"},           // booleans, any case
      {"null", "'null'"}, {"NULL", "'NULL'"}, {"~", "'~'"}, {"", "''"},    // nulls
      {"1.5", "'1.5'"}, {"1e3", "'1e3'"}, {"0x1F", "'0x1F'"}, {"0o17", "'0o17'"}, {"012", "'012'"},
      {"1_000", "'1_000'"}, {"1:20", "'1:20'"}, {".5", "'.5'"}, {"+1", "'+1'"}, {".inf", "'.inf'"},
      {".NaN", "'.NaN'"}, {"2026-01-01", "'2026-01-01'"},
      {"2026-12-14T17:44:23.123456+00:00", "'2026-12-14T17:44:23.123456+00:00'"},
      {"<<", "'<<'"}, {"=", "'='"},
      {"a: b", "'a: b'"}, {"#x", "'#x'"}, {"a #x", "'a #x'"}, {"- x", "'- x'"}, {"-", "'-'"},
      {": x", "': x'"}, {"? x", "'? x'"}, {"@at", "'@at'"}, {"`bt", "'`bt'"}, {"%p", "'%p'"},
      {"!bang", "'!bang'"}, {"&a", "'&a'"}, {"*a", "'*a'"}, {"|a", "'|a'"}, {">a", "'>a'"},
      {"[x", "'[x'"}, {"{x", "'{x'"}, {",x", "',x'"}, {"---", "'---'"}, {"...x", "'...x'"},
      {" a", "' a'"}, {"a ", "'a '"}, {"'q", "'''q'"}, {"\"q", "'\"q'"},
      {"x\ny", "'x\n\n  y'"},                                   // a break kept by an empty line
      {"tab\there", "\"tab\\there\""},                          // controls need double quotes
      {"20\xC2\xB0" "C", "\"20\\xB0C\""}, {"\xCE\x94", "\"\\u0394\""},  // ASCII-only output
      {"x \ny", "\"x \\ny\""}, {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Record doc;
    doc["k"] = c.text;
    EXPECT_EQ(yaml_text(doc), "k: " + std::string(c.written) + "\n");
    expect_round_trip(doc);
    Record as_key;  // the same rules hold for keys
    as_key[std::string(c.text)] = 1;
    expect_round_trip(as_key);
    expect_round_trip(Record::array({c.text}));
  }
}

TEST(YamlText, ScalarKindsAsPyYamlWritesThem) {
  struct Case { Record value; std::string_view written; };
  const Case cases[] = {
      {30.0, "30.0"}, {2.17, "2.17"}, {0.5, "0.5"}, {-0.0, "-0.0"}, {1e-05, "1.0e-05"},
      {1.5e16, "1.5e+16"}, {1e16, "1.0e+16"}, {0.0001, "0.0001"}, {2.5e-7, "2.5e-07"},
      {kNan, ".nan"}, {kInf, ".inf"}, {-kInf, "-.inf"},
      {0, "0"}, {-7, "-7"}, {true, "true"}, {false, "false"}, {nullptr, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    Record doc;
    doc["v"] = c.value;
    EXPECT_EQ(yaml_text(doc), "v: " + std::string(c.written) + "\n");
    expect_round_trip(doc);
  }
}

TEST(YamlText, LongTextsFoldAndKeysStaySimpleUpToTheLimit) {
  std::string words;
  for (int i = 0; i < 6; ++i) words += (i ? " " : "") + std::string("long text with spaces");
  Record doc;
  doc["k"] = words;
  doc["q"] = "'" + words;
  EXPECT_EQ(yaml_text(doc),
            "k: long text with spaces long text with spaces long text with spaces long text with\n"
            "  spaces long text with spaces long text with spaces\n"
            "q: '''long text with spaces long text with spaces long text with spaces long text\n"
            "  with spaces long text with spaces long text with spaces'\n");
  expect_round_trip(doc);

  std::string tabbed = "dq\t";
  for (int i = 0; i < 20; ++i) tabbed += "word ";
  Record dq;
  dq["k"] = tabbed;
  EXPECT_EQ(yaml_text(dq),
            "k: \"dq\\tword word word word word word word word word word word word word word word\\\n"
            "  \\ word word word word word \"\n");
  expect_round_trip(dq);

  Record keys;  // a key of 123 characters or more, or with a break, becomes a complex key
  keys[std::string(122, 'k')] = 1;
  keys[std::string(123, 'x')] = 2;
  keys["a\nb"] = 3;
  const std::string text = yaml_text(keys);
  EXPECT_TRUE(text.starts_with(std::string(122, 'k') + ": 1\n? " + std::string(123, 'x') + "\n: 2\n? 'a\n"))
      << text;
  expect_round_trip(keys);
}

TEST(YamlText, MixedDocumentReadsBackUnchanged) {
  const Record doc = Record::parse(R"({
    "on": ["yes", "no", "1.0", "", "~", {"null": null, "x y": [[], {}, "- a"]}],
    "1": {"2": 3, "text": "a: b # c", "f": [1.0e-7, 12345678901234567890.0, -1.5]},
    "unicode \u00e9": "\u00e9\u2028\ufeff"})");
  // U+00A0 is left out: it is written "\_", which yaml-cpp 0.7 decodes to a
  // lone 0xA0 byte instead of UTF-8 (its bug; PyYAML and the YAML spec agree).
  expect_round_trip(doc);
}

TEST(YamlText, RefusesInvalidText) {
  EXPECT_THAT([] { (void)yaml_text(Record{{"k", "a\xFF"}}); },
              ThrowsMessage<ValueError>(StrEq("invalid UTF-8 in text: 'a\xEF\xBF\xBD'")));
  EXPECT_THROW((void)yaml_text(Record{{"k", Record::binary({1})}}), TypeError);
}

}  // namespace
}  // namespace base
