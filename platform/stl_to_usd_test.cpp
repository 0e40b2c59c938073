#include "platform/stl_to_usd.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "tests/support/temp_dir.h"
#include "usd/errors.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

using Triangle = std::array<usd::Vec3f, 3>;

// Two triangles sharing an edge: four distinct vertices.
const std::vector<Triangle> kQuad = {
    Triangle{usd::Vec3f{0, 0, 0}, usd::Vec3f{2, 0, 0}, usd::Vec3f{2, 1, 0}},
    Triangle{usd::Vec3f{0, 0, 0}, usd::Vec3f{2, 1, 0}, usd::Vec3f{0, 1, 0.5f}},
};

// A binary STL; its header starts with "solid", as many exporters write it.
std::string binary_stl(const std::vector<Triangle>& triangles, std::uint32_t announced) {
  std::string out(80, ' ');
  out.replace(0, 11, "solid body ");
  out.append(reinterpret_cast<const char*>(&announced), 4);
  for (const Triangle& t : triangles) {
    const float normal[3] = {0, 0, 1};
    out.append(reinterpret_cast<const char*>(normal), 12);
    for (const usd::Vec3f& v : t) out.append(reinterpret_cast<const char*>(v.data()), 12);
    out.append(2, '\0');
  }
  return out;
}
std::string binary_stl(const std::vector<Triangle>& triangles) {
  return binary_stl(triangles, static_cast<std::uint32_t>(triangles.size()));
}

const std::string kAsciiQuad =
    "solid quad\n"
    "  facet normal 0 0 1\n    outer loop\n      vertex 0 0 0\n      vertex 2 0 0\n      vertex 2 1 0\n"
    "    endloop\n  endfacet\n"
    "  facet normal 0 0 +1.0e0\n    outer loop\n      vertex 0 0 0\n      vertex 2.0 1 0\n      vertex 0 1 5e-1\n"
    "    endloop\n  endfacet\n"
    "endsolid quad\n";

TEST(StlToUsd, DefaultConverterIsInstalled) { EXPECT_NE(stl_to_usd_converter().get(), nullptr); }

TEST(StlToUsd, BinaryAndAsciiGiveTheSameMergedMesh) {
  test_support::TempDir dir("stl_to_usd");
  for (const fs::path& stl : {dir.write("bin.stl", binary_stl(kQuad)), dir.write("text.stl", kAsciiQuad)}) {
    SCOPED_TRACE(stl.string());
    const StlMesh mesh = read_stl(stl);
    EXPECT_THAT(mesh.points, ElementsAre(usd::Vec3f{0, 0, 0}, usd::Vec3f{2, 0, 0}, usd::Vec3f{2, 1, 0},
                                         usd::Vec3f{0, 1, 0.5f}));
    EXPECT_THAT(mesh.indices, ElementsAre(0, 1, 2, 0, 2, 3));
  }
}

TEST(StlToUsd, WritesAMeshLayerWhoseDefaultPrimIsTheMesh) {
  test_support::TempDir dir("stl_to_usd");
  const fs::path stl = dir.write("body.stl", binary_stl(kQuad));
  const fs::path out = dir / "body.usda";
  make_default_stl_to_usd()->stl_to_usd(stl.string(), out.string(), "front_body");

  auto layer = usd::find_or_open_layer(out);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->default_prim(), "front_body");
  EXPECT_EQ(layer->up_axis(), "Z");
  EXPECT_EQ(layer->meters_per_unit(), 1.0);
  const usd::PrimSpec* mesh = layer->prim_at_path(usd::Path::from_string("/front_body"));
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->type_name(), "Mesh");
  EXPECT_EQ(mesh->specifier(), usd::Specifier::def);
  auto value = [&](const char* name) { return *mesh->attribute(name)->default_value(); };
  EXPECT_EQ(mesh->attribute("points")->type_name(), "point3f[]");
  EXPECT_EQ(value("points").get<std::vector<usd::Vec3f>>().size(), 4U);
  EXPECT_THAT(value("faceVertexCounts").get<std::vector<std::int32_t>>(), ElementsAre(3, 3));
  EXPECT_THAT(value("faceVertexIndices").get<std::vector<std::int32_t>>(), ElementsAre(0, 1, 2, 0, 2, 3));
  EXPECT_THAT(value("extent").get<std::vector<usd::Vec3f>>(),
              ElementsAre(usd::Vec3f{0, 0, 0}, usd::Vec3f{2, 1, 0.5f}));
  EXPECT_EQ(value("subdivisionScheme").get<usd::Token>().text, "none");
  EXPECT_TRUE(mesh->attribute("subdivisionScheme")->uniform());
  EXPECT_FALSE(mesh->attribute("points")->custom());
}

TEST(StlToUsd, MalformedStlIsAnErrorNamingThePlaceAndWritesNothing) {
  test_support::TempDir dir("stl_to_usd");
  std::vector<Triangle> nan_quad = kQuad;
  nan_quad[1][2][1] = std::numeric_limits<float>::quiet_NaN();
  std::string cut = binary_stl(kQuad);
  cut.resize(cut.size() - 7);
  const std::string two_vertices =
      "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nendloop\nendfacet\nendsolid s\n";
  struct Case {
    const char* name;
    std::string content;
    std::string message;
  } cases[] = {
      {"truncated.stl", cut, ": binary STL holds 177 bytes, but its header announces 2 triangles (184 bytes)"},
      {"miscounted.stl", binary_stl(kQuad, 3), "but its header announces 3 triangles (234 bytes)"},
      {"short.stl", "abc", ": binary STL holds 3 bytes, fewer than its 84-byte header"},
      {"nan.stl", binary_stl(nan_quad), ": binary STL triangle 1: coordinate is not finite"},
      {"two.stl", two_vertices, "two.stl:6: facet with 2 vertices, not three"},
      {"word.stl", "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 x 0\n", "word.stl:4: expected a number, found \"x\""},
      {"inf.stl", "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 1e99 0\n", "inf.stl:4: coordinate \"1e99\" is not finite"},
      // A vertex that really is not a number is still refused; only normals are skipped.
      {"nan.txt.stl", "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex nan 0 0\n",
       "nan.txt.stl:5: coordinate \"nan\" is not finite"},
      {"open.stl", "solid s\n", "open.stl:2: expected \"facet\" or \"endsolid\", found the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path stl = dir.write(c.name, c.content);
    const fs::path out = dir / (std::string(c.name) + ".usda");
    EXPECT_THAT([&] { make_default_stl_to_usd()->stl_to_usd(stl.string(), out.string(), "body"); },
                ThrowsMessage<base::ValueError>(HasSubstr(c.message)));
    EXPECT_FALSE(fs::exists(out));
  }
  const fs::path missing = dir / "missing.stl";
  EXPECT_THAT([&] { make_default_stl_to_usd()->stl_to_usd(missing.string(), (dir / "m.usda").string(), "body"); },
              ThrowsMessage<base::FileNotFoundError>(StrEq("No such file: " + missing.string())));
  EXPECT_FALSE(fs::exists(dir / "m.usda"));
}

// Files that lenient STL readers take: the normals are whatever an exporter
// wrote, and the form is told by content, not by a byte-order mark or case.
TEST(StlToUsd, ReadsAsciiAsLenientReadersDo) {
  test_support::TempDir dir("stl_to_usd");
  const std::string loop = "outer loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n";
  const std::vector<usd::Vec3f> triangle = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  struct Case {
    const char* name;
    std::string content;
    std::vector<usd::Vec3f> points;
  } cases[] = {
      // Degenerate facets get "nan" normals from common exporters.
      {"nan_normal", "solid s\nfacet normal nan nan -nan\n" + loop + "endsolid s\n", triangle},
      {"odd_normal", "solid s\nfacet normal 1e-46 1e99 x\n" + loop + "endsolid s\n", triangle},
      {"no_normal", "solid s\nfacet normal\n" + loop + "facet " + loop + "endsolid s\n", triangle},
      {"one_line",
       "solid one line facet normal 0 0 1 outer loop vertex 0 0 0 vertex 1 0 0 vertex 0 1 0 endloop endfacet "
       "endsolid one line",
       triangle},
      {"byte_order_mark", "\xEF\xBB\xBFsolid s\nfacet normal 0 0 1\n" + loop + "endsolid s\n", triangle},
      {"upper_case",
       "SOLID S\nFACET NORMAL 0 0 1\nOUTER LOOP\nVERTEX 0 0 0\nVertex 1 0 0\nVERTEX 0 1 0\nENDLOOP\nENDFACET\n"
       "ENDSOLID S\n",
       triangle},
      // Below the float range: zero, or the nearest subnormal.
      {"tiny",
       "solid s\nfacet normal 0 0 1\nouter loop\nvertex 1e-46 -1e-300 0\nvertex 1 0 0\nvertex 0 1 1e-40\n"
       "endloop\nendfacet\nendsolid s\n",
       {{0, -0.0f, 0}, {1, 0, 0}, {0, 1, std::strtof("1e-40", nullptr)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StlMesh mesh = read_stl(dir.write(std::string(c.name) + ".stl", c.content));
    ASSERT_EQ(mesh.points.size(), c.points.size());
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      EXPECT_EQ(std::memcmp(mesh.points[i].data(), c.points[i].data(), sizeof(usd::Vec3f)), 0) << "point " << i;
    }
    EXPECT_EQ(mesh.triangle_count(), std::string_view(c.name) == "no_normal" ? 2U : 1U);
  }
}

TEST(StlToUsd, ReadsOnlyRegularFilesAndWritesNothingOtherwise) {
  test_support::TempDir dir("stl_to_usd");
  const fs::path fifo = dir / "fifo.stl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir / "folder.stl");
  // A FIFO without a writer would hold a blocking open for ever; a device
  // would be read until memory runs out.
  for (const fs::path& stl : {fifo, dir / "folder.stl", fs::path("/dev/null")}) {
    SCOPED_TRACE(stl.string());
    const fs::path out = dir / "out.usda";
    EXPECT_THAT([&] { make_default_stl_to_usd()->stl_to_usd(stl.string(), out.string(), "body"); },
                ThrowsMessage<base::RuntimeError>(StrEq(stl.string() + ": not a regular file")));
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(StlToUsd, MeshNameThatIsNotAPrimNameIsRefusedBeforeReading) {
  test_support::TempDir dir("stl_to_usd");
  const fs::path stl = dir.write("3d-body.stl", binary_stl(kQuad));
  const fs::path out = dir / "3d-body.usdc";
  EXPECT_THAT([&] { make_default_stl_to_usd()->stl_to_usd(stl.string(), out.string(), "3d-body"); },
              ThrowsMessage<usd::AuthoringError>(StrEq(
                  stl.string() +
                  ": mesh name \"3d-body\" is not a valid prim name (a letter or \"_\", then letters, digits or \"_\")")));
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace platform
