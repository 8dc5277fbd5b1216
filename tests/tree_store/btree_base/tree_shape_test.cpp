#include "engine/tree_store/btree_base/tree_shape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/tree_store/btree/tree_instances.h"
#include "engine/tree_store/btree_base/key_orders.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;

int sign(std::strong_ordering order) { return order < 0 ? -1 : (order > 0 ? 1 : 0); }

// The inline bytewise order must agree with compare_bytes everywhere: across the
// eight-byte steps, on the sign bit of a byte, on common prefixes and empty keys.
struct OrderCase {
  Bytes a;
  Bytes b;
};

class BytewiseOrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(BytewiseOrderTest, AgreesWithCompareBytesBothWays) {
  const OrderCase& c = GetParam();
  EXPECT_EQ(sign(compare_bytewise(c.a, c.b)), sign(compare_bytes(c.a, c.b)));
  EXPECT_EQ(sign(compare_bytewise(c.b, c.a)), sign(compare_bytes(c.b, c.a)));
  EXPECT_EQ(sign(COLLECTION_TREE.order(c.a, c.b)), sign(compare_bytes(c.a, c.b)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BytewiseOrderTest,
    testing::Values(OrderCase{{}, {}}, OrderCase{{}, {0}}, OrderCase{{0x7f}, {0x80}}, OrderCase{{0xff}, {0x00, 0x00}},
                    OrderCase{{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
                    OrderCase{{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 9}},
                    OrderCase{{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8, 0}},
                    OrderCase{{0x80, 0, 0, 0, 0, 0, 0, 0}, {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
                    OrderCase{{0, 0, 0, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 0, 0, 0}},
                    OrderCase{{9, 9, 9, 9, 9, 9, 9, 9, 9, 1}, {9, 9, 9, 9, 9, 9, 9, 9, 9, 0xfe}},
                    OrderCase{{9, 9, 9, 9, 9, 9, 9, 9, 9}, {9, 9, 9, 9, 9, 9, 9, 9, 9, 0}}));

TEST(BytewiseOrder, AgreesWithCompareBytesOnRandomKeys) {
  const uint64_t seed = 20240611;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 20000; ++round) {
    // Short keys over a small alphabet, so that long common prefixes are frequent.
    Bytes a(rng() % 20);
    Bytes b(rng() % 20);
    for (uint8_t& byte : a) byte = static_cast<uint8_t>(rng() % 3 == 0 ? 0x80 : rng() % 2);
    for (uint8_t& byte : b) byte = static_cast<uint8_t>(rng() % 3 == 0 ? 0x80 : rng() % 2);
    ASSERT_EQ(sign(compare_bytewise(a, b)), sign(compare_bytes(a, b)));
  }
}

// A shape without the tag keeps its own order, even where it differs from bytewise.
TEST(TreeShapeOrder, UntaggedShapeUsesItsComparator) {
  const TreeShape reversed{[](std::span<const uint8_t> a, std::span<const uint8_t> b) { return compare_bytes(b, a); },
                           std::nullopt, std::nullopt};
  const Bytes low{1};
  const Bytes high{2};
  EXPECT_EQ(sign(reversed.order(low, high)), 1);
}

}  // namespace
}  // namespace vorn
