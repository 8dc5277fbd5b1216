#include "engine/tree_store/page_store/lru_cache.h"
#include "tests/support/test_seed.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace vorn {
namespace {

std::vector<uint64_t> evict_all(LruCache<int>& cache) {
  std::vector<uint64_t> order;
  while (auto evicted = cache.evict_one()) order.push_back(evicted->first);
  return order;
}

TEST(LruCache, EvictsInInsertionOrderWhenNothingWasAccessed) {
  LruCache<int> cache;
  for (uint64_t key : {30, 10, 20}) EXPECT_FALSE(cache.insert(key, static_cast<int>(key)).has_value());
  EXPECT_EQ(evict_all(cache), (std::vector<uint64_t>{30, 10, 20}));
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(cache.queue_len(), 0u);
}

TEST(LruCache, AccessedEntryGetsASecondChance) {
  LruCache<int> cache;
  cache.insert(1, 1);
  cache.insert(2, 2);
  cache.insert(3, 3);
  ASSERT_NE(cache.get(1), nullptr);
  auto evicted = cache.evict_one();
  ASSERT_TRUE(evicted.has_value());
  EXPECT_EQ(evicted->first, 2u);
  EXPECT_EQ(evicted->second, 2);
  // Key 1 lost its flag on the way to the back, so it now comes after 3.
  EXPECT_EQ(evict_all(cache), (std::vector<uint64_t>{3, 1}));
}

TEST(LruCache, InsertOverPresentKeyReplacesValueClearsFlagAndKeepsPlace) {
  LruCache<int> cache;
  cache.insert(1, 10);
  cache.insert(2, 20);
  ASSERT_NE(cache.get(1), nullptr);
  auto old = cache.insert(1, 11);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, 10);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.queue_len(), 2u);
  auto evicted = cache.evict_one();
  ASSERT_TRUE(evicted.has_value());
  EXPECT_EQ(evicted->first, 1u);
  EXPECT_EQ(evicted->second, 11);
}

TEST(LruCache, RemoveReturnsValueAndLeavesNoEvictableTrace) {
  LruCache<int> cache;
  cache.insert(1, 10);
  cache.insert(2, 20);
  auto removed = cache.remove(1);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 10);
  EXPECT_FALSE(cache.remove(1).has_value());
  EXPECT_EQ(cache.get(1), nullptr);
  EXPECT_EQ(evict_all(cache), (std::vector<uint64_t>{2}));
}

TEST(LruCache, EvictingFromEmptyCacheClearsStaleKeys) {
  LruCache<int> cache;
  cache.insert(1, 1);
  cache.insert(2, 2);
  cache.insert(3, 3);
  cache.remove(1);
  cache.remove(2);
  cache.remove(3);
  EXPECT_FALSE(cache.evict_one().has_value());
  EXPECT_EQ(cache.queue_len(), 0u);
}

TEST(LruCache, RemoveCompactsAQueueMoreThanTwiceTheEntries) {
  LruCache<int> cache;
  for (uint64_t key = 0; key < 4; ++key) cache.insert(key, 0);
  cache.remove(3);  // 4 items for 3 entries: nothing to do
  EXPECT_EQ(cache.queue_len(), 4u);
  cache.remove(2);  // 4 items for 2 entries: nothing to do
  EXPECT_EQ(cache.queue_len(), 4u);
  // 4 items for 1 entry: the front two (0 stale, 1 live) are looked at.
  cache.remove(0);
  EXPECT_EQ(cache.queue_len(), 3u);
  EXPECT_EQ(evict_all(cache), (std::vector<uint64_t>{1}));
}

// Long enough that the queue drops the items before its head several times over while
// accessed entries go round to its back.
TEST(LruCache, ALongQueueKeepsItsOrderThroughEvictions) {
  LruCache<int> cache;
  constexpr uint64_t KEYS = 1000;
  for (uint64_t key = 0; key < KEYS; ++key) cache.insert(key, static_cast<int>(key));
  for (uint64_t key = 0; key < KEYS; key += 3) ASSERT_NE(cache.get(key), nullptr);
  std::vector<uint64_t> expected;
  for (uint64_t key = 0; key < KEYS; ++key)
    if (key % 3 != 0) expected.push_back(key);
  for (uint64_t key = 0; key < KEYS; key += 3) expected.push_back(key);
  EXPECT_EQ(evict_all(cache), expected);
  EXPECT_EQ(cache.queue_len(), 0u);
}

// A key removed and inserted again must have one live place in the queue, at the back,
// so that it keeps its second chance.
TEST(LruCache, ReinsertedKeyHasOnePlaceInTheQueue) {
  LruCache<int> cache;
  cache.insert(7, 1);
  cache.insert(8, 1);
  cache.remove(7);
  cache.insert(7, 2);
  ASSERT_NE(cache.get(7), nullptr);
  cache.insert(9, 1);
  // Order of live places: 8, 7 (accessed), 9. The stale front item of 7 must not evict it.
  EXPECT_EQ(evict_all(cache), (std::vector<uint64_t>{8, 9, 7}));
}

TEST(LruCache, ReinsertingTheSameKeyAgainAndAgainYieldsItOnce) {
  LruCache<int> cache;
  cache.insert(1, 0);
  for (int round = 0; round < 100; ++round) {
    cache.remove(5);
    cache.insert(5, round);
  }
  EXPECT_LE(cache.queue_len(), 4u);
  EXPECT_EQ(evict_all(cache), (std::vector<uint64_t>{1, 5}));
}

// Against a map: whatever the mix of operations, values match, every evicted key was
// present, and draining by eviction returns each remaining key exactly once.
TEST(LruCache, RandomOperationsAgreeWithAMap) {
  const uint64_t seed = test_support::test_seed();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937 random(seed);
  LruCache<int> cache;
  std::map<uint64_t, int> model;
  for (int step = 0; step < 5000; ++step) {
    const uint64_t key = random() % 32;
    const int value = static_cast<int>(random());
    switch (random() % 4) {
      case 0: {
        auto old = cache.insert(key, value);
        auto it = model.find(key);
        ASSERT_EQ(old.has_value(), it != model.end());
        if (old) {
          ASSERT_EQ(*old, it->second);
        }
        model[key] = value;
        break;
      }
      case 1: {
        auto removed = cache.remove(key);
        auto it = model.find(key);
        ASSERT_EQ(removed.has_value(), it != model.end());
        if (removed) {
          ASSERT_EQ(*removed, it->second);
          model.erase(it);
        }
        break;
      }
      case 2: {
        const int* found = cache.get(key);
        auto it = model.find(key);
        ASSERT_EQ(found != nullptr, it != model.end());
        if (found) {
          ASSERT_EQ(*found, it->second);
        }
        break;
      }
      default: {
        auto evicted = cache.evict_one();
        ASSERT_EQ(evicted.has_value(), !model.empty());
        if (evicted) {
          auto it = model.find(evicted->first);
          ASSERT_NE(it, model.end());
          ASSERT_EQ(evicted->second, it->second);
          model.erase(it);
        }
        break;
      }
    }
    ASSERT_EQ(cache.size(), model.size());
    ASSERT_GE(cache.queue_len(), cache.size());
  }
  std::map<uint64_t, int> drained;
  while (auto evicted = cache.evict_one()) ASSERT_TRUE(drained.emplace(evicted->first, evicted->second).second);
  EXPECT_EQ(drained, model);
}

}  // namespace
}  // namespace vorn
