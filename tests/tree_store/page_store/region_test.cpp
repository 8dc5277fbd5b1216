#include "engine/tree_store/page_store/region.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"
#include "tests/support/failure_text.h"

namespace vorn {
namespace {

using test_support::failure_text;

FileLayout layout_of(uint32_t capacity, uint32_t full_regions, std::optional<uint32_t> trailing_pages) {
  std::optional<RegionLayout> trailing;
  if (trailing_pages) trailing = RegionLayout::create(*trailing_pages, 0, 4096);
  return FileLayout(RegionLayout::create(capacity, 0, 4096), full_regions, trailing);
}

// A region map record assembled from the given trackers.
std::vector<uint8_t> map_record(const std::vector<HierarchicalBitmap>& trackers) {
  std::vector<uint8_t> out(4 + 4 * trackers.size());
  store_le<uint32_t>(out.data(), static_cast<uint32_t>(trackers.size()));
  for (size_t k = 0; k < trackers.size(); ++k) {
    const std::vector<uint8_t> bytes = trackers[k].to_bytes();
    store_le<uint32_t>(out.data() + 4 + 4 * k, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// Decodes every stored form and assembles them again against `layout`.
Result<RegionAllocators, EngineError> reload(const RegionAllocators& allocators, const FileLayout& layout) {
  RegionMap map = VORN_TRY(RegionMap::from_bytes(allocators.region_map().to_bytes()));
  std::vector<BuddyAllocator> buddies;
  for (const auto& buddy : allocators.buddy_allocators()) {
    buddies.push_back(VORN_TRY(BuddyAllocator::from_bytes(buddy.to_bytes())));
  }
  return RegionAllocators::from_stored(std::move(map), std::move(buddies), layout);
}

std::vector<uint8_t> stored_forms(const RegionAllocators& allocators) {
  std::vector<uint8_t> out = allocators.region_map().to_bytes();
  for (const auto& buddy : allocators.buddy_allocators()) {
    const std::vector<uint8_t> bytes = buddy.to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

TEST(RegionMap, NewDatabaseMapIsStoredIn4036Bytes) {
  const RegionAllocators allocators = RegionAllocators::create(layout_of(1u << 20, 0, 257));
  const RegionMap& map = allocators.region_map();
  EXPECT_EQ(map.len(), 1000u);
  for (uint8_t k = 0; k <= MAX_PAGE_ORDER; ++k) {
    SCOPED_TRACE(int{k});
    EXPECT_FALSE(map.tracker(k).get(0));
    EXPECT_TRUE(map.tracker(k).all_set(1, 1000));
  }
  EXPECT_EQ(allocators.buddy_allocators().front().max_order(), 20);

  const std::vector<uint8_t> bytes = map.to_bytes();
  ASSERT_EQ(bytes.size(), 4036u);
  std::vector<uint8_t> head = {0x15, 0, 0, 0};
  for (int k = 0; k < 21; ++k) head.insert(head.end(), {0xBC, 0, 0, 0});
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 88), head);
  EXPECT_EQ(map.bitmap_lengths(), std::vector<uint32_t>(21, 188));
}

TEST(RegionAllocators, FailedOrderDropsOutButLowerOrdersStillServe) {
  RegionAllocators allocators = RegionAllocators::create(layout_of(1u << 20, 0, 257));
  EXPECT_FALSE(allocators.allocate_page(9).has_value());
  for (uint8_t k = 0; k <= MAX_PAGE_ORDER; ++k) {
    EXPECT_EQ(allocators.region_map().tracker(k).get(0), k >= 9) << int{k};
  }
  EXPECT_EQ(allocators.allocate_page(1), PageNumber(0, 0, 1));
  EXPECT_EQ(failure_text([&] { allocators.allocate_page(21); }),
            "assertion failed: order < self.order_trackers.len()");
}

TEST(RegionAllocators, GrowingARegionOffersItUpToItsNewHighestOrder) {
  RegionAllocators allocators = RegionAllocators::create(layout_of(1u << 20, 0, 257));
  ASSERT_FALSE(allocators.allocate_page(9).has_value());
  allocators.fit_layout(layout_of(1u << 20, 0, 1000));
  const BuddyAllocator& buddy = allocators.buddy_allocators().front();
  EXPECT_EQ(buddy.len(), 1000u);
  const uint8_t highest = buddy.highest_free_order().value();
  EXPECT_EQ(highest, 9);
  for (uint8_t k = 0; k <= MAX_PAGE_ORDER; ++k) {
    EXPECT_EQ(allocators.region_map().tracker(k).get(0), k > highest) << int{k};
  }
  EXPECT_EQ(allocators.region_map().len(), 1000u);
  EXPECT_EQ(allocators.allocate_page(9), PageNumber(0, 0, 9));
}

TEST(RegionAllocators, TheThousandAndFirstRegionLengthensEveryTracker) {
  RegionAllocators allocators = RegionAllocators::create(layout_of(4, 1000, std::nullopt));
  allocators.fit_layout(layout_of(4, 1001, std::nullopt));
  ASSERT_EQ(allocators.buddy_allocators().size(), 1001u);
  for (uint8_t k = 0; k <= MAX_PAGE_ORDER; ++k) {
    EXPECT_EQ(allocators.region_map().tracker(k).len(), 1001u);
    EXPECT_EQ(allocators.region_map().tracker(k).get(1000), k > 2) << int{k};
  }
}

TEST(RegionAllocators, ShrinkingDropsRegionsAndCutsTheLastOne) {
  RegionAllocators allocators = RegionAllocators::create(layout_of(8, 2, 5));
  allocators.fit_layout(layout_of(8, 2, std::nullopt));
  ASSERT_EQ(allocators.buddy_allocators().size(), 2u);
  for (uint8_t k = 0; k <= MAX_PAGE_ORDER; ++k) EXPECT_TRUE(allocators.region_map().tracker(k).get(2));

  const std::vector<uint8_t> map_before = allocators.region_map().to_bytes();
  allocators.fit_layout(layout_of(8, 1, 6));
  EXPECT_EQ(allocators.buddy_allocators().size(), 2u);
  EXPECT_EQ(allocators.buddy_allocators()[1].len(), 6u);
  EXPECT_EQ(allocators.region_map().to_bytes(), map_before);
}

TEST(RegionAllocators, TheSameLayoutChangesNothing) {
  RegionAllocators allocators = RegionAllocators::create(layout_of(8, 1, 5));
  ASSERT_TRUE(allocators.allocate_page(1).has_value());
  const std::vector<uint8_t> before = stored_forms(allocators);
  allocators.fit_layout(layout_of(8, 1, 5));
  EXPECT_EQ(stored_forms(allocators), before);
}

TEST(RegionAllocators, FreedPagesMergedToAHigherOrderAreOfferedAgain) {
  RegionAllocators allocators = RegionAllocators::create(layout_of(8, 0, 8));
  std::vector<PageNumber> pages;
  for (int i = 0; i < 8; ++i) pages.push_back(allocators.allocate_page(0).value());
  ASSERT_FALSE(allocators.allocate_page(0).has_value());
  for (const PageNumber page : pages) allocators.free_page(page);
  // The last free merged the region back into one order-3 block: without that the
  // region would stay hidden at order 3 and the file would grow.
  EXPECT_EQ(allocators.allocate_page(3), PageNumber(0, 0, 3));
}

TEST(RegionAllocators, FreeingAPageNotInUseIsRefused) {
  RegionAllocators allocators = RegionAllocators::create(layout_of(8, 0, 8));
  const PageNumber page = allocators.allocate_page(0).value();
  allocators.free_page(page);
  EXPECT_EQ(failure_text([&] { allocators.free_page(page); }).rfind("double free", 0), 0u);
  EXPECT_EQ(failure_text([&] { allocators.free_page(PageNumber(1, 0, 0)); }),
            "index out of bounds: the len is 1 but the index is 1");
}

constexpr uint32_t RUN = RegionAllocators::RUN_PAGES;

// Order-0 pages come one after another while the next page is free, to the region's end
// (past every aligned block); then a run of RUN free pages, the lowest one after the
// cursor before the lowest one of all; holes too small for a run last, the largest
// block first.
TEST(RegionAllocators, Order0PagesRunOnToTheRegionsEndThenTakeRunsBeforeHoles) {
  RegionAllocators allocators = RegionAllocators::create(layout_of(256, 0, 64));
  std::vector<PageNumber> pages;
  for (uint32_t i = 0; i < 40; ++i) {
    pages.push_back(allocators.allocate_page(0).value());
    ASSERT_EQ(pages.back(), PageNumber(0, i, 0));
  }
  for (const uint32_t i : {3u, 9u, 20u, 21u, 22u}) allocators.free_page(pages[i]);
  for (uint32_t i = 30; i < 30 + RUN; ++i) allocators.free_page(pages[i]);
  // Holes behind the cursor wait: it runs on to the end of the region.
  for (uint32_t i = 40; i < 64; ++i) ASSERT_EQ(allocators.allocate_page(0), PageNumber(0, i, 0));
  // Then the run, then the holes: the pair at 20 (and the page after it), then single pages.
  for (uint32_t i = 30; i < 30 + RUN; ++i) ASSERT_EQ(allocators.allocate_page(0), PageNumber(0, i, 0));
  for (const uint32_t i : {20u, 21u, 22u, 3u, 9u}) ASSERT_EQ(allocators.allocate_page(0), PageNumber(0, i, 0));
  EXPECT_FALSE(allocators.allocate_page(0).has_value());

  // With runs below and above the cursor, the one above comes first, then the lowest.
  for (uint32_t i = 4; i < 4 + RUN; ++i) allocators.free_page(PageNumber(0, i, 0));
  for (uint32_t i = 10; i < 10 + RUN + 1; ++i) allocators.free_page(PageNumber(0, i, 0));
  for (uint32_t i = 50; i < 50 + RUN; ++i) allocators.free_page(PageNumber(0, i, 0));
  allocators.free_page(PageNumber(0, 40, 0));
  ASSERT_EQ(allocators.allocate_page(0), PageNumber(0, 10, 0));
  EXPECT_EQ(allocators.allocate_page(0), PageNumber(0, 11, 0));
  // Cut off by a page in use (one short of a run past the cursor), it goes on at the run
  // above it, not the lower one.
  allocators.free_page(PageNumber(0, 11, 0));
  ASSERT_EQ(allocators.allocate_page(0), PageNumber(0, 11, 0));
  for (uint32_t i = 12; i < 10 + RUN + 1; ++i) ASSERT_EQ(allocators.allocate_page(0), PageNumber(0, i, 0));
  for (uint32_t i = 50; i < 50 + RUN; ++i) ASSERT_EQ(allocators.allocate_page(0), PageNumber(0, i, 0));
  for (uint32_t i = 4; i < 4 + RUN; ++i) ASSERT_EQ(allocators.allocate_page(0), PageNumber(0, i, 0));
  EXPECT_EQ(allocators.allocate_page(0), PageNumber(0, 40, 0));
  allocators.reset_cursor();
  EXPECT_FALSE(allocators.allocate_page(0).has_value());
}

TEST(RegionAllocators, Order0CursorGoesBackOverPagesGivenBackAndStaysInsideTheLayout) {
  RegionAllocators allocators = RegionAllocators::create(layout_of(64, 0, 32));
  std::vector<PageNumber> pages;
  for (uint32_t i = 0; i < 32; ++i) pages.push_back(allocators.allocate_page(0).value());
  ASSERT_FALSE(allocators.allocate_page(0).has_value());

  // The last page handed out, given back, moves the cursor back to it, over the free
  // pages of its run before it; a cursor left past the end of a region the layout cut
  // hands out nothing there.
  const uint32_t cut = 24;
  for (uint32_t i = cut; i < 32; ++i) allocators.free_page(pages[i]);
  const PageNumber last = allocators.allocate_page(0).value();
  ASSERT_EQ(last, PageNumber(0, cut, 0));
  allocators.free_page(last);
  allocators.fit_layout(layout_of(64, 0, cut));
  EXPECT_FALSE(allocators.allocate_page(0).has_value());
  // Grown back (and a second region added), the cursor goes on where it stood to the
  // end of its region, then takes the next region's run.
  allocators.fit_layout(layout_of(64, 1, 20));
  for (uint32_t i = cut; i < 64; ++i) ASSERT_EQ(allocators.allocate_page(0), PageNumber(0, i, 0));
  for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(allocators.allocate_page(0), PageNumber(1, i, 0));
  EXPECT_FALSE(allocators.allocate_page(0).has_value());
  allocators.free_page(PageNumber(1, 5, 0));
  allocators.free_page(PageNumber(1, 3, 0));
  allocators.free_page(PageNumber(0, 7, 0));
  // Given back out of order, only the last page moves the cursor back.
  allocators.free_page(PageNumber(1, 19, 0));
  allocators.free_page(PageNumber(1, 18, 0));
  EXPECT_EQ(allocators.allocate_page(0), PageNumber(1, 18, 0));
  EXPECT_EQ(allocators.allocate_page(0), PageNumber(1, 19, 0));
  // Then the lowest region's holes come first.
  EXPECT_EQ(allocators.allocate_page(0), PageNumber(0, 7, 0));
  EXPECT_EQ(allocators.allocate_page(0), PageNumber(1, 3, 0));
  EXPECT_EQ(allocators.allocate_page(0), PageNumber(1, 5, 0));
  EXPECT_FALSE(allocators.allocate_page(0).has_value());
}

// A transaction looks for room for as many pages as the one before it took: where the
// cursor has less, it starts at a fresh run; with none left, a short file mostly in use
// grows first, and anything else takes what is left.
TEST(RegionAllocators, ATransactionStartsAtARunAsLongAsTheLastOneTook) {
  RegionAllocators allocators = RegionAllocators::create(layout_of(256, 0, 64));
  for (uint32_t i = 0; i < 6; ++i) {
    ASSERT_EQ(allocators.allocate_page_or_grow(0, i == 0), PageNumber(0, i, 0));
  }
  // Free: 6 to 11, 13 to 19 and 30 to 35.
  for (uint32_t i = 6; i < 64; ++i) ASSERT_EQ(allocators.allocate_page(0), PageNumber(0, i, 0));
  for (uint32_t i = 6; i < 12; ++i) allocators.free_page(PageNumber(0, i, 0));
  for (uint32_t i = 13; i < 20; ++i) allocators.free_page(PageNumber(0, i, 0));
  for (uint32_t i = 30; i < 36; ++i) allocators.free_page(PageNumber(0, i, 0));
  // The last transaction took 64 pages (counted to MAX_RUN_PAGES): no run is that long,
  // and the file is not mostly free... of 64 pages, 19 are free: it grows.
  EXPECT_FALSE(allocators.allocate_page_or_grow(0, true).has_value());
  allocators.fit_layout(layout_of(256, 0, 128));
  ASSERT_EQ(allocators.allocate_page(0), PageNumber(0, 64, 0));
  // That transaction took one page: a run of two will do, and the cursor has it.
  EXPECT_EQ(allocators.allocate_page_or_grow(0, true), PageNumber(0, 65, 0));
  for (uint32_t i = 66; i < 128; ++i) ASSERT_EQ(allocators.allocate_page_or_grow(0, false), PageNumber(0, i, 0));
  for (uint32_t i = 70; i < 128; ++i) allocators.free_page(PageNumber(0, i, 0));
  allocators.reset_cursor();
  // After a reset a transaction looks for RUN pages: the lowest run of them is at 6.
  ASSERT_EQ(allocators.allocate_page_or_grow(0, true), PageNumber(0, 6, 0));
  for (uint32_t i = 7; i < 12; ++i) ASSERT_EQ(allocators.allocate_page_or_grow(0, false), PageNumber(0, i, 0));
  // Six pages taken: the next transaction wants six, which 13 to 19 have but the cursor
  // (at the page in use at 12) has not.
  EXPECT_EQ(allocators.allocate_page_or_grow(0, true), PageNumber(0, 13, 0));
  // Now one page: the cursor's next page will do, though a run lies lower.
  allocators.free_page(PageNumber(0, 2, 0));
  allocators.free_page(PageNumber(0, 3, 0));
  EXPECT_EQ(allocators.allocate_page_or_grow(0, true), PageNumber(0, 14, 0));
}

// A short file mostly in use with only holes left grows before a page is carved out of
// them; one that is half free, or longer than SCAN_PAGES, takes the holes.
TEST(RegionAllocators, PagesGivenBackAfterAFailedRunSearchAreFoundWhenTheyMakeARun) {
  RegionAllocators allocators = RegionAllocators::create(layout_of(256, 0, 64));
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(allocators.allocate_page_or_grow(0, i == 0), PageNumber(0, i, 0));
  // The next transaction looks for a run of 16 in a full file, and finds none.
  EXPECT_FALSE(allocators.allocate_page_or_grow(0, true).has_value());
  EXPECT_FALSE(allocators.allocate_page(0).has_value());
  // Given back one by one, 20 to 35 make a run only with the last of them.
  for (uint32_t i = 20; i < 36; ++i) allocators.free_page(PageNumber(0, i, 0));
  // A run, not the largest block (24 to 31) that a search remembered as failed would take.
  EXPECT_EQ(allocators.allocate_page(0), PageNumber(0, 20, 0));
  EXPECT_EQ(allocators.allocate_page(0), PageNumber(0, 21, 0));
}

TEST(RegionAllocators, OnlyAShortFileMostlyInUseGrowsBeforeTakingAHole) {
  struct Case {
    const char* name;
    uint32_t pages;
    uint32_t holes;
    bool grows;
  };
  const Case cases[] = {
      {"short, a third free", 48, 16, true},
      {"short, half free", 48, 24, false},
      {"long, a third free", 3 * RegionAllocators::SCAN_PAGES, RegionAllocators::SCAN_PAGES, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegionAllocators allocators = RegionAllocators::create(layout_of(1u << 20, 0, c.pages));
    for (uint32_t i = 0; i < c.pages; ++i) ASSERT_TRUE(allocators.allocate_page(0).has_value());
    // Single holes, every third or every second page.
    const uint32_t step = c.pages / c.holes;
    for (uint32_t i = 0; i < c.holes; ++i) allocators.free_page(PageNumber(0, i * step, 0));
    allocators.reset_cursor();
    const std::optional<PageNumber> page = allocators.allocate_page_or_grow(0, true);
    EXPECT_EQ(page.has_value(), !c.grows);
    if (c.grows) {
      EXPECT_EQ(allocators.allocate_page_or_grow(0, false), std::nullopt);
      EXPECT_EQ(allocators.allocate_page(0), PageNumber(0, 0, 0));
    } else {
      EXPECT_EQ(page, PageNumber(0, 0, 0));
    }
  }
}

TEST(RegionMap, StoredMapReadsBackAndIgnoresTrailingBytes) {
  RegionAllocators allocators = RegionAllocators::create(layout_of(64, 3, 10));
  ASSERT_TRUE(allocators.allocate_page(4).has_value());
  ASSERT_FALSE(allocators.allocate_page(7).has_value());
  const std::vector<uint8_t> stored = allocators.region_map().to_bytes();
  std::vector<uint8_t> bytes = stored;
  bytes.resize(bytes.size() + 64, 0);
  Result<RegionMap, EngineError> decoded = RegionMap::from_bytes(bytes);
  ASSERT_TRUE(decoded.is_ok());
  EXPECT_EQ(decoded.value().to_bytes(), stored);
}

TEST(RegionMap, DecodingRefusesEveryTruncation) {
  const std::vector<uint8_t> bytes = RegionMap::create(1).to_bytes();
  for (size_t length = 0; length < bytes.size(); ++length) {
    const auto decoded = RegionMap::from_bytes(std::span(bytes).first(length));
    ASSERT_TRUE(decoded.is_err()) << length;
  }
}

TEST(RegionMap, DecodingRefusesTrackersThisSystemWouldNotWrite) {
  const HierarchicalBitmap sound = HierarchicalBitmap::create(1000, 1000, 1u << 20);
  struct Case {
    const char* name;
    std::vector<HierarchicalBitmap> trackers;
  };
  std::vector<Case> cases;
  cases.push_back({"20 trackers", std::vector<HierarchicalBitmap>(20, sound)});
  cases.push_back({"22 trackers", std::vector<HierarchicalBitmap>(22, sound)});
  std::vector<HierarchicalBitmap> uneven(21, sound);
  uneven[7] = HierarchicalBitmap::create(1001, 1001, 1u << 20);
  cases.push_back({"trackers of different lengths", uneven});
  cases.push_back({"trackers too short to grow to every region",
                   std::vector<HierarchicalBitmap>(21, HierarchicalBitmap::create(1000, 1000, 1000))});
  ASSERT_TRUE(RegionMap::from_bytes(map_record(std::vector<HierarchicalBitmap>(21, sound))).is_ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = RegionMap::from_bytes(map_record(c.trackers));
    ASSERT_TRUE(decoded.is_err());
    EXPECT_EQ(decoded.error().kind(), EngineError::Kind::Corrupt);
  }
}

TEST(RegionAllocators, StoredFormsReloadIntoTheSameAllocators) {
  const FileLayout layout = layout_of(64, 2, 20);
  RegionAllocators allocators = RegionAllocators::create(layout);
  for (uint8_t order : {0, 3, 5, 5, 2, 4}) ASSERT_TRUE(allocators.allocate_page(order).has_value());
  Result<RegionAllocators, EngineError> reloaded = reload(allocators, layout);
  ASSERT_TRUE(reloaded.is_ok()) << reloaded.error().display();
  EXPECT_EQ(stored_forms(reloaded.value()), stored_forms(allocators));
  EXPECT_EQ(allocators.serialized_allocator_lengths().size(), 3u);
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(allocators.serialized_allocator_lengths()[r], allocators.buddy_allocators()[r].to_bytes().size());
  }

  // Against a grown layout, the reload fits the allocators to it.
  const FileLayout grown = layout_of(64, 3, 10);
  Result<RegionAllocators, EngineError> refitted = reload(allocators, grown);
  ASSERT_TRUE(refitted.is_ok());
  allocators.fit_layout(grown);
  EXPECT_EQ(stored_forms(refitted.value()), stored_forms(allocators));
}

TEST(RegionAllocators, ReloadOffersFreeSpaceTheStoredMapHid) {
  std::vector<BuddyAllocator> buddies;
  buddies.push_back(BuddyAllocator::create(8, 8));
  Result<RegionAllocators, EngineError> loaded =
      RegionAllocators::from_stored(RegionMap::create(1), std::move(buddies), layout_of(8, 0, 8));
  ASSERT_TRUE(loaded.is_ok());
  EXPECT_EQ(loaded.value().allocate_page(3), PageNumber(0, 0, 3));
}

TEST(RegionAllocators, ReloadRefusesAllocatorsThatCannotBelongToTheFile) {
  const auto buddies = [](std::vector<std::pair<uint32_t, uint32_t>> sizes) {
    std::vector<BuddyAllocator> out;
    for (const auto& [pages, capacity] : sizes) out.push_back(BuddyAllocator::create(pages, capacity));
    return out;
  };
  std::vector<BuddyAllocator> dropped_in_use = buddies({{8, 8}, {8, 8}, {4, 8}});
  dropped_in_use[2].mark_used(0, 0);
  std::vector<BuddyAllocator> cut_in_use = buddies({{8, 8}, {6, 8}});
  cut_in_use[1].mark_used(5, 0);
  struct Case {
    const char* name;
    RegionMap map;
    std::vector<BuddyAllocator> buddies;
    FileLayout layout;
  };
  std::vector<Case> cases;
  cases.push_back({"no allocator", RegionMap::create(1), {}, layout_of(8, 0, 8)});
  cases.push_back({"another region capacity", RegionMap::create(1), buddies({{8, 8}}), layout_of(16, 0, 8)});
  cases.push_back({"a region before the last not full", RegionMap::create(2), buddies({{5, 8}, {5, 8}}),
                   layout_of(8, 1, 5)});
  cases.push_back({"a dropped region in use", RegionMap::create(3), std::move(dropped_in_use),
                   layout_of(8, 2, std::nullopt)});
  cases.push_back({"a shortened region in use", RegionMap::create(2), std::move(cut_in_use), layout_of(8, 1, 4)});
  cases.push_back({"a map offering a region that does not exist",
                   RegionAllocators::create(layout_of(8, 3, std::nullopt)).region_map(), buddies({{8, 8}, {8, 8}}),
                   layout_of(8, 2, std::nullopt)});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = RegionAllocators::from_stored(std::move(c.map), std::move(c.buddies), c.layout);
    ASSERT_TRUE(loaded.is_err());
    EXPECT_EQ(loaded.error().kind(), EngineError::Kind::Corrupt);
  }
}

// The layout with the last region cut by `pages` (which the caller keeps below a whole
// region unless more than one region remains).
FileLayout trimmed(const FileLayout& layout, uint32_t pages) {
  const uint32_t capacity = layout.full_region_layout().num_pages();
  uint32_t full = layout.num_full_regions();
  uint32_t last = capacity;
  if (layout.trailing_region()) {
    last = layout.trailing_region()->num_pages();
  } else {
    --full;
  }
  if (pages == last) return layout_of(capacity, full, std::nullopt);
  return layout_of(capacity, full, last - pages);
}

// The data pages the page manager grows the file to when no region can serve `order`:
// the trailing region doubles (or gains twice the wanted pages), or the file gains one
// or two full regions.
uint64_t grown_pages(const FileLayout& layout, uint8_t order) {
  const uint64_t full_pages = layout.full_region_layout().num_pages();
  const uint64_t full = layout.num_full_regions();
  const uint64_t trailing = layout.trailing_region() ? layout.trailing_region()->num_pages() : 0;
  const uint64_t wanted = uint64_t{1} << order;
  if (full == 0) return std::max(2 * trailing, trailing + 2 * wanted);
  if (trailing == 0) return full_pages * (full + 1);
  return full_pages * (2 * wanted < full_pages - trailing ? full + 1 : full + 2);
}

TEST(RegionAllocators, MatchesAPageModelThroughGrowthAndTrim) {
  constexpr uint32_t CAPACITY = 16;
  for (const uint32_t seed : {21u, 22u, 23u, 24u}) {
    SCOPED_TRACE("seed=" + std::to_string(seed));
    std::mt19937 rng(seed);
    FileLayout layout = layout_of(CAPACITY, 0, 1 + rng() % CAPACITY);
    RegionAllocators allocators = RegionAllocators::create(layout);
    std::vector<std::vector<bool>> used(1, std::vector<bool>(layout.region_layout(0).num_pages(), false));
    std::vector<PageNumber> pages;
    for (int step = 0; step < 600; ++step) {
      const uint32_t op = rng() % 10;
      if (op < 5) {
        const auto order = static_cast<uint8_t>(rng() % 5);
        std::optional<PageNumber> page = allocators.allocate_page(order);
        if (!page) {
          // The map may only say no when no region really has room.
          for (BuddyAllocator buddy : allocators.buddy_allocators()) ASSERT_FALSE(buddy.alloc(order).has_value());
          layout = FileLayout::from_usable_bytes(grown_pages(layout, order) * 4096, CAPACITY, 0, 4096);
          allocators.fit_layout(layout);
          used.resize(layout.num_regions());
          for (uint32_t r = 0; r < layout.num_regions(); ++r) used[r].resize(layout.region_layout(r).num_pages(), false);
          page = allocators.allocate_page(order);
          ASSERT_TRUE(page.has_value()) << "step " << step;
        }
        const uint64_t size = uint64_t{1} << order;
        ASSERT_LT(page->region, used.size());
        ASSERT_LE((uint64_t{page->page_index} + 1) * size, used[page->region].size());
        for (uint64_t p = page->page_index * size; p < (page->page_index + 1) * size; ++p) {
          ASSERT_FALSE(used[page->region][p]) << page->debug_string() << " handed out twice";
          used[page->region][p] = true;
        }
        pages.push_back(*page);
      } else if (op < 9 && !pages.empty()) {
        const size_t pick = rng() % pages.size();
        const PageNumber page = pages[pick];
        pages.erase(pages.begin() + static_cast<ptrdiff_t>(pick));
        allocators.free_page(page);
        const uint64_t size = uint64_t{1} << page.page_order;
        for (uint64_t p = page.page_index * size; p < (page.page_index + 1) * size; ++p) {
          used[page.region][p] = false;
        }
      } else if (op == 9) {
        const BuddyAllocator& last = allocators.buddy_allocators().back();
        const uint32_t at_end = last.free_pages_at_end();
        const bool multi = layout.num_regions() > 1;
        uint32_t cut = 0;
        if (multi && at_end == last.len()) {
          cut = at_end;
        } else if (std::min(at_end, last.len() - 1) > 0) {
          cut = 1 + rng() % std::min(at_end, last.len() - 1);
        }
        if (cut > 0) {
          layout = trimmed(layout, cut);
          allocators.fit_layout(layout);
          used.resize(layout.num_regions());
          used.back().resize(layout.region_layout(layout.num_regions() - 1).num_pages());
        }
      }

      ASSERT_EQ(allocators.buddy_allocators().size(), layout.num_regions());
      for (uint32_t r = 0; r < layout.num_regions(); ++r) {
        ASSERT_EQ(allocators.buddy_allocators()[r].len(), layout.region_layout(r).num_pages());
      }
      const std::vector<uint8_t> before = stored_forms(allocators);
      Result<RegionAllocators, EngineError> reloaded = reload(allocators, layout);
      ASSERT_TRUE(reloaded.is_ok()) << reloaded.error().display();
      allocators = reloaded.take_value();
      ASSERT_EQ(stored_forms(allocators), before) << "step " << step;
    }
  }
}

// Commits as a single-entry commit into a table two levels deep (of 30 leaves, written
// first) makes them: at its start
// the system pages of the commit before are freed, then four pages taken, the data pages
// of the commit before last freed, one more page taken; every 25th commit keeps one of its
// pages for good (a leaf split off). The file grows as the page manager grows it and is
// trimmed by the Partial rule at every commit. Once settled, each commit's pages are one
// run, the file stays short and is seldom resized; after the kept pages are freed the
// trims give the space back.
TEST(RegionAllocators, SmallCommitsTakeOneRunEachInAShortFile) {
  FileLayout layout = layout_of(1u << 20, 0, 16);
  RegionAllocators allocators = RegionAllocators::create(layout);
  uint32_t resizes = 0;
  auto allocate = [&](bool starts_transaction) {
    std::optional<PageNumber> page = allocators.allocate_page_or_grow(0, starts_transaction);
    if (!page) {
      layout = FileLayout::from_usable_bytes(grown_pages(layout, 0) * 4096, 1u << 20, 0, 4096);
      allocators.fit_layout(layout);
      ++resizes;
      page = allocators.allocate_page(0);
    }
    return page.value();
  };
  auto commit = [&] {
    const BuddyAllocator& last = allocators.buddy_allocators().back();
    const uint32_t at_end = last.free_pages_at_end();
    if (at_end > 0 && at_end >= last.len() / 2) {
      layout = trimmed(layout, at_end / 2);
      allocators.fit_layout(layout);
      ++resizes;
    }
  };
  std::vector<std::vector<PageNumber>> data;
  std::vector<PageNumber> system;
  // A table's leaves, written once.
  std::vector<PageNumber> kept;
  for (int p = 0; p < 30; ++p) kept.push_back(allocate(p == 0));
  commit();
  uint32_t split = 0;
  uint32_t longest = 0;
  uint32_t live = 0;
  for (int c = 0; c < 1200; ++c) {
    if (c == 100) resizes = 0;
    for (const PageNumber page : system) allocators.free_page(page);
    std::vector<PageNumber> written;
    for (int p = 0; p < 4; ++p) written.push_back(allocate(p == 0));
    if (data.size() >= 2) {
      for (const PageNumber page : data[data.size() - 2]) allocators.free_page(page);
    }
    written.push_back(allocate(false));
    std::sort(written.begin(), written.end(),
              [](PageNumber a, PageNumber b) { return a.page_index < b.page_index; });
    bool one_run = true;
    for (size_t p = 1; p < written.size(); ++p) one_run &= written[p].page_index == written[p - 1].page_index + 1;
    if (c % 25 == 24) {
      kept.push_back(written[1]);
      written.erase(written.begin() + 1);
    }
    system = {written[written.size() - 2], written.back()};
    written.resize(written.size() - 2);
    data.push_back(written);
    commit();
    if (c >= 100) {
      split += one_run ? 0 : 1;
      longest = std::max(longest, layout.region_layout(0).num_pages());
    }
    live = static_cast<uint32_t>(kept.size() + 3 + 3 + 2);
  }
  // The kept pages end up about a commit apart, so some gaps are a page short of a run.
  EXPECT_LE(split, 1100u / 20) << "commits after the 100th whose pages are not one run";
  EXPECT_LE(resizes, 12u) << "trims and growths after the 100th commit";
  EXPECT_LE(longest, 4 * live + 32) << "data pages of the file, " << live << " in use";

  for (const PageNumber page : kept) allocators.free_page(page);
  const uint32_t before = layout.region_layout(0).num_pages();
  for (int c = 0; c < 60; ++c) {
    for (const PageNumber page : system) allocators.free_page(page);
    for (const PageNumber page : data[data.size() - 2]) allocators.free_page(page);
    std::vector<PageNumber> written;
    for (int p = 0; p < 5; ++p) written.push_back(allocate(p == 0));
    system = {written[3], written[4]};
    written.resize(3);
    data.push_back(written);
    commit();
  }
  EXPECT_LE(layout.region_layout(0).num_pages(), before / 2) << "data pages after the kept ones are freed, "
                                                             << before << " before";
}

}  // namespace
}  // namespace vorn
