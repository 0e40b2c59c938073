#include "base/value_text.h"

#include <cmath>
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

TEST(ShortestDouble, PythonReprLayout) {
  struct Case { double value; std::string_view want; };
  const Case cases[] = {
      {1e-05, "1e-05"}, {0.0001, "0.0001"}, {0.00012, "0.00012"}, {-1.5e-7, "-1.5e-07"},
      {1.5e16, "1.5e+16"}, {1e16, "1e+16"}, {1e15, "1000000000000000.0"}, {1e100, "1e+100"},
      {30.0, "30.0"}, {0.05, "0.05"}, {2.5, "2.5"}, {0.0, "0.0"}, {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"}, {123456789.125, "123456789.125"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {kNan, "nan"}, {-kNan, "nan"}, {kInf, "inf"}, {-kInf, "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(shortest_double(c.value), c.want);
    EXPECT_EQ(value_text(c.value), c.want);
  }
}

TEST(ValueText, EveryKind) {
  struct Case { Record value; std::string_view want; };
  const Case cases[] = {
      {"text as is", "text as is"}, {"it's", "it's"}, {5, "5"}, {-5, "-5"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"}, {30.0, "30.0"},
      {true, "True"}, {false, "False"}, {nullptr, "None"},
      {Record::array(), "[]"}, {Record::object(), "{}"},
      {Record::parse(R"({"z": 1, "a": "x", "c": [1.0, null, true, "it's"]})"),
       R"({'z': 1, 'a': 'x', 'c': [1.0, None, True, "it's"]})"},  // stored order, items in literal form
      {Record::parse(R"([[], {}, [1e-05]])"), "[[], {}, [1e-05]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(value_text(c.value), c.want);
  }
  // Overloads keep the C++ kind: an int is not written as a float, a bool is not 1.
  EXPECT_EQ(value_text(5), "5");
  EXPECT_EQ(value_text(std::size_t{7}), "7");
  EXPECT_EQ(value_text(5.0), "5.0");
  EXPECT_EQ(value_text(true), "True");
  EXPECT_EQ(value_text("abc"), "abc");
  EXPECT_EQ(value_text(std::string("abc")), "abc");
  EXPECT_EQ(value_text(std::optional<double>()), "None");
  EXPECT_EQ(value_text(std::optional<double>(2.0)), "2.0");
  EXPECT_EQ(value_text(std::optional<int>(2)), "2");
}

TEST(LiteralForm, PythonReprOfTexts) {
  struct Case { std::string_view text; std::string_view want; };
  const Case cases[] = {
      {"abc", "'abc'"},
      {"it's", R"("it's")"},                     // single quote only: double quotes
      {R"(say "hi")", R"('say "hi"')"},
      {R"(it's "x")", R"('it\'s "x"')"},         // both: single quotes, escaped
      {R"(a\b)", R"('a\\b')"},
      {"\t\n\r", R"('\t\n\r')"},
      {"\x01\x1b\x7f", R"('\x01\x1b\x7f')"},     // other controls as \xhh, lower case
      {"\xC3\xA9 \xCE\x94 \xE2\x80\x94", "'\xC3\xA9 \xCE\x94 \xE2\x80\x94'"},  // printable non-ASCII raw
      {"\xC2\xA0", R"('\xa0')"},                 // no-break space is not printable
      {"\xE2\x80\xA8", R"('\u2028')"},
      {"\xEE\x80\x80", R"('\ue000')"},           // private use
      {"\xF3\xB0\x80\x80", R"('\U000f0000')"},
      {"", "''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(literal_form(c.text), c.want);
  }
  EXPECT_EQ(literal_form(Record("x")), "'x'");
  EXPECT_EQ(literal_form(Record(1.0)), "1.0");
  EXPECT_EQ(literal_form(Record(nullptr)), "None");
}

TEST(Fixed, CorrectlyRoundedFromTheExactDouble) {
  struct Case { double value; int decimals; std::string_view want; };
  const Case cases[] = {
      {0.125, 2, "0.12"}, {0.375, 2, "0.38"},   // exact ties go to even
      {2.5, 0, "2"}, {3.5, 0, "4"},
      {1.005, 2, "1.00"}, {2.675, 2, "2.67"},   // stored just below the tie
      {0.045, 2, "0.04"}, {123456.785, 2, "123456.79"},
      {-0.001, 2, "-0.00"}, {-0.0, 1, "-0.0"},  // sign kept when rounding to zero
      {0.0012, 4, "0.0012"}, {1e22, 1, "10000000000000000000000.0"},
      {kNan, 2, "nan"}, {-kNan, 2, "nan"}, {kInf, 3, "inf"}, {-kInf, 0, "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(fixed(c.value, c.decimals), c.want);
  }
  EXPECT_EQ(fixed_signed(0.012, 4), "+0.0120");
  EXPECT_EQ(fixed_signed(-0.5, 1), "-0.5");
  EXPECT_EQ(fixed_signed(0.0, 2), "+0.00");
  EXPECT_EQ(fixed_signed(-0.00001, 2), "-0.00");
  EXPECT_THAT([] { (void)fixed(1.0, -1); }, ThrowsMessage<ValueError>(StrEq("decimals must not be negative")));
}

TEST(RoundHalfEven, PythonRound) {
  struct Case { double value; int places; double want; };
  const Case cases[] = {
      {2.67455, 4, 2.6745},  // the double lies below the decimal tie
      {0.00025, 4, 0.0003},  // the double lies above it
      {0.125, 2, 0.12}, {0.375, 2, 0.38}, {2.5, 0, 2.0}, {0.5, 0, 0.0},
      {0.123456, 4, 0.1235}, {1.4375, 4, 1.4375}, {2.305, 4, 2.305},
      {1234.5, -1, 1230.0}, {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0}, {-1250.0, -2, -1200.0},
      {12.0, -5, 0.0}, {1e-320, 400, 1e-320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shortest_double(c.value) + " to " + value_text(c.places));
    EXPECT_EQ(round_half_even(c.value, c.places), c.want);
  }
  EXPECT_TRUE(std::signbit(round_half_even(-0.5, 0)));  // -0.0, as Python
  EXPECT_TRUE(std::isnan(round_half_even(kNan, 2)));
  EXPECT_EQ(round_half_even(-kInf, 2), -kInf);
  EXPECT_THAT([] { (void)round_half_even(1.7976931348623157e308, -308); },
              ThrowsMessage<OverflowError>(StrEq("rounded value too large to represent")));
}

TEST(GroupThousands, PythonCommaFormat) {
  EXPECT_EQ(group_thousands(std::int64_t{0}), "0");
  EXPECT_EQ(group_thousands(std::int64_t{999}), "999");
  EXPECT_EQ(group_thousands(std::int64_t{1000}), "1,000");
  EXPECT_EQ(group_thousands(std::int64_t{-1234567}), "-1,234,567");
  EXPECT_EQ(group_thousands(std::numeric_limits<std::int64_t>::min()), "-9,223,372,036,854,775,808");
  EXPECT_EQ(group_thousands(1234567.891, 2), "1,234,567.89");
  EXPECT_EQ(group_thousands(-1234.5, 2), "-1,234.50");
  EXPECT_EQ(group_thousands(999.999, 2), "1,000.00");  // the carry makes a new group
  EXPECT_EQ(group_thousands(123.0, 0), "123");
  EXPECT_EQ(group_thousands(kNan, 2), "nan");
  EXPECT_EQ(group_thousands(1000), "1,000");  // a plain int is not ambiguous
  EXPECT_EQ(group_thousands(std::numeric_limits<std::uint64_t>::max()), "18,446,744,073,709,551,615");
}

TEST(GroupThousands, FloatsInTheirShortestForm) {
  struct Case { double value; std::string_view want; };
  const Case cases[] = {
      {1500000.7, "1,500,000.7"}, {1500000.0, "1,500,000.0"}, {-1234567.25, "-1,234,567.25"},
      {999.5, "999.5"},           {0.0001, "0.0001"},          {1e16, "1e+16"},
      {1.5e-05, "1.5e-05"},       {123456789012345.6, "123,456,789,012,345.6"},
      {-0.0, "-0.0"},             {kNan, "nan"},               {-kInf, "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(group_thousands(c.value), c.want);
  }
}

TEST(Stamps, IsoAndCompactUtc) {
  using namespace std::chrono;
  const sys_days day = year{2026} / December / 14;
  const system_clock::time_point t = day + 17h + 44min + 23s;
  EXPECT_EQ(iso_utc(t + 123456us), "2026-12-14T17:44:23.123456+00:00");
  EXPECT_EQ(iso_utc(t + 1us), "2026-12-14T17:44:23.000001+00:00");
  EXPECT_EQ(iso_utc(t), "2026-12-14T17:44:23+00:00");          // no fraction when zero
  EXPECT_EQ(iso_utc(t + 999ns), "2026-12-14T17:44:23+00:00");  // truncated to microseconds
  EXPECT_EQ(iso_utc(system_clock::time_point{} - 500ms), "1969-12-31T23:59:59.500000+00:00");
  EXPECT_EQ(compact_stamp(t + 123456us), "20261214T174423");
  EXPECT_EQ(compact_stamp(sys_days{year{2027} / January / 2}), "20270102T000000");
}

}  // namespace
}  // namespace base
