#include "engine/tree_store/btree_base/branch_view.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/base/little_endian.h"
#include "engine/tree_store/btree_base/branch_page_writer.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using test_support::Bytes;
using test_support::bytes_of;
using test_support::hex;
using test_support::internal_failure_text;

const TreeShape VARIABLE{test_support::bytewise, std::nullopt, std::nullopt};

BranchChild child(uint32_t index) {
  return BranchChild{PageNumber(0, index, 0), Checksum{index * 11ull, index * 13ull}};
}

Bytes branch_page_of(const TreeShape& shape, const std::vector<Bytes>& keys, size_t page_size) {
  Bytes page(page_size, 0);
  std::vector<BranchChild> children;
  std::vector<std::span<const uint8_t>> key_spans;
  for (uint32_t i = 0; i <= keys.size(); ++i) children.push_back(child(i + 1));
  for (const Bytes& key : keys) key_spans.push_back(key);
  write_branch_page(page, shape, children, key_spans);
  return page;
}

TEST(BranchLayout, OneVariableKeyIsStoredAsDocumented) {
  const Bytes page = branch_page_of(VARIABLE, {hex("61 62 63")}, 128);
  EXPECT_EQ(page[0], 2);
  EXPECT_EQ(load_le<uint16_t>(page.data() + 2), 1);
  EXPECT_EQ(Checksum::from_le_bytes(std::span(page).subspan(8, 16)), child(1).checksum);
  EXPECT_EQ(Checksum::from_le_bytes(std::span(page).subspan(24, 16)), child(2).checksum);
  EXPECT_EQ(load_le<uint64_t>(page.data() + 40), child(1).page.to_packed());
  EXPECT_EQ(load_le<uint64_t>(page.data() + 48), child(2).page.to_packed());
  EXPECT_EQ(load_le<uint32_t>(page.data() + 56), 63u);
  EXPECT_EQ(Bytes(page.begin() + 60, page.begin() + 63), hex("61 62 63"));

  const BranchView branch(page, VARIABLE);
  EXPECT_EQ(branch.num_keys(), 1u);
  EXPECT_EQ(branch.child_at(0), child(1).page);
  EXPECT_EQ(branch.child_at(1), child(2).page);
  EXPECT_FALSE(branch.child_at(2).has_value());
  EXPECT_EQ(branch.child_checksum(1), child(2).checksum);
  EXPECT_EQ(bytes_of(*branch.key_at(0)), hex("61 62 63"));
  EXPECT_FALSE(branch.key_at(1).has_value());
}

TEST(BranchLayout, FixedKeysFollowTheChildSlots) {
  const TreeShape shape{test_support::bytewise, 2, std::nullopt};
  const Bytes page = branch_page_of(shape, {hex("01 01"), hex("02 02")}, 128);
  const BranchView branch(page, shape);
  // 32 + 24 * 2 = 80: no key offsets with fixed keys.
  EXPECT_EQ(Bytes(page.begin() + 80, page.begin() + 84), hex("01 01 02 02"));
  EXPECT_EQ(bytes_of(*branch.key_at(1)), hex("02 02"));
  EXPECT_EQ(branch.child_at(2), child(3).page);
}

TEST(BranchSearch, SelectsTheFirstSeparatorNotBelowTheKey) {
  const Bytes page = branch_page_of(VARIABLE, {hex("10"), hex("20"), hex("30")}, 256);
  const BranchView branch(page, VARIABLE);
  const struct {
    Bytes key;
    size_t child;
  } cases[] = {
      {hex("20"), 1}, {hex("25"), 2}, {hex("35"), 3}, {hex("05"), 0},
      {hex("10"), 0}, {hex("30"), 2}, {hex("10 00"), 1}, {{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.key));
    EXPECT_EQ(branch.find_child(c.key), (ChildSearch{c.child, child(uint32_t(c.child) + 1).page}));
  }
}

std::strong_ordering all_equal(std::span<const uint8_t>, std::span<const uint8_t>) {
  return std::strong_ordering::equal;
}

TEST(BranchSearch, UnitKeySelectsTheMiddleChild) {
  const TreeShape unit{all_equal, 0, 0};
  const struct {
    size_t keys;
    size_t child;
  } cases[] = {{1, 0}, {2, 1}, {3, 1}, {5, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const Bytes page = branch_page_of(unit, std::vector<Bytes>(c.keys), 512);
    EXPECT_EQ(BranchView(page, unit).find_child({}).index, c.child);
  }
}

TEST(DamagedBranch, SeparatorBeyondThePageEndsInInternalFailure) {
  Bytes page = branch_page_of(VARIABLE, {hex("10"), hex("20")}, 128);
  // Key end offset of key 1, at 32 + 24 * 2 + 4.
  store_le<uint32_t>(page.data() + 84, 5000);
  EXPECT_EQ(internal_failure_text([&] { (void)BranchView(page, VARIABLE).find_child(hex("15")); }),
            "range end index 5000 out of range for slice of length 128");
}

TEST(DamagedBranch, ReversedSeparatorEndsInInternalFailure) {
  Bytes page = branch_page_of(VARIABLE, {hex("10"), hex("20")}, 128);
  // Key 1 ends before key 0 does.
  store_le<uint32_t>(page.data() + 84, 80);
  EXPECT_EQ(internal_failure_text([&] { (void)BranchView(page, VARIABLE).key_at(1); }),
            "slice index starts at 89 but ends at 80");
}

TEST(DamagedBranch, ChildSlotsBeyondThePageEndInInternalFailure) {
  Bytes page = branch_page_of(VARIABLE, {hex("10")}, 64);
  store_le<uint16_t>(page.data() + 2, 100);
  const BranchView branch(page, VARIABLE);
  EXPECT_FALSE(branch.key_at(0).has_value());
  EXPECT_EQ(internal_failure_text([&] { (void)branch.child_at(0); }),
            "range end index out of range for slice");
  EXPECT_EQ(internal_failure_text([&] { (void)branch.child_checksum(4); }),
            "range end index 88 out of range for slice of length 64");
  EXPECT_EQ(internal_failure_text([&] { (void)branch.find_child(hex("10")); }),
            "called `Option::unwrap()` on a `None` value");
}

TEST(DamagedBranch, PageShorterThanTheCountHasNoView) {
  const Bytes page = hex("02 00");
  EXPECT_EQ(internal_failure_text([&] { BranchView(page, VARIABLE); }),
            "range end index 4 out of range for slice of length 2");
}

}  // namespace
}  // namespace vorn
