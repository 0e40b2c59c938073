#include "bench/usd_bench/bench_layers.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "usd/layer.h"
#include "usd/path.h"
#include "usd/usda_writer.h"

namespace bench {
namespace {

constexpr int kPoints = 1'000'000;
constexpr int kFaces = 1'000'000;
constexpr int kSignals = 20;
constexpr int kSamples = 100'000;
constexpr int kParts = 10'000;

template <class T>
void append_number(std::string& out, T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string signal_mesh_text() {
  std::string s;
  s.reserve(150u << 20);
  s += "#usda 1.0\n(\n    defaultPrim = \"Vehicle\"\n    timeCodesPerSecond = 100\n)\n\n";
  s += "def Xform \"Vehicle\"\n{\n    def Mesh \"Body\"\n    {\n";
  s += "        int[] faceVertexCounts = [";
  for (int i = 0; i < kFaces; ++i) s += i == 0 ? "4" : ", 4";
  s += "]\n        int[] faceVertexIndices = [";
  for (int i = 0; i < kFaces; ++i) {
    for (int k = 0; k < 4; ++k) {
      if (i != 0 || k != 0) s += ", ";
      append_number(s, (i + k) % kPoints);
    }
  }
  s += "]\n        point3f[] points = [";
  for (int i = 0; i < kPoints; ++i) {
    if (i != 0) s += ", ";
    s += '(';
    append_number(s, static_cast<float>(i % 1000) * 0.013f);
    s += ", ";
    append_number(s, static_cast<float>(i / 1000) * 0.007f);
    s += ", ";
    append_number(s, std::sin(static_cast<float>(i) * 0.001f));
    s += ')';
  }
  s += "]\n    }\n\n    def Scope \"Signals\"\n    {\n";
  for (int k = 0; k < kSignals; ++k) {
    s += "        double signal_";
    append_number(s, k);
    s += ".timeSamples = {\n";
    for (int i = 0; i < kSamples; ++i) {
      s += "            ";
      append_number(s, i);
      s += ": ";
      append_number(s, std::sin(i * 0.01 + k) * 100.0);
      s += ",\n";
    }
    s += "        }\n";
  }
  s += "    }\n}\n\n";
  return s;
}

// "<prefix><n>", n with five digits, and `suffix`.
std::string numbered(std::string_view prefix, int n, std::string_view suffix = {}) {
  char buf[64];
  const int length = std::snprintf(buf, sizeof buf, "%.*s%05d%.*s", static_cast<int>(prefix.size()), prefix.data(), n,
                                   static_cast<int>(suffix.size()), suffix.data());
  return std::string(buf, static_cast<std::size_t>(length));
}

usd::Reference reference(std::string asset, std::string_view prim) {
  usd::Reference r;
  r.asset_path = std::move(asset);
  r.prim_path = usd::Path::from_string(prim);
  return r;
}

// One part: an Xform placed in the product, with a Mesh of a small box.
void add_part(usd::PrimSpec& product, int n) {
  const auto x = static_cast<float>(n % 100);
  const auto y = static_cast<float>(n / 100);
  usd::PrimSpec& part = product.add_child(numbered("Part_", n), usd::Specifier::def, "Xform");
  part.set_field("kind", usd::Value(usd::Token{"component"}));
  part.set_documentation(numbered("Part P-", n, " of the product structure"));
  usd::Dictionary data;
  data.set("partNumber", usd::Value(numbered("P-", n)));
  data.set("revision", usd::Value(n % 7));
  data.set("supplier", usd::Value(numbered("Supplier ", n % 13)));
  part.set_custom_data(std::move(data));
  part.list_op_field<usd::Reference>("references")
      .prepended.push_back(reference(numbered("./parts/part_", n % 500, ".usda"), "/Part"));
  part.create_attribute("xformOp:translate", "double3", {.custom = false})
      .set_default(usd::Value::make(usd::Vec3d{x * 0.25, y * 0.125, 0.5}));
  part.create_attribute("xformOp:rotateXYZ", "float3", {.custom = false})
      .set_default(usd::Value::make(usd::Vec3f{0, 0, x * 3.6f}));
  part.create_attribute("xformOpOrder", "token[]", {.custom = false, .uniform = true})
      .set_default(usd::Value::make(std::vector<usd::Token>{{"xformOp:translate"}, {"xformOp:rotateXYZ"}}));
  usd::AttributeSpec& mass = part.create_attribute("mass", "double");
  mass.set_default(usd::Value(1.5 + n * 0.001));
  mass.set_documentation("kg");
  part.create_attribute("material", "token").set_default(usd::Value(usd::Token{n % 2 ? "steel" : "aluminium"}));

  usd::PrimSpec& geom = part.add_child("Geom", usd::Specifier::def, "Mesh");
  geom.set_field("active", usd::Value(true));
  geom.list_op_field<usd::Reference>("references").prepended.push_back(reference("./shapes/box.usda", "/Box"));
  geom.create_attribute("faceVertexCounts", "int[]", {.custom = false})
      .set_default(usd::Value::make(std::vector<std::int32_t>{4, 4, 4, 4, 4, 4}));
  geom.create_attribute("faceVertexIndices", "int[]", {.custom = false})
      .set_default(usd::Value::make(std::vector<std::int32_t>{0, 1, 3, 2, 4, 6, 7, 5, 0, 4, 5, 1,
                                                              2, 3, 7, 6, 0, 2, 6, 4, 1, 5, 7, 3}));
  std::vector<usd::Vec3f> points;
  for (int k = 0; k < 8; ++k) {
    points.push_back({x + (k & 1 ? 0.2f : 0.0f), y + (k & 2 ? 0.1f : 0.0f), k & 4 ? 0.05f : 0.0f});
  }
  geom.create_attribute("points", "point3f[]", {.custom = false})
      .set_default(usd::Value::make(std::move(points), "point3f[]"));
  std::vector<usd::Vec3f> normals;
  for (int k = 0; k < 24; ++k) {
    const float sign = k % 8 < 4 ? -1.0f : 1.0f;
    normals.push_back({k / 8 == 0 ? sign : 0.0f, k / 8 == 1 ? sign : 0.0f, k / 8 == 2 ? sign : 0.0f});
  }
  usd::AttributeSpec& normal = geom.create_attribute("normals", "normal3f[]", {.custom = false});
  normal.set_default(usd::Value::make(std::move(normals), "normal3f[]"));
  normal.set_interpolation("faceVarying");
  std::vector<usd::Vec2f> st;
  for (int k = 0; k < 8; ++k) st.push_back({(k & 1) * 0.25f + x * 0.01f, (k & 2) * 0.125f + y * 0.01f});
  geom.create_attribute("primvars:st", "texCoord2f[]", {.custom = false})
      .set_default(usd::Value::make(std::move(st), "texCoord2f[]"));
  geom.create_attribute("extent", "float3[]", {.custom = false})
      .set_default(usd::Value::make(std::vector<usd::Vec3f>{{x, y, 0}, {x + 0.2f, y + 0.1f, 0.05f}}));
  usd::AttributeSpec& color = geom.create_attribute("primvars:displayColor", "color3f[]", {.custom = false});
  color.set_default(usd::Value::make(std::vector<usd::Vec3f>{{0.5f, 0.5f, 0.55f}}, "color3f[]"));
  color.set_interpolation("constant");
  geom.create_attribute("doubleSided", "bool", {.custom = false, .uniform = true}).set_default(usd::Value(true));
}

std::string product_text() {
  auto layer = usd::Layer::create_anonymous();
  layer->set_default_prim("Product");
  layer->set_meters_per_unit(0.001);
  layer->set_up_axis("Z");
  usd::PrimSpec& product = layer->define_prim(usd::Path::from_string("/Product"), "Xform");
  product.set_field("kind", usd::Value(usd::Token{"assembly"}));
  for (int n = 0; n < kParts; ++n) add_part(product, n);
  return usd::write_usda(*layer);
}

}  // namespace

const std::string& signal_mesh_layer_text() {
  static const std::string text = signal_mesh_text();
  return text;
}

const std::string& product_layer_text() {
  static const std::string text = product_text();
  return text;
}

std::string make_signal_mesh_layer_text() { return signal_mesh_text(); }

std::string make_product_layer_text() { return product_text(); }

}  // namespace bench
