// UsdGeom authoring: transform operations and their order, camera and mesh
// attributes with the schema's types and variability, the display colour
// primvar, references by asset path. Checked on the text the layer writes.
#include "usd/geom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "usd/errors.h"
#include "usd/usda_writer.h"

namespace usd::geom {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

Path P(std::string_view text) { return Path::from_string(text); }

struct Scene {
  std::shared_ptr<Layer> layer = Layer::create_anonymous();
  std::shared_ptr<Stage> stage = Stage::open(layer);
  [[nodiscard]] std::string text() const { return write_usda(*layer); }
};

TEST(GeomXformOps, TranslateAndTransformEnterTheOrder) {
  Scene s;
  Prim geometry = s.stage->define_prim(P("/Car/Geometry"), "Xform");
  add_translate_op(geometry, "bodyAlign").set(Value::make(Vec3d{0, 0, -0.52}));
  EXPECT_EQ(xform_op_order(geometry), (std::vector<std::string>{"xformOp:translate:bodyAlign"}));
  add_transform_op(geometry);
  EXPECT_EQ(xform_op_order(geometry),
            (std::vector<std::string>{"xformOp:translate:bodyAlign", "xformOp:transform"}));
  EXPECT_EQ(s.text(), R"(#usda 1.0

def "Car"
{
    def Xform "Geometry"
    {
        double3 xformOp:translate:bodyAlign = (0, 0, -0.52)
        uniform token[] xformOpOrder = ["xformOp:translate:bodyAlign", "xformOp:transform"]
        matrix4d xformOp:transform
    }
}

)");

  // The same operation twice is refused and changes nothing.
  EXPECT_THAT([&] { (void)add_translate_op(geometry, "bodyAlign"); },
              ThrowsMessage<AuthoringError>(
                  StrEq("xformOp:translate:bodyAlign is already in the xformOpOrder of /Car/Geometry")));
  EXPECT_EQ(xform_op_order(geometry).size(), 2u);
}

TEST(GeomXformOps, ClearingTheOrderKeepsTheAttributes) {
  Scene s;
  Prim camera = s.stage->define_prim(P("/Cam"), "Camera");
  EXPECT_TRUE(xform_op_order(camera).empty());
  Attribute op = add_transform_op(camera);
  op.set(Value::make(Matrix4d{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}}), 0.0);
  ASSERT_EQ(xform_ops(camera).size(), 1u);
  EXPECT_EQ(xform_ops(camera)[0].name(), "xformOp:transform");

  for (const Attribute& a : xform_ops(camera)) a.clear();
  clear_xform_op_order(camera);
  EXPECT_TRUE(xform_op_order(camera).empty());
  EXPECT_TRUE(xform_ops(camera).empty());
  // The cleared operation can be added again: its spec is reused.
  add_transform_op(camera).set(Value::make(Matrix4d{{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1}}));
  EXPECT_EQ(s.text(), R"(#usda 1.0

def Camera "Cam"
{
    matrix4d xformOp:transform = ( (2, 0, 0, 0), (0, 2, 0, 0), (0, 0, 2, 0), (0, 0, 0, 1) )
    uniform token[] xformOpOrder = ["xformOp:transform"]
}

)");
}

TEST(GeomXformOps, OrderedOpsSkipResetAndFollowInverts) {
  Scene s;
  Prim p = s.stage->define_prim(P("/P"), "Xform");
  add_translate_op(p);
  p.attribute("xformOpOrder")
      .set(Value::make(std::vector<Token>{{"!resetXformStack!"}, {"xformOp:translate"}, {"!invert!xformOp:translate"},
                                          {"xformOp:scale"}}));
  const std::vector<Attribute> ops = xform_ops(p);
  ASSERT_EQ(ops.size(), 2u);  // xformOp:scale has no attribute
  EXPECT_EQ(ops[0].name(), "xformOp:translate");
  EXPECT_EQ(ops[1].name(), "xformOp:translate");
}

TEST(GeomXformOps, BadPrims) {
  Scene s;
  Prim scope = s.stage->define_prim(P("/S"), "Scope");
  Prim untyped = s.stage->define_prim(P("/U"));
  EXPECT_THAT([&] { (void)add_translate_op(scope); }, ThrowsMessage<AuthoringError>(StrEq("/S is not xformable")));
  EXPECT_THAT([&] { clear_xform_op_order(untyped); }, ThrowsMessage<AuthoringError>(StrEq("/U is not xformable")));
  EXPECT_THROW((void)add_transform_op(Prim()), InvalidObjectError);
  Prim xf = s.stage->define_prim(P("/X"), "Xform");
  EXPECT_THROW((void)add_translate_op(xf, "bad suffix"), AuthoringError);
  EXPECT_TRUE(xform_op_order(xf).empty());  // nothing authored by the failed add
}

TEST(GeomSchemaAttributes, CameraAndMeshAsTheSchemaTypesThem) {
  Scene s;
  Prim camera = s.stage->define_prim(P("/Cam"), "Camera");
  focal_length_attr(camera).set(Value(24.0F));
  clipping_range_attr(camera).set(Value::make(Vec2f{0.1F, 10000.0F}));
  Prim mesh = s.stage->define_prim(P("/Ground"), "Mesh");
  points_attr(mesh).set(Value::make(std::vector<Vec3f>{{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}));
  face_vertex_counts_attr(mesh).set(Value::make(std::vector<std::int32_t>{4}));
  face_vertex_indices_attr(mesh).set(Value::make(std::vector<std::int32_t>{0, 1, 2, 3}));
  subdivision_scheme_attr(mesh).set(Value(Token{"none"}));
  double_sided_attr(mesh).set(Value(true));
  EXPECT_EQ(s.text(), R"(#usda 1.0

def Camera "Cam"
{
    float focalLength = 24
    float2 clippingRange = (0.1, 10000)
}

def Mesh "Ground"
{
    point3f[] points = [(-1, -1, 0), (1, -1, 0), (1, 1, 0), (-1, 1, 0)]
    int[] faceVertexCounts = [4]
    int[] faceVertexIndices = [0, 1, 2, 3]
    uniform token subdivisionScheme = "none"
    uniform bool doubleSided = 1
}

)");
  // Before anything is authored the handles read the schema's fallbacks.
  Prim other = s.stage->define_prim(P("/Other"), "Camera");
  EXPECT_EQ(focal_length_attr(other).get(), Value(50.0F));
  EXPECT_FALSE(focal_length_attr(other).has_authored_value());
}

TEST(GeomPrimvars, DisplayColorWithInterpolationReusesTheSpec) {
  Scene s;
  Prim mesh = s.stage->define_prim(P("/M"), "Mesh");
  create_display_color_primvar(mesh, "uniform")
      .set(Value::make(std::vector<Vec3f>{{0.22F, 0.23F, 0.25F}, {0.16F, 0.17F, 0.18F}}, "color3f[]"));
  // Created again: the spec and its value stay, the interpolation is replaced.
  Attribute again = create_display_color_primvar(mesh, "vertex");
  EXPECT_TRUE(again.has_authored_value());
  create_display_color_primvar(mesh, "uniform");
  create_display_color_primvar(mesh);  // no interpolation: left as it is
  EXPECT_EQ(s.text(), R"(#usda 1.0

def Mesh "M"
{
    color3f[] primvars:displayColor = [(0.22, 0.23, 0.25), (0.16, 0.17, 0.18)] (
        interpolation = "uniform"
    )
}

)");
  EXPECT_THAT([&] { (void)create_display_color_primvar(mesh, "perFace"); },
              ThrowsMessage<AuthoringError>(StrEq("invalid interpolation: perFace")));
}

TEST(GeomReferences, PrependByAssetPathAlone) {
  Scene s;
  Prim body = s.stage->define_prim(P("/Car/Geometry/body"), "Xform");
  add_reference(body, "./geometry/front-body shell.usdc");
  add_reference(body, "./geometry/front-body shell.usdc");  // not added twice
  EXPECT_EQ(s.text(), R"(#usda 1.0

def "Car"
{
    def "Geometry"
    {
        def Xform "body" (
            prepend references = @./geometry/front-body shell.usdc@
        )
        {
        }
    }
}

)");
  EXPECT_THROW(add_reference(body, "bad\npath.usdc"), AuthoringError);
  EXPECT_EQ(s.layer->prim_at_path(P("/Car/Geometry/body"))->references().prepended.size(), 1u);
}

}  // namespace
}  // namespace usd::geom
