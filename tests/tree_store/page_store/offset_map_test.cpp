#include "engine/tree_store/page_store/offset_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

namespace vorn {
namespace {

// The map against std::map under random inserts, erases and lookups. Keys come from a
// small set of page-aligned offsets, so probe runs collide, wrap around the array and
// are cut by erasures often; every key present must stay findable after each step.
TEST(OffsetMap, MatchesAModelUnderRandomChanges) {
  for (const uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    OffsetMap<uint64_t> map;
    std::map<uint64_t, uint64_t> model;
    for (int step = 0; step < 20000; ++step) {
      const uint64_t key = (rng() % 300) * 4096;
      switch (rng() % 3) {
        case 0: {
          const auto [value, inserted] = map.try_emplace(key, key + 1);
          ASSERT_EQ(inserted, model.emplace(key, key + 1).second);
          ASSERT_EQ(*value, model.at(key));
          break;
        }
        case 1:
          ASSERT_EQ(map.erase(key), model.erase(key) == 1);
          break;
        default: {
          const uint64_t* found = map.find(key);
          const auto it = model.find(key);
          ASSERT_EQ(found != nullptr, it != model.end());
          if (found != nullptr) {
            ASSERT_EQ(*found, it->second);
          }
        }
      }
      ASSERT_EQ(map.size(), model.size());
      if (step % 997 == 0) {
        for (const auto& [k, v] : model) ASSERT_NE(map.find(k), nullptr) << "lost key " << k;
        size_t seen = 0;
        map.for_each([&](uint64_t k, const uint64_t& v) {
          EXPECT_EQ(model.at(k), v);
          ++seen;
          return true;
        });
        ASSERT_EQ(seen, model.size());
      }
    }
  }
}

TEST(OffsetMap, PresentKeyKeepsItsValueAndClearEmpties) {
  OffsetMap<int> map;
  EXPECT_EQ(map.find(0), nullptr);
  EXPECT_TRUE(map.try_emplace(0, 7).second);
  const auto [value, inserted] = map.try_emplace(0, 9);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(*value, 7);
  EXPECT_FALSE(map.erase(4096));
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(0), nullptr);
}

}  // namespace
}  // namespace vorn
