/*
 * Pins down the stored bytes, growth limits and refusals of HierarchicalBitmap, whose upper levels
 * summarise the level below: a summary bit is set while the 64-bit word under it is full and clear
 * once that word holds a clear bit. Tests build a bitmap with create, change it through clear, set
 * and resize, then check it by first_clear_bit or by encoding and decoding it. One fixed record
 * serves both directions: encoding must produce it, and the decoding tests extend, cut or patch
 * copies of it.
 */
#include "engine/tree_store/page_store/bitmap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <set>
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

// The 44-byte record of a 100-bit bitmap with only bit 70 clear.
std::vector<uint8_t> cleared_70_record() {
  // Numbers are little-endian. Two levels end at bytes 24 and 44. The root, at byte 12, holds 2
  // bits, and FD clears bit 1 because the second word below is not full. The lower level, at byte
  // 24, holds 100 bits in two words; BF clears bit 6 of the second, and 64 + 6 = 70.
  return hex("02 00 00 00 18 00 00 00 2C 00 00 00"
             " 02 00 00 00 FD FF FF FF FF FF FF FF"
             " 64 00 00 00 FF FF FF FF FF FF FF FF BF FF FF FF FF FF FF FF");
}

TEST(HierarchicalBitmap, ClearedBitIsStoredAndFoundFirst) {
  HierarchicalBitmap bitmap = HierarchicalBitmap::create(100, 100, 100);
  ASSERT_EQ(bitmap.get_height(), 2u);
  EXPECT_EQ(bitmap.get_level(0).len(), 2u);
  EXPECT_EQ(bitmap.get_level(1).len(), 100u);
  EXPECT_FALSE(bitmap.first_clear_bit().has_value());

  bitmap.clear(70);
  EXPECT_EQ(bitmap.to_bytes(), cleared_70_record());
  EXPECT_EQ(bitmap.first_clear_bit(), 70u);
  bitmap.set(70);
  EXPECT_FALSE(bitmap.first_clear_bit().has_value());
}

TEST(HierarchicalBitmap, ExtraLevelsLetItGrowToItsMinimumCapacity) {
  // The height follows the minimum capacity, not the length: 1 << 20 bits take 16384 words, then
  // 256, then 4, whose summary bits fit one root word. The 1000 bits in use take only 16 words, so
  // the two top levels hold a single bit each.
  HierarchicalBitmap bitmap = HierarchicalBitmap::create(1000, 1000, 1u << 20);
  ASSERT_EQ(bitmap.get_height(), 4u);
  const uint32_t lengths[] = {1, 1, 16, 1000};
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(bitmap.get_level(i).len(), lengths[i]);
  EXPECT_EQ(failure_text([&] { bitmap.get_level(4); }), "assertion failed: i < self.get_height()");

  bitmap.resize(1u << 20, false);
  EXPECT_EQ(bitmap.get_height(), 4u);
  EXPECT_EQ(bitmap.first_clear_bit(), 1000u);
}

TEST(HierarchicalBitmap, GrowingBeyondItsHeightIsRefusedAndLeavesItAsItWas) {
  HierarchicalBitmap bitmap = HierarchicalBitmap::create(100, 100, 100);
  bitmap.clear(70);
  // Two levels reach 64 * 64 = 4096 bits. One more bit needs a 65th word, and so a 65th root bit,
  // which the root's single word cannot hold.
  EXPECT_EQ(failure_text([&] { bitmap.resize(64 * 64 + 1, true); }),
            "assertion failed: self.get_level(0).len() <= 64");
  EXPECT_EQ(bitmap.to_bytes(), cleared_70_record());
}

TEST(HierarchicalBitmap, BitsAtTheLengthAreRefused) {
  // Bit 100 still lies inside the second stored word, which runs to bit 127, so the length has to
  // refuse it, not the storage.
  HierarchicalBitmap bitmap = HierarchicalBitmap::create(100, 100, 100);
  EXPECT_EQ(failure_text([&] { bitmap.clear(100); }), "100 must be less than 100");
  EXPECT_EQ(failure_text([&] { bitmap.set(100); }), "assertion failed: bit < self.len");
  EXPECT_EQ(failure_text([&] { (void)bitmap.get(100); }), "assertion failed: bit < self.len");
}

TEST(HierarchicalBitmap, ShrinkingOverAClearBitIsRefused) {
  HierarchicalBitmap bitmap = HierarchicalBitmap::create(100, 100, 100);
  bitmap.clear(90);
  EXPECT_EQ(failure_text([&] { bitmap.resize(80, true); }),
            "assertion failed: a bitmap shrinks only over set bits");
  EXPECT_EQ(bitmap.len(), 100u);
  bitmap.resize(91, true);
  EXPECT_EQ(bitmap.first_clear_bit(), 90u);
}

TEST(HierarchicalBitmap, GrowingWithClearBitsKeepsSummariesAndTheTailSet) {
  // 70 is not a word boundary: the summary bit of the partial word must clear too.
  HierarchicalBitmap bitmap = HierarchicalBitmap::create(70, 70, 1u << 20);
  bitmap.resize(200, false);
  EXPECT_EQ(bitmap.first_clear_bit(), 70u);
  ASSERT_TRUE(HierarchicalBitmap::from_bytes(bitmap.to_bytes()).is_ok());
  for (uint32_t bit = 70; bit < 200; ++bit) bitmap.set(bit);
  EXPECT_FALSE(bitmap.first_clear_bit().has_value());
  // 130 bits end inside the third word, so bits 130 to 191 become its tail, which decoding accepts
  // only when set.
  bitmap.resize(130, true);
  EXPECT_TRUE(HierarchicalBitmap::from_bytes(bitmap.to_bytes()).is_ok());
}

TEST(HierarchicalBitmap, MatchesASetOfClearBits) {
  for (const uint64_t seed : test_support::test_seeds({1, 2, 3, 4})) {
    SCOPED_TRACE("seed=" + std::to_string(seed));
    std::mt19937 rng(seed);
    uint32_t len = rng() % 300;
    HierarchicalBitmap bitmap = HierarchicalBitmap::create(len, len, 1u << 14);
    std::set<uint32_t> clear_bits;
    for (int step = 0; step < 1500; ++step) {
      const uint32_t op = rng() % 10;
      // While the length is zero there is no bit to pick, so these operations fall through to the
      // last branch, which resizes zero to zero.
      if (op < 4 && len > 0) {
        const uint32_t bit = rng() % len;
        bitmap.clear(bit);
        clear_bits.insert(bit);
      } else if (op < 8 && len > 0) {
        const uint32_t bit = rng() % len;
        bitmap.set(bit);
        clear_bits.erase(bit);
      } else if (op == 8) {
        const uint32_t new_len = len + rng() % 200;
        const bool fill = rng() % 2 == 0;
        bitmap.resize(new_len, fill);
        if (!fill) {
          for (uint32_t bit = len; bit < new_len; ++bit) clear_bits.insert(bit);
        }
        len = new_len;
      } else {
        // Shrink down to just above the highest clear bit, or less when there is none.
        const uint32_t floor = clear_bits.empty() ? 0 : *clear_bits.rbegin() + 1;
        // With length 100 and highest clear bit 90, floor is 91 and the new length falls between
        // 91 and 100, both included.
        const uint32_t new_len = floor + (len > floor ? rng() % (len - floor + 1) : 0);
        bitmap.resize(new_len, true);
        len = new_len;
      }
      ASSERT_EQ(bitmap.len(), len);
      const std::optional<uint32_t> expected =
          clear_bits.empty() ? std::nullopt : std::optional<uint32_t>(*clear_bits.begin());
      ASSERT_EQ(bitmap.first_clear_bit(), expected) << "step " << step;
      const std::vector<uint8_t> bytes = bitmap.to_bytes();
      Result<HierarchicalBitmap, EngineError> decoded = HierarchicalBitmap::from_bytes(bytes);
      ASSERT_TRUE(decoded.is_ok()) << decoded.error().display() << " at step " << step;
      ASSERT_EQ(decoded.value().to_bytes(), bytes);
      if (len > 0) {
        const uint32_t probe = rng() % len;
        ASSERT_EQ(bitmap.get(probe), clear_bits.count(probe) == 0);
      }
    }
  }
}

TEST(HierarchicalBitmap, DecodingIgnoresBytesAfterTheLastLevel) {
  std::vector<uint8_t> bytes = cleared_70_record();
  bytes.insert(bytes.end(), {0, 0, 0, 0, 0, 0, 0, 0});
  Result<HierarchicalBitmap, EngineError> decoded = HierarchicalBitmap::from_bytes(bytes);
  ASSERT_TRUE(decoded.is_ok());
  EXPECT_EQ(decoded.value().to_bytes(), cleared_70_record());
}

TEST(HierarchicalBitmap, DecodingRefusesEveryTruncation) {
  const std::vector<uint8_t> bytes = cleared_70_record();
  for (size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    const auto decoded = HierarchicalBitmap::from_bytes(std::span(bytes).first(length));
    ASSERT_TRUE(decoded.is_err());
    EXPECT_EQ(decoded.error().kind(), EngineError::Kind::Corrupt);
  }
}

struct DamageCase {
  // Shown in the trace, to tell which row failed.
  const char* name;
  // Where the patch overwrites the 44-byte record; the copy is unchecked, so offset plus patch
  // size must stay within it.
  size_t offset;
  std::vector<uint8_t> patch;
};

TEST(HierarchicalBitmap, DecodingRefusesDamagedStructure) {
  // Each patch aims at one rule. An end of 0x17 leaves level 0 with 23 - 12 = 11 bytes, a length
  // and 7 more. 0xC8 claims 200 bits, which need four words where two are stored. The
  // parent-length row also writes 0xFF at byte 16, so that no clear bit lies beyond the shortened
  // root and only the length mismatch remains. 0x7F in the last byte clears bit 127.
  const DamageCase cases[] = {
      {"no levels", 0, {0, 0, 0, 0}},
      {"more levels than the record holds", 0, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"level end beyond the record", 8, {0xFF, 0, 0, 0}},
      {"level end before its start", 4, {0x04, 0, 0, 0}},
      {"level size not whole words", 4, {0x17, 0, 0, 0}},
      {"word count short of the length", 24, {0xC8, 0, 0, 0}},
      {"root length beyond its stored word", 12, {0x41, 0, 0, 0}},
      {"parent length not the child's word count", 12, {0x01, 0, 0, 0, 0xFF}},
      {"clear bit beyond the length", 43, {0x7F}},
      {"summary bit set over a word with a clear bit", 16, {0xFF}},
      {"summary bit clear over a full word", 16, {0xFC}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = cleared_70_record();
    std::copy(c.patch.begin(), c.patch.end(), bytes.begin() + static_cast<ptrdiff_t>(c.offset));
    const auto decoded = HierarchicalBitmap::from_bytes(bytes);
    ASSERT_TRUE(decoded.is_err());
    EXPECT_EQ(decoded.error().kind(), EngineError::Kind::Corrupt);
  }
}

}  // namespace
}  // namespace vorn
