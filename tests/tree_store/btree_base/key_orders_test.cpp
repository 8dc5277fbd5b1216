/*
 * Checks the comparison functions that order keys: plain bytes, UTF-8 strings, savepoint ids and
 * unit keys. Byte order is tested on chosen pairs in both directions and then by sorting random
 * keys against a standard lexicographic comparison. The string and id orders must also end in an
 * internal failure when a key is not valid for them.
 */
#include "engine/tree_store/btree_base/key_orders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "engine/base/utf8.h"
#include "tests/support/failure_text.h"
#include "tests/support/test_seed.h"

namespace vorn {
namespace {

using test_support::failure_text;
using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct OrderCase {
  Bytes a;
  Bytes b;
  std::strong_ordering expected;
};

TEST(ByteOrder, PrefixesSortFirstAndBytesCompareUnsigned) {
  const std::vector<OrderCase> cases = {
      {{}, {}, std::strong_ordering::equal},
      {{}, {0x00}, std::strong_ordering::less},
      {{0x61}, {0x61, 0x62}, std::strong_ordering::less},
      {{0x61, 0x62}, {0x62}, std::strong_ordering::less},
      {{0x7F}, {0x80}, std::strong_ordering::less},
      {{0x01, 0xFF}, {0x01, 0xFF}, std::strong_ordering::equal},
      {{0x00, 0x00}, {0x00}, std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " vs " + ::testing::PrintToString(c.b));
    EXPECT_EQ(compare_bytes(c.a, c.b), c.expected);
    // Comparing 0 with an ordering reverses it, so less is expected as greater when the operands
    // are swapped.
    EXPECT_EQ(compare_bytes(c.b, c.a), 0 <=> c.expected);
    // The string order fails on invalid UTF-8, so pairs such as 7F and 80 are left to the byte
    // order alone.
    if (is_valid_utf8(c.a) && is_valid_utf8(c.b)) {
      EXPECT_EQ(compare_str_keys(c.a, c.b), c.expected);
    }
  }
}

TEST(ByteOrder, SortsLikeAnOrderedSetOfByteStrings) {
  const uint64_t seed = test_support::test_seed();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<Bytes> keys;
  for (int i = 0; i < 500; ++i) {
    Bytes key(random() % 12);
    // A small alphabet with both halves of the byte range makes prefixes and ties common.
    for (auto& byte : key) byte = std::array<uint8_t, 3>{0x00, 0x7F, 0xFF}[random() % 3];
    keys.push_back(key);
  }
  // The model: element by element, the shorter first on a common prefix.
  const auto model_less = [](const Bytes& a, const Bytes& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](uint8_t x, uint8_t y) { return x < y; });
  };
  std::vector<Bytes> sorted = keys;
  std::sort(sorted.begin(), sorted.end(), model_less);
  std::sort(keys.begin(), keys.end(), [](const Bytes& a, const Bytes& b) { return compare_bytes(a, b) < 0; });
  // Keys that compare equal are identical, so the order in which a sort leaves ties cannot affect
  // this.
  EXPECT_EQ(keys, sorted);
}

TEST(TableNameOrder, InvalidUtf8OnEitherSideIsAnInternalFailure) {
  const Bytes good = bytes_of("people");
  // FF occurs in no valid UTF-8 text.
  const Bytes bad = {'p', 0xFF};
  EXPECT_EQ(failure_text([&] { (void)compare_str_keys(bad, good); }), UNWRAP_TEXT);
  EXPECT_EQ(failure_text([&] { (void)compare_str_keys(good, bad); }), UNWRAP_TEXT);
  // The first three letters match, then C3 is compared with 65, the letter e.
  EXPECT_EQ(compare_str_keys(bytes_of("caf\xC3\xA9"), bytes_of("cafe")), std::strong_ordering::greater);
}

TEST(SavepointIdOrder, ComparesNumbersNotBytes) {
  const Bytes two = {2, 0, 0, 0, 0, 0, 0, 0};
  const Bytes two_fifty_six = {0, 1, 0, 0, 0, 0, 0, 0};
  // Ids are little-endian, so 256 begins with a zero byte. A bytewise comparison would put it
  // before 2.
  EXPECT_EQ(compare_savepoint_ids(two, two_fifty_six), std::strong_ordering::less);
  EXPECT_EQ(compare_savepoint_ids(two, two), std::strong_ordering::equal);
  // An id is exactly 8 bytes; one byte fewer or more is refused, on either side.
  EXPECT_EQ(failure_text([&] { (void)compare_savepoint_ids(two, Bytes(7)); }), UNWRAP_TEXT);
  EXPECT_EQ(failure_text([&] { (void)compare_savepoint_ids(Bytes(9), two); }), UNWRAP_TEXT);
}

TEST(UnitKeyOrder, EveryTwoKeysAreEqual) {
  EXPECT_EQ(compare_unit_keys({}, {}), std::strong_ordering::equal);
  // Neither content nor length counts, even for keys that are not empty.
  EXPECT_EQ(compare_unit_keys(Bytes{1}, Bytes{2, 3}), std::strong_ordering::equal);
}

}  // namespace
}  // namespace vorn
