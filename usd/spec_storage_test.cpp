// How specs are stored: pooled spec memory, interned names, and the
// dictionary reader's key look-up, which changes method as a dictionary grows.
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "usd/detail/interned.h"
#include "usd/detail/spec_pool.h"
#include "usd/layer.h"
#include "usd/usda_parser.h"

namespace usd {
namespace {

TEST(SpecPool, BlocksAreDistinctAlignedKeptAndReused) {
  // Enough blocks of each size to span several slabs, filled and checked.
  for (std::size_t bytes : {std::size_t{8}, std::size_t{144}, std::size_t{300}, detail::kMaxPooledBytes,
                            detail::kMaxPooledBytes + 1}) {
    std::vector<unsigned char*> blocks;
    for (int i = 0; i < 20'000; ++i) {
      auto* b = static_cast<unsigned char*>(detail::pool_allocate(bytes));
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b) % alignof(std::max_align_t), 0u);
      std::memset(b, i & 0xff, bytes);
      blocks.push_back(b);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      ASSERT_EQ(blocks[i][0], i & 0xff);
      ASSERT_EQ(blocks[i][bytes - 1], i & 0xff);
    }
    void* last = blocks.back();
    detail::pool_free(last, bytes);
    // The block just freed is the next one handed out (not under
    // AddressSanitizer, where every block is its own allocation).
    void* again = detail::pool_allocate(bytes);
#if !defined(__SANITIZE_ADDRESS__)
    if (bytes <= detail::kMaxPooledBytes) {
      EXPECT_EQ(again, last);
    }
#endif
    detail::pool_free(again, bytes);
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i) detail::pool_free(blocks[i], bytes);
  }
}

TEST(SpecPool, LayersBuiltOnSeveralThreadsAtOnce) {
  // Specs of layers built and dropped on several threads share the pool and
  // the name table.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int round = 0; round < 20; ++round) {
        auto layer = Layer::create_anonymous();
        PrimSpec& root = layer->add_root_prim("Root", Specifier::def, "Xform");
        for (int i = 0; i < 200; ++i) {
          PrimSpec& p = root.add_child("P" + std::to_string(i), Specifier::def, "Mesh");
          p.create_attribute("thread" + std::to_string(t) + ":size", "double").set_default(Value(1.0 * i));
          p.create_relationship("material:binding");
        }
        ASSERT_EQ(root.children().size(), 200u);
        ASSERT_EQ(root.child("P7")->attribute("thread" + std::to_string(t) + ":size")->default_value()->get<double>(),
                  7.0);
      }
    });
  }
  for (std::thread& th : threads) th.join();
}

TEST(InternedNames, OneCopyPerTextAndSpecsShareIt) {
  const std::string& a = detail::intern("xformOp:translate");
  EXPECT_EQ(&a, &detail::intern(std::string("xformOp:") + "translate"));
  EXPECT_NE(&a, &detail::intern("xformOp:rotateXYZ"));
  EXPECT_EQ(a, "xformOp:translate");

  auto layer = Layer::create_anonymous();
  PrimSpec& one = layer->add_root_prim("One", Specifier::def, "Xform");
  PrimSpec& two = layer->add_root_prim("Two", Specifier::def, "Xform");
  const AttributeSpec& x = one.create_attribute("xformOp:translate", "double3");
  const AttributeSpec& y = two.create_attribute("xformOp:translate", "double3");
  EXPECT_EQ(&x.name(), &y.name());
  EXPECT_EQ(&x.type_name(), &y.type_name());
  two.set_type_name("Mesh");
  EXPECT_EQ(one.type_name(), "Xform");
  EXPECT_EQ(two.type_name(), "Mesh");
  two.set_type_name("");
  EXPECT_EQ(two.type_name(), "");
}

TEST(DictionaryReader, RepeatedKeysReplaceInPlaceInSmallAndBigDictionaries) {
  // 40 keys pass the point where look-ups go through an index, and the
  // entries move as they grow; a repeated key, early and late, still
  // replaces its first entry.
  std::string text = "#usda 1.0\n(\n    customLayerData = {\n        int k0 = 1\n";
  for (int i = 1; i < 40; ++i) text += "        int k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  text += "        int k0 = 100\n        int k3 = 300\n        int k39 = 3900\n    }\n)\n";
  auto layer = Layer::create_anonymous();
  parse_usda(text, "big.usda", *layer);
  const Dictionary data = layer->custom_layer_data();
  ASSERT_EQ(data.entries.size(), 40u);
  EXPECT_EQ(data.entries[0].key, "k0");
  EXPECT_EQ(data.entries[0].value.get<std::int32_t>(), 100);
  EXPECT_EQ(data.entries[3].value.get<std::int32_t>(), 300);
  EXPECT_EQ(data.entries[39].value.get<std::int32_t>(), 3900);
  EXPECT_EQ(data.entries[20].value.get<std::int32_t>(), 20);

  auto small = Layer::create_anonymous();
  parse_usda("#usda 1.0\n(\n    customLayerData = {\n        int a = 1\n        int b = 2\n        int a = 3\n    }\n)\n",
             "small.usda", *small);
  const Dictionary s = small->custom_layer_data();
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[0].key, "a");
  EXPECT_EQ(s.entries[0].value.get<std::int32_t>(), 3);
}

}  // namespace
}  // namespace usd
