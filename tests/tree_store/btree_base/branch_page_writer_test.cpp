#include "engine/tree_store/btree_base/branch_page_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/test_seed.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using test_support::Bytes;
using test_support::hex;
using test_support::internal_failure_text;

const TreeShape VARIABLE{test_support::bytewise, std::nullopt, std::nullopt};
const BranchChild FIRST{PageNumber(0, 1, 0), Checksum{1, 2}};
const BranchChild SECOND{PageNumber(0, 2, 0), Checksum{3, 4}};

TEST(BranchWriter, NeedsAKeyAndAHeader) {
  Bytes page(64, 0);
  EXPECT_EQ(internal_failure_text([&] { BranchPageWriter(page, VARIABLE, 0, FIRST); }),
            "assertion failed: num_keys > 0");
  EXPECT_EQ(internal_failure_text([&] { BranchPageWriter(page, VARIABLE, 65536, FIRST); }),
            UNWRAP_TEXT);
  Bytes tiny(3, 0);
  EXPECT_EQ(internal_failure_text([&] { BranchPageWriter(tiny, VARIABLE, 1, FIRST); }), UNWRAP_TEXT);
}

TEST(BranchWriter, KeysGoInOrderAndAllOfThemAreWritten) {
  Bytes page(128, 0);
  BranchPageWriter writer(page, VARIABLE, 2, FIRST);
  EXPECT_EQ(internal_failure_text([&] { writer.write_key(hex("61"), SECOND, 1); }),
            "assertion `left == right` failed\n  left: 1\n right: 0");
  EXPECT_EQ(internal_failure_text([&] { writer.write_key(hex("61"), SECOND, 2); }),
            "assertion failed: n < self.num_keys");
  writer.write_key(hex("61"), SECOND, 0);
  EXPECT_EQ(internal_failure_text([&] { (void)writer.finish(); }),
            "assertion `left == right` failed\n  left: 1\n right: 2");
}

TEST(BranchWriter, FixedWidthKeyOfTheWrongLengthIsRefused) {
  Bytes page(128, 0);
  BranchPageWriter writer(page, TreeShape{test_support::bytewise, 4, std::nullopt}, 1, FIRST);
  EXPECT_EQ(internal_failure_text([&] { writer.write_key(hex("61 62 63"), SECOND, 0); }),
            "assertion `left == right` failed\n  left: 3\n right: 4");
}

TEST(BranchWriter, ChildAndKeyCountsMustMatch) {
  Bytes page(128, 0);
  const BranchChild children[] = {FIRST, SECOND};
  const Bytes key = hex("61");
  const std::span<const uint8_t> keys[] = {key, key};
  EXPECT_EQ(internal_failure_text([&] { (void)write_branch_page(page, VARIABLE, children, keys); }),
            "assertion `left == right` failed\n  left: 2\n right: 3");
}

TEST(BranchWriter, DataPastThePageIsRefused) {
  // 32 + 28 + 3 bytes do not fit in 62.
  Bytes page(62, 0);
  const BranchChild children[] = {FIRST, SECOND};
  const Bytes key = hex("61 62 63");
  const std::span<const uint8_t> keys[] = {key};
  EXPECT_EQ(internal_failure_text([&] { (void)write_branch_page(page, VARIABLE, children, keys); }),
            "range end index 63 out of range for slice of length 62");
}

// The whole-branch form writes what the writer writes key by key, for both key kinds.
TEST(BranchWriter, WholeBranchMatchesKeyByKeyWriting) {
  const uint64_t seed = test_support::test_seed();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const TreeShape shapes[] = {VARIABLE, {test_support::bytewise, 16, std::nullopt}};
  for (const TreeShape& shape : shapes) {
    for (int round = 0; round < 50; ++round) {
      const size_t n = 1 + random() % 60;
      std::vector<Bytes> keys;
      std::vector<std::span<const uint8_t>> key_spans;
      std::vector<BranchChild> children;
      for (size_t i = 0; i <= n; ++i) {
        children.push_back(BranchChild{PageNumber::from_packed(random() & ((uint64_t{1} << 59) - 1)),
                                       Checksum{random(), random()}});
      }
      for (size_t i = 0; i < n; ++i)
        keys.emplace_back(shape.fixed_key_width ? *shape.fixed_key_width : random() % 20, uint8_t(random()));
      for (const Bytes& key : keys) key_spans.emplace_back(key);
      Bytes whole(4096, 0x5A);
      Bytes stepwise(4096, 0x5A);
      const size_t end = write_branch_page(whole, shape, children, key_spans);
      BranchPageWriter writer(stepwise, shape, n, children[0]);
      for (size_t j = 0; j < n; ++j) writer.write_key(key_spans[j], children[j + 1], j);
      EXPECT_EQ(end, writer.finish());
      ASSERT_EQ(whole, stepwise) << n << " keys";
    }
  }
}

}  // namespace
}  // namespace vorn
