#include "engine/tree_store/btree_base/key_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/tree_store/btree_base/key_orders.h"
#include "tests/support/test_seed.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using test_support::Bytes;

const TreeShape TAGGED{compare_bytes, std::nullopt, std::nullopt, true};
const TreeShape UNTAGGED{compare_bytes, std::nullopt, std::nullopt};

int sign(std::strong_ordering order) { return order < 0 ? -1 : (order > 0 ? 1 : 0); }

// Keys of 0 to 11 bytes over {0, 1, 0xff}: common eight-byte prefixes, keys that are
// prefixes of others and zero bytes where a shorter key's prefix is padded are all frequent.
Bytes random_key(std::mt19937_64& random) {
  static constexpr uint8_t ALPHABET[] = {0x00, 0x01, 0xff};
  Bytes key(random() % 12);
  for (uint8_t& byte : key) byte = ALPHABET[random() % 3];
  return key;
}

// Differing prefixes order two keys as the keys themselves are ordered.
TEST(KeyPrefix, DifferingPrefixesOrderAsTheKeys) {
  for (const uint64_t seed : test_support::test_seeds({31})) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    for (int round = 0; round < 20000; ++round) {
      const Bytes a = random_key(random);
      const Bytes b = random_key(random);
      const uint64_t pa = key_prefix(a);
      const uint64_t pb = key_prefix(b);
      const int order = sign(compare_bytes(a, b));
      if (pa != pb) {
        ASSERT_EQ(pa < pb ? -1 : 1, order) << testing::PrintToString(a) << " " << testing::PrintToString(b);
      }
      if (order == 0) {
        ASSERT_EQ(pa, pb);
      }
    }
  }
}

class KeySearchByShape : public testing::TestWithParam<test_support::ShapeCase> {};

// Over sorted distinct keys the search finds a present key at its index and gives an
// absent key's insertion point, as std::lower_bound does; it reads only keys it is given.
TEST_P(KeySearchByShape, AgreesWithLowerBound) {
  const TreeShape shape = GetParam().shape;
  for (const uint64_t seed : test_support::test_seeds({41, 42})) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    const auto before = [](const Bytes& a, const Bytes& b) { return compare_bytes(a, b) < 0; };
    for (int round = 0; round < 2000; ++round) {
      std::vector<Bytes> keys;
      for (uint64_t k = random() % 40; k > 0; --k) keys.push_back(random_key(random));
      std::sort(keys.begin(), keys.end(), before);
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      size_t reads_outside = 0;
      const auto key_at = [&](size_t i) -> std::span<const uint8_t> {
        if (i >= keys.size()) {
          ++reads_outside;
          return {};
        }
        return keys[i];
      };
      for (int probe = 0; probe < 8; ++probe) {
        const Bytes key = probe % 2 == 0 && !keys.empty() ? keys[random() % keys.size()] : random_key(random);
        const auto at = std::lower_bound(keys.begin(), keys.end(), key, before);
        const bool present = at != keys.end() && *at == key;
        const KeySearch expected{present, static_cast<size_t>(at - keys.begin())};
        ASSERT_EQ(search_keys(keys.size(), key, shape, key_at), expected)
            << "round " << round << " key " << testing::PrintToString(key);
      }
      ASSERT_EQ(reads_outside, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, KeySearchByShape,
                         testing::Values(test_support::ShapeCase{"TaggedBytewise", TAGGED},
                                         test_support::ShapeCase{"ThroughTheComparator", UNTAGGED}),
                         test_support::shape_case_name);

// A shape's own order is what an untagged search follows, even where it is not bytewise.
TEST(KeySearch, UntaggedShapeSearchesInItsOwnOrder) {
  const TreeShape reversed{[](std::span<const uint8_t> a, std::span<const uint8_t> b) { return compare_bytes(b, a); },
                           std::nullopt, std::nullopt};
  const std::vector<Bytes> keys = {{3}, {2}, {1}};
  const auto key_at = [&](size_t i) { return std::span<const uint8_t>(keys[i]); };
  EXPECT_EQ(search_keys(keys.size(), Bytes{2}, reversed, key_at), (KeySearch{true, 1}));
  EXPECT_EQ(search_keys(keys.size(), Bytes{0}, reversed, key_at), (KeySearch{false, 3}));
  EXPECT_EQ(search_keys(0, Bytes{0}, reversed, key_at), (KeySearch{false, 0}));
}

}  // namespace
}  // namespace vorn
