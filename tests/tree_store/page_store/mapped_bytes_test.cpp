#include "engine/tree_store/page_store/mapped_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace vorn {
namespace {

constexpr uint64_t MIB = uint64_t{1} << 20;

void write_bytes(MappedBytes& store, uint64_t offset, std::span<const uint8_t> bytes) {
  const std::span<const uint8_t> pieces[] = {bytes};
  ASSERT_TRUE(store.write(offset, pieces).is_ok());
}

// A store that grows, as a fresh database does for its first large page, stays where it
// is in memory: its bytes are not moved to a new place on each growth.
TEST(MappedBytes, GrowthWithinItsRoomLeavesTheBytesInPlace) {
  MappedBytes store;
  ASSERT_TRUE(store.resize(16 * 1024));
  const std::vector<uint8_t> head(4096, 0x5A);
  write_bytes(store, 0, head);
  const uint8_t* first = store.data();
  for (const uint64_t length : {3 * MIB, 64 * MIB + 5, 200 * MIB, 8 * MIB, 300 * MIB}) {
    SCOPED_TRACE("length " + std::to_string(length));
    ASSERT_TRUE(store.resize(length));
    EXPECT_EQ(store.data(), first);
    EXPECT_EQ(store.size(), length);
    EXPECT_EQ(store.data()[4095], 0x5A);
    EXPECT_EQ(store.data()[length - 1], 0);
  }
}

// Past its first room the store moves once, keeping every byte, and its cut tail reads
// zeros when it grows again.
TEST(MappedBytes, GrowthPastItsRoomKeepsTheBytesAndCutsReadZeros) {
  MappedBytes store;
  ASSERT_TRUE(store.resize(MIB));
  std::vector<uint8_t> pattern(MIB);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i % 253 + 1);
  write_bytes(store, 0, pattern);
  const uint64_t far = (uint64_t{5} << 30) + 3;
  ASSERT_TRUE(store.resize(far));
  write_bytes(store, far - pattern.size(), pattern);
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), store.data()));
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), store.data() + far - pattern.size()));
  EXPECT_EQ(store.data()[MIB], 0);

  ASSERT_TRUE(store.resize(MIB / 2));
  ASSERT_TRUE(store.resize(far));
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.begin() + MIB / 2, store.data()));
  for (const uint64_t offset : {MIB / 2, MIB - 1, far - pattern.size(), far - 1}) EXPECT_EQ(store.data()[offset], 0) << offset;
}

}  // namespace
}  // namespace vorn
