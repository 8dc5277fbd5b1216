/*
 * Checks the arithmetic that decides when a tree page must split and where. Computed sizes are
 * compared with worked numbers and with what the page writers really produce, so an estimate and a
 * written page cannot drift apart. The split decisions are tried at the exact page size and entry
 * limits, and the split points must leave both halves non-empty and small enough to count.
 */
#include "engine/tree_store/btree_base/split_rules.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/tree_store/btree_base/branch_page_writer.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using test_support::internal_failure_text;

const TreeShape VARIABLE{test_support::bytewise, std::nullopt, std::nullopt};
const TreeShape FIXED5_VARIABLE{test_support::bytewise, 5, std::nullopt};
const TreeShape FIXED5_FIXED3{test_support::bytewise, 5, 3};

TEST(PageSize, LeafSizeCountsOneOffsetPerVariableColumn) {
  const struct {
    TreeShape shape;
    size_t pairs;
    uint64_t key_bytes;
    uint64_t value_bytes;
    uint64_t size;
  } cases[] = {
      // Keys of 5, 6 and 7 bytes, values of 10, 0 and 20.
      {VARIABLE, 3, 18, 30, 76},
      {FIXED5_VARIABLE, 3, 15, 30, 4 + 12 + 15 + 30},
      {FIXED5_FIXED3, 3, 15, 9, 4 + 15 + 9},
      {TreeShape{test_support::bytewise, std::nullopt, 8}, 2, 3, 16, 4 + 8 + 3 + 16},
      {VARIABLE, 0, 0, 0, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leaf_size(c.shape, c.pairs, c.key_bytes, c.value_bytes), c.size);
  }
}

TEST(PageSize, BranchSizeCountsTwentyFourOrTwentyEightBytesPerKey) {
  // Two variable keys give 32 + 2 * 28 + 7 = 95. Fixed-width keys need no end offset, so the next
  // case is 32 + 2 * 24 + 10 = 90.
  EXPECT_EQ(branch_size(VARIABLE, 2, 7), 95u);
  EXPECT_EQ(branch_size(FIXED5_VARIABLE, 2, 10), 90u);
  EXPECT_EQ(branch_size(VARIABLE, 1, 3), 63u);
}

TEST(PageSize, WritersEndTheirDataExactlyAtTheComputedSize) {
  const test_support::Bytes key(5, 7);
  const test_support::Bytes value(3, 9);
  for (const TreeShape& shape : {VARIABLE, FIXED5_VARIABLE, FIXED5_FIXED3}) {
    SCOPED_TRACE(shape.keys_variable() ? "variable keys" : "fixed keys");
    test_support::Bytes page(256, 0);
    const LeafPair pairs[] = {{key, value}, {key, value}, {key, value}};
    EXPECT_EQ(write_leaf_page(page, shape, pairs), leaf_size(shape, 3, 15, 9));

    // Two keys separate three children, so there is always one child more than keys. The branch is
    // written over the leaf in the same buffer, as only the returned end matters.
    const BranchChild children[] = {{}, {}, {}};
    const std::span<const uint8_t> keys[] = {key, key};
    EXPECT_EQ(write_branch_page(page, shape, children, keys), branch_size(shape, 2, 10));
  }
}

TEST(SplitDecision, LeafSplitsOnlyWithTwoPairsOverAPageOrTooManyToCount) {
  const struct {
    size_t pairs;
    uint64_t size;
    bool split;
  } cases[] = {
      {1, 100000, false},  // one huge pair goes to a page of higher order
      {2, 4097, true},
      {2, 4096, false},
      {MAX_PAGE_ENTRIES, 100, false},
      {MAX_PAGE_ENTRIES + 1, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pairs << " pairs, " << c.size << " bytes");
    EXPECT_EQ(leaf_needs_split(c.pairs, c.size, 4096), c.split);
  }
}

TEST(SplitDecision, BranchSplitsOnlyWithThreeKeysOverAPageOrTooManyToCount) {
  const struct {
    size_t keys;
    uint64_t size;
    bool split;
  } cases[] = {
      {2, 100000, false},
      {3, 4097, true},
      {3, 4096, false},
      {MAX_PAGE_ENTRIES + 1, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.keys << " keys, " << c.size << " bytes");
    EXPECT_EQ(branch_needs_split(c.keys, c.size, 4096), c.split);
  }
}

// Pairs whose key plus value lengths are `sizes`, all in the value.
std::vector<LeafPair> pairs_of_sizes(const std::vector<size_t>& sizes, const test_support::Bytes& backing) {
  std::vector<LeafPair> pairs;
  // The values are views into the backing buffer and share its bytes, so it must outlive the pairs
  // and be at least as long as the largest size.
  for (size_t size : sizes) pairs.push_back(LeafPair{{}, std::span(backing).first(size)});
  return pairs;
}

TEST(LeafSplitPoint, LeftTakesTheFewestPairsReachingHalfTheBytes) {
  const test_support::Bytes backing(1000, 0);
  const struct {
    std::vector<size_t> sizes;
    size_t left;
  } cases[] = {
      {{10, 10, 10, 10}, 2}, {{100, 1, 1}, 1}, {{1, 1, 100}, 2}, {{3, 4}, 1},
      {{100, 1}, 1},         {{1, 100}, 1},    {{0, 0, 0}, 1},   {{6, 6, 6, 6, 6}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sizes));
    EXPECT_EQ(leaf_split_point(pairs_of_sizes(c.sizes, backing)), c.left);
  }
}

TEST(LeafSplitPoint, NeitherHalfHoldsMoreThanAPageCanCount) {
  const test_support::Bytes backing(1 << 20, 0);
  const size_t small = 70000;
  for (bool huge_first : {false, true}) {
    SCOPED_TRACE(huge_first ? "huge pair first" : "huge pair last");
    std::vector<size_t> sizes(small, 1);
    // The huge pair outweighs all the small ones together, so bytes alone would put nearly every
    // pair on one side. The entry limit must then move the split point, up when the huge pair is
    // first and down when it is last.
    sizes.insert(huge_first ? sizes.begin() : sizes.end(), backing.size());
    const size_t left = leaf_split_point(pairs_of_sizes(sizes, backing));
    EXPECT_LE(left, MAX_PAGE_ENTRIES);
    EXPECT_LE(sizes.size() - left, MAX_PAGE_ENTRIES);
    EXPECT_EQ(left, huge_first ? sizes.size() - MAX_PAGE_ENTRIES : MAX_PAGE_ENTRIES);
  }
}

TEST(LeafSplitPoint, NeedsTwoPairs) {
  const test_support::Bytes backing(10, 0);
  EXPECT_EQ(internal_failure_text([&] { (void)leaf_split_point(pairs_of_sizes({5}, backing)); }),
            "assertion failed: num_pairs >= 2");
}

TEST(BranchSplitPoint, MiddleKeyMovesUp) {
  const struct {
    size_t keys;
    // Index of the key that moves up, which is also the number of keys left of it. Of 4 keys, key
    // 2 moves up, leaving 2 on the left and 1 on the right. The last case fills both sides to the
    // limit.
    size_t up;
  } cases[] = {{3, 1}, {4, 2}, {5, 2}, {6, 3}, {2 * MAX_PAGE_ENTRIES + 1, MAX_PAGE_ENTRIES}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const size_t d = branch_split_point(c.keys);
    EXPECT_EQ(d, c.up);
    EXPECT_LE(d, MAX_PAGE_ENTRIES);
    EXPECT_LE(c.keys - d - 1, MAX_PAGE_ENTRIES);
  }
  EXPECT_EQ(internal_failure_text([] { (void)branch_split_point(2); }),
            "assertion failed: self.keys.len() >= 3");
}

}  // namespace
}  // namespace vorn
