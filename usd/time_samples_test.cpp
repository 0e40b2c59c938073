#include "usd/time_samples.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "usd/compose.h"
#include "usd/errors.h"
#include "usd/layer.h"
#include "usd/usda_parser.h"
#include "usd/usda_writer.h"

namespace usd {
namespace {

using ::testing::ElementsAre;

TEST(TimeSamples, OneKindIsAPlainArrayAndAnOddSampleTurnsItIntoValues) {
  TimeSamples s;
  s.set(10, Value(2.0));
  s.set(0, Value(1.0));  // before the first: inserted in time order
  s.set(5, Value(1.5));
  s.set(5, Value(1.25));  // same time: replaced
  ASSERT_NE(s.typed<double>(), nullptr);
  EXPECT_THAT(*s.typed<double>(), ElementsAre(1.0, 1.25, 2.0));
  EXPECT_THAT(s.times(), ElementsAre(0.0, 5.0, 10.0));
  EXPECT_EQ(s.begin()->first, 0.0);
  EXPECT_EQ(s.at(10).get<double>(), 2.0);
  EXPECT_THROW((void)s.at(7), std::out_of_range);
  EXPECT_EQ(s.find(7), TimeSamples::npos);
  EXPECT_EQ(s.lower_bound(7), 2u);

  const TimeSamples plain = s;
  s.set(20, Value::block());
  EXPECT_EQ(s.typed<double>(), nullptr);
  EXPECT_TRUE(s.is_block(3));
  EXPECT_TRUE(s.erase(20));
  EXPECT_FALSE(s.erase(20));
  EXPECT_EQ(s, plain);  // held differently, equal samples

  // A role is kept for the whole array; another role or kind falls back.
  TimeSamples points;
  points.set(0, Value::make(Vec3f{1, 2, 3}, "point3f"));
  points.set(1, Value::make(Vec3f{4, 5, 6}, "point3f"));
  ASSERT_NE(points.typed<Vec3f>(), nullptr);
  EXPECT_EQ(points.role(), "point3f");
  EXPECT_EQ(points.value(1).type_name(), "point3f");
  points.set(2, Value::make(Vec3f{7, 8, 9}, "color3f"));
  EXPECT_EQ(points.typed<Vec3f>(), nullptr);
  EXPECT_EQ(points.value(0).type_name(), "point3f");
  EXPECT_EQ(points.value(2).type_name(), "color3f");

  std::vector<double> seen;
  for (const auto& [time, value] : points) seen.push_back(time + value.get<Vec3f>()[0]);
  EXPECT_THAT(seen, ElementsAre(1.0, 5.0, 9.0));
  EXPECT_THROW(points.set(std::numeric_limits<double>::quiet_NaN(), Value::make(Vec3f{})), UsdError);
}

TEST(TimeSamples, SeriesSortsKeepsTheLastOfEqualTimesAndChecksItsInput) {
  TimeSamples s = TimeSamples::series<float>({3, 1, 2, 1}, {30, 10, 20, 11});
  EXPECT_THAT(s.times(), ElementsAre(1.0, 2.0, 3.0));
  ASSERT_NE(s.typed<float>(), nullptr);
  EXPECT_THAT(*s.typed<float>(), ElementsAre(11.0f, 20.0f, 30.0f));

  TimeSamples mixed = TimeSamples::series({2, 1}, std::vector<Value>{Value("b"), Value::block()});
  EXPECT_TRUE(mixed.is_block(0));
  EXPECT_EQ(mixed.value(1).get<std::string>(), "b");
  EXPECT_NE(TimeSamples::series({0, 1}, std::vector<Value>{Value(1.0), Value(2.0)}).typed<double>(), nullptr);

  EXPECT_THAT([] { (void)TimeSamples::series<double>({1, 2}, {1}); },
              ::testing::ThrowsMessage<UsdError>(
                  ::testing::StrEq("time samples need one value per time: 2 times, 1 values")));
  EXPECT_THROW((void)TimeSamples::series<double>({1, std::numeric_limits<double>::infinity()}, {1, 2}), UsdError);
  EXPECT_THROW((void)TimeSamples::series<Vec3f>({1}, {{1, 2, 3}}, "color3d"), UsdError);  // role of another kind
}

TEST(TimeSamples, AttributeSeriesAreCheckedInterpolatedAndWrittenAsSamplesOneByOne) {
  auto layer = Layer::create_anonymous();
  PrimSpec& prim = layer->define_prim(Path::from_string("/A"), "Scope");
  AttributeSpec& series = prim.create_attribute("series", "double");
  series.set_time_samples(TimeSamples::series<double>({0, 20, 10, 1e-7}, {0, 200, 100, -0.5}));
  EXPECT_THROW(prim.create_attribute("wrong", "double").set_time_samples(TimeSamples::series<float>({0}, {1})),
               AuthoringError);

  // The same samples one at a time, held as Values (a block came and went).
  AttributeSpec& one_by_one = prim.create_attribute("one_by_one", "double");
  one_by_one.set_time_sample(30, Value::block());
  for (double t : {0.0, 20.0, 10.0, 1e-7}) one_by_one.set_time_sample(t, series.time_samples().at(t));
  one_by_one.remove_time_sample(30);
  ASSERT_EQ(one_by_one.time_samples().typed<double>(), nullptr);
  EXPECT_EQ(one_by_one.time_samples(), series.time_samples());

  const std::string text = write_usda(*layer);
  const std::string samples =
      "timeSamples = {\n        0: 0,\n        1e-07: -0.5,\n        10: 100,\n        20: 200,\n    }\n";
  EXPECT_NE(text.find("double series.timeSamples = {\n        0: 0,"), std::string::npos) << text;
  EXPECT_NE(text.find("series." + samples), std::string::npos) << text;
  EXPECT_NE(text.find("one_by_one." + samples), std::string::npos) << text;

  auto back = Layer::create_anonymous();
  parse_usda(text, "back.usda", *back);
  const TimeSamples& read = back->prim_at_path(Path::from_string("/A"))->attribute("series")->time_samples();
  EXPECT_NE(read.typed<double>(), nullptr);
  EXPECT_EQ(read, series.time_samples());
  EXPECT_EQ(sample_value(read, 15)->get<double>(), 150);
  EXPECT_EQ(sample_value(read, -1)->get<double>(), 0);
  EXPECT_EQ(write_usda(*back), text);
}

}  // namespace
}  // namespace usd
