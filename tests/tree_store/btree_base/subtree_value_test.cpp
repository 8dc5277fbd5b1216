/*
 * Covers the encoding of a subtree reference as a multimap value and the scan that collects such
 * references from one page image. Values made by encode_subtree_value or written as hex go into a
 * leaf built in memory, and multimap_subtree_roots reads that leaf back. Inline values are passed
 * over, while damaged values or pages must end in an internal failure with an exact text.
 */
#include "engine/tree_store/btree_base/subtree_value.h"

#include <gtest/gtest.h>

#include "engine/tree_store/btree_base/page_type.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using namespace test_support;

const TreeShape VARIABLE{nullptr, std::nullopt, std::nullopt};
const TreeRoot ROOT_A{PageNumber(1, 2, 3), Checksum{0x1111, 0x2222}, 7};
const TreeRoot ROOT_B{PageNumber(0, 9, 0), Checksum{0x3333, 0x4444}, 1};

Bytes subtree_value(const TreeRoot& root) {
  const auto encoded = encode_subtree_value(root);
  return Bytes(encoded.begin(), encoded.end());
}

TEST(MultimapValue, SubtreeReferenceIsTheTagAndTheStoredRoot) {
  const Bytes value = subtree_value(ROOT_A);
  ASSERT_EQ(value.size(), 33u);
  EXPECT_EQ(value[0], 3);
  const auto stored = ROOT_A.to_bytes();
  EXPECT_EQ(Bytes(value.begin() + 1, value.end()), Bytes(stored.begin(), stored.end()));
  EXPECT_EQ(TreeRoot::from_bytes(std::span(value).subspan(1)), ROOT_A);
}

TEST(MultimapValue, LeafGivesItsSubtreeRootsInEntryOrderSkippingInlineValues) {
  Bytes longer = subtree_value(ROOT_B);
  // A reference is read from its first 33 bytes, so the seven 0xEE bytes after it must not stop
  // ROOT_B from being found.
  longer.resize(40, 0xEE);
  const Bytes page = test_support::leaf_page_of(
      VARIABLE, {{hex("01"), hex("01 aa bb")}, {hex("02"), subtree_value(ROOT_A)}, {hex("03"), longer}}, 256);
  EXPECT_EQ(multimap_subtree_roots(page, std::nullopt), (std::vector<TreeRoot>{ROOT_A, ROOT_B}));
}

TEST(MultimapValue, FixedWidthKeysAreHonoured) {
  // The reader must be given the same key width the leaf was built with, because the width decides
  // where the entries lie in the page.
  const TreeShape shape{nullptr, 4, std::nullopt};
  const Bytes page = test_support::leaf_page_of(shape, {{hex("00 00 00 01"), subtree_value(ROOT_B)}}, 128);
  EXPECT_EQ(multimap_subtree_roots(page, 4), (std::vector<TreeRoot>{ROOT_B}));
}

TEST(MultimapValue, BranchRefersToNoSubtree) {
  // The type byte 2 alone decides the result: these four bytes hold no child data that could be
  // read.
  const Bytes page = hex("02 00 01 00");
  EXPECT_TRUE(multimap_subtree_roots(page, std::nullopt).empty());
}

TEST(MultimapValue, MalformedValuesAndPagesAreInternalFailures) {
  Bytes short_reference = subtree_value(ROOT_A);
  // The tag stays intact and only the last byte of the root is cut, so the failure comes from
  // taking 33 bytes out of 32.
  short_reference.resize(32);
  const struct {
    const char* name;
    Bytes page;
    const char* text;
  } cases[] = {
      {"short reference", test_support::leaf_page_of(VARIABLE, {{hex("01"), short_reference}}, 128),
       "range end index 33 out of range for slice of length 32"},
      {"empty value", test_support::leaf_page_of(VARIABLE, {{hex("01"), {}}}, 128),
       "index out of bounds: the len is 0 but the index is 0"},
      {"unknown tag", test_support::leaf_page_of(VARIABLE, {{hex("01"), hex("02 00")}}, 128),
       "internal error: entered unreachable code"},
      {"unknown page type", hex("00 00 01 00"), "internal error: entered unreachable code"},
      {"empty page", {}, "index out of bounds: the len is 0 but the index is 0"},
      // Two entries' offset arrays end past this 16-byte page.
      {"entry beyond the page", hex("01 00 02 00 0d 00 00 00 0e 00 00 00 61 01 00 00"),
       "slice index starts at 20 but ends at 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal_failure_text([&] { (void)multimap_subtree_roots(c.page, std::nullopt); }), c.text);
  }
}

}  // namespace
}  // namespace vorn
