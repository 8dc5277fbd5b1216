/*
 * Feeds children and keys to a builder and checks the pages it produces by decoding them again. A
 * builder takes its children and keys in order, or copies them from an existing branch with or
 * without a run replaced, and is then used up by writing one page, writing two split pages or
 * handing over its parts. A branch needs one child more than it has keys, and at least one key to
 * be written. Pages written through the builder are allocated from the store and are released by
 * the tests.
 */
#include "engine/tree_store/btree_base/branch_page_builder.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/tree_store/btree_base/branch_view.h"
#include "tests/support/expect_ok.h"
#include "tests/support/failure_text.h"
#include "tests/support/tree_fixture.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using test_support::Bytes;
using test_support::bytes_of;

const TreeShape VARIABLE{test_support::bytewise, std::nullopt, std::nullopt};

// Page and checksum both depend on n, so a child that is swapped, or paired with another child's
// checksum, compares unequal.
BranchChild child(uint32_t n) { return BranchChild{PageNumber(0, n, 0), Checksum{n, n + 100}}; }

// The decoded form of a branch. Comparing this instead of raw pages leaves out where the bytes lie
// and whatever follows them.
struct BranchContent {
  std::vector<BranchChild> children;
  std::vector<Bytes> keys;
  friend bool operator==(const BranchContent&, const BranchContent&) = default;
};

// Reads one child more than there are keys, which is why the first loop includes num_keys and the
// second does not.
BranchContent content_of(std::span<const uint8_t> page) {
  const BranchView branch(page, VARIABLE);
  BranchContent out;
  for (size_t i = 0; i <= branch.num_keys(); ++i)
    out.children.push_back(BranchChild{branch.child_at(i).value_or(PageNumber{}), branch.child_checksum(i)});
  for (size_t i = 0; i < branch.num_keys(); ++i) out.keys.push_back(bytes_of(branch.key_at(i).value_or(Bytes{})));
  return out;
}

std::vector<Bytes> keys_up_to(size_t n) {
  std::vector<Bytes> keys;
  for (size_t i = 0; i < n; ++i) keys.push_back(Bytes{static_cast<uint8_t>('a' + i)});
  return keys;
}

TEST(BranchPageBuilder, WritesChildrenAndKeysAtTheEncodedSize) {
  test_support::TreeStore store = test_support::open_tree_store();
  const Bytes k1{1, 2, 3}, k2{4, 5, 6, 7};
  BranchPageBuilder builder(*store.pages, 3, VARIABLE, *store.tracker);
  for (uint32_t i = 0; i < 3; ++i) builder.add_child(child(i).page, child(i).checksum);
  builder.add_key(k1);
  builder.add_key(k2);
  // An 8-byte header, three children at 16 bytes of checksum and 8 of page number each, two 4-byte
  // key ends, and 3 + 4 bytes of keys: 8 + 72 + 8 + 7 = 95.
  EXPECT_EQ(builder.encoded_size(), 95u);
  WritablePage page = test_support::expect_ok(std::move(builder).write_page());
  // The new page must be recorded in the tracker the builder was given.
  EXPECT_TRUE((*store.tracker->lock().take_value()).pages().contains(page.page_number()));
  EXPECT_EQ(content_of(page.memory()), (BranchContent{{child(0), child(1), child(2)}, {k1, k2}}));
  page.release();
}

struct SplitCase {
  size_t keys;
  size_t left_keys;
};

class BranchSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(BranchSplit, MiddleKeyMovesUpAndGoesToNeitherPage) {
  const SplitCase c = GetParam();
  test_support::TreeStore store = test_support::open_tree_store();
  const std::vector<Bytes> keys = keys_up_to(c.keys);
  BranchPageBuilder builder(*store.pages, c.keys + 1, VARIABLE, *store.tracker);
  std::vector<BranchChild> children;
  for (uint32_t i = 0; i <= c.keys; ++i) {
    children.push_back(child(i));
    builder.add_child(child(i).page, child(i).checksum);
  }
  for (const Bytes& key : keys) builder.add_key(key);
  SplitPages split = test_support::expect_ok(std::move(builder).write_split_pages());
  // The left page keeps d keys and so d + 1 children, key d moves up as the separator, and the
  // right page gets the rest. With four keys, d is 2: the left holds a and b over children 0 to 2,
  // c is the separator, and the right holds d over children 3 and 4.
  const size_t d = c.left_keys;
  EXPECT_EQ(bytes_of(split.separator), keys[d]);
  EXPECT_EQ(content_of(split.left.memory()),
            (BranchContent{{children.begin(), children.begin() + d + 1}, {keys.begin(), keys.begin() + d}}));
  EXPECT_EQ(content_of(split.right.memory()),
            (BranchContent{{children.begin() + d + 1, children.end()}, {keys.begin() + d + 1, keys.end()}}));
  split.left.release();
  split.right.release();
}

// The left page gets half the keys, rounded down. With an odd count both pages end up equal, and
// with an even count the left has one more.
INSTANTIATE_TEST_SUITE_P(Shapes, BranchSplit,
                         ::testing::Values(SplitCase{3, 1}, SplitCase{4, 2}, SplitCase{5, 2}));

TEST(BranchPageBuilder, SplitsOnlyAboveTwoKeys) {
  test_support::TreeStore store = test_support::open_tree_store();
  // The keys are large so that size alone would call for a split: two already take 6000 bytes.
  const Bytes big(3000, 1);
  BranchPageBuilder two(*store.pages, 3, VARIABLE, *store.tracker);
  two.add_key(big);
  two.add_key(big);
  // A split gives one key away as the separator. From two keys that would leave a page with none,
  // and such a page cannot be written; three leave one on each side.
  EXPECT_FALSE(two.needs_split());
  two.add_key(big);
  EXPECT_TRUE(two.needs_split());
}

TEST(BranchPageBuilder, AddAllFromCopiesAView) {
  test_support::TreeStore store = test_support::open_tree_store();
  const std::vector<Bytes> keys = keys_up_to(2);
  BranchPageBuilder first(*store.pages, 3, VARIABLE, *store.tracker);
  for (uint32_t i = 0; i < 3; ++i) first.add_child(child(i).page, child(i).checksum);
  for (const Bytes& key : keys) first.add_key(key);
  WritablePage original = test_support::expect_ok(std::move(first).write_page());

  BranchPageBuilder copy(*store.pages, 3, VARIABLE, *store.tracker);
  copy.add_all_from(BranchView(original.memory(), VARIABLE));
  WritablePage copied = test_support::expect_ok(std::move(copy).write_page());
  EXPECT_EQ(content_of(copied.memory()), content_of(original.memory()));
  // The original is held until here because the comparison above still reads its memory.
  original.release();
  copied.release();
}

// Describes replacing count children from first on. The listed keys separate the new children, so
// there is one fewer of them than there are children, or none when the run is simply dropped.
struct ReplacingCase {
  const char* name;
  size_t first;
  size_t count;
  std::vector<uint32_t> children;
  std::vector<Bytes> keys;
  BranchContent expected;
};

// Over a branch of children 0..3 and keys a, b, c.
TEST(BranchPageBuilder, AddAllReplacingSplicesOneRunOfChildren) {
  const Bytes a{'a'}, b{'b'}, c{'c'}, x{'x'};
  // Child i lies between keys i - 1 and i. Keys inside the run go with it and the keys at its two
  // edges stay, so replacing children 1 and 2 loses b and keeps a and c. When nothing takes the
  // run's place one edge key must go as well: the one after it, or the one before it if the run
  // ends the branch.
  const std::vector<ReplacingCase> cases = {
      {"one child replaced", 1, 1, {9}, {}, {{child(0), child(9), child(2), child(3)}, {a, b, c}}},
      {"one child split", 1, 1, {8, 9}, {x}, {{child(0), child(8), child(9), child(2), child(3)}, {a, x, b, c}}},
      {"two merged into one", 1, 2, {9}, {}, {{child(0), child(9), child(3)}, {a, c}}},
      {"two merged into two", 1, 2, {8, 9}, {x}, {{child(0), child(8), child(9), child(3)}, {a, x, c}}},
      {"inner child dropped with the key after it", 1, 1, {}, {}, {{child(0), child(2), child(3)}, {a, c}}},
      {"first child dropped", 0, 1, {}, {}, {{child(1), child(2), child(3)}, {b, c}}},
      {"last child dropped with the key before it", 3, 1, {}, {}, {{child(0), child(1), child(2)}, {a, b}}},
  };
  test_support::TreeStore store = test_support::open_tree_store();
  BranchPageBuilder original_builder(*store.pages, 4, VARIABLE, *store.tracker);
  for (uint32_t i = 0; i < 4; ++i) original_builder.add_child(child(i).page, child(i).checksum);
  for (const Bytes* key : {&a, &b, &c}) original_builder.add_key(*key);
  WritablePage original = test_support::expect_ok(std::move(original_builder).write_page());
  // All cases splice from this one page, so it must stay held until the last of them and the
  // refusal below are done.
  const BranchView view(original.memory(), VARIABLE);
  for (const ReplacingCase& k : cases) {
    std::vector<BranchChild> children;
    for (uint32_t n : k.children) children.push_back(child(n));
    const std::vector<std::span<const uint8_t>> keys(k.keys.begin(), k.keys.end());
    BranchPageBuilder builder(*store.pages, 6, VARIABLE, *store.tracker);
    builder.add_all_replacing(view, k.first, k.count, children, keys);
    WritablePage page = test_support::expect_ok(std::move(builder).write_page());
    EXPECT_EQ(content_of(page.memory()), k.expected) << k.name;
    page.release();
  }
  BranchPageBuilder outside(*store.pages, 6, VARIABLE, *store.tracker);
  // A run of two starting at child 3 would end at 5, but the branch has only four children.
  EXPECT_EQ(test_support::failure_text([&] { outside.add_all_replacing(view, 3, 2, {}, {}); }),
            "assertion failed: first + count <= num_children");
  original.release();
}

TEST(BranchPageBuilder, TakePartsOwnsItsKeysAndAllocatesNothing) {
  test_support::TreeStore store = test_support::open_tree_store();
  BranchParts parts = [&] {
    Bytes key{9, 8, 7};
    BranchPageBuilder builder(*store.pages, 2, VARIABLE, *store.tracker);
    builder.add_child(child(0).page, child(0).checksum);
    builder.add_child(child(1).page, child(1).checksum);
    builder.add_key(key);
    BranchParts taken = std::move(builder).take_parts();
    // Overwrites the key's own buffer after the parts were taken. Parts that merely pointed at it
    // would now hold zeros, and would dangle once the lambda returns.
    key.assign(3, 0);
    return taken;
  }();
  EXPECT_EQ(parts.children, (std::vector<BranchChild>{child(0), child(1)}));
  EXPECT_EQ(parts.keys, (std::vector<Bytes>{{9, 8, 7}}));
  // Taking the parts hands back plain data, so no page may appear in the tracker.
  EXPECT_TRUE((*store.tracker->lock().take_value()).pages().empty());
}

TEST(BranchPageBuilder, WritingWithoutAKeyIsAnInternalFailure) {
  test_support::TreeStore store = test_support::open_tree_store();
  // A single child with no key is not a valid branch, and the attempt to write it must fail.
  BranchPageBuilder builder(*store.pages, 1, VARIABLE, *store.tracker);
  builder.add_child(child(0).page, child(0).checksum);
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)std::move(builder).write_page(); }),
            "assertion failed: num_keys > 0");
}

}  // namespace
}  // namespace vorn
