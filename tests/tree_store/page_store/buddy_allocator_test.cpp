/*
 * Checks BuddyAllocator, which hands out blocks of 2^order pages from a region that can grow and
 * shrink, first on small regions with known layouts and then against a plain per-page model under
 * random operations. Blocks are named by their index in units of their own size, so block 1 of
 * order 2 is pages 4 to 7, while lowest_free_block and lowest_free_run answer in pages. Many tests
 * compare whole records from to_bytes, which works because freed blocks merge back as far as they
 * can, leaving one layout for a given set of free pages. The random tests also replace the
 * allocator with its decoded copy after each step, so later steps run on decoded state.
 */
#include "engine/tree_store/page_store/buddy_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/base/internal_failure.h"
#include "tests/support/failure_text.h"
#include "tests/support/hex.h"
#include "tests/support/test_seed.h"

namespace vorn {
namespace {

using test_support::failure_text;
using test_support::hex;

BuddyAllocator round_trip(const BuddyAllocator& allocator) {
  Result<BuddyAllocator, EngineError> decoded = BuddyAllocator::from_bytes(allocator.to_bytes());
  // A record that the allocator wrote itself must decode, so a refusal stops the test outright
  // instead of being returned.
  if (decoded.is_err()) internal_failure(decoded.error().display());
  return decoded.take_value();
}

// Every free page, found by taking order-0 pages from a copy until none is left.
std::set<uint32_t> free_pages(BuddyAllocator allocator) {
  // The allocator came in by value, so draining it leaves the caller's untouched. The loop tests
  // whether a page was returned, not its number, so page 0 does not end it.
  std::set<uint32_t> pages;
  while (const auto page = allocator.alloc(0)) {
    if (!pages.insert(*page).second) internal_failure("page handed out twice");
  }
  return pages;
}

TEST(BuddyAllocator, NewRegionIsStoredAsLargestAlignedBlocks) {
  // Five pages split into block 0 of order 2 (pages 0 to 3) and page 4. The header is the maximum
  // order, the page count and four bitmap end offsets, so the bitmaps start at byte 24. A clear
  // bit means free: EF clears bit 4 at order 0, and FE clears bit 0 at order 2. Order 1 has no
  // free block, and order 3 has no bits at all, since five pages hold no block of eight.
  BuddyAllocator allocator = BuddyAllocator::create(5, 8);
  EXPECT_EQ(allocator.max_order(), 3);
  EXPECT_EQ(allocator.len(), 5u);
  EXPECT_EQ(allocator.to_bytes(),
            hex("03 00 00 00 05 00 00 00 2C 00 00 00 40 00 00 00 54 00 00 00 60 00 00 00"
                " 01 00 00 00 14 00 00 00 05 00 00 00 EF FF FF FF FF FF FF FF"
                " 01 00 00 00 14 00 00 00 02 00 00 00 FF FF FF FF FF FF FF FF"
                " 01 00 00 00 14 00 00 00 01 00 00 00 FE FF FF FF FF FF FF FF"
                " 01 00 00 00 0C 00 00 00 00 00 00 00"));
  EXPECT_EQ(allocator.free_pages_at_end(), 5u);
}

TEST(BuddyAllocator, ServesTheSmallestOrderAndSplitsOffTheLowerHalf) {
  BuddyAllocator allocator = BuddyAllocator::create(5, 8);
  // Page 4 is already free at order 0, so it goes before the larger block is touched. The next
  // request splits pages 0 to 3 and takes page 0, leaving page 1 and the pair 2 to 3. That pair is
  // block 1 of order 1, and page 1 goes last.
  EXPECT_EQ(allocator.alloc(0), 4u);
  EXPECT_EQ(allocator.alloc(0), 0u);
  EXPECT_EQ(allocator.alloc(1), 1u);
  EXPECT_EQ(allocator.alloc(0), 1u);
  EXPECT_FALSE(allocator.alloc(0).has_value());
  EXPECT_FALSE(allocator.alloc(4).has_value());
  EXPECT_EQ(allocator.free_pages_at_end(), 0u);
}

TEST(BuddyAllocator, FreeingBothHalvesMergesBackAndReportsTheOrder) {
  BuddyAllocator allocator = BuddyAllocator::create(8, 8);
  const std::vector<uint8_t> fresh = allocator.to_bytes();
  ASSERT_EQ(allocator.alloc(0), 0u);
  ASSERT_EQ(allocator.alloc(0), 1u);
  // Page 0 is still in use, so page 1 stays alone at order 0. Freeing page 0 then merges upwards
  // with page 1, with pages 2 to 3 and with pages 4 to 7, giving order 3.
  EXPECT_EQ(allocator.free(1, 0), 0);
  EXPECT_EQ(allocator.free(0, 0), 3);
  EXPECT_EQ(allocator.to_bytes(), fresh);
}

TEST(BuddyAllocator, BuddyBeyondTheRegionNeverMerges) {
  BuddyAllocator allocator = BuddyAllocator::create(5, 8);
  ASSERT_EQ(allocator.alloc(0), 4u);
  // The buddy of page 4 is page 5, which a region of five pages does not have, so the block stays
  // at order 0.
  EXPECT_EQ(allocator.free(4, 0), 0);
  EXPECT_EQ(allocator.to_bytes(), BuddyAllocator::create(5, 8).to_bytes());
}

struct DoubleFreeCase {
  const char* name;
  // Counted in blocks of the case's order, not in pages: 3 at order 1 is pages 6 and 7.
  uint32_t page_index;
  uint8_t order;
};

// Each case's free is a "double free" failure that leaves the allocator as it was.
void expect_double_frees_refused(BuddyAllocator& allocator, std::span<const DoubleFreeCase> cases) {
  // Taken once for all cases: since each must leave the record unchanged, they all start from the
  // same state.
  const std::vector<uint8_t> before = allocator.to_bytes();
  for (const DoubleFreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = failure_text([&] { allocator.free(c.page_index, c.order); });
    // A prefix test: rfind from position 0 can match only at the start, so the rest of the failure
    // text may vary.
    EXPECT_EQ(text.rfind("double free", 0), 0u) << text;
    EXPECT_EQ(allocator.to_bytes(), before);
  }
}

TEST(BuddyAllocator, DoubleFreeIsRefusedAndChangesNothing) {
  // Pages 0 and 2 to 3 in use; page 1 and pages 4 to 7 free.
  BuddyAllocator allocator = BuddyAllocator::create(8, 8);
  ASSERT_EQ(allocator.alloc(0), 0u);
  ASSERT_EQ(allocator.alloc(1), 1u);
  const DoubleFreeCase cases[] = {
      {"a block free at its own order", 1, 0},
      {"a block inside a free block", 5, 0},
      {"an order-1 block inside a free block", 3, 1},
      {"a block holding a free block", 0, 1},
      {"a block holding a free block of a higher order", 0, 3},
  };
  expect_double_frees_refused(allocator, cases);
  // An order above the maximum gets its own message, not the double free one.
  EXPECT_EQ(failure_text([&] { allocator.free(0, 4); }), "assertion failed: order <= self.max_order");
}

// In a region much shorter than its capacity, whose high orders hold no block, a block
// inside the free block at the region's end is still refused, and a used one there is
// freed back into it.
TEST(BuddyAllocator, DoubleFreeAtTheEndOfAShortRegionIsRefused) {
  // 40 pages: free blocks 0 to 31 (order 5) and 32 to 39 (order 3); orders 6 and up
  // hold nothing.
  BuddyAllocator allocator = BuddyAllocator::create(40, 1u << 12);
  const std::vector<uint8_t> all_free = allocator.to_bytes();
  const DoubleFreeCase cases[] = {
      {"a page inside the last free block", 35, 0},
      {"an order-1 block inside the last free block", 19, 1},
      {"the last free block itself", 4, 3},
      {"a page inside the first free block", 7, 0},
  };
  expect_double_frees_refused(allocator, cases);
  // Taking page 38 out of block 32 to 39 leaves 32 to 35, 36 to 37 and 39. Freeing it joins them
  // again in turn, and merging stops at order 3 because the next buddy, pages 40 to 47, lies
  // outside the region.
  allocator.mark_used(38, 0);
  EXPECT_NE(allocator.to_bytes(), all_free);
  allocator.free(38, 0);
  EXPECT_EQ(allocator.to_bytes(), all_free);
}

TEST(BuddyAllocator, MarkUsedSplitsTheFreeBlockAroundIt) {
  BuddyAllocator allocator = BuddyAllocator::create(8, 8);
  allocator.mark_used(5, 0);
  EXPECT_EQ(free_pages(allocator), (std::set<uint32_t>{0, 1, 2, 3, 4, 6, 7}));
  // Marking page 5 left page 4 alone, pages 6 to 7 as a pair and pages 0 to 3 as a block. The
  // smallest block that fits is served, so page 4 goes first although page 0 is lower.
  EXPECT_EQ(allocator.alloc(0), 4u);
  EXPECT_EQ(allocator.alloc(2), 0u);
  EXPECT_NE(failure_text([&] { allocator.mark_used(5, 0); }), test_support::NO_FAILURE);
  EXPECT_EQ(failure_text([&] { allocator.mark_used(0, 4); }), "assertion failed: order <= self.max_order");
}

TEST(BuddyAllocator, TakeSplitsOnlyAFreeBlockAndLowestFreeBlockSkipsSmallerOnes) {
  BuddyAllocator allocator = BuddyAllocator::create(16, 16);
  EXPECT_TRUE(allocator.take(5, 0));
  EXPECT_FALSE(allocator.take(5, 0));
  // Block 2 of order 1 is pages 4 and 5, and one used page is enough to refuse it. The next two
  // ask for a page past the region and an order above the maximum of 4; take answers false to
  // both, where mark_used fails on such an order.
  EXPECT_FALSE(allocator.take(2, 1));
  EXPECT_FALSE(allocator.take(16, 0));
  EXPECT_FALSE(allocator.take(0, 5));
  EXPECT_EQ(free_pages(allocator), (std::set<uint32_t>{0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(allocator.lowest_free_block(0), 0u);
  // The answer is a page number: the block found is number 1 of order 3, which starts at page 8.
  EXPECT_EQ(allocator.lowest_free_block(3), 8u);
  EXPECT_FALSE(allocator.lowest_free_block(4).has_value());
  EXPECT_FALSE(allocator.lowest_free_block(5).has_value());
  EXPECT_FALSE(allocator.take(1, 2));
  EXPECT_TRUE(allocator.take(0, 2));
  // Page 4 is free but alone, because page 5 is in use, so the first pair starts at page 6.
  EXPECT_EQ(allocator.lowest_free_block(1), 6u);
  EXPECT_EQ(allocator.lowest_free_block(2), 8u);
  // Freed, page 5 merges with its free neighbours into a block of order 2 below 8.
  EXPECT_EQ(allocator.free(5, 0), 2);
  EXPECT_EQ(allocator.lowest_free_block(2), 4u);
}

TEST(BuddyAllocator, GrowingToAFullRegionMergesIntoOneBlock) {
  BuddyAllocator allocator = BuddyAllocator::create(5, 8);
  // The new pages 5 to 7 must merge with the old ones: 4 with 5, then with 6 to 7, then with 0 to
  // 3. Without that, the record would differ from that of a region created full.
  allocator.resize(8);
  EXPECT_EQ(allocator.len(), 8u);
  EXPECT_EQ(allocator.highest_free_order(), 3);
  EXPECT_EQ(allocator.to_bytes(), BuddyAllocator::create(8, 8).to_bytes());
}

TEST(BuddyAllocator, ShrinkingByTheFreeEndAndGrowingBackRestoresTheFreePages) {
  // Pages 0 to 63 and 96 in use: 64 to 95 are free but not at the end, 97 to 99 are.
  BuddyAllocator allocator = BuddyAllocator::create(100, 128);
  ASSERT_EQ(allocator.alloc(6), 0u);
  // Page 96 comes from the smallest free block that fits, pages 96 to 99, not from the lower but
  // larger 64 to 95. That leaves 32 + 3 = 35 pages free.
  ASSERT_EQ(allocator.alloc(0), 96u);
  const size_t free_before = free_pages(allocator).size();
  ASSERT_EQ(free_before, 35u);
  const uint32_t at_end = allocator.free_pages_at_end();
  ASSERT_EQ(at_end, 3u);
  // Cuts the region to 97 pages, so that used page 96 becomes its last and nothing is free at the
  // end.
  allocator.resize(100 - at_end);
  EXPECT_EQ(allocator.free_pages_at_end(), 0u);
  allocator.resize(100);
  EXPECT_EQ(free_pages(allocator).size(), free_before);
  EXPECT_EQ(allocator.free_pages_at_end(), at_end);
}

TEST(BuddyAllocator, ShrinkingOverAPageInUseIsRefused) {
  BuddyAllocator allocator = BuddyAllocator::create(8, 8);
  allocator.mark_used(6, 0);
  EXPECT_NE(failure_text([&] { allocator.resize(4); }), test_support::NO_FAILURE);
}

TEST(BuddyAllocator, ZeroCapacityIsRefused) {
  EXPECT_EQ(failure_text([] { BuddyAllocator::create(0, 0); }), "called `Result::unwrap()` on an `Err` value");
}

TEST(BuddyAllocator, DecodingIgnoresBytesAfterTheLastBitmap) {
  BuddyAllocator allocator = BuddyAllocator::create(300, 1024);
  ASSERT_TRUE(allocator.alloc(3).has_value());
  std::vector<uint8_t> bytes = allocator.to_bytes();
  const std::vector<uint8_t> stored = bytes;
  // The filler is not zero, so a decoder that read past the last bitmap would be likely to show
  // it.
  bytes.resize(bytes.size() + 100, 0xAB);
  Result<BuddyAllocator, EngineError> decoded = BuddyAllocator::from_bytes(bytes);
  ASSERT_TRUE(decoded.is_ok());
  EXPECT_EQ(decoded.value().to_bytes(), stored);
  // Equal bytes could still hide a difference in working state, so both allocators must also make
  // the same next choice.
  EXPECT_EQ(decoded.value().alloc(3), allocator.alloc(3));
}

TEST(BuddyAllocator, DecodingRefusesEveryTruncation) {
  const std::vector<uint8_t> bytes = BuddyAllocator::create(5, 8).to_bytes();
  for (size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    const auto decoded = BuddyAllocator::from_bytes(std::span(bytes).first(length));
    ASSERT_TRUE(decoded.is_err());
    EXPECT_EQ(decoded.error().kind(), EngineError::Kind::Corrupt);
  }
}

TEST(BuddyAllocator, DecodingRefusesDamagedStructure) {
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> patch;
  };
  // The undamaged record is 96 bytes long with its bitmaps starting at byte 24. One patched low
  // byte is enough: 0x61 moves the last end to 97, one past the record, and 0x10 moves the first
  // end to 16, before its start. A count of 6 disagrees with the 5 bits stored at order 0.
  const Case cases[] = {
      {"max_order above 20", 0, {21}},
      {"page count that does not match the bitmaps", 4, {6}},
      {"bitmap end offset beyond the record", 20, {0x61}},
      {"bitmap end offset before its start", 8, {0x10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = BuddyAllocator::create(5, 8).to_bytes();
    std::copy(c.patch.begin(), c.patch.end(), bytes.begin() + static_cast<ptrdiff_t>(c.offset));
    const auto decoded = BuddyAllocator::from_bytes(bytes);
    ASSERT_TRUE(decoded.is_err());
    EXPECT_EQ(decoded.error().kind(), EngineError::Kind::Corrupt);
  }
}

TEST(BuddyAllocator, DecodingRefusesOverlappingFreeBlocks) {
  // Page 1 free at order 0 inside the free order-3 block of a fresh region: two
  // allocations could then both hand out page 1.
  const std::vector<uint8_t> whole = BuddyAllocator::create(8, 8).to_bytes();
  // Allocating page 0 leaves page 1 free at order 0. Grafting that bitmap onto the fresh record
  // gives bitmaps that are each well formed, so only a comparison between orders can find the
  // overlap.
  BuddyAllocator split = BuddyAllocator::create(8, 8);
  ASSERT_EQ(split.alloc(0), 0u);
  const std::vector<uint8_t> split_bytes = split.to_bytes();
  // Both records have bitmaps of the same lengths, so their order-0 bitmaps sit at the
  // same offsets.
  const uint32_t start = 8 + 4 * 4;
  // The low two bytes of the order-0 end offset suffice for a record this short.
  const uint32_t end = whole[8] | whole[9] << 8;
  std::vector<uint8_t> bytes = whole;
  std::copy(split_bytes.begin() + start, split_bytes.begin() + end, bytes.begin() + start);
  const auto decoded = BuddyAllocator::from_bytes(bytes);
  ASSERT_TRUE(decoded.is_err());
  EXPECT_EQ(decoded.error().kind(), EngineError::Kind::Corrupt);
}

struct Block {
  // In units of the block's own size: its first page is index << order.
  uint32_t index;
  uint8_t order;
};

// Whether pages [first, first + count) are all free in the model.
bool all_free(const std::vector<bool>& used, uint64_t first, uint64_t count) {
  // A range running past the region counts as not free, which is also what take must answer for
  // such a block. The 64-bit arguments keep index << order from wrapping.
  if (first + count > used.size()) return false;
  for (uint64_t p = first; p < first + count; ++p) {
    if (used[p]) return false;
  }
  return true;
}

bool has_free_aligned_run(const std::vector<bool>& used, uint8_t order) {
  const uint64_t size = uint64_t{1} << order;
  // Steps by whole blocks, because a free run helps an allocation only when aligned: with just
  // pages 1 and 2 free, order 1 has nothing to give.
  for (uint64_t first = 0; first + size <= used.size(); first += size) {
    if (all_free(used, first, size)) return true;
  }
  return false;
}

void set_used(std::vector<bool>& used, Block block, bool value) {
  const uint64_t size = uint64_t{1} << block.order;
  for (uint64_t p = uint64_t{block.index} * size; p < (uint64_t{block.index} + 1) * size; ++p) {
    // Each page must change state, so a block overlapping one in use is caught here. The assertion
    // returns from this helper only, and the caller carries on.
    ASSERT_NE(used[p], value) << "page " << p;
    used[p] = value;
  }
}

// Random allocations, frees, marks and resizes of a region of `least` to `least` +
// `spread` - 1 pages of capacity, each step checked against a model of its pages.
void match_page_model(uint64_t seed, uint32_t least, uint32_t spread, int steps) {
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937 rng(seed);
  const uint32_t capacity = least + rng() % spread;
  BuddyAllocator allocator = BuddyAllocator::create(1 + rng() % capacity, capacity);
  std::vector<bool> used(allocator.len(), false);
  std::vector<Block> blocks;
  for (int step = 0; step < steps; ++step) {
    const uint32_t op = rng() % 13;
    if (op < 5) {
      // Reaches one above the maximum order, so the refusal of impossible orders is exercised too.
      const auto order = static_cast<uint8_t>(rng() % (allocator.max_order() + 2));
      const std::optional<uint32_t> index = allocator.alloc(order);
      if (index) {
        ASSERT_LE(order, allocator.max_order());
        set_used(used, {*index, order}, true);
        blocks.push_back({*index, order});
      } else {
        // A refusal is right only when the order is too high or no aligned block of that size is
        // free in the model.
        ASSERT_TRUE(order > allocator.max_order() || !has_free_aligned_run(used, order))
            << "order " << int{order} << " refused at step " << step;
      }
    } else if (op < 9 && !blocks.empty()) {
      const size_t pick = rng() % blocks.size();
      // Copied, because the erase below would leave a reference pointing at another block or past
      // the end.
      const Block block = blocks[pick];
      blocks.erase(blocks.begin() + static_cast<ptrdiff_t>(pick));
      ASSERT_GE(allocator.free(block.index, block.order), block.order);
      set_used(used, block, false);
    } else if (op == 9) {
      const auto order = static_cast<uint8_t>(rng() % (allocator.max_order() + 1));
      const uint64_t blocks_of_order = allocator.len() >> order;
      if (blocks_of_order > 0) {
        const auto index = static_cast<uint32_t>(rng() % blocks_of_order);
        // mark_used fails on a block that is not free, so the model is asked first; take, further
        // down, is called without asking.
        if (all_free(used, uint64_t{index} << order, uint64_t{1} << order)) {
          allocator.mark_used(index, order);
          set_used(used, {index, order}, true);
          blocks.push_back({index, order});
        }
      }
    } else if (op == 10 && allocator.len() < capacity) {
      const uint32_t new_len = allocator.len() + 1 + rng() % (capacity - allocator.len());
      allocator.resize(new_len);
      used.resize(new_len, false);
    } else if (op == 12) {
      // A block anywhere, beyond the region too: taken exactly when all of it is free.
      const auto order = static_cast<uint8_t>(rng() % (allocator.max_order() + 1));
      const auto index = static_cast<uint32_t>(rng() % ((capacity >> order) + 1));
      const bool free = all_free(used, uint64_t{index} << order, uint64_t{1} << order);
      ASSERT_EQ(allocator.take(index, order), free) << "block " << index << " of order " << int{order};
      if (free) {
        set_used(used, {index, order}, true);
        blocks.push_back({index, order});
      }
    } else if (op == 11) {
      const uint32_t at_end = allocator.free_pages_at_end();
      // Keeps at least one page, even when the whole region is free.
      const uint32_t cut = std::min(at_end, allocator.len() - 1);
      if (cut > 0) {
        allocator.resize(allocator.len() - (1 + rng() % cut));
        used.resize(allocator.len());
      }
    }

    ASSERT_EQ(allocator.len(), used.size());
    uint32_t model_at_end = 0;
    while (model_at_end < used.size() && !used[used.size() - 1 - model_at_end]) ++model_at_end;
    ASSERT_EQ(allocator.free_pages_at_end(), model_at_end) << "step " << step;
    std::set<uint32_t> model_free;
    for (uint32_t p = 0; p < used.size(); ++p) {
      if (!used[p]) model_free.insert(p);
    }
    ASSERT_EQ(free_pages(allocator), model_free) << "step " << step;
    for (uint8_t order = 0; order <= allocator.max_order(); ++order) {
      std::optional<uint32_t> lowest;
      // Steps by aligned blocks, so free space counts even where the allocator holds it inside a
      // larger block.
      for (uint64_t first = 0; !lowest && first + (uint64_t{1} << order) <= used.size(); first += uint64_t{1} << order) {
        if (all_free(used, first, uint64_t{1} << order)) lowest = static_cast<uint32_t>(first);
      }
      ASSERT_EQ(allocator.lowest_free_block(order), lowest) << "order " << int{order} << " at step " << step;
    }
    // Runs of free pages, whatever blocks hold them, against the model's pages.
    ASSERT_EQ(allocator.free_pages_below(allocator.len()), model_free.size()) << "step " << step;
    // Runs to one past the page count, so the expected count is clamped to the region.
    const auto below = static_cast<uint32_t>(rng() % (used.size() + 2));
    ASSERT_EQ(allocator.free_pages_below(below),
              std::count(used.begin(), used.begin() + std::min<size_t>(below, used.size()), false))
        << "step " << step;
    // 70 pages cannot fit in one 64-page chunk, so such a run must cross a boundary. The range
    // limits only where a run starts: it may be empty or reach past the region, and a run may
    // extend beyond its end.
    for (const uint32_t min_pages : {1u, 3u, 8u, 70u}) {
      const auto from = static_cast<uint32_t>(rng() % (used.size() + 1));
      const auto until = static_cast<uint32_t>(from + rng() % (used.size() + 1));
      std::optional<uint32_t> run;
      for (uint64_t first = from; !run && first < until; ++first) {
        if (all_free(used, first, min_pages)) run = static_cast<uint32_t>(first);
      }
      ASSERT_EQ(allocator.lowest_free_run(min_pages, from, until), run)
          << min_pages << " pages in [" << from << ", " << until << ") at step " << step;
    }
    const std::vector<uint8_t> bytes = allocator.to_bytes();
    // From here on the decoded copy is the allocator under test, so anything lost in the record
    // shows up in later steps.
    allocator = round_trip(allocator);
    ASSERT_EQ(allocator.to_bytes(), bytes);
  }
}

TEST(BuddyAllocator, MatchesAPageModelThroughAllocFreeMarkUsedAndResize) {
  for (const uint64_t seed : test_support::test_seeds({11, 12, 13, 14, 15, 16})) {
    match_page_model(seed, 16, 240, 800);
    // A failed assertion in the helper returns only from the helper, so the loop has to stop by
    // itself.
    if (HasFatalFailure()) return;
  }
}

// Regions of many 64-page chunks, whose runs and counts are read a stretch of chunks at
// a time.
TEST(BuddyAllocator, MatchesAPageModelInRegionsOfManyChunks) {
  for (const uint64_t seed : test_support::test_seeds({21, 22, 23})) {
    // Capacities run from 1000 to 3999 pages, with fewer steps because every step scans the whole
    // model.
    match_page_model(seed, 1000, 3000, 400);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vorn
