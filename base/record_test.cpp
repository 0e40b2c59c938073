#include "base/record.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"

namespace base {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(Truthy, FalseOnlyForNoValueFalseZeroAndEmpty) {
  const Record falsy[] = {nullptr, false, 0, 0u, 0.0, -0.0, "", Record::array(), Record::object()};
  for (const Record& v : falsy) {
    SCOPED_TRACE(v.dump());
    EXPECT_FALSE(truthy(v));
  }
  const Record truthy_values[] = {true, 1, -1, 0.1, std::numeric_limits<double>::quiet_NaN(),
                                  "0", " ", Record::array({0}), Record{{"a", nullptr}}};
  for (const Record& v : truthy_values) {
    SCOPED_TRACE(v.dump());
    EXPECT_TRUE(truthy(v));
  }
}

TEST(Keys, AbsentIsNotPresentWithNull) {
  const Record r = Record::parse(R"({"a": null, "b": 0})");
  EXPECT_TRUE(has_key(r, "a"));
  EXPECT_FALSE(has_key(r, "c"));
  EXPECT_TRUE(is_none(get(r, "a", 5)));  // present with null: the null, not the fallback
  EXPECT_EQ(get(r, "c", 5), 5);
  EXPECT_TRUE(is_none(get(r, "c")));
  EXPECT_EQ(find(r, "c"), nullptr);
  ASSERT_NE(find(r, "b"), nullptr);
  EXPECT_EQ(*find(r, "b"), 0);
  // Not a record: nothing is present.
  EXPECT_FALSE(has_key(Record::array({"a"}), "a"));
  EXPECT_FALSE(has_key(Record("a"), "a"));
}

TEST(Kinds, BooleansAreNotNumbers) {
  EXPECT_FALSE(is_number(true));
  EXPECT_TRUE(is_number(1));
  EXPECT_TRUE(is_number(1.0));
  EXPECT_FALSE(is_number("1"));
  EXPECT_TRUE(is_integer(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_FALSE(is_integer(1.0));
  EXPECT_FALSE(is_integer(false));
  struct Case { Record value; std::string_view want; };
  const Case cases[] = {{nullptr, "NoneType"}, {true, "bool"}, {-1, "int"}, {1u, "int"}, {1.0, "float"},
                        {"", "str"}, {Record::array(), "list"}, {Record::object(), "dict"},
                        {Record::binary({1}), "bytes"}};
  for (const Case& c : cases) EXPECT_EQ(type_name(c.value), c.want);
}

TEST(ToFloat, NumbersBooleansAndPythonTextGrammar) {
  struct Case { Record value; double want; };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {3, 3.0}, {true, 1.0}, {false, 0.0}, {2.5, 2.5},
      {"1_000.5", 1000.5}, {" 1.5 ", 1.5}, {"\xE2\x80\x83" "1.5\n", 1.5},  // em space: Unicode white space
      {"+.5", 0.5}, {"1.", 1.0}, {"-0.5e-3", -0.0005}, {"1e1_0", 1e10}, {"1E5", 1e5},
      {"inf", inf}, {"-Infinity", -inf}, {"+iNF", inf},
      {"1e400", inf}, {"-1e400", -inf}, {"4.9e-324", 4.9e-324},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(to_float(c.value), c.want);
  }
  EXPECT_TRUE(std::isnan(to_float("NaN")));
  EXPECT_TRUE(std::isnan(to_float("-nan")));
  EXPECT_EQ(to_float("1e-400"), 0.0);
}

TEST(ToFloat, BadTextsAreValueErrorsWithPythonMessage) {
  struct Case { std::string_view text; std::string_view message; };
  const Case cases[] = {
      {"1__0", "could not convert string to float: '1__0'"},    // double underscore
      {"_1", "could not convert string to float: '_1'"},        // leading underscore
      {"1_", "could not convert string to float: '1_'"},        // trailing underscore
      {"1._5", "could not convert string to float: '1._5'"},    // underscore after the point
      {"", "could not convert string to float: ''"},            // empty
      {" x ", "could not convert string to float: ' x '"},      // message shows the original text
      {"0x10", "could not convert string to float: '0x10'"},    // no hexadecimal
      {"+-1", "could not convert string to float: '+-1'"},      // two signs
      {"5e", "could not convert string to float: '5e'"},        // exponent without digits
      {"nan1", "could not convert string to float: 'nan1'"},    // trailing garbage
      {"1,5", "could not convert string to float: '1,5'"},      // decimal comma
      {"it's", "could not convert string to float: \"it's\""},  // literal form picks double quotes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT([&] { (void)parse_float(c.text); }, ThrowsMessage<ValueError>(StrEq(std::string(c.message))));
  }
}

TEST(ToFloat, OtherKindsAreTypeErrors) {
  EXPECT_THAT([] { (void)to_float(nullptr); },
              ThrowsMessage<TypeError>(StrEq("float() argument must be a string or a real number, not 'NoneType'")));
  EXPECT_THAT([] { (void)to_float(Record::array()); },
              ThrowsMessage<TypeError>(StrEq("float() argument must be a string or a real number, not 'list'")));
  EXPECT_THAT([] { (void)to_float(Record::object()); },
              ThrowsMessage<TypeError>(StrEq("float() argument must be a string or a real number, not 'dict'")));
}

TEST(ToInt, TruncatesFloatsAndReadsIntegerTexts) {
  struct Case { Record value; std::int64_t want; };
  const Case cases[] = {
      {2.9, 2}, {-2.9, -2}, {-0.5, 0}, {true, 1}, {false, 0}, {7, 7},
      {"  42 ", 42}, {"+42", 42}, {"-0042", -42}, {"1_000", 1000}, {"\t7\n", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(to_int(c.value), c.want);
  }
}

TEST(ToInt, FailuresUsePythonKindsAndMessages) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_THAT([] { (void)to_int(std::numeric_limits<double>::quiet_NaN()); },
              ThrowsMessage<ValueError>(StrEq("cannot convert float NaN to integer")));
  EXPECT_THAT([&] { (void)to_int(inf); },
              ThrowsMessage<OverflowError>(StrEq("cannot convert float infinity to integer")));
  EXPECT_THAT([&] { (void)to_int(-inf); },
              ThrowsMessage<OverflowError>(StrEq("cannot convert float infinity to integer")));
  const Record too_large[] = {1e19, -9.3e18, "9223372036854775808", "99999999999999999999999",
                              std::numeric_limits<std::uint64_t>::max()};
  for (const Record& v : too_large) {
    SCOPED_TRACE(v.dump());
    EXPECT_THAT([&] { (void)to_int(v); },
                ThrowsMessage<OverflowError>(StrEq("Python int too large to convert to C long")));
  }
  struct Bad { std::string_view text; std::string_view message; };
  const Bad bad[] = {
      {"3.0", "invalid literal for int() with base 10: '3.0'"},    // no float texts
      {"1e3", "invalid literal for int() with base 10: '1e3'"},
      {"", "invalid literal for int() with base 10: ''"},
      {"1__0", "invalid literal for int() with base 10: '1__0'"},  // double underscore
      {"_1", "invalid literal for int() with base 10: '_1'"},
      {"0x1F", "invalid literal for int() with base 10: '0x1F'"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    EXPECT_THAT([&] { (void)parse_int(b.text); }, ThrowsMessage<ValueError>(StrEq(std::string(b.message))));
  }
  EXPECT_THAT([] { (void)to_int(nullptr); },
              ThrowsMessage<TypeError>(StrEq(
                  "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'")));
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(ArgumentChecks, KindsAndMessages) {
  EXPECT_STREQ(kind_error("vehicle", "a dict", Record::array()).what(), "vehicle must be a dict, not 'list'");
  EXPECT_THROW(require_dict(Record("x"), "params"), TypeError);
  EXPECT_NO_THROW(require_dict(Record::object(), "params"));

  EXPECT_EQ(int_argument(Record(2.9), "nprocs"), 2);
  EXPECT_EQ(int_argument(Record(-2.9), "nprocs"), -2);  // toward zero
  EXPECT_EQ(int_argument(Record(true), "nprocs"), 1);
  try {
    (void)int_argument(Record("4"), "nprocs");  // a text is refused, not parsed
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "nprocs must be an int, not 'str'");
  }
}

TEST(ArgumentChecks, FallbacksReadPresentKeysOnly) {
  Record r = Record::object();
  r["a"] = 0;
  r["b"] = "";
  r["c"] = 3.5;
  r["n"] = nullptr;
  EXPECT_EQ(float_or(r, "a", 9.0), 0.0);     // present, even when false
  EXPECT_EQ(float_or(r, "z", 9.0), 9.0);     // absent
  EXPECT_THROW((void)float_or(r, "n", 9.0), TypeError);  // present with no value: float(None)
  EXPECT_EQ(first_truthy(r, {"a", "b", "c"}), 3.5);
  EXPECT_TRUE(first_truthy(r, {"a", "b", "n", "z"}).is_null());
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(CompareNumber, ExactAcrossIntegersFloatsAndBooleans) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case { Record value; Comparison op; Record number; bool want; };
  const Case cases[] = {
      {0.85, Comparison::greater, 0, true},
      {0.0, Comparison::greater, 0, false},
      {-0.1, Comparison::greater, 0, false},
      {500, Comparison::greater, 500, false},     // strict
      {500, Comparison::greater_equal, 500, true},
      {true, Comparison::greater, 0, true},       // a boolean counts as 1
      {false, Comparison::less, 0.5, true},
      {nan, Comparison::greater, 0, false},       // NaN compares false every way
      {nan, Comparison::less_equal, 0, false},
      {0, Comparison::less, nan, false},
      // exact, not through a double: 2**63-1 rounds to 2**63 as a double
      {std::numeric_limits<std::int64_t>::max(), Comparison::less, 9223372036854775808.0, true},
      {std::numeric_limits<std::uint64_t>::max(), Comparison::greater, std::numeric_limits<std::int64_t>::max(), true},
      {std::numeric_limits<std::uint64_t>::max(), Comparison::less, 1e300, true},
      {-1, Comparison::greater, -1e300, true},
      {3, Comparison::less, 3.5, true},
      {-3, Comparison::less, -2.5, true},
      {3, Comparison::less_equal, 3.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump() + " vs " + c.number.dump());
    EXPECT_EQ(compare_number(c.value, c.op, c.number), c.want);
  }
}

TEST(CompareNumber, OtherKindsAreTypeErrorsNamingBothKinds) {
  struct Bad { Record value; Comparison op; Record number; std::string_view message; };
  const Bad bad[] = {
      {nullptr, Comparison::greater, 0, "'>' not supported between instances of 'NoneType' and 'int'"},
      {"0.9", Comparison::greater, 0, "'>' not supported between instances of 'str' and 'int'"},
      {Record::array(), Comparison::less, 0.5, "'<' not supported between instances of 'list' and 'float'"},
      {Record::object(), Comparison::greater_equal, 1, "'>=' not supported between instances of 'dict' and 'int'"},
      {1, Comparison::less_equal, nullptr, "'<=' not supported between instances of 'int' and 'NoneType'"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.message);
    EXPECT_THAT([&] { (void)compare_number(b.value, b.op, b.number); },
                ThrowsMessage<TypeError>(StrEq(std::string(b.message))));
  }
}

}  // namespace
}  // namespace base
