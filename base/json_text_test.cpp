#include "base/json_text.h"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"

namespace base {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(CanonicalJson, SortedAtEveryLevelWithPythonSeparators) {
  const Record r = Record::parse(R"({"b": 1, "a": {"d": [3, {"z": 1, "y": 2}], "c": "x"}, "e": {}, "f": []})");
  EXPECT_EQ(canonical_json(r), R"({"a": {"c": "x", "d": [3, {"y": 2, "z": 1}]}, "b": 1, "e": {}, "f": []})");
  // Insertion order does not matter.
  Record other;
  other["f"] = Record::array();
  other["e"] = Record::object();
  other["a"]["c"] = "x";
  other["a"]["d"] = Record::parse(R"([3, {"y": 2, "z": 1}])");
  other["b"] = 1;
  EXPECT_EQ(canonical_json(other), canonical_json(r));
}

TEST(CanonicalJson, KeysInCodePointOrder) {
  Record r;
  for (const char* key : {"b", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "B", "_", "a", "z"}) r[key] = 0;
  // U+1F600 sorts after U+FFFD by code point (it would not by UTF-16 units).
  EXPECT_EQ(canonical_json(r),
            "{\"B\": 0, \"_\": 0, \"a\": 0, \"b\": 0, \"z\": 0, \"\xC3\xA9\": 0, \"\xEF\xBF\xBD\": 0, "
            "\"\xF0\x9F\x98\x80\": 0}");
}

TEST(CanonicalJson, NumbersAndTexts) {
  struct Case { Record value; std::string_view want; };
  const Case cases[] = {
      {30, "30"}, {30.0, "30.0"},  // kinds stay apart, so the hashes differ
      {1e-05, "1e-05"}, {1.5e16, "1.5e+16"}, {0.0001, "0.0001"}, {1e15, "1000000000000000.0"},
      {-0.0, "-0.0"}, {kNan, "NaN"}, {kInf, "Infinity"}, {-kInf, "-Infinity"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {true, "true"}, {nullptr, "null"},
      {"\xC3\x9C" "mlaut 20\xC2\xB0" "C", "\"\xC3\x9C" "mlaut 20\xC2\xB0" "C\""},  // non-ASCII raw
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},  // U+007F raw
      {Record::array({1, 2.5, "x"}), R"([1, 2.5, "x"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(canonical_json(c.value), c.want);
  }
}

TEST(PrettyJson, IndentedAsciiInStoredOrder) {
  Record r;
  r["name"] = "Form-K \xC3\xBC\xF0\x9F\x98\x80\x7f";
  r["tags"] = Record::array({"a", 0.35});
  r["empty"] = Record::array();
  r["obj"] = Record::object();
  r["none"] = nullptr;
  r["flag"] = true;
  r["n"] = 3;
  r["nested"] = Record::parse(R"({"k": [1, {"a": 1.0}]})");
  EXPECT_EQ(pretty_json(r),
            "{\n"
            "  \"name\": \"Form-K \\u00fc\\ud83d\\ude00\\u007f\",\n"
            "  \"tags\": [\n"
            "    \"a\",\n"
            "    0.35\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {},\n"
            "  \"none\": null,\n"
            "  \"flag\": true,\n"
            "  \"n\": 3,\n"
            "  \"nested\": {\n"
            "    \"k\": [\n"
            "      1,\n"
            "      {\n"
            "        \"a\": 1.0\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(JsonText, Options) {
  const Record r = Record::parse(R"({"b": [1, 2], "a": "\u00e9"})");
  EXPECT_EQ(json_text(r), R"({"b": [1, 2], "a": "\u00e9"})");
  EXPECT_EQ(json_text(r, {.compact = true}), R"({"b":[1,2],"a":"\u00e9"})");
  EXPECT_EQ(json_text(r, {.sort_keys = true, .ensure_ascii = false}), "{\"a\": \"\xC3\xA9\", \"b\": [1, 2]}");
  EXPECT_EQ(json_text(r, {.indent = 0}), "{\n\"b\": [\n1,\n2\n],\n\"a\": \"\\u00e9\"\n}");
  // What we write, nlohmann reads back to the same record.
  EXPECT_EQ(Record::parse(json_text(r, {.indent = 2})), r);
}

TEST(JsonText, RefusesWhatJsonCannotHold) {
  EXPECT_THAT([] { (void)canonical_json(Record{{"k", "a\xFF"}}); },
              ThrowsMessage<ValueError>(StrEq("invalid UTF-8 in text: 'a\xEF\xBF\xBD'")));
  EXPECT_THAT([] { (void)canonical_json(Record{{"a\xC3", 1}}); },  // bad key
              ThrowsMessage<ValueError>(StrEq("invalid UTF-8 in text: 'a\xEF\xBF\xBD'")));
  EXPECT_THAT([] { (void)pretty_json(Record{{"k", Record::binary({1, 2})}}); },
              ThrowsMessage<TypeError>(StrEq("Object of type bytes is not JSON serializable")));
  EXPECT_THROW((void)json_text(Record(1), {.indent = -1}), ValueError);
}

}  // namespace
}  // namespace base
