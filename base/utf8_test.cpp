#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DecodeReplace, OneReplacementPerMaximalInvalidSubpart) {
  struct Case { std::string_view bytes; std::string want; };
  const Case cases[] = {
      {"a\xFF" "b", "a" + std::string(kFffd) + "b"},
      {"\xE2\x82", std::string(kFffd)},                 // truncated three-byte sequence: one
      {"\xE2\x82" "a", std::string(kFffd) + "a"},       // the byte after the cut is kept
      {"\xED\xA0\x80", repeat(kFffd, 3)},               // encoded surrogate: three
      {"\xF4\x90\x80\x80", repeat(kFffd, 4)},           // above U+10FFFF: four
      {"\xC0\xAF", repeat(kFffd, 2)},                   // overlong: two
      {"\xF0\x9F\x98", std::string(kFffd)},             // truncated emoji: one
      {"\x80\x80", repeat(kFffd, 2)},                   // stray continuation bytes
      {"\xCE\x94\xF0\x9F\x98\x80", "\xCE\x94\xF0\x9F\x98\x80"},  // valid text unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(decode_replace(c.bytes), c.want);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.want == c.bytes);
  }
}

TEST(CodePoints, CountsCharactersNotBytes) {
  EXPECT_EQ(code_points(""), 0u);
  EXPECT_EQ(code_points("\xCE\x94x"), 2u);       // Δx
  EXPECT_EQ(code_points("\xF0\x9F\x98\x80"), 1u);  // one emoji, four bytes
  EXPECT_EQ(code_points("a\xFF" "b"), 3u);
  EXPECT_EQ(to_code_points("\xCE\x94x"), U"\u0394x");
  EXPECT_EQ(from_code_points(U"\u0394\U0001F600"), "\xCE\x94\xF0\x9F\x98\x80");
  EXPECT_EQ(encode(0xD800), kFffd);  // a lone surrogate cannot be encoded
}

TEST(Strip, UnicodeWhiteSpaceOnly) {
  // U+3000 ideographic space, U+00A0 no-break space, U+0085 next line are white space;
  // U+200B zero-width space is not (Python agrees).
  EXPECT_EQ(strip("\xE3\x80\x80 a b \xC2\xA0\n"), "a b");
  EXPECT_EQ(strip("\xC2\x85x\x1F"), "x");
  EXPECT_EQ(strip("\xE2\x80\x8B a"), "\xE2\x80\x8B a");
  EXPECT_EQ(strip(" \t "), "");
  EXPECT_EQ(lstrip("  a  "), "a  ");
  EXPECT_EQ(rstrip("  a  "), "  a");
  EXPECT_EQ(strip(" \xFF "), "\xFF");  // invalid bytes are kept, not stripped
}

TEST(Justify, PadsByCodePoints) {
  EXPECT_EQ(rjust("\xE2\x80\x94", 10), std::string(9, ' ') + "\xE2\x80\x94");  // em dash is one column
  EXPECT_EQ(ljust("Attribute", 12), "Attribute   ");
  EXPECT_EQ(ljust("longer than width", 4), "longer than width");
  EXPECT_EQ(rjust("", 2), "  ");
}

TEST(Join, SeparatorBetweenNeighboursOnly) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"a", "", "b"}, " | "), "a |  | b");  // empty items keep their place
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  EXPECT_EQ(ascii_lower("HTTPS://Api.Example"), "https://api.example");
  // Non-ASCII letters stay: the Kelvin sign and capital A with grave are not "k" and "a".
  EXPECT_EQ(ascii_lower("\xE2\x84\xAA\xC3\x80Z"), "\xE2\x84\xAA\xC3\x80z");
  EXPECT_TRUE(starts_with_nocase("HTTP://h", "http://"));
  EXPECT_TRUE(starts_with_nocase("http://h", "HTTP://"));
  EXPECT_FALSE(starts_with_nocase("http:/", "http://"));
  EXPECT_FALSE(starts_with_nocase("ftp://h", "http://"));
}

}  // namespace
}  // namespace base
