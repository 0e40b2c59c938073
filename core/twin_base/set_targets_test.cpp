#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "core/twin_base/test_host.h"
#include "core/twin_base/twin_base.h"
#include "core/twin_model/twin_model.h"
#include "platform/schema_migration.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"
#include "usd/value.h"

namespace core::twin_base {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testing::Host;

struct Sample {
  test_support::TempDir dir{"twin_base_targets"};
  std::filesystem::path root = testing::copy_sedan(dir);
  std::filesystem::path design = root.parent_path() / "layers" / "design_intent.usda";
  Host twin{root, core::twin_model::load_product(root)};
};

// The default value of `attribute` on the layer's spec of /Sedan_A, read
// from the file; null when there is none.
base::Record authored(const std::filesystem::path& layer_path, const std::string& attribute) {
  std::shared_ptr<usd::Layer> layer = usd::find_or_open_layer(layer_path);
  const usd::PrimSpec* spec = layer->prim_at_path(usd::Path::from_string("/Sedan_A"));
  const usd::AttributeSpec* attr = spec ? spec->attribute(attribute) : nullptr;
  if (attr == nullptr || !attr->default_value()) return nullptr;
  return platform::value_to_record(*attr->default_value());
}

TEST(SetTargets, DragTargetReachesBothNamesAndTheReload) {
  Sample s;
  const std::string design_before = test_support::read_text(s.design);
  EXPECT_EQ(s.twin.vehicle()["target_cd"], 0.26);  // the namespaced design value wins

  const base::Record update = s.twin.set_targets(base::Record::parse(R"({"cd": 0.3})"));
  EXPECT_EQ(update.dump(), R"({"status":"updated","targets":{"cd":0.3}})");
  EXPECT_EQ(authored(s.root, "targetCd"), 0.3);
  EXPECT_EQ(authored(s.root, "ovimel:target:cd"), 0.3);
  EXPECT_EQ(test_support::read_text(s.design), design_before);  // the sublayer keeps its values
  EXPECT_EQ(s.twin.vehicle()["target_cd"], 0.3);
  EXPECT_EQ(s.twin.targets()["cd"], 0.3);
}

TEST(SetTargets, TextValuesUnknownAndAbsentKeywords) {
  Sample s;
  // cm_pitch exists (in the design layer); "wing" is not a keyword; the text is reported as given.
  const base::Record update =
      s.twin.set_targets(base::Record::parse(R"({"wing": 2, "cd": " 0.30 ", "cm_pitch": -0.01})"));
  EXPECT_EQ(update.dump(), R"({"status":"updated","targets":{"cd":" 0.30 ","cm_pitch":-0.01}})");
  EXPECT_EQ(authored(s.root, "targetCd"), 0.3);
  EXPECT_EQ(s.twin.vehicle()["target_cm"], -0.01);

  // The sample has no cmTolerance: nothing is created, the keyword is not reported.
  const std::string root_before = test_support::read_text(s.root);
  EXPECT_EQ(s.twin.set_targets(base::Record::parse(R"({"cm_tolerance": 0.005})"))["targets"], base::Record::object());
  EXPECT_EQ(s.twin.set_targets(base::Record::object()).dump(), R"({"status":"updated","targets":{}})");
  EXPECT_EQ(test_support::read_text(s.root), root_before);
  EXPECT_THAT(root_before, Not(HasSubstr("cmTolerance")));
}

TEST(SetTargets, ToleranceKeywordsWriteWhatTheReaderReads) {
  Sample s;
  const base::Record update =
      s.twin.set_targets(base::Record::parse(R"({"cd_tolerance": 0.015, "cl_tolerance": "0.03"})"));
  EXPECT_EQ(update["targets"].dump(), R"({"cd_tolerance":0.015,"cl_tolerance":"0.03"})");
  EXPECT_EQ(s.twin.targets()["target_cd_tol"], 0.015);
  EXPECT_EQ(s.twin.targets()["target_cl_tol"], 0.03);

  // A product that carries the older tolerance names gets those too, and a
  // float attribute gets a float.
  test_support::TempDir dir("twin_base_targets");
  const auto root = dir.write("p/p.usda", R"(#usda 1.0
(
    defaultPrim = "Sedan_A"
)

def Xform "Sedan_A"
{
    float targetCl = 0.02
    double targetClTolerance = 0.01
    double targetCmPitchTolerance = 0.01
    double cmTolerance = 0.01
}
)");
  Host plain(root, core::twin_model::load_product(root));
  const base::Record result =
      plain.set_targets(base::Record::parse(R"({"cl": 0.1, "cl_tolerance": 0.05, "cm_tolerance": 0.004})"));
  EXPECT_EQ(result["targets"].dump(), R"({"cl":0.1,"cl_tolerance":0.05,"cm_tolerance":0.004})");
  EXPECT_EQ(authored(root, "targetCl"), static_cast<double>(0.1f));
  EXPECT_EQ(plain.vehicle()["target_cl"], static_cast<double>(0.1f));
  EXPECT_EQ(authored(root, "targetClTolerance"), 0.05);
  EXPECT_EQ(authored(root, "clTolerance"), nullptr);  // absent: not created
  EXPECT_EQ(authored(root, "targetCmPitchTolerance"), 0.004);
  EXPECT_EQ(plain.vehicle()["target_cm_tol"], 0.004);
}

TEST(SetTargets, ABadValueChangesNothing) {
  Sample s;
  const std::string root_before = test_support::read_text(s.root);
  const base::Record vehicle_before = s.twin.vehicle();
  // Held open, as another part of the process might: it must stay clean.
  const std::shared_ptr<usd::Layer> held = usd::find_or_open_layer(s.root);

  EXPECT_THAT([&] { (void)s.twin.set_targets(base::Record::parse(R"({"cd": 0.3, "cl": "abc"})")); },
              ThrowsMessage<base::ValueError>(StrEq("could not convert string to float: 'abc'")));
  EXPECT_THAT([&] { (void)s.twin.set_targets(base::Record::parse(R"({"cd": null})")); },
              ThrowsMessage<base::TypeError>(StrEq("float() argument must be a string or a real number, not 'NoneType'")));
  EXPECT_FALSE(held->dirty());
  EXPECT_EQ(authored(s.root, "targetCd"), nullptr);
  EXPECT_EQ(test_support::read_text(s.root), root_before);
  EXPECT_EQ(s.twin.vehicle(), vehicle_before);

  // A bad value for a keyword that is skipped anyway is never converted.
  EXPECT_EQ(s.twin.set_targets(base::Record::parse(R"({"wing": "abc", "cm_tolerance": "abc"})"))["targets"],
            base::Record::object());
  EXPECT_THAT([&] { (void)s.twin.set_targets(base::Record::array()); },
              ThrowsMessage<base::TypeError>(StrEq("targets must be a dict, not 'list'")));
}

TEST(SetTargets, RootWithoutDefaultPrim) {
  test_support::TempDir dir("twin_base_targets");
  const auto root = dir.write("p/p.usda", "#usda 1.0\n\ndef Xform \"Car\"\n{\n    double targetCd = 0.3\n}\n");
  Host twin(root, base::Record::object());
  EXPECT_THAT([&] { (void)twin.set_targets(base::Record::parse(R"({"cd": 0.2})")); },
              ThrowsMessage<base::RuntimeError>(StrEq("No default prim in " + root.string())));
}

}  // namespace
}  // namespace core::twin_base
