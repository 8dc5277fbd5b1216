/*
 * Checks which bytes a page checksum covers and how unreadable pages are reported. Valid leaf and
 * branch pages are hashed, then each byte is altered in turn: the checksum must change for bytes
 * within the data and stay the same for unused bytes behind it. Pages with impossible counts or
 * offsets must come back as a corruption error with an exact text, while a page too short to hold
 * its count ends in an internal failure.
 */
#include "engine/tree_store/btree_base/page_checksum.h"

#include <gtest/gtest.h>

#include "engine/base/little_endian.h"
#include "engine/tree_store/btree_base/branch_page_writer.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/page_store/xxh3.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using test_support::Bytes;
using test_support::hex;

const TreeShape VARIABLE{test_support::bytewise, std::nullopt, std::nullopt};
// Passed to each checksum call; the corruption texts below show it as r0.7/0.
const PageNumber PAGE(0, 7, 0);

// For pages known to be readable. Calls that may meet a damaged page use the result directly.
Checksum leaf_checksum(const Bytes& page, const TreeShape& shape) {
  return checksum_leaf_page(page, PAGE, shape).unwrap();
}

TEST(LeafChecksum, CoversExactlyTheBytesUpToTheEndOfTheData) {
  // Three of the shapes have no comparison, as the checksum must work without a key order.
  const TreeShape shapes[] = {VARIABLE, {nullptr, 2, std::nullopt}, {nullptr, std::nullopt, 3}, {nullptr, 2, 3}};
  for (const TreeShape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.keys_variable() << shape.values_variable());
    // Keys are 2 bytes and values 3 bytes so the same entries suit all four shapes. The data ends
    // at 4 + 16 + 10 = 30 with both offset arrays and at 14 with neither.
    Bytes page = test_support::leaf_page_of(shape, {{hex("61 61"), hex("78 79 7a")}, {hex("62 62"), hex("01 02 03")}}, 64);
    const size_t end = LeafView(page, shape).total_length();
    const Checksum original = leaf_checksum(page, shape);
    EXPECT_EQ(original, xxh3_checksum(std::span(page).first(end)));
    for (size_t i = 0; i < page.size(); ++i) {
      SCOPED_TRACE(i);
      page[i] ^= 0x40;
      // A flipped count or offset may make the page unreadable, which is also a change.
      const Result<Checksum, EngineError> flipped = checksum_leaf_page(page, PAGE, shape);
      // The error test comes first, so value() is read only from a result that holds a checksum.
      const bool changed = flipped.is_err() || flipped.value() != original;
      EXPECT_EQ(changed, i < end);
      // Flipping the same bit again restores the byte, so each round differs from the original
      // page in one byte only.
      page[i] ^= 0x40;
    }
  }
}

TEST(BranchChecksum, CoversExactlyTheBytesUpToTheLastKey) {
  for (const TreeShape& shape : {VARIABLE, TreeShape{nullptr, 2, std::nullopt}}) {
    Bytes page(128, 0);
    // One child has a pending checksum, and the page must still be hashed like any other.
    const BranchChild children[] = {{PageNumber(0, 1, 0), Checksum{5, 6}}, {PageNumber(0, 2, 0), CHECKSUM_PENDING}};
    const Bytes key = hex("61 62");
    const std::span<const uint8_t> keys[] = {key};
    const size_t end = write_branch_page(page, shape, children, keys);
    const Checksum original = checksum_branch_page(page, PAGE, shape).unwrap();
    EXPECT_EQ(original, xxh3_checksum(std::span(page).first(end)));
    for (size_t i = 0; i < page.size(); ++i) {
      SCOPED_TRACE(i);
      page[i] ^= 0x40;
      const Result<Checksum, EngineError> flipped = checksum_branch_page(page, PAGE, shape);
      EXPECT_EQ(flipped.is_err() || flipped.value() != original, i < end);
      page[i] ^= 0x40;
    }
  }
}

// The leaf flag picks which of the two checksum functions reads the page.
struct CorruptCase {
  const char* name;
  bool leaf;
  TreeShape shape;
  Bytes page;
  const char* text;
};

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

// Starts from zeros, sets the type byte and the count, then writes each word at its byte offset.
// Slots not listed stay zero.
Bytes page_with(std::initializer_list<std::pair<size_t, uint32_t>> words, uint8_t type, uint16_t count,
                size_t size) {
  Bytes page(size, 0);
  page[0] = type;
  store_le<uint16_t>(page.data() + 2, count);
  for (const auto& [at, value] : words) store_le<uint32_t>(page.data() + at, value);
  return page;
}

class CorruptPage : public testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptPage, IsReportedWithItsPageNumber) {
  const CorruptCase& c = GetParam();
  const Result<Checksum, EngineError> result =
      c.leaf ? checksum_leaf_page(c.page, PAGE, c.shape) : checksum_branch_page(c.page, PAGE, c.shape);
  // error() is read below, so the test stops here if the call succeeded.
  ASSERT_TRUE(result.is_err());
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Corrupt);
  EXPECT_EQ(result.error().corrupt_text(), c.text);
  EXPECT_EQ(result.error().display(), std::string("DB corrupted: ") + c.text);
}

// The numbers follow from the layouts. Ten variable pairs put the last value slot at 4 + 40 + 36 =
// 80, outside 64 bytes. Four pairs with 10-byte keys and values end at 4 + 80 = 84. A key end of
// 60 plus one 10-byte value gives 70. For branches, one key has its end slot at 56, and two fixed
// 8-byte keys end at 80 + 16 = 96.
INSTANTIATE_TEST_SUITE_P(
    Texts, CorruptPage,
    testing::Values(
        CorruptCase{"LeafWithoutPairs", true, VARIABLE, page_with({}, 1, 0, 64),
                    "Leaf page r0.7/0 corrupted. Number of pairs is zero"},
        CorruptCase{"LeafOffsetOutsidePage", true, VARIABLE, page_with({}, 1, 10, 64),
                    "Leaf page r0.7/0 corrupted. Couldn't find offset for pair 9"},
        CorruptCase{"LeafFixedKeysOffsetOutsidePage", true, {nullptr, 4, std::nullopt}, page_with({}, 1, 20, 64),
                    "Leaf page r0.7/0 corrupted. Couldn't find offset for pair 19"},
        CorruptCase{"LeafLastOffsetBeyondPage", true, VARIABLE, page_with({{8, 30}, {16, 65}}, 1, 2, 64),
                    "Leaf page r0.7/0 corrupted. Last offset 65 beyond end of data 64"},
        CorruptCase{"LeafFixedWidthsBeyondPage", true, {nullptr, 10, 10}, page_with({}, 1, 4, 64),
                    "Leaf page r0.7/0 corrupted. Last offset 84 beyond end of data 64"},
        CorruptCase{"LeafFixedValuesBeyondPage", true, {nullptr, std::nullopt, 10}, page_with({{4, 60}}, 1, 1, 64),
                    "Leaf page r0.7/0 corrupted. Last offset 70 beyond end of data 64"},
        CorruptCase{"BranchWithoutKeys", false, VARIABLE, page_with({}, 2, 0, 64),
                    "Branch page r0.7/0 corrupted. Number of keys is zero"},
        CorruptCase{"BranchOffsetOutsidePage", false, VARIABLE, page_with({}, 2, 2, 64),
                    "Branch page r0.7/0 corrupted. Can't find offset for key 1"},
        CorruptCase{"BranchLastOffsetBeyondPage", false, VARIABLE, page_with({{56, 5000}}, 2, 1, 4096),
                    "Branch page r0.7/0 corrupted. Last offset 5000 beyond end of data 4096"},
        CorruptCase{"BranchFixedKeysBeyondPage", false, {nullptr, 8, std::nullopt}, page_with({}, 2, 2, 64),
                    "Branch page r0.7/0 corrupted. Last offset 96 beyond end of data 64"}),
    [](const testing::TestParamInfo<CorruptCase>& info) { return std::string(info.param.name); });

TEST(CorruptPage, PageShorterThanItsCountIsAnInternalFailure) {
  // Two bytes end just before the count at offset 2, so there is no count to judge, and the
  // failure is thrown, not returned as a corruption error.
  const Bytes page = hex("01 00");
  EXPECT_THROW((void)checksum_leaf_page(page, PAGE, VARIABLE), InternalFailure);
  EXPECT_THROW((void)checksum_branch_page(page, PAGE, VARIABLE), InternalFailure);
}

}  // namespace
}  // namespace vorn
