/*
 * Pins the stored form of allocator state keys and the order they sort in. A key is a tag byte
 * followed by a four-byte number, and reading one back must give the key that was stored. Only
 * region keys use their number, so the other kinds accept a payload of any length and ignore it
 * when compared. Malformed keys must fail with an exact message, whether they are read alone or
 * compared with a good key.
 */
#include "engine/tree_store/btree_base/allocator_state_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "tests/support/failure_text.h"
#include "tests/support/test_seed.h"

namespace vorn {
namespace {

using test_support::failure_text;
using Bytes = std::vector<uint8_t>;

// Copies the encoded key into a vector so that it can be compared with literal bytes and with keys
// of other lengths.
Bytes stored(const AllocatorStateKey& key) {
  const auto bytes = key.to_bytes();
  return Bytes(bytes.begin(), bytes.end());
}

TEST(AllocatorStateKey, StoresATagAndALittleEndianNumber) {
  struct Case {
    AllocatorStateKey key;
    Bytes bytes;
  };
  // Region 258 is 0x0102, so it is stored as 02 01 00 00 after the tag; a big-endian writer would
  // fail on it. The largest region shows that all 32 bits are kept.
  const std::vector<Case> cases = {
      {AllocatorStateKey::region_allocator(2), {0x03, 0x02, 0x00, 0x00, 0x00}},
      {AllocatorStateKey::region_allocator(258), {0x03, 0x02, 0x01, 0x00, 0x00}},
      {AllocatorStateKey::region_allocator(0xFFFFFFFF), {0x03, 0xFF, 0xFF, 0xFF, 0xFF}},
      {AllocatorStateKey::region_map(), {0x04, 0x00, 0x00, 0x00, 0x00}},
      {AllocatorStateKey::state_transaction_id(), {0x05, 0x00, 0x00, 0x00, 0x00}},
      {AllocatorStateKey::obsolete(), {0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(stored(c.key), c.bytes);
    EXPECT_EQ(AllocatorStateKey::from_bytes(c.bytes), c.key);
  }
}

TEST(AllocatorStateKey, ObsoleteTagsReadWhateverFollows) {
  // Tags 0, 1 and 2 all read as obsolete, with payloads shorter than, and longer than, the usual
  // four bytes.
  for (const Bytes& bytes : {Bytes{0}, Bytes{1, 9}, Bytes{2, 1, 2, 3, 4, 5, 6}}) {
    EXPECT_EQ(AllocatorStateKey::from_bytes(bytes).kind(), AllocatorStateKey::Kind::Obsolete);
  }
  EXPECT_EQ(AllocatorStateKey::from_bytes(Bytes{4}).kind(), AllocatorStateKey::Kind::RegionMap);
}

TEST(AllocatorStateKey, UnreadableKeysAreInternalFailures) {
  struct Case {
    Bytes bytes;
    std::string failure;
  };
  // Tag 3 needs exactly four bytes after it, so payloads of zero, three and five bytes all fail.
  // Tags above 5 belong to no kind.
  const std::vector<Case> cases = {
      {{}, "index out of bounds: the len is 0 but the index is 0"},
      {{3}, UNWRAP_TEXT},
      {{3, 1, 0, 0}, UNWRAP_TEXT},
      {{3, 1, 0, 0, 0, 0}, UNWRAP_TEXT},
      {{6, 0, 0, 0, 0}, "internal error: entered unreachable code"},
      {{0xFF}, "internal error: entered unreachable code"},
  };
  const Bytes good = stored(AllocatorStateKey::region_map());
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(failure_text([&] { (void)AllocatorStateKey::from_bytes(c.bytes); }), c.failure);
    // The good key is of another kind, so the tags alone could settle the order. Both keys are
    // still read in full, and a bad one fails on either side.
    EXPECT_EQ(failure_text([&] { (void)AllocatorStateKey::compare(c.bytes, good); }), c.failure);
    EXPECT_EQ(failure_text([&] { (void)AllocatorStateKey::compare(good, c.bytes); }), c.failure);
  }
}

TEST(AllocatorStateKey, SortsByKindThenRegionNumerically) {
  // Little-endian storage makes plain byte order wrong here: region 256 is 00 01 00 00 and region
  // 2 is 02 00 00 00, so comparing bytes would put 256 first. There is just one obsolete key,
  // because two would compare equal and have no fixed place after sorting.
  const std::vector<Bytes> in_order = {
      {0x01, 0x07, 0x00, 0x00, 0x00},
      stored(AllocatorStateKey::region_allocator(0)),
      stored(AllocatorStateKey::region_allocator(2)),
      stored(AllocatorStateKey::region_allocator(256)),
      stored(AllocatorStateKey::region_allocator(0x01000000)),
      stored(AllocatorStateKey::region_allocator(0xFFFFFFFF)),
      stored(AllocatorStateKey::region_map()),
      stored(AllocatorStateKey::state_transaction_id()),
  };
  const uint64_t seed = test_support::test_seed();
  // The seed is traced so that a failing shuffle can be repeated.
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::vector<Bytes> shuffled = in_order;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
  std::sort(shuffled.begin(), shuffled.end(),
            [](const Bytes& a, const Bytes& b) { return AllocatorStateKey::compare(a, b) < 0; });
  EXPECT_EQ(shuffled, in_order);
  EXPECT_EQ(AllocatorStateKey::compare(stored(AllocatorStateKey::region_allocator(256)),
                                       stored(AllocatorStateKey::region_allocator(2))),
            std::strong_ordering::greater);
}

TEST(AllocatorStateKey, KeysOfTheSameOtherKindAreEqual) {
  // Tags 0 and 2 differ but are both obsolete, so these keys are equal although their bytes and
  // lengths are not.
  EXPECT_EQ(AllocatorStateKey::compare(Bytes{0, 9, 9}, Bytes{2}), std::strong_ordering::equal);
  EXPECT_EQ(AllocatorStateKey::compare(Bytes{4, 1, 2, 3, 4}, Bytes{4}), std::strong_ordering::equal);
  EXPECT_EQ(AllocatorStateKey::compare(Bytes{5, 1}, Bytes{5, 0, 0, 0, 0}), std::strong_ordering::equal);
}

}  // namespace
}  // namespace vorn
