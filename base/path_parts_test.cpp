#include "base/path_parts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(PathParts, PurePosixPathForms) {
  struct Case {
    std::string_view path, name, stem, suffix, parent, parent_name, normal;
  };
  const Case cases[] = {
      {"a/b/c.usda", "c.usda", "c", ".usda", "a/b", "b", "a/b/c.usda"},
      {"a.tar.gz", "a.tar.gz", "a.tar", ".gz", ".", "", "a.tar.gz"},       // last suffix only
      {"foo.", "foo.", "foo.", "", ".", "", "foo."},                       // trailing dot: no suffix
      {".bashrc", ".bashrc", ".bashrc", "", ".", "", ".bashrc"},           // hidden file: no suffix
      {"...", "...", "...", "", ".", "", "..."},
      {"..a.b", "..a.b", "..a", ".b", ".", "", "..a.b"},
      {"dir/", "dir", "dir", "", ".", "", "dir"},                          // trailing separator ignored
      {"/", "", "", "", "/", "", "/"},
      {"", "", "", "", ".", "", "."},
      {"/x.usda", "x.usda", "x", ".usda", "/", "", "/x.usda"},
      {"p//layers/./x.usda", "x.usda", "x", ".usda", "p/layers", "layers", "p/layers/x.usda"},
      {"a/..", "..", "..", "", "a", "a", "a/.."},                          // ".." is kept, not resolved
      {"//srv/x", "x", "x", "", "//srv", "srv", "//srv/x"},                // two leading slashes kept
      {"///srv/x", "x", "x", "", "/srv", "srv", "/srv/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(name(c.path), c.name);
    EXPECT_EQ(stem(c.path), c.stem);
    EXPECT_EQ(suffix(c.path), c.suffix);
    EXPECT_EQ(parent(c.path), c.parent);
    EXPECT_EQ(parent_name(c.path), c.parent_name);
    EXPECT_EQ(normalize(c.path), c.normal);
  }
  EXPECT_THAT(suffixes("a.tar.gz"), ElementsAre(".tar", ".gz"));
  EXPECT_THAT(suffixes("foo."), IsEmpty());
  EXPECT_THAT(suffixes(".bashrc"), IsEmpty());
}

TEST(PathParts, WithSuffix) {
  EXPECT_EQ(with_suffix("a/b.txt", ".usda"), "a/b.usda");
  EXPECT_EQ(with_suffix("a/b", ".x"), "a/b.x");
  EXPECT_EQ(with_suffix("a/b.tar.gz", ""), "a/b.tar");
  EXPECT_EQ(with_suffix(".bashrc", ".x"), ".bashrc.x");
  EXPECT_THAT([] { (void)with_suffix("/", ".x"); },
              ThrowsMessage<ValueError>(StrEq("PurePosixPath('/') has an empty name")));
  for (std::string_view bad : {"x", ".", "./b"}) {  // no leading dot; a lone dot; a separator
    SCOPED_TRACE(bad);
    EXPECT_THAT([&] { (void)with_suffix("a", bad); },
                ThrowsMessage<ValueError>(StrEq("Invalid suffix '" + std::string(bad) + "'")));
  }
}

}  // namespace
}  // namespace base
