#include "engine/base/huge_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vorn {
namespace {

struct Mapping {
  size_t prefix;
  size_t length;
};

class HugeMapping : public ::testing::TestWithParam<Mapping> {};

// The bytes after the prefix start on a huge-page boundary, and all of the mapping is
// zero and writable up to its last byte.
TEST_P(HugeMapping, StartsItsBytesOnAHugePageAndIsZeroAndWritable) {
  const Mapping m = GetParam();
  uint8_t* start = map_huge(m.prefix, m.length);
  uint8_t* bytes = start + m.prefix;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % HUGE_PAGE_SIZE, 0u);
  const size_t total = m.prefix + m.length;
  EXPECT_TRUE(std::all_of(start, start + total, [](uint8_t b) { return b == 0; }));
  std::memset(start, 0xA5, total);
  EXPECT_EQ(start[0], 0xA5);
  EXPECT_EQ(start[total - 1], 0xA5);
  unmap_huge(start, m.prefix, m.length);
}

INSTANTIATE_TEST_SUITE_P(Shapes, HugeMapping,
                         ::testing::Values(Mapping{0, HUGE_PAGE_SIZE}, Mapping{16, HUGE_PAGE_SIZE},
                                           Mapping{16, 3 * HUGE_PAGE_SIZE + 4096 + 3}, Mapping{4096, 4096},
                                           Mapping{0, 1}));

// A mapping given back and taken again (the same shape, as kept ones are) comes back
// zero-filled, prefix included, whatever its last holder wrote.
TEST_P(HugeMapping, ComesBackZeroedAfterItWasWrittenAndGivenBack) {
  const Mapping m = GetParam();
  for (int round = 0; round < 3; ++round) {
    uint8_t* start = map_huge(m.prefix, m.length);
    const size_t total = m.prefix + m.length;
    ASSERT_TRUE(std::all_of(start, start + total, [](uint8_t b) { return b == 0; })) << "round " << round;
    std::memset(start, 0xEE, total);
    unmap_huge(start, m.prefix, m.length);
  }
}

// What is kept stays within its bound however many mappings are given back, and the
// kept ones are handed out again rather than mapped anew.
TEST(KeptHugeMappings, StayWithinTheirBoundAndAreTakenAgain) {
  const size_t length = 48 * HUGE_PAGE_SIZE;
  std::vector<uint8_t*> mapped;
  for (int i = 0; i < 8; ++i) mapped.push_back(map_huge(16, length));
  for (uint8_t* start : mapped) {
    unmap_huge(start, 16, length);
    EXPECT_LE(kept_huge_bytes(), KEPT_HUGE_BYTES);
  }
  const size_t kept = kept_huge_bytes();
  if (kept == 0) GTEST_SKIP() << "this build keeps no mappings";
  EXPECT_GE(kept, length);
  uint8_t* again = map_huge(16, length);
  EXPECT_NE(std::find(mapped.begin(), mapped.end(), again), mapped.end());
  EXPECT_LT(kept_huge_bytes(), kept);
  unmap_huge(again, 16, length);
}

TEST(HugePageAdvice, LeavesTheBytesAsTheyAre) {
  const size_t length = 3 * HUGE_PAGE_SIZE + 123;
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  advise_huge_pages(bytes.data(), length);
  advise_huge_pages(bytes.data() + 5, 100);
  for (size_t i = 0; i < length; ++i) ASSERT_EQ(bytes[i], static_cast<uint8_t>(i * 7)) << i;
}

}  // namespace
}  // namespace vorn
