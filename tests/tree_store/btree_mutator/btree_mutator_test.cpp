#include "engine/tree_store/btree_mutator/btree_mutator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/io_error.h"
#include "engine/transaction_tracker.h"
#include "engine/tree_store/btree/tree_instances.h"
#include "engine/tree_store/btree/writable_tree.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/leaf_page_writer.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "engine/tree_store/page_store/cache_hint.h"
#include "engine/tree_store/typed_tree_changes.h"
#include "tests/support/expect_ok.h"
#include "tests/support/tree_checker.h"
#include "tests/support/tree_fixture.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using test_support::FakeOp;
using test_support::Bytes;
using test_support::Entry;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes filled(size_t length, uint8_t byte) { return Bytes(length, byte); }
Bytes bytes_of(std::span<const uint8_t> span) { return Bytes(span.begin(), span.end()); }

// One write transaction over a store of the fault-injecting backend: a tree built from
// entries (its pages the transaction's own, or committed first) and the tree's lists.
struct TreeUnderTest {
  explicit TreeUnderTest(const TreeShape& tree_shape = COLLECTION_TREE, uint32_t page_size = 4096)
      : shape(tree_shape), store(test_support::open_tree_store(page_size)) {}

  void build(const std::vector<Entry>& entries, test_support::TreeLayout layout, bool committed) {
    layout.pending = !committed;
    std::optional<TreeRoot> root = test_support::build_tree(store, shape, entries, layout);
    if (committed) {
      test_support::commit_tree(store, root);
      *store.tracker->lock().take_value() = PageTracker::tracking();
    }
    tree = std::make_unique<WritableTree>(shape, root, store.pages, TxnGuard::detached(), freed, store.tracker);
  }
  void empty() { build({}, {}, false); }

  PageManager& mem() { return *store.pages; }
  std::vector<PageNumber> freed_list() { return *freed->lock().take_value(); }
  size_t tracked() { return store.tracker->lock().take_value()->pages().size(); }
  const TreeRoot& root() { return *tree->tree_root(); }
  PageRef page(PageNumber number) { return test_support::expect_ok(mem().read_page(number, CacheHint::MayBeDirty)); }
  test_support::TreeCheck check() { return test_support::check_tree(mem(), shape, tree->tree_root()); }

  std::optional<Bytes> insert(const Bytes& key, const Bytes& value) {
    std::optional<ValueGuard> old = test_support::expect_ok(tree->insert(key, value));
    if (!old.has_value()) return std::nullopt;
    Bytes bytes = bytes_of(old->bytes());
    old->release();
    return bytes;
  }
  std::optional<Bytes> remove(const Bytes& key) {
    std::optional<ValueGuard> removed = test_support::expect_ok(tree->remove(key));
    if (!removed.has_value()) return std::nullopt;
    Bytes bytes = bytes_of(removed->bytes());
    removed->release();
    return bytes;
  }

  // Every page the transaction holds is in the tree, and none of its own is listed.
  void expect_no_leak() {
    const test_support::TreeCheck now = check();
    size_t own = 0;
    for (const PageNumber& page : now.pages) own += mem().uncommitted(page) ? 1 : 0;
    EXPECT_EQ(own, tracked());
    for (const PageNumber& page : freed_list()) EXPECT_FALSE(mem().uncommitted(page));
  }

  TreeShape shape;
  test_support::TreeStore store;
  SharedFreedPages freed = make_shared_freed_pages();
  std::unique_ptr<WritableTree> tree;
};

std::vector<Entry> numbered(size_t count, size_t value_length) {
  std::vector<Entry> entries;
  for (size_t i = 0; i < count; ++i) {
    char key[8];
    snprintf(key, sizeof key, "k%04zu", i);
    entries.push_back(Entry{text(key), filled(value_length, static_cast<uint8_t>(i))});
  }
  return entries;
}

TEST(TreeInsert, FirstEntryMakesAOneEntryRootLeaf) {
  TreeUnderTest t;
  t.empty();
  EXPECT_FALSE(t.insert(text("a"), text("xy")).has_value());
  EXPECT_EQ(t.root().checksum, CHECKSUM_PENDING);
  EXPECT_EQ(t.root().length, 1u);
  EXPECT_TRUE(t.mem().uncommitted(t.root().root));
  EXPECT_TRUE(t.check().sound());
}

TEST(TreeInsert, OverflowingRootLeafGrowsABranchAndFreesTheOldRoot) {
  TreeUnderTest t;
  t.build(numbered(3, 1300), {.per_leaf = 3}, false);
  t.insert(text("k9999"), filled(1300, 9));
  const PageRef root = t.page(t.root().root);
  ASSERT_EQ(page_type_of(root.memory()), PAGE_TYPE_BRANCH);
  const BranchView branch(root.memory(), t.shape);
  ASSERT_EQ(branch.num_keys(), 1u);
  EXPECT_EQ(branch.child_checksum(0), CHECKSUM_PENDING);
  EXPECT_EQ(branch.child_checksum(1), CHECKSUM_PENDING);
  const PageRef left = t.page(*branch.child_at(0));
  const LeafView left_leaf(left.memory(), t.shape);
  EXPECT_EQ(bytes_of(*branch.key_at(0)), bytes_of(left_leaf.highest_entry()->key));
  EXPECT_TRUE(t.freed_list().empty());
  t.expect_no_leak();
  EXPECT_EQ(t.root().length, 4u);
  EXPECT_TRUE(t.check().sound()) << t.check().report();
}

struct LargeValueCase {
  const char* name;
  const char* new_key;
  bool new_leaf_left;
};

class TreeInsertBesideLargeValue : public testing::TestWithParam<LargeValueCase> {};

TEST_P(TreeInsertBesideLargeValue, KeepsTheLargeLeafAndItsChecksum) {
  TreeUnderTest t;
  t.build({Entry{text("m"), filled(5000, 7)}}, {}, true);
  const TreeRoot old_root = t.root();
  t.insert(text(GetParam().new_key), text("small"));
  const PageRef root = t.page(t.root().root);
  const BranchView branch(root.memory(), t.shape);
  ASSERT_EQ(branch.num_keys(), 1u);
  const size_t old_slot = GetParam().new_leaf_left ? 1 : 0;
  EXPECT_EQ(*branch.child_at(old_slot), old_root.root);
  EXPECT_EQ(branch.child_checksum(old_slot), old_root.checksum);
  EXPECT_EQ(branch.child_checksum(1 - old_slot), CHECKSUM_PENDING);
  EXPECT_EQ(bytes_of(*branch.key_at(0)), text(GetParam().new_leaf_left ? GetParam().new_key : "m"));
  EXPECT_TRUE(t.freed_list().empty());
  EXPECT_TRUE(t.check().sound()) << t.check().report();
}

INSTANTIATE_TEST_SUITE_P(Sides, TreeInsertBesideLargeValue,
                         testing::Values(LargeValueCase{"Smaller", "a", true}, LargeValueCase{"Larger", "z", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A leaf of the transaction whose free bytes are `spare` more than a new 1-byte key with
// a value of `value_length` needs: 0 goes in place, -1 splits.
class TreeInsertRoom : public testing::TestWithParam<int> {};

TEST_P(TreeInsertRoom, ExactRoomGoesInPlaceAndOneByteLessSplits) {
  TreeUnderTest t;
  t.build({Entry{text("a"), filled(1000, 1)}, Entry{text("c"), filled(1000, 2)}}, {}, false);
  const PageNumber leaf = t.root().root;
  const size_t total = LeafView(t.page(leaf).memory(), t.shape).total_length();
  const size_t free_bytes = 4096 - total;
  const size_t value_length = free_bytes - 1 - 8 + GetParam();
  const size_t allocated = t.tracked();
  t.insert(text("b"), filled(value_length, 3));
  if (GetParam() == 0) {
    EXPECT_EQ(t.root().root, leaf);
    EXPECT_EQ(t.tracked(), allocated);
  } else {
    EXPECT_EQ(t.check().depth, 1u);
    t.expect_no_leak();
  }
  EXPECT_TRUE(t.check().sound()) << t.check().report();
}

INSTANTIATE_TEST_SUITE_P(Room, TreeInsertRoom, testing::Values(0, 1));

TEST(TreeInsert, LeafOfHigherOrderTakesOnlyAppendsInPlace) {
  TreeUnderTest t;
  t.empty();
  t.insert(text("m"), filled(5000, 1));
  t.insert(text("m"), text("short"));
  const PageNumber big = t.root().root;
  ASSERT_EQ(big.page_order, 1);
  t.insert(text("n"), text("appended"));
  EXPECT_EQ(t.root().root, big);
  t.insert(text("a"), text("in front"));
  EXPECT_EQ(t.root().root.page_order, 0);
  t.expect_no_leak();
  EXPECT_EQ(t.check().entries.size(), 3u);
  EXPECT_TRUE(t.check().sound()) << t.check().report();
}

// The replaced value reads its old bytes whichever way the leaf was changed.
TEST(TreeInsert, ReplacedValueKeepsItsBytesWhetherEditedFreedOrListed) {
  TreeUnderTest own;
  own.build(numbered(2, 100), {}, false);
  const Bytes key = own.check().entries[0].key;
  std::optional<ValueGuard> owned = test_support::expect_ok(own.tree->insert(key, filled(50, 9)));
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(owned->holder().kind(), PageHolder::Kind::Owned);
  EXPECT_EQ(bytes_of(owned->bytes()), filled(100, 0));
  owned->release();

  std::optional<ValueGuard> detached = test_support::expect_ok(own.tree->insert(key, filled(4000, 8)));
  ASSERT_TRUE(detached.has_value());
  EXPECT_EQ(detached->holder().kind(), PageHolder::Kind::Detached);
  own.expect_no_leak();
  // The freed page may be handed out again; the guard's bytes stay.
  for (int i = 0; i < 4; ++i) own.insert(text("z" + std::to_string(i)), filled(3000, 5));
  EXPECT_EQ(bytes_of(detached->bytes()), filled(50, 9));
  detached->release();

  TreeUnderTest committed;
  committed.build(numbered(2, 100), {}, true);
  const PageNumber committed_leaf = committed.root().root;
  std::optional<ValueGuard> cached = test_support::expect_ok(committed.tree->insert(key, filled(10, 4)));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->holder().kind(), PageHolder::Kind::Cached);
  EXPECT_EQ(bytes_of(cached->bytes()), filled(100, 0));
  cached->release();
  EXPECT_EQ(committed.freed_list(), std::vector<PageNumber>{committed_leaf});
}

TEST(TreeInsert, WithoutModifyUncommittedEveryChangedPageIsCopiedAndListed) {
  TreeUnderTest t;
  t.build(numbered(6, 10), {.per_leaf = 3}, false);
  std::optional<TreeRoot> root = t.tree->tree_root();
  const test_support::TreeCheck before = t.check();
  std::vector<PageNumber> freed;
  TreeMutation mutation(root, t.store.pages, freed, t.store.tracker, false, t.shape);
  InsertResult result = test_support::expect_ok(mutation.insert(text("k0001"), text("new")));
  result.inserted.release();
  ASSERT_TRUE(result.old_value.has_value());
  EXPECT_EQ(result.old_value->holder().kind(), PageHolder::Kind::Cached);
  result.old_value->release();
  // The root and the first leaf were rewritten; both old pages stay allocated.
  ASSERT_EQ(freed.size(), 2u);
  EXPECT_EQ(freed[0], before.pages[1]);
  EXPECT_EQ(freed[1], before.pages[0]);
  for (const PageNumber& page : freed) EXPECT_TRUE(t.mem().uncommitted(page));
  EXPECT_NE(root->root, before.pages[0]);
}

TEST(TreeInsert, SecondInsertIntoTheSameLeafWritesNothingAbove) {
  TreeUnderTest t;
  t.build(numbered(6, 10), {.per_leaf = 3}, true);
  t.insert(text("k0001x"), text("one"));
  const TreeRoot after_first = t.root();
  const size_t allocated = t.tracked();
  t.insert(text("k0001y"), text("two"));
  EXPECT_EQ(t.root().root, after_first.root);
  EXPECT_EQ(t.root().checksum, after_first.checksum);
  EXPECT_EQ(t.tracked(), allocated);
  EXPECT_TRUE(t.check().sound()) << t.check().report();
}

TEST(TreeInsert, FailedChildReadLeavesTheRootAsItWas) {
  TreeUnderTest t;
  t.build(numbered(6, 10), {.per_leaf = 3}, true);
  const TreeRoot before = t.root();
  // The root read is a hit; the child read is the next backend read.
  t.page(before.root);
  t.mem().storage().drop_read_cache();
  t.page(before.root);
  t.store.disk->fail_nth(FakeOp::Read, 1, IoError::of_kind(IoErrorKind::Other));
  Result<std::optional<ValueGuard>, EngineError> result = t.tree->insert(text("k0000a"), text("v"));
  ASSERT_TRUE(result.is_err());
  EXPECT_EQ(t.root(), before);
  EXPECT_TRUE(t.freed_list().empty());
}

// A leaf that already counts 65535 pairs is rebuilt, and so split, instead of taking one
// more in place; neither half holds more than a page can count.
TEST(TreeInsert, FullCountLeafSplitsInsteadOfTakingAnotherPair) {
  const TreeShape shape{&compare_bytes, 2, std::nullopt};
  TreeUnderTest t(shape);
  // What 65535 appends to a large page would leave: a big leaf of the transaction with
  // room to spare, written directly since appending one by one costs quadratic time.
  std::vector<Entry> entries;
  for (uint32_t i = 0; i < MAX_PAGE_ENTRIES; ++i)
    entries.push_back(Entry{Bytes{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, {}});
  entries[0].value = text("{}");
  std::vector<LeafPair> pairs;
  for (const Entry& e : entries) pairs.push_back(LeafPair{e.key, e.value});
  WritablePage big = test_support::expect_ok(t.mem().allocate(uint64_t{1} << 21));
  write_leaf_page(big.memory_mut(), shape, pairs);
  const PageNumber big_page = big.page_number();
  t.store.tracker->lock().take_value()->insert(big_page);
  big.release();
  t.tree = std::make_unique<WritableTree>(shape, TreeRoot{big_page, CHECKSUM_PENDING, MAX_PAGE_ENTRIES},
                                          t.store.pages, TxnGuard::detached(), t.freed, t.store.tracker);
  t.insert(Bytes{0xFF, 0xFF}, text("last"));
  t.expect_no_leak();
  const test_support::TreeCheck check = t.check();
  ASSERT_TRUE(check.sound()) << check.report();
  ASSERT_EQ(check.entries.size(), size_t{MAX_PAGE_ENTRIES} + 1);
  for (size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(check.entries[i].key, entries[i].key);
  EXPECT_EQ(check.entries.back().value, text("last"));
  Result<std::optional<ValueGuard>, EngineError> first = t.tree->get(Bytes{0, 0});
  ASSERT_TRUE(first.is_ok() && first.value().has_value());
  EXPECT_EQ(bytes_of(first.value()->bytes()), text("{}"));
}

// --- Delete.

TEST(TreeDelete, AbsentKeyChangesNothing) {
  TreeUnderTest t;
  t.build(numbered(9, 10), {.per_leaf = 3}, true);
  const TreeRoot before = t.root();
  EXPECT_FALSE(t.remove(text("k0004x")).has_value());
  EXPECT_EQ(t.root(), before);
  EXPECT_TRUE(t.freed_list().empty());
  EXPECT_EQ(t.tracked(), 0u);
}

TEST(TreeDelete, OnlyEntryEmptiesTheTree) {
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed);
    TreeUnderTest t;
    t.build({Entry{text("a"), text("value")}}, {}, committed);
    const PageNumber leaf = t.root().root;
    EXPECT_EQ(t.remove(text("a")), text("value"));
    EXPECT_FALSE(t.tree->tree_root().has_value());
    EXPECT_EQ(t.mem().uncommitted(leaf), false);
    EXPECT_EQ(t.tracked(), 0u);
    EXPECT_EQ(t.freed_list().size(), committed ? 1u : 0u);
  }
}

TEST(TreeDelete, DeferredRemovalKeepsTheEntryUntilTheGuardGoes) {
  TreeUnderTest t;
  t.build(numbered(3, 1000), {}, false);
  const PageNumber leaf = t.root().root;
  std::optional<ValueGuard> removed = test_support::expect_ok(t.tree->remove(text("k0001")));
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->on_drop().has_value());
  EXPECT_EQ(bytes_of(removed->bytes()), filled(1000, 1));
  EXPECT_EQ(t.root().root, leaf);
  EXPECT_EQ(t.root().length, 2u);
  EXPECT_EQ(t.root().checksum, CHECKSUM_PENDING);
  removed->release();
  EXPECT_EQ(LeafView(t.page(leaf).memory(), t.shape).num_pairs(), 2u);
  EXPECT_FALSE(t.tree->get(text("k0001")).take_value().has_value());
  EXPECT_TRUE(t.check().sound()) << t.check().report();
}

// At page size 4096 a leaf that keeps 1365 bytes stands alone; 1364 is underfull and
// merges with its neighbour.
struct ThresholdCase {
  const char* name;
  size_t remaining;
  bool committed;
  bool merges;
  bool deferred;
};

class TreeDeleteThreshold : public testing::TestWithParam<ThresholdCase> {};

TEST_P(TreeDeleteThreshold, KeepsOrMergesTheLeaf) {
  const ThresholdCase& c = GetParam();
  TreeUnderTest t;
  // Leaf 0 holds "a" and "b"; without "b" it keeps 4 + 8 + 1 + value bytes.
  const size_t value_length = c.remaining - 13;
  t.build({Entry{text("a"), filled(value_length, 1)}, Entry{text("b"), text("x")}, Entry{text("c"), text("y")},
           Entry{text("d"), text("z")}},
          {.per_leaf = 2}, c.committed);
  const test_support::TreeCheck before = t.check();
  const PageNumber leaf = before.pages[1];
  std::optional<ValueGuard> removed = test_support::expect_ok(t.tree->remove(text("b")));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->on_drop().has_value(), c.deferred);
  removed->release();
  const test_support::TreeCheck after = t.check();
  ASSERT_TRUE(after.sound()) << after.report();
  EXPECT_EQ(after.entries.size(), 3u);
  if (c.merges) {
    // Both leaves became one, which took the branch's place.
    EXPECT_EQ(after.depth, 0u);
  } else {
    EXPECT_EQ(after.depth, 1u);
    EXPECT_EQ(after.pages[1] == leaf, c.deferred);
  }
}

INSTANTIATE_TEST_SUITE_P(Boundary, TreeDeleteThreshold,
                         testing::Values(ThresholdCase{"KeptOwnDeferred", 1365, false, false, true},
                                         ThresholdCase{"KeptCommittedRebuilt", 1365, true, false, false},
                                         ThresholdCase{"UnderfullOwnMerged", 1364, false, true, false},
                                         ThresholdCase{"UnderfullCommittedMerged", 1364, true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TreeDelete, EmptiedLeafOfATwoChildRootCollapsesIt) {
  TreeUnderTest t;
  t.build({Entry{text("a"), filled(3000, 1)}, Entry{text("b"), filled(3000, 2)}}, {.per_leaf = 1}, true);
  const test_support::TreeCheck before = t.check();
  EXPECT_EQ(t.remove(text("a")), filled(3000, 1));
  EXPECT_EQ(t.root().root, before.pages[2]);
  EXPECT_EQ(t.root().length, 1u);
  EXPECT_TRUE(t.check().sound()) << t.check().report();
  // The emptied leaf and the old root are committed: both are listed.
  EXPECT_EQ(t.freed_list(), (std::vector<PageNumber>{before.pages[1], before.pages[0]}));
}

TEST(TreeDelete, UnderfullLeafBesideALargeValueIsRewrittenAlone) {
  TreeUnderTest t;
  t.build({Entry{text("a"), text("1")}, Entry{text("b"), text("2")}, Entry{text("c"), filled(5000, 3)}},
          {.per_leaf = 2}, true);
  const test_support::TreeCheck before = t.check();
  t.remove(text("a"));
  const test_support::TreeCheck after = t.check();
  ASSERT_TRUE(after.sound()) << after.report();
  EXPECT_EQ(after.depth, 1u);
  EXPECT_EQ(after.pages[2], before.pages[2]);
  EXPECT_NE(after.pages[1], before.pages[1]);
}

TEST(TreeDelete, MergedLeavesAboveAPageSplitAgain) {
  TreeUnderTest t;
  // Leaf 0 is underfull without "b"; together with leaf 1 it overflows a page.
  t.build({Entry{text("a"), filled(1200, 1)}, Entry{text("b"), text("2")}, Entry{text("c"), filled(1500, 3)},
           Entry{text("d"), filled(1500, 4)}, Entry{text("e"), filled(1500, 5)}},
          {.per_leaf = 2}, true);
  t.remove(text("b"));
  const test_support::TreeCheck after = t.check();
  ASSERT_TRUE(after.sound()) << after.report();
  EXPECT_EQ(after.depth, 1u);
  const PageRef root = t.page(t.root().root);
  EXPECT_EQ(BranchView(root.memory(), t.shape).num_keys(), 2u);
}

TEST(TreeDelete, RootEntryCountThatDisagreesWithItsLeafIsAnInternalFailure) {
  TreeUnderTest t;
  std::optional<TreeRoot> root =
      test_support::build_tree(t.store, t.shape, {Entry{text("a"), text("1")}, Entry{text("b"), text("2")}}, {.pending = true});
  root->length = 5;
  t.tree = std::make_unique<WritableTree>(t.shape, root, t.store.pages, TxnGuard::detached(), t.freed, t.store.tracker);
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)t.tree->remove(text("a")); }),
            "assertion `left == right` failed\n  left: 4\n right: 1");
}

// --- In-place overwrite.

TEST(TreeOverwrite, ShorterValueMovesTheFollowingOffsets) {
  TreeUnderTest t(ALLOCATOR_STATE_TREE);
  t.empty();
  const AllocatorStateKey first = AllocatorStateKey::region_allocator(0);
  const AllocatorStateKey second = AllocatorStateKey::region_map();
  (void)insert_allocator_state(*t.tree, first, filled(20, 1)).take_value();
  (void)insert_allocator_state(*t.tree, second, filled(10, 2)).take_value();
  const TreeRoot before = t.root();
  const size_t old_total = LeafView(t.page(before.root).memory(), t.shape).total_length();
  ASSERT_TRUE(overwrite_allocator_state(*t.tree, first, filled(5, 7)).is_ok());
  const PageRef leaf = t.page(t.root().root);
  const LeafView view(leaf.memory(), t.shape);
  EXPECT_EQ(view.total_length(), old_total - 15);
  EXPECT_EQ(bytes_of(view.entry_at(0)->value), filled(5, 7));
  EXPECT_EQ(bytes_of(view.entry_at(1)->value), filled(10, 2));
  EXPECT_EQ(t.root().root, before.root);
  EXPECT_EQ(t.root().length, before.length);
  EXPECT_EQ(t.tracked(), 1u);
  EXPECT_TRUE(t.freed_list().empty());
}

TEST(TreeOverwrite, PathSlotsBecomePendingAndOthersStay) {
  TreeUnderTest t;
  // The transaction's own pages, referenced with real checksums, so that the slots the
  // overwrite passes can be told from the others.
  const std::optional<TreeRoot> root =
      test_support::build_tree(t.store, t.shape, numbered(9, 10), {.per_leaf = 3, .pending = false});
  t.tree = std::make_unique<WritableTree>(t.shape, root, t.store.pages, TxnGuard::detached(), t.freed, t.store.tracker);
  PageRef before_page = t.page(root->root);
  const Checksum off_path = BranchView(before_page.memory(), t.shape).child_checksum(0);
  ASSERT_NE(off_path, CHECKSUM_PENDING);
  { const PageRef dropped = std::move(before_page); }
  ASSERT_TRUE(t.tree->overwrite_in_place(text("k0004"), text("short")).is_ok());
  const PageRef branch_page = t.page(t.root().root);
  const BranchView branch(branch_page.memory(), t.shape);
  EXPECT_EQ(branch.child_checksum(0), off_path);
  EXPECT_EQ(branch.child_checksum(1), CHECKSUM_PENDING);
  EXPECT_EQ(t.root().checksum, CHECKSUM_PENDING);
  EXPECT_EQ(t.root().root, root->root);
  EXPECT_EQ(t.root().length, 9u);
  EXPECT_EQ(t.check().entries[4].value, text("short"));
}

TEST(TreeOverwrite, BrokenPreconditionsAreInternalFailures) {
  TreeUnderTest empty;
  empty.empty();
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)empty.tree->overwrite_in_place(text("a"), text("b")); }),
            "Key not found (tree is empty)");

  TreeUnderTest own;
  own.build({Entry{text("a"), text("12345")}}, {}, false);
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)own.tree->overwrite_in_place(text("a"), text("123456")); }),
            "assertion failed: value.len() <= old_len");
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)own.tree->overwrite_in_place(text("b"), text("1")); }),
            "assertion failed: found");

  TreeUnderTest committed;
  committed.build({Entry{text("a"), text("12345")}}, {}, true);
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)committed.tree->overwrite_in_place(text("a"), text("1")); }),
            "assertion failed: self.mem.uncommitted(page.get_page_number())");

  std::optional<TreeRoot> root = own.tree->tree_root();
  std::vector<PageNumber> freed;
  TreeMutation reading(root, own.store.pages, freed, own.store.tracker, false, own.shape);
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)reading.overwrite_in_place(text("a"), text("1")); }),
            "assertion failed: self.modify_uncommitted");
}

// --- Page-list trees.

TEST(PageListReserve, FirstReserveWritesTheRootLeafLayout) {
  TreeUnderTest t(PAGE_LIST_TREE);
  t.empty();
  const TransactionIdWithPagination key{7, 0};
  WritableValueGuard guard = test_support::expect_ok(reserve_page_list(*t.tree, key, 3202));
  EXPECT_EQ(guard.offset(), 24u);
  EXPECT_EQ(guard.byte_len(), 3202u);
  guard.release();
  EXPECT_EQ(t.root().checksum, CHECKSUM_PENDING);
  EXPECT_EQ(t.root().length, 1u);
  const PageRef leaf = t.page(t.root().root);
  const std::span<const uint8_t> bytes = leaf.memory();
  EXPECT_EQ(bytes_of(bytes.first(8)), test_support::hex("01 00 01 00 9A 0C 00 00"));
  const auto stored_key = key.to_bytes();
  EXPECT_EQ(bytes_of(bytes.subspan(8, 16)), Bytes(stored_key.begin(), stored_key.end()));
  EXPECT_EQ(bytes_of(bytes.subspan(24, 3202)), Bytes(3202, 0));
}

TEST(PageListReserve, SecondReserveSplitsIntoARootBranch) {
  TreeUnderTest t(PAGE_LIST_TREE);
  t.empty();
  reserve_page_list(*t.tree, {7, 0}, 3202).take_value().release();
  reserve_page_list(*t.tree, {7, 1}, 3202).take_value().release();
  const PageRef root = t.page(t.root().root);
  ASSERT_EQ(page_type_of(root.memory()), PAGE_TYPE_BRANCH);
  EXPECT_EQ(BranchView(root.memory(), t.shape).num_keys(), 1u);
  EXPECT_TRUE(t.check().sound()) << t.check().report();
}

TEST(PageListReserve, HundredAndThreeReservesSplitTheBranch51And50) {
  TreeUnderTest t(PAGE_LIST_TREE);
  t.empty();
  for (uint64_t chunk = 0; chunk < 103; ++chunk) reserve_page_list(*t.tree, {7, chunk}, 3202).take_value().release();
  const PageRef root = t.page(t.root().root);
  const BranchView top(root.memory(), t.shape);
  ASSERT_EQ(top.num_keys(), 1u);
  const auto separator = TransactionIdWithPagination{7, 51}.to_bytes();
  EXPECT_EQ(bytes_of(*top.key_at(0)), Bytes(separator.begin(), separator.end()));
  EXPECT_EQ(BranchView(t.page(*top.child_at(0)).memory(), t.shape).num_keys(), 51u);
  EXPECT_EQ(BranchView(t.page(*top.child_at(1)).memory(), t.shape).num_keys(), 50u);
  EXPECT_TRUE(t.check().sound()) << t.check().report();
}

// --- Table catalogs.

TEST(CatalogTree, RecordsAreStoredRewrittenInPlaceAndRemovedByName) {
  TreeUnderTest t(TABLE_CATALOG_TREE);
  t.empty();
  TableRecord record = TableRecord::new_collection();
  EXPECT_FALSE(insert_table_record(*t.tree, "people", record).take_value().has_value());
  (void)insert_table_record(*t.tree, "animals", record).take_value();
  record.length = 42;
  ASSERT_TRUE(overwrite_table_record(*t.tree, "people", record).is_ok());
  const Bytes name = text("people");
  std::optional<ValueGuard> stored = test_support::expect_ok(t.tree->get(name));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(TableRecord::from_bytes(stored->bytes()), record);
  stored.reset();
  std::optional<ValueGuard> removed = test_support::expect_ok(remove_table_record(*t.tree, "animals"));
  ASSERT_TRUE(removed.has_value());
  removed->release();
  EXPECT_EQ(t.root().length, 1u);
  EXPECT_TRUE(t.check().sound()) << t.check().report();
}

// --- The writable tree's lock.

TEST(WritableTreeLock, FailureInsideAChangePoisonsTheFreedPageList) {
  TreeUnderTest t(PAGE_LIST_TREE);
  t.empty();
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)reserve_page_list(*t.tree, {1, 0}, 7); }),
            "assertion failed: data.len() >= 8");
  EXPECT_FALSE(t.tree->tree_root().has_value());
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)remove_page_list(*t.tree, {1, 0}); }),
            "called `Result::unwrap()` on an `Err` value");
}

TEST(WritableTreeLock, ReserveOfEightBytesStoresEightZeros) {
  TreeUnderTest t(PAGE_LIST_TREE);
  t.empty();
  reserve_page_list(*t.tree, {1, 0}, 8).take_value().release();
  const auto key = TransactionIdWithPagination{1, 0}.to_bytes();
  std::optional<ValueGuard> stored = test_support::expect_ok(t.tree->get(key));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(bytes_of(stored->bytes()), Bytes(8, 0));
}

}  // namespace
}  // namespace vorn
