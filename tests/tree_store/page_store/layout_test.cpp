/*
 * Checks the arithmetic that places pages in a file: packing a page number into 64 bits, turning
 * it into a byte range, and dividing a file into regions. One page comes first in the file, then
 * the regions, each made of header pages followed by data pages, with a possibly shorter region at
 * the end. Bad input shows as an empty optional or a thrown InternalFailure.
 */
#include "engine/tree_store/page_store/layout.h"

#include <gtest/gtest.h>

#include <array>

#include "engine/base/little_endian.h"
#include "engine/tree_store/page_store/page_number.h"

namespace vorn {
namespace {

struct PackingCase {
  PageNumber page;
  std::array<uint8_t, 8> bytes;
  // Kept apart from page because packing can drop index bits at high orders.
  PageNumber read_back;
};

TEST(PageNumber, PacksAndUnpacksAsStored) {
  const PackingCase cases[] = {
      {{3, 5, 2}, {0x05, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x10}, {3, 5, 2}},
      // An order-20 page keeps no index bits.
      {{2, 4660, 20}, {0x34, 0x12, 0x20, 0x00, 0x00, 0x00, 0x00, 0xA0}, {2, 0, 20}},
      {{0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page.debug_string());
    std::array<uint8_t, 8> stored{};
    store_le<uint64_t>(stored.data(), c.page.to_packed());
    EXPECT_EQ(stored, c.bytes);
    // Unpacks the expected bytes, not the ones just packed, so an error made the same way in both
    // directions cannot cancel out.
    EXPECT_EQ(PageNumber::from_packed(load_le<uint64_t>(c.bytes.data())), c.read_back);
  }
}

TEST(PageNumber, UnpackingMasksTheIndexByTheOrder) {
  const uint8_t bytes[8] = {0xFF, 0xFF, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x18};
  // Order 3 leaves 17 index bits, so the largest index that can be read is 2^17 - 1 = 131071.
  EXPECT_EQ(PageNumber::from_packed(load_le<uint64_t>(bytes)), PageNumber(0, 131071, 3));
}

TEST(PageNumber, DamagedOrderIsReadButRefusedAsAByteRange) {
  // The order sits in the top five bits, here all set. It is read as 31, and the packed index 5 is
  // masked away to 0.
  const PageNumber page = PageNumber::from_packed(uint64_t{31} << 59 | 5);
  EXPECT_EQ(page.page_order, 31);
  EXPECT_EQ(page.page_index, 0u);
  EXPECT_FALSE(page.has_valid_order());
  EXPECT_FALSE(page_byte_range(page, 4096, 4096, 0).has_value());
}

TEST(PageNumber, DebugTextNamesRegionIndexAndOrder) {
  EXPECT_EQ(PageNumber(0, 17, 2).debug_string(), "r0.17/2");
  EXPECT_EQ(PageNumber(7, 0, 0).debug_string(), "r7.0/0");
}

TEST(PageByteRange, FollowsTheRegionFormula) {
  EXPECT_EQ(page_byte_range(PageNumber(0, 0, 0), 4096, 4096 * 10, 0), (ByteRange{4096, 4096}));
  // The terms are the first page, two whole regions, the region's header, and three order-1 pages
  // of 8192 bytes: start 118784.
  EXPECT_EQ(page_byte_range(PageNumber(2, 3, 1), 4096, 4096 * 10, 4096 * 2),
            (ByteRange{4096 + 2 * 40960 + 8192 + 3 * 8192, 8192}));
  // The region number times the region length exceeds 64 bits, which must give no range rather
  // than a wrapped one.
  EXPECT_FALSE(page_byte_range(PageNumber(0xFFFFF, 0, 0), 4096, UINT64_MAX / 2, 0).has_value());
}

struct UsableBytesCase {
  uint64_t desired;
  uint32_t full_regions;
  std::optional<uint32_t> trailing_pages;
};

TEST(FileLayout, FromUsableBytesTable) {
  const uint64_t GiB = 1ull << 30;
  const UsableBytesCase cases[] = {
      {1'060'864, 0, 259},
      {4 * GiB, 0, 1'048'576},
      {4 * GiB + 1, 1, 1},
      {8 * GiB, 2, std::nullopt},
      {1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desired);
    // A full region is 1,048,576 pages of 4096 bytes, or 4 GiB. Exactly 4 GiB is still one
    // trailing region; one byte more makes it full and adds a trailing region of one page, since
    // partial pages round up.
    const auto layout = FileLayout::from_usable_bytes(c.desired, 1'048'576, 0, 4096);
    EXPECT_EQ(layout.num_full_regions(), c.full_regions);
    ASSERT_EQ(layout.trailing_region().has_value(), c.trailing_pages.has_value());
    if (c.trailing_pages) {
      EXPECT_EQ(layout.trailing_region()->num_pages(), *c.trailing_pages);
    }
    const uint64_t expected_len = 4096 + uint64_t{c.full_regions} * 4 * GiB +
                                  uint64_t{c.trailing_pages.value_or(0)} * 4096;
    EXPECT_EQ(layout.len(), expected_len);
  }
}

TEST(FileLayout, FromFileLengthIgnoresAPartialTail) {
  const uint32_t P = 4096;
  // Here header pages come before region pages, the reverse of from_usable_bytes; both are plain
  // integers, so a swap would compile.
  const auto layout = FileLayout::from_file_length(P + 100ull * P + (P - 1), 0, 1'048'576, P);
  EXPECT_EQ(layout.num_full_regions(), 0u);
  ASSERT_TRUE(layout.trailing_region().has_value());
  EXPECT_EQ(layout.trailing_region()->num_pages(), 100u);

  const uint64_t region_len = 2ull * P + 8ull * P;  // 2 header pages, 8 data pages
  const auto exact = FileLayout::from_file_length(P + 3 * region_len, 2, 8, P);
  EXPECT_EQ(exact.num_full_regions(), 3u);
  EXPECT_FALSE(exact.trailing_region().has_value());
  // A tail one byte short of the region header plus one data page is no region.
  const auto short_tail = FileLayout::from_file_length(P + 3 * region_len + 3ull * P - 1, 2, 8, P);
  EXPECT_EQ(short_tail.num_full_regions(), 3u);
  EXPECT_FALSE(short_tail.trailing_region().has_value());
  // Three pages are just enough: two for the header and one for data, and num_pages counts only
  // the data page.
  const auto with_tail = FileLayout::from_file_length(P + 3 * region_len + 3ull * P, 2, 8, P);
  ASSERT_TRUE(with_tail.trailing_region().has_value());
  EXPECT_EQ(with_tail.trailing_region()->num_pages(), 1u);
  EXPECT_EQ(with_tail.len(), P + 3 * region_len + 3ull * P);
}

TEST(FileLayout, RegionLayoutRefusesARegionPastTheEnd) {
  const auto layout = FileLayout::from_usable_bytes(4096 * 10, 8, 0, 4096);
  // Ten pages make one full region of 8 and a trailing one of 2, so 2 is the first index refused.
  ASSERT_EQ(layout.num_regions(), 2u);
  EXPECT_EQ(layout.region_layout(1).num_pages(), 2u);
  try {
    (void)layout.region_layout(2);
    FAIL();
  } catch (const InternalFailure& failure) {
    EXPECT_STREQ(failure.what(), "assertion failed: region < self.num_regions()");
  }
  EXPECT_THROW(RegionLayout::create(0, 0, 4096), InternalFailure);
}

TEST(RegionLayout, DebugTextListsItsFields) {
  // Three different values, so fields printed in the wrong order would show.
  EXPECT_EQ(RegionLayout::create(3, 1, 512).debug_string(),
            "RegionLayout { num_pages: 3, header_pages: 1, page_size: 512 }");
}

}  // namespace
}  // namespace vorn
