#include "engine/tree_store/btree_base/branch_page_writer.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorn
