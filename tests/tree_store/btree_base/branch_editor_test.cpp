/*
 * Checks that a child of a finished branch page can be replaced in place, and that edits outside
 * the page's slots are refused. Each edited page is compared byte for byte with one written afresh
 * from the expected children, so a stray write anywhere in it shows up.
 */
#include "engine/tree_store/btree_base/branch_editor.h"

#include <gtest/gtest.h>

#include "engine/base/little_endian.h"
#include "engine/tree_store/btree_base/branch_page_writer.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using test_support::Bytes;
using test_support::hex;
using test_support::internal_failure_text;

const TreeShape VARIABLE{test_support::bytewise, std::nullopt, std::nullopt};

// The two keys are fixed, so callers must pass three children. Zero filling makes the unused tail
// equal between pages, which whole-page comparison relies on.
Bytes branch_with(const std::vector<BranchChild>& children, size_t page_size) {
  Bytes page(page_size, 0);
  const Bytes first = hex("10");
  const Bytes second = hex("20");
  const std::span<const uint8_t> keys[] = {first, second};
  write_branch_page(page, VARIABLE, children, keys);
  return page;
}

TEST(BranchEditor, SetChildRewritesExactlyThatSlot) {
  const std::vector<BranchChild> children = {
      {PageNumber(0, 1, 0), Checksum{1, 1}}, {PageNumber(0, 2, 0), Checksum{2, 2}}, {PageNumber(0, 3, 0), Checksum{3, 3}}};
  // All three parts of the page number are non-zero, so a part that was not written would show.
  const BranchChild replacement{PageNumber(4, 9, 2), CHECKSUM_PENDING};
  for (size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes page = branch_with(children, 128);
    BranchEditor(page).set_child(i, replacement.page, replacement.checksum);
    std::vector<BranchChild> expected = children;
    expected[i] = replacement;
    EXPECT_EQ(page, branch_with(expected, 128));
    EXPECT_EQ(BranchView(page, VARIABLE).child_at(i), replacement.page);
  }
}

TEST(BranchEditor, RefusesSlotsBeyondTheLastChildOrThePage) {
  const std::vector<BranchChild> children(3);
  Bytes page = branch_with(children, 128);
  // Two keys mean children 0 to 2, so index 3 is the first one refused.
  EXPECT_EQ(internal_failure_text([&] { BranchEditor(page).set_child(3, PageNumber(), Checksum()); }),
            "assertion failed: i <= num_keys");

  // A count that puts the page-number slots past the page end.
  store_le<uint16_t>(page.data() + 2, 10);
  const Bytes before = page;
  // Index 7 is within the claimed count of 10, so the count check lets it through and the page
  // bounds must stop it. Checksums take 16 bytes each after an 8-byte header, so the eighth ends
  // at 8 + 8 * 16 = 136, past the 128-byte page. The comparison after it shows that nothing was
  // written before the failure.
  EXPECT_EQ(internal_failure_text([&] { BranchEditor(page).set_child(7, PageNumber(), Checksum()); }),
            "range end index 136 out of range for slice of length 128");
  EXPECT_EQ(page, before);
}

TEST(BranchEditor, OnlyABranchCanBeEdited) {
  Bytes leaf = hex("01 00 01 00");
  EXPECT_EQ(internal_failure_text([&] { BranchEditor editor(leaf); }),
            "assertion `left == right` failed\n  left: 1\n right: 2");
}

}  // namespace
}  // namespace vorn
