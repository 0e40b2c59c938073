#include "usd/path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "usd/errors.h"
#include "usd/list_op.h"

namespace usd {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(Names, IdentifiersAndNamespacedIdentifiers) {
  EXPECT_TRUE(is_valid_identifier("World"));
  EXPECT_TRUE(is_valid_identifier("_a1"));
  EXPECT_TRUE(is_valid_identifier("caf\xc3\xa9"));
  EXPECT_TRUE(is_valid_namespaced_identifier("ovimel:current:cd"));
  const std::string_view kBadPrimNames[] = {
      "",          // empty
      "1a",        // starts with a digit
      "a-b",       // punctuation
      "a b",       // space
      "a:b",       // namespaces are for properties
      "a\"b",      // a quote would end the name literal
      "a\nb",      // newline
      "a}b",       // would end a variant selection
      "bad\xff",   // invalid UTF-8
  };
  for (std::string_view name : kBadPrimNames) EXPECT_FALSE(is_valid_identifier(name)) << name;
  const std::string_view kBadPropertyNames[] = {"", ":a", "a:", "a::b", "a.b", "a:1b", "a\"", "x = 1\n"};
  for (std::string_view name : kBadPropertyNames) EXPECT_FALSE(is_valid_namespaced_identifier(name)) << name;
}

TEST(PathText, ParsesValidPathsOnly) {
  const std::string_view kGood[] = {"/", "/A", "/A/B", "/A/B.c", "/A.ns:c", "/A{v=x}", "/A{v=x}B",
                                    "/A{v=}", "A/B", "../A", "../../A.b", ".b", ".", "..", "/A{v=x}B{w=y}C.d"};
  for (std::string_view text : kGood) EXPECT_EQ(Path::from_string(text).text(), text);
  const std::string_view kBad[] = {
      "",          // empty
      "//",        // empty element
      "/A/",       // trailing slash
      "/1A",       // element is not an identifier
      "/A.b.c",    // two property parts
      "/A.",       // empty property name
      "/A{v}",     // selection without '='
      "/A{v=x",    // unclosed selection
      "/A>",       // would end a path literal
      "/A B",      // space
  };
  for (std::string_view text : kBad) {
    SCOPED_TRACE(text);
    EXPECT_THAT([&] { (void)Path::from_string(text); },
                ThrowsMessage<UsdError>(StrEq("invalid path: " + std::string(text))));
  }
}

TEST(PathText, NamesParentsAndAppends) {
  struct Case { std::string_view path, name, parent; };
  const Case kCases[] = {
      {"/A/B.c", "c", "/A/B"}, {"/A/B", "B", "/A"},       {"/A", "A", "/"},
      {"/A{v=x}B", "B", "/A{v=x}"}, {"/A{v=x}", "A", "/A"}, {"A", "A", "."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    Path p = Path::from_string(c.path);
    EXPECT_EQ(p.name(), c.name);
    EXPECT_EQ(p.parent().text(), c.parent);
  }
  Path root = Path::absolute_root();
  EXPECT_EQ(root.append_child("W").append_child("C").append_property("ovimel:cd").text(), "/W/C.ovimel:cd");
  EXPECT_EQ(Path::from_string("/A").append_variant_selection("look", "red").append_child("B").text(),
            "/A{look=red}B");
  EXPECT_THROW((void)root.append_child("a\"b"), UsdError);
  EXPECT_THROW((void)Path::from_string("/A.b").append_child("C"), UsdError);
  EXPECT_THROW((void)Path::from_string("/A").append_property("x\n"), UsdError);
  EXPECT_TRUE(Path::from_string("/A.b").is_property_path());
  EXPECT_TRUE(Path::from_string("/A{v=x}B").is_prim_path());
}

TEST(PathText, AnchorsAndPrefixes) {
  Path anchor = Path::from_string("/A/C");
  EXPECT_EQ(Path::from_string("../B").make_absolute(anchor).text(), "/A/B");
  EXPECT_EQ(Path::from_string(".x").make_absolute(anchor).text(), "/A/C.x");
  EXPECT_EQ(Path::from_string("D").make_absolute(anchor).text(), "/A/C/D");
  EXPECT_THROW((void)Path::from_string("../../../B").make_absolute(anchor), UsdError);
  EXPECT_TRUE(Path::from_string("/A/B.c").has_prefix(Path::from_string("/A")));
  EXPECT_FALSE(Path::from_string("/AB").has_prefix(Path::from_string("/A")));
  EXPECT_TRUE(Path::from_string("/A/B").has_prefix(Path::absolute_root()));
  EXPECT_EQ(Path::from_string("/A/B.c").replace_prefix(Path::from_string("/A"), Path::from_string("/X/Y")).text(),
            "/X/Y/B.c");
  EXPECT_EQ(Path::from_string("/A/B").replace_prefix(Path::absolute_root(), Path::from_string("/R")).text(),
            "/R/A/B");
}

TEST(ListOpApply, FollowsListEditRules) {
  using Op = ListOp<int>;
  struct Case { const char* what; Op op; std::vector<int> want; };
  Op explicit_op;
  explicit_op.is_explicit = true;
  explicit_op.explicit_items = {5, 5, 6};
  Op edits;
  edits.deleted = {2};
  edits.prepended = {9, 3};
  edits.appended = {1};
  Op added;
  added.added = {3, 7};
  Op reorder;
  reorder.ordered = {4, 2, 8};
  const Case kCases[] = {
      {"explicit replaces, without duplicates", explicit_op, {5, 6}},
      {"delete, prepend moves to front, append moves to back", edits, {9, 3, 4, 1}},
      {"add appends only missing items", added, {1, 2, 3, 4, 7}},
      {"reorder: ordered items take their followers along", reorder, {1, 4, 2, 3}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.op.apply_to({1, 2, 3, 4}), c.want);
  }
  EXPECT_TRUE(Op{}.empty());
  EXPECT_FALSE(explicit_op.empty());
}

}  // namespace
}  // namespace usd
