/*
 * Drives inserts, deletes, in-place overwrites and page-list reserves on small trees and checks
 * the pages that result. A typical test builds a tree in a WritableTreeHarness, either as the
 * running transaction's own pages or as committed ones, makes one change, and then looks at the
 * root, the branch slots, the list of freed pages and the tracked pages. That choice decides much
 * of what is expected: the transaction's own pages may be edited or freed at once, while committed
 * pages are copied and listed as freed. Returned value guards must be released before the tree is
 * checked, because a removal may take effect only then. The last section breaks the page
 * accounting on purpose, to show that the check used throughout does report faults.
 */
#include "engine/tree_store/btree_mutator/btree_mutator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine/base/io_error.h"
#include "engine/tree_store/btree/checksum_resolution.h"
#include "engine/tree_store/btree/tree_instances.h"
#include "engine/tree_store/btree/writable_tree.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/key_orders.h"
#include "engine/tree_store/btree_base/leaf_page_writer.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "engine/tree_store/typed_tree_changes.h"
#include "tests/support/expect_ok.h"
#include "tests/support/tree_checker.h"
#include "tests/support/tree_fixture.h"
#include "tests/support/tree_pages.h"
#include "tests/support/writable_tree_harness.h"

namespace vorn {
namespace {

using namespace test_support;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes filled(size_t length, uint8_t byte) { return Bytes(length, byte); }

// What problems() and account() return when nothing is wrong. Comparing with it makes gtest print
// the messages that were found.
const std::vector<std::string> NONE;

// The value an insert replaced, or nothing when the key was new.
std::optional<Bytes> insert_entry(WritableTree& tree, const Bytes& key, const Bytes& value) {
  // The old value is copied out before its guard is released, since the guard's bytes may not be
  // read afterwards.
  std::optional<ValueGuard> old = expect_ok(tree.insert(key, value));
  if (!old.has_value()) return std::nullopt;
  Bytes bytes = bytes_of(old->bytes());
  old->release();
  return bytes;
}

// The value a delete removed, or nothing when the key was absent.
std::optional<Bytes> remove_entry(WritableTree& tree, const Bytes& key) {
  std::optional<ValueGuard> removed = expect_ok(tree.remove(key));
  if (!removed.has_value()) return std::nullopt;
  Bytes bytes = bytes_of(removed->bytes());
  // Needed for more than tidiness: a deferred removal leaves the entry in its page until the guard
  // goes.
  removed->release();
  return bytes;
}

// Keys k0000, k0001 and so on. Four digits keep byte order equal to number order up to 9999
// entries, and entry i's value is filled with the byte i, so entry 0 holds zeros.
std::vector<Entry> numbered(size_t count, size_t value_length) {
  std::vector<Entry> entries;
  for (size_t i = 0; i < count; ++i) {
    char key[24];
    snprintf(key, sizeof key, "k%04zu", i);
    entries.push_back(Entry{text(key), filled(value_length, static_cast<uint8_t>(i))});
  }
  return entries;
}

TEST(TreeInsert, FirstEntryMakesAOneEntryRootLeaf) {
  WritableTreeHarness t(COLLECTION_TREE);
  EXPECT_FALSE(insert_entry(t.tree(), text("a"), text("xy")).has_value());
  // A page that is not committed can still change, so its checksum stays a pending marker instead
  // of a computed value.
  EXPECT_EQ(t.root().checksum, CHECKSUM_PENDING);
  EXPECT_EQ(t.root().length, 1u);
  EXPECT_TRUE(t.mem().uncommitted(t.root().root));
  EXPECT_EQ(t.problems(), NONE);
}

TEST(TreeInsert, OverflowingRootLeafGrowsABranchAndFreesTheOldRoot) {
  WritableTreeHarness t(COLLECTION_TREE);
  // A leaf takes 4 bytes, plus 8 and the key and value for each entry. Three entries need 4 + 3 *
  // 1313 = 3943 of 4096 bytes; the fourth would make it 5256, so the leaf has to split.
  t.build(numbered(3, 1300), {.per_leaf = 3}, false);
  insert_entry(t.tree(), text("k9999"), filled(1300, 9));
  const PageRef root = t.page(t.root().root);
  ASSERT_EQ(page_type_of(root.memory()), PAGE_TYPE_BRANCH);
  const BranchView branch(root.memory(), t.shape());
  ASSERT_EQ(branch.num_keys(), 1u);
  EXPECT_EQ(branch.child_checksum(0), CHECKSUM_PENDING);
  EXPECT_EQ(branch.child_checksum(1), CHECKSUM_PENDING);
  const PageRef left = t.page(*branch.child_at(0));
  const LeafView left_leaf(left.memory(), t.shape());
  // The separator is the highest key of the left child, so a key equal to it belongs on the left.
  EXPECT_EQ(bytes_of(*branch.key_at(0)), bytes_of(left_leaf.highest_entry()->key));
  // The old root was the transaction's own page, so it is freed outright. The list is for
  // committed pages.
  EXPECT_TRUE(t.freed().empty());
  EXPECT_EQ(t.root().length, 4u);
  EXPECT_EQ(t.problems(), NONE);
}

struct LargeValueCase {
  const char* name;
  const char* new_key;
  // True when the new key sorts before "m", so that its leaf becomes child 0 and the old leaf
  // child 1.
  bool new_leaf_left;
};

class TreeInsertBesideLargeValue : public testing::TestWithParam<LargeValueCase> {};

TEST_P(TreeInsertBesideLargeValue, KeepsTheLargeLeafAndItsChecksum) {
  WritableTreeHarness t(COLLECTION_TREE);
  // A value of 5000 bytes does not fit a 4096-byte page, so this entry has a larger, committed
  // leaf to itself.
  t.build({Entry{text("m"), filled(5000, 7)}}, {}, true);
  const TreeRoot old_root = t.root();
  insert_entry(t.tree(), text(GetParam().new_key), text("small"));
  const PageRef root = t.page(t.root().root);
  const BranchView branch(root.memory(), t.shape());
  ASSERT_EQ(branch.num_keys(), 1u);
  const size_t old_slot = GetParam().new_leaf_left ? 1 : 0;
  EXPECT_EQ(*branch.child_at(old_slot), old_root.root);
  // The large leaf is linked as it is, with the checksum it already had; only the new leaf beside
  // it is pending.
  EXPECT_EQ(branch.child_checksum(old_slot), old_root.checksum);
  EXPECT_EQ(branch.child_checksum(1 - old_slot), CHECKSUM_PENDING);
  // The left child's highest key again: the new key when its leaf went left, otherwise "m".
  EXPECT_EQ(bytes_of(*branch.key_at(0)), text(GetParam().new_leaf_left ? GetParam().new_key : "m"));
  // The old root is still reachable as a child of the new one, so listing it as freed would be
  // wrong.
  EXPECT_TRUE(t.freed().empty());
  EXPECT_EQ(t.problems(), NONE);
}

INSTANTIATE_TEST_SUITE_P(Sides, TreeInsertBesideLargeValue,
                         testing::Values(LargeValueCase{"Smaller", "a", true}, LargeValueCase{"Larger", "z", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A leaf of the transaction whose free bytes are `spare` more than a new 1-byte key with
// a value of `value_length` needs: 0 goes in place, -1 splits.
class TreeInsertRoom : public testing::TestWithParam<int> {};

TEST_P(TreeInsertRoom, ExactRoomGoesInPlaceAndOneByteLessSplits) {
  WritableTreeHarness t(COLLECTION_TREE);
  t.build({Entry{text("a"), filled(1000, 1)}, Entry{text("c"), filled(1000, 2)}}, {}, false);
  const PageNumber leaf = t.root().root;
  const size_t total = LeafView(t.page(leaf).memory(), t.shape()).total_length();
  const size_t free_bytes = 4096 - total;
  // One key byte and 8 bytes of offsets come off the free space. The leaf uses 4 + 2 * 8 + 2 +
  // 2000 = 2022 bytes and leaves 2074, so a value of 2065 fills the page exactly and one of 2066
  // is a byte too long.
  const size_t value_length = free_bytes - 1 - 8 + GetParam();
  const size_t allocated = t.tracked().size();
  insert_entry(t.tree(), text("b"), filled(value_length, 3));
  if (GetParam() == 0) {
    EXPECT_EQ(t.root().root, leaf);
    // An edit in place allocates nothing, so the number of tracked pages must not move.
    EXPECT_EQ(t.tracked().size(), allocated);
  } else {
    EXPECT_EQ(t.check().depth, 1u);
  }
  EXPECT_EQ(t.problems(), NONE);
}

// The parameter is added to the value's length, so 1 means one byte more than the leaf has room
// for.
INSTANTIATE_TEST_SUITE_P(Room, TreeInsertRoom, testing::Values(0, 1));

TEST(TreeInsert, LeafOfHigherOrderTakesOnlyAppendsInPlace) {
  WritableTreeHarness t(COLLECTION_TREE);
  // The long value forces a leaf of order 1, two pages wide. Replacing it with a short one keeps
  // that leaf, which then has plenty of free space.
  insert_entry(t.tree(), text("m"), filled(5000, 1));
  insert_entry(t.tree(), text("m"), text("short"));
  const PageNumber big = t.root().root;
  ASSERT_EQ(big.page_order, 1);
  // "n" sorts after the leaf's last key, so it is appended and the page stays.
  insert_entry(t.tree(), text("n"), text("appended"));
  EXPECT_EQ(t.root().root, big);
  // "a" belongs in front. There is room for it, but a leaf of higher order is rebuilt for this,
  // and the three short entries then fit a page of order 0.
  insert_entry(t.tree(), text("a"), text("in front"));
  EXPECT_EQ(t.root().root.page_order, 0);
  EXPECT_EQ(t.check().entries.size(), 3u);
  EXPECT_EQ(t.problems(), NONE);
}

// The replaced value reads its old bytes whichever way the leaf was changed.
TEST(TreeInsert, ReplacedValueKeepsItsBytesWhetherEditedFreedOrListed) {
  WritableTreeHarness own(COLLECTION_TREE);
  own.build(numbered(2, 100), {}, false);
  const Bytes key = own.check().entries[0].key;
  // The shorter value is written over the old one in the transaction's own leaf, so the guard
  // needs its own copy of the old bytes.
  std::optional<ValueGuard> owned = expect_ok(own.tree().insert(key, filled(50, 9)));
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(owned->holder().kind(), PageHolder::Kind::Owned);
  EXPECT_EQ(bytes_of(owned->bytes()), filled(100, 0));
  owned->release();

  // With 4000 bytes for k0000 the leaf would need 4 + 16 + 10 + 4100 = 4130 bytes, so it is
  // rebuilt and its page freed. The guard then holds the detached page.
  std::optional<ValueGuard> detached = expect_ok(own.tree().insert(key, filled(4000, 8)));
  ASSERT_TRUE(detached.has_value());
  EXPECT_EQ(detached->holder().kind(), PageHolder::Kind::Detached);
  EXPECT_EQ(own.problems(), NONE);
  // The freed page may be handed out again; the guard's bytes stay.
  for (int i = 0; i < 4; ++i) insert_entry(own.tree(), text("z" + std::to_string(i)), filled(3000, 5));
  EXPECT_EQ(bytes_of(detached->bytes()), filled(50, 9));
  detached->release();
  EXPECT_EQ(own.problems(), NONE);

  WritableTreeHarness committed(COLLECTION_TREE);
  committed.build(numbered(2, 100), {}, true);
  const PageNumber committed_leaf = committed.root().root;
  // A committed leaf is neither edited nor freed during the change, so the guard can go on reading
  // the old page itself.
  std::optional<ValueGuard> cached = expect_ok(committed.tree().insert(key, filled(10, 4)));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->holder().kind(), PageHolder::Kind::Cached);
  EXPECT_EQ(bytes_of(cached->bytes()), filled(100, 0));
  cached->release();
  EXPECT_EQ(committed.freed(), std::vector<PageNumber>{committed_leaf});
  EXPECT_EQ(committed.problems(), NONE);
}

TEST(TreeInsert, WithoutModifyUncommittedEveryChangedPageIsCopiedAndListed) {
  WritableTreeHarness t(COLLECTION_TREE);
  t.build(numbered(6, 10), {.per_leaf = 3}, false);
  std::optional<TreeRoot> root = t.tree().tree_root();
  const test_support::TreeCheck before = t.check();
  std::vector<PageNumber> freed;
  // Runs the mutation directly on a local copy of the root, with modify_uncommitted off: even the
  // transaction's own pages must then be treated as if someone could still read them.
  TreeMutation mutation(root, t.shared_mem(), freed, t.tracker(), false, t.shape());
  InsertResult result = expect_ok(mutation.insert(text("k0001"), text("new")));
  result.inserted.release();
  ASSERT_TRUE(result.old_value.has_value());
  EXPECT_EQ(result.old_value->holder().kind(), PageHolder::Kind::Cached);
  result.old_value->release();
  // The root and the first leaf were rewritten; both old pages stay allocated.
  ASSERT_EQ(freed.size(), 2u);
  // The check numbers the root first and its leaves after it. The leaf is listed before the root
  // because the change is carried upwards from the leaf.
  EXPECT_EQ(freed[0], before.pages[1]);
  EXPECT_EQ(freed[1], before.pages[0]);
  // Listed is not freed: the pages stay allocated, so a reader holding the old root still finds
  // them.
  for (const PageNumber& page : freed) EXPECT_TRUE(t.mem().uncommitted(page));
  EXPECT_NE(root->root, before.pages[0]);
}

TEST(TreeInsert, SecondInsertIntoTheSameLeafWritesNothingAbove) {
  WritableTreeHarness t(COLLECTION_TREE);
  t.build(numbered(6, 10), {.per_leaf = 3}, true);
  // The first insert has to copy the committed leaf and root into pages of the transaction and
  // marks the leaf's slot as pending.
  insert_entry(t.tree(), text("k0001x"), text("one"));
  const TreeRoot after_first = t.root();
  const size_t allocated = t.tracked().size();
  insert_entry(t.tree(), text("k0001y"), text("two"));
  // The second insert edits that same leaf in place. Its slot above is pending already, so the
  // root page, its checksum and the page count all stay as they were.
  EXPECT_EQ(t.root().root, after_first.root);
  EXPECT_EQ(t.root().checksum, after_first.checksum);
  EXPECT_EQ(t.tracked().size(), allocated);
  EXPECT_EQ(t.problems(), NONE);
}

// A key past its leaf's last key is settled by one comparison before the search; keys
// equal to the last one, or below it, still go through the search.
TEST(TreeInsert, KeysAtALeafsEndAppendReplaceOrGoInOrder) {
  WritableTreeHarness t(COLLECTION_TREE);
  const std::vector<Entry> built = numbered(6, 10);
  t.build(built, {.per_leaf = 3}, true);
  // The map has to use the tree's own order, since both are walked side by side at the end.
  const auto collection_order = [](const Bytes& a, const Bytes& b) { return compare_bytes(a, b) < 0; };
  std::map<Bytes, Bytes, decltype(collection_order)> model(collection_order);
  for (const Entry& entry : built) model[entry.key] = entry.value;
  struct Step {
    const char* key;
    // Whether an old value must come back. It depends on the steps before: k0002a is new the first
    // time and replaced the second.
    bool replaces;
  };
  // The first leaf ends at k0002 and the tree at k0005.
  const Step steps[] = {{"k0002", true},   {"k0002a", false}, {"k0002a", true}, {"k0002", true},
                        {"k0001z", false}, {"k0005a", false}, {"k0006", false}, {"k0005b", false}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key);
    // The model's size makes a repeated key get a new value: k0002a is stored as "#6" first and as
    // "#7" when replaced, so a replacement that did nothing would show.
    const Bytes value = text(std::string("value of ") + step.key + " #" + std::to_string(model.size()));
    EXPECT_EQ(insert_entry(t.tree(), text(step.key), value).has_value(), step.replaces);
    model[text(step.key)] = value;
  }
  // A long run in order, splitting the last leaf again and again, every tenth key
  // replaced at once while it is still the last.
  for (int i = 0; i < 1500; ++i) {
    char key[24];
    snprintf(key, sizeof key, "m%05d", i);
    // Lengths run from 1 to 40 bytes, so the splits do not fall at regular places.
    const Bytes value = filled(1 + i % 40, static_cast<uint8_t>(i));
    EXPECT_FALSE(insert_entry(t.tree(), text(key), value).has_value());
    model[text(key)] = value;
    if (i % 10 == 0) {
      EXPECT_TRUE(insert_entry(t.tree(), text(key), text("again")).has_value());
      model[text(key)] = text("again");
    }
  }
  EXPECT_EQ(t.problems(), NONE);
  const test_support::TreeCheck check = t.check();
  ASSERT_TRUE(check.sound()) << check.report();
  // Equal sizes are required first, so that the loop below cannot run past the end of the model.
  ASSERT_EQ(check.entries.size(), model.size());
  auto expected = model.begin();
  for (const test_support::TreeEntry& entry : check.entries) {
    EXPECT_EQ(entry.key, expected->first);
    EXPECT_EQ(entry.value, expected->second);
    ++expected;
  }
}

// Keys in order append along the path the last append took, without the descent; a
// resolution of the checksums from outside the tree (as the catalog resolves a table's
// staged root) must send the next append back through the descent, which marks its path
// pending again. Every other change of the tree drops the path too.
TEST(TreeInsert, AppendsInOrderKeepTheirPathPendingAndTheTreeWhole) {
  WritableTreeHarness t(COLLECTION_TREE);
  const auto collection_order = [](const Bytes& a, const Bytes& b) { return compare_bytes(a, b) < 0; };
  std::map<Bytes, Bytes, decltype(collection_order)> model(collection_order);
  int next = 0;
  // `next` is kept outside the lambda, so each later call continues the rising key order where the
  // last one stopped.
  const auto append = [&](int count) {
    for (int i = 0; i < count; ++i, ++next) {
      // Long keys, so that few fit a branch and the tree grows three levels soon.
      char number[24];
      snprintf(number, sizeof number, "m%05d", next);
      const Bytes key = text(std::string(number) + std::string(150, 'k'));
      const Bytes value = filled(8 + next % 30, static_cast<uint8_t>(next));
      EXPECT_FALSE(insert_entry(t.tree(), key, value).has_value());
      model[key] = value;
      // Checked after each append rather than at the end, because a slot that wrongly kept a
      // checksum could be marked pending again by a later split.
      const std::vector<std::string> path =
          test_support::check_path(t.mem(), COLLECTION_TREE, t.tree().tree_root(), key);
      ASSERT_EQ(path, NONE) << number;
    }
  };
  const auto expect_model = [&] {
    for (const auto& [key, value] : model) {
      std::optional<ValueGuard> stored = expect_ok(t.tree().get(key));
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(bytes_of(stored->bytes()), value);
    }
    // An append that skips the descent still has to raise the entry count kept with the root.
    EXPECT_EQ(t.root().length, model.size());
  };
  append(600);
  // Depth 2 means two branch levels above the leaves, so the remembered path has an inner branch
  // in it as well as the root.
  ASSERT_GE(t.check().depth, 2u);
  EXPECT_EQ(t.problems(), NONE);

  // A removal of the last key, a replacement and an insert in front, each followed by
  // appends that split the last leaf again.
  struct Change {
    const char* what;
    std::function<void()> run;
  };
  const Change changes[] = {
      {"remove the last key", [&] { EXPECT_TRUE(remove_entry(t.tree(), model.rbegin()->first).has_value());
                                    model.erase(std::prev(model.end())); }},
      {"replace the last key", [&] { EXPECT_TRUE(insert_entry(t.tree(), model.rbegin()->first, text("again")));
                                     model.rbegin()->second = text("again"); }},
      {"insert in front", [&] { EXPECT_FALSE(insert_entry(t.tree(), text("a"), text("front")).has_value());
                                model[text("a")] = text("front"); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.run();
    // Appending at once is the point: an outdated path would be used here. The keys are new, since
    // `next` never goes back to a removed one.
    append(150);
    EXPECT_EQ(t.problems(), NONE);
  }
  expect_model();

  // Every uncommitted page now holds its real checksum in its parent: only the path of
  // each append is pending again (the rest of the tree no longer meets the checker's
  // rule, so only paths are checked from here on).
  expect_ok(resolve_page_checksums(t.mem(), COLLECTION_TREE, t.root().root));
  // append() checks the path after each key, so an append that kept the old path and left a
  // resolved checksum standing fails at the first key.
  append(40);
  expect_model();
}

TEST(TreeInsert, FailedChildReadLeavesTheRootAsItWas) {
  WritableTreeHarness t(COLLECTION_TREE);
  t.build(numbered(6, 10), {.per_leaf = 3}, true);
  const TreeRoot before = t.root();
  // The root read is a hit; the child read is the next backend read.
  t.page(before.root);
  // Empties the cache of the leaves too. Only the root is then read back, so the first disk read
  // of the insert is the leaf it descends to.
  t.mem().storage().drop_read_cache();
  t.page(before.root);
  t.disk().fail_nth(FakeOp::Read, 1, IoError::of_kind(IoErrorKind::Other));
  Result<std::optional<ValueGuard>, EngineError> result = t.tree().insert(text("k0000a"), text("v"));
  ASSERT_TRUE(result.is_err());
  // The read fails before anything was written, so the root, the freed list and the tracker must
  // all be unchanged.
  EXPECT_EQ(t.root(), before);
  EXPECT_TRUE(t.freed().empty());
  EXPECT_TRUE(t.tracked().empty());
}

// A change that meets a committed page whose stored bytes no longer match their checksum
// fails with Corrupt instead of copying the damage into the new tree, and leaves the
// root as it was; a change that does not meet the page goes through.
struct DamagedLeafChange {
  const char* name;
  bool insert;
  const char* key;
  // Whether the change has to read the damaged leaf, either as its target or as the neighbour of
  // an underfull leaf.
  bool meets_the_page;
};

void PrintTo(const DamagedLeafChange& c, std::ostream* os) { *os << c.name; }

class TreeChangeOverADamagedLeaf : public testing::TestWithParam<DamagedLeafChange> {};

TEST_P(TreeChangeOverADamagedLeaf, IsCorruptWhenItMeetsThePage) {
  const DamagedLeafChange& c = GetParam();
  WritableTreeHarness t(COLLECTION_TREE);
  // Leaves k0000-k0002, k0003-k0005, k0006-k0008 and k0009-k0011; the second one damaged.
  t.build(numbered(12, 10), {.per_leaf = 3}, true);
  const TreeRoot before = t.root();
  // Child 1 is the leaf k0003 to k0005.
  const PageNumber damaged = *BranchView(t.page(before.root).memory(), COLLECTION_TREE).child_at(1);
  test_support::damage_stored_page(t.store(), damaged);
  Result<std::optional<ValueGuard>, EngineError> changed =
      c.insert ? t.tree().insert(text(c.key), text("new")) : t.tree().remove(text(c.key));
  if (!c.meets_the_page) {
    ASSERT_TRUE(changed.is_ok()) << changed.error().display();
    if (changed.value().has_value()) changed.value()->release();
    // This lookup stays clear of the damaged leaf and shows that the change really took place: the
    // key is there after an insert and gone after a delete.
    const std::optional<ValueGuard> found = expect_ok(t.tree().get(text(c.key)));
    EXPECT_EQ(found.has_value(), c.insert);
    return;
  }
  ASSERT_TRUE(changed.is_err());
  EXPECT_EQ(changed.error().display(),
            "DB corrupted: Page " + damaged.debug_string() + " corrupted: checksum mismatch");
  // The caller can go on with the old tree, as the damaged bytes were not copied into a new page.
  EXPECT_EQ(t.root(), before);
}

// Removing k0000 leaves two entries of 23 bytes, 50 bytes with the header. That is far below the
// limit for standing alone, so the leaf needs its damaged neighbour for the merge and fails.
INSTANTIATE_TEST_SUITE_P(
    Changes, TreeChangeOverADamagedLeaf,
    testing::Values(DamagedLeafChange{"InsertIntoIt", true, "k0004a", true},
                    DamagedLeafChange{"ReplaceInIt", true, "k0004", true},
                    DamagedLeafChange{"DeleteFromIt", false, "k0003", true},
                    // The first leaf, underfull once it loses an entry, merges with it.
                    DamagedLeafChange{"DeleteBesideIt", false, "k0000", true},
                    DamagedLeafChange{"InsertElsewhere", true, "k0007a", false},
                    // The last leaf merges with the third.
                    DamagedLeafChange{"DeleteElsewhere", false, "k0011", false}),
    [](const testing::TestParamInfo<DamagedLeafChange>& info) { return std::string(info.param.name); });

// A leaf that already counts 65535 pairs is rebuilt, and so split, instead of taking one
// more in place; neither half holds more than a page can count.
TEST(TreeInsert, FullCountLeafSplitsInsteadOfTakingAnotherPair) {
  // Keys are two bytes wide and values vary in length.
  const TreeShape shape{&compare_bytes, 2, std::nullopt};
  WritableTreeHarness t(shape);
  // What 65535 appends to a large page would leave: a big leaf of the transaction with
  // room to spare, written directly since appending one by one costs quadratic time.
  std::vector<Entry> entries;
  // The high byte comes first, so counting up gives rising keys from 00 00 to FF FE. The key FF FF
  // inserted later is therefore a plain append.
  for (uint32_t i = 0; i < MAX_PAGE_ENTRIES; ++i)
    entries.push_back(Entry{Bytes{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, {}});
  entries[0].value = text("{}");
  std::vector<LeafPair> pairs;
  for (const Entry& e : entries) pairs.push_back(LeafPair{e.key, e.value});
  // Two MiB against the roughly 384 KiB the entries need. With that much free space, only the
  // entry count can force the split.
  WritablePage big = expect_ok(t.mem().allocate(uint64_t{1} << 21));
  write_leaf_page(big.memory_mut(), shape, pairs);
  const PageNumber big_page = big.page_number();
  // The page was allocated directly, so it has to be tracked by hand. Otherwise the accounting
  // would report a reachable page that is not tracked.
  expect_ok(t.tracker()->lock())->insert(big_page);
  big.release();
  t.adopt(TreeRoot{big_page, CHECKSUM_PENDING, MAX_PAGE_ENTRIES});
  insert_entry(t.tree(), Bytes{0xFF, 0xFF}, text("last"));
  // Also covers the large page: once it has been split up, it must be neither tracked nor left
  // behind.
  EXPECT_EQ(t.problems(), NONE);
  const test_support::TreeCheck check = t.check();
  ASSERT_TRUE(check.sound()) << check.report();
  ASSERT_EQ(check.entries.size(), size_t{MAX_PAGE_ENTRIES} + 1);
  for (size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(check.entries[i].key, entries[i].key);
  EXPECT_EQ(check.entries.back().value, text("last"));
  const std::optional<ValueGuard> first = expect_ok(t.tree().get(Bytes{0, 0}));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(bytes_of(first->bytes()), text("{}"));
}

// --- Delete.

TEST(TreeDelete, AbsentKeyChangesNothing) {
  WritableTreeHarness t(COLLECTION_TREE);
  t.build(numbered(9, 10), {.per_leaf = 3}, true);
  const TreeRoot before = t.root();
  // k0004x would sit between k0004 and k0005, so the descent reaches a leaf before it finds
  // nothing. No page may be copied on the way.
  EXPECT_FALSE(remove_entry(t.tree(), text("k0004x")).has_value());
  EXPECT_EQ(t.root(), before);
  EXPECT_TRUE(t.freed().empty());
  EXPECT_EQ(t.tracked().size(), 0u);
  EXPECT_EQ(t.problems(), NONE);
}

TEST(TreeDelete, OnlyEntryEmptiesTheTree) {
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed);
    WritableTreeHarness t(COLLECTION_TREE);
    t.build({Entry{text("a"), text("value")}}, {}, committed);
    const PageNumber leaf = t.root().root;
    EXPECT_EQ(remove_entry(t.tree(), text("a")), text("value"));
    EXPECT_FALSE(t.tree().tree_root().has_value());
    // False in both runs, for different reasons: the transaction's own leaf has been freed, and
    // the committed one was never uncommitted.
    EXPECT_EQ(t.mem().uncommitted(leaf), false);
    EXPECT_EQ(t.tracked().size(), 0u);
    // Only a committed leaf is put on the list.
    EXPECT_EQ(t.freed().size(), committed ? 1u : 0u);
    EXPECT_EQ(t.problems(), NONE);
  }
}

TEST(TreeDelete, DeferredRemovalKeepsTheEntryUntilTheGuardGoes) {
  WritableTreeHarness t(COLLECTION_TREE);
  // Without k0001 the leaf still holds 4 + 2 * 1013 = 2030 bytes, enough to stand alone, so the
  // entry can be taken out of the same page.
  t.build(numbered(3, 1000), {}, false);
  const PageNumber leaf = t.root().root;
  std::optional<ValueGuard> removed = expect_ok(t.tree().remove(text("k0001")));
  ASSERT_TRUE(removed.has_value());
  // The guard carries the removal with it: the entry stays in the page, and its bytes stay
  // readable, until the guard is released.
  EXPECT_TRUE(removed->on_drop().has_value());
  EXPECT_EQ(bytes_of(removed->bytes()), filled(1000, 1));
  EXPECT_EQ(t.root().root, leaf);
  // The count is lowered at once although the page still holds three entries, so page and root
  // agree again only after the release.
  EXPECT_EQ(t.root().length, 2u);
  EXPECT_EQ(t.root().checksum, CHECKSUM_PENDING);
  removed->release();
  EXPECT_EQ(LeafView(t.page(leaf).memory(), t.shape()).num_pairs(), 2u);
  EXPECT_FALSE(expect_ok(t.tree().get(text("k0001"))).has_value());
  EXPECT_EQ(t.problems(), NONE);
}

// At page size 4096 a leaf that keeps 1365 bytes stands alone; 1364 is underfull and
// merges with its neighbour.
struct ThresholdCase {
  const char* name;
  // Bytes the first leaf still uses after "b" is gone, header and offsets included.
  size_t remaining;
  bool committed;
  bool merges;
  // True when the removal waits for the guard, which needs a leaf that is the transaction's own
  // and stays large enough.
  bool deferred;
};

class TreeDeleteThreshold : public testing::TestWithParam<ThresholdCase> {};

TEST_P(TreeDeleteThreshold, KeepsOrMergesTheLeaf) {
  const ThresholdCase& c = GetParam();
  WritableTreeHarness t(COLLECTION_TREE);
  // Leaf 0 holds "a" and "b"; without "b" it keeps 4 + 8 + 1 + value bytes.
  const size_t value_length = c.remaining - 13;
  // For 1365 remaining bytes the value of "a" is 1352 long. The second leaf, c and d, is tiny, so
  // a merged leaf easily fits one page.
  t.build({Entry{text("a"), filled(value_length, 1)}, Entry{text("b"), text("x")}, Entry{text("c"), text("y")},
           Entry{text("d"), text("z")}},
          {.per_leaf = 2}, c.committed);
  const test_support::TreeCheck before = t.check();
  const PageNumber leaf = before.pages[1];
  std::optional<ValueGuard> removed = expect_ok(t.tree().remove(text("b")));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->on_drop().has_value(), c.deferred);
  removed->release();
  const test_support::TreeCheck after = t.check();
  ASSERT_TRUE(after.sound()) << after.report();
  EXPECT_EQ(t.account(after), NONE);
  EXPECT_EQ(after.entries.size(), 3u);
  if (c.merges) {
    // Both leaves became one, which took the branch's place.
    EXPECT_EQ(after.depth, 0u);
  } else {
    EXPECT_EQ(after.depth, 1u);
    // A deferred removal keeps the page, whereas a committed leaf is rebuilt as a new one.
    EXPECT_EQ(after.pages[1] == leaf, c.deferred);
  }
}

// The limit is a third of the page, 4096 / 3 rounded down. Below it, a leaf merges whether or not
// it was committed.
INSTANTIATE_TEST_SUITE_P(Boundary, TreeDeleteThreshold,
                         testing::Values(ThresholdCase{"KeptOwnDeferred", 1365, false, false, true},
                                         ThresholdCase{"KeptCommittedRebuilt", 1365, true, false, false},
                                         ThresholdCase{"UnderfullOwnMerged", 1364, false, true, false},
                                         ThresholdCase{"UnderfullCommittedMerged", 1364, true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TreeDelete, EmptiedLeafOfATwoChildRootCollapsesIt) {
  WritableTreeHarness t(COLLECTION_TREE);
  t.build({Entry{text("a"), filled(3000, 1)}, Entry{text("b"), filled(3000, 2)}}, {.per_leaf = 1}, true);
  const test_support::TreeCheck before = t.check();
  EXPECT_EQ(remove_entry(t.tree(), text("a")), filled(3000, 1));
  // The remaining leaf becomes the root as it stands, without being copied; a branch with a single
  // child would serve no purpose.
  EXPECT_EQ(t.root().root, before.pages[2]);
  EXPECT_EQ(t.root().length, 1u);
  EXPECT_EQ(t.problems(), NONE);
  // The emptied leaf and the old root are committed: both are listed.
  EXPECT_EQ(t.freed(), (std::vector<PageNumber>{before.pages[1], before.pages[0]}));
}

TEST(TreeDelete, UnderfullLeafBesideALargeValueIsRewrittenAlone) {
  WritableTreeHarness t(COLLECTION_TREE);
  t.build({Entry{text("a"), text("1")}, Entry{text("b"), text("2")}, Entry{text("c"), filled(5000, 3)}},
          {.per_leaf = 2}, true);
  const test_support::TreeCheck before = t.check();
  // What is left takes 14 bytes, far below the limit, but the only neighbour is a leaf holding one
  // large value, and the two are not merged.
  remove_entry(t.tree(), text("a"));
  const test_support::TreeCheck after = t.check();
  ASSERT_TRUE(after.sound()) << after.report();
  EXPECT_EQ(t.account(after), NONE);
  EXPECT_EQ(after.depth, 1u);
  // The large leaf keeps its page. The small one was committed, so its shorter form goes to a new
  // page.
  EXPECT_EQ(after.pages[2], before.pages[2]);
  EXPECT_NE(after.pages[1], before.pages[1]);
}

TEST(TreeDelete, MergedLeavesAboveAPageSplitAgain) {
  WritableTreeHarness t(COLLECTION_TREE);
  // Leaf 0 is underfull without "b"; together with leaf 1 it overflows a page.
  t.build({Entry{text("a"), filled(1200, 1)}, Entry{text("b"), text("2")}, Entry{text("c"), filled(1500, 3)},
           Entry{text("d"), filled(1500, 4)}, Entry{text("e"), filled(1500, 5)}},
          {.per_leaf = 2}, true);
  // Leaf 0 keeps 4 + 9 + 1200 = 1213 bytes, below 1365, so it is merged with c and d. All three
  // need 4 + 1209 + 2 * 1509 = 4231 bytes, more than a page, and are divided again.
  remove_entry(t.tree(), text("b"));
  const test_support::TreeCheck after = t.check();
  ASSERT_TRUE(after.sound()) << after.report();
  EXPECT_EQ(t.account(after), NONE);
  EXPECT_EQ(after.depth, 1u);
  const PageRef root = t.page(t.root().root);
  // Two leaves from the new split and the untouched leaf with "e" make three children, hence two
  // separators.
  EXPECT_EQ(BranchView(root.memory(), t.shape()).num_keys(), 2u);
}

TEST(TreeDelete, RootEntryCountThatDisagreesWithItsLeafIsAnInternalFailure) {
  WritableTreeHarness t(COLLECTION_TREE);
  std::optional<TreeRoot> root =
      test_support::build_tree(t.store(), t.shape(), {Entry{text("a"), text("1")}, Entry{text("b"), text("2")}}, {.pending = true});
  // The leaf holds two entries. Removing one gives 5 - 1 = 4 by the root's count and 1 by the
  // leaf's, the two numbers in the message.
  root->length = 5;
  t.adopt(root);
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)t.tree().remove(text("a")); }),
            "assertion `left == right` failed\n  left: 4\n right: 1");
}

// --- In-place overwrite.

TEST(TreeOverwrite, ShorterValueMovesTheFollowingOffsets) {
  WritableTreeHarness t(ALLOCATOR_STATE_TREE);
  const AllocatorStateKey first = AllocatorStateKey::region_allocator(0);
  const AllocatorStateKey second = AllocatorStateKey::region_map();
  (void)expect_ok(insert_allocator_state(t.tree(), first, filled(20, 1)));
  (void)expect_ok(insert_allocator_state(t.tree(), second, filled(10, 2)));
  const TreeRoot before = t.root();
  const size_t old_total = LeafView(t.page(before.root).memory(), t.shape()).total_length();
  // The value shrinks from 20 to 5 bytes, so what follows it in the page moves down by 15 and its
  // offset must be lowered to match.
  expect_ok(overwrite_allocator_state(t.tree(), first, filled(5, 7)));
  const PageRef leaf = t.page(t.root().root);
  const LeafView view(leaf.memory(), t.shape());
  EXPECT_EQ(view.total_length(), old_total - 15);
  EXPECT_EQ(bytes_of(view.entry_at(0)->value), filled(5, 7));
  // Shows that both the bytes and the offset of the second value were moved; if only one had been,
  // other bytes would be read here.
  EXPECT_EQ(bytes_of(view.entry_at(1)->value), filled(10, 2));
  EXPECT_EQ(t.root().root, before.root);
  EXPECT_EQ(t.root().length, before.length);
  // Still the one page: an overwrite neither copies nor frees anything.
  EXPECT_EQ(t.tracked().size(), 1u);
  EXPECT_TRUE(t.freed().empty());
  EXPECT_EQ(t.problems(), NONE);
}

TEST(TreeOverwrite, PathSlotsBecomePendingAndOthersStay) {
  WritableTreeHarness t(COLLECTION_TREE);
  // The transaction's own pages, referenced with real checksums, so that the slots the
  // overwrite passes can be told from the others.
  const std::optional<TreeRoot> root =
      test_support::build_tree(t.store(), t.shape(), numbered(9, 10), {.per_leaf = 3, .pending = false});
  t.adopt(root);
  PageRef before_page = t.page(root->root);
  const Checksum off_path = BranchView(before_page.memory(), t.shape()).child_checksum(0);
  ASSERT_NE(off_path, CHECKSUM_PENDING);
  { const PageRef dropped = std::move(before_page); }
  // The reference to the root page was given up just before, as the overwrite writes into that
  // page.
  expect_ok(t.tree().overwrite_in_place(text("k0004"), text("short")));
  const PageRef branch_page = t.page(t.root().root);
  const BranchView branch(branch_page.memory(), t.shape());
  EXPECT_EQ(branch.child_checksum(0), off_path);
  // k0004 lies in the second leaf, so child 1 and the root lose their checksums; child 0 is off
  // the path and keeps its own.
  EXPECT_EQ(branch.child_checksum(1), CHECKSUM_PENDING);
  EXPECT_EQ(t.root().checksum, CHECKSUM_PENDING);
  EXPECT_EQ(t.root().root, root->root);
  EXPECT_EQ(t.root().length, 9u);
  const test_support::TreeCheck after = t.check();
  EXPECT_EQ(after.entries[4].value, text("short"));
  // Only the accounting is checked. The slots off the path hold real checksums for uncommitted
  // pages, which the full check does not accept.
  EXPECT_EQ(t.account(after), NONE);
}

TEST(TreeOverwrite, BrokenPreconditionsAreInternalFailures) {
  WritableTreeHarness empty(COLLECTION_TREE);
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)empty.tree().overwrite_in_place(text("a"), text("b")); }),
            "Key not found (tree is empty)");

  WritableTreeHarness own(COLLECTION_TREE);
  own.build({Entry{text("a"), text("12345")}}, {}, false);
  // Six bytes do not fit where five were. An overwrite has no way to split a leaf, so the new
  // value may be at most as long as the old.
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)own.tree().overwrite_in_place(text("a"), text("123456")); }),
            "assertion failed: value.len() <= old_len");
  // The same tree again: it answers with a new assertion, so the failure before did not stop it
  // from being used.
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)own.tree().overwrite_in_place(text("b"), text("1")); }),
            "assertion failed: found");

  WritableTreeHarness committed(COLLECTION_TREE);
  committed.build({Entry{text("a"), text("12345")}}, {}, true);
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)committed.tree().overwrite_in_place(text("a"), text("1")); }),
            "assertion failed: self.mem.uncommitted(page.get_page_number())");

  std::optional<TreeRoot> root = own.tree().tree_root();
  std::vector<PageNumber> freed;
  // With modify_uncommitted off, pages must not be changed in place at all, even the transaction's
  // own.
  TreeMutation reading(root, own.shared_mem(), freed, own.tracker(), false, own.shape());
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)reading.overwrite_in_place(text("a"), text("1")); }),
            "assertion failed: self.modify_uncommitted");
}

// --- Page-list trees.

TEST(PageListReserve, FirstReserveWritesTheRootLeafLayout) {
  WritableTreeHarness t(PAGE_LIST_TREE);
  const TransactionIdWithPagination key{7, 0};
  WritableValueGuard guard = expect_ok(reserve_page_list(t.tree(), key, 3202));
  // The value starts after 4 bytes of header, one 4-byte value offset and the 16-byte key. The
  // keys have a fixed width, so they need no offsets.
  EXPECT_EQ(guard.offset(), 24u);
  EXPECT_EQ(guard.byte_len(), 3202u);
  guard.release();
  EXPECT_EQ(t.root().checksum, CHECKSUM_PENDING);
  EXPECT_EQ(t.root().length, 1u);
  const PageRef leaf = t.page(t.root().root);
  const std::span<const uint8_t> bytes = leaf.memory();
  // Bytes 2 and 3 are the entry count, 1. The last four are the end of the value, 0x0C9A = 3226 =
  // 24 + 3202, lowest byte first.
  EXPECT_EQ(bytes_of(bytes.first(8)), test_support::hex("01 00 01 00 9A 0C 00 00"));
  const auto stored_key = key.to_bytes();
  EXPECT_EQ(bytes_of(bytes.subspan(8, 16)), Bytes(stored_key.begin(), stored_key.end()));
  // A reserved value reads as zeros until its owner fills it in.
  EXPECT_EQ(bytes_of(bytes.subspan(24, 3202)), Bytes(3202, 0));
}

TEST(PageListReserve, SecondReserveSplitsIntoARootBranch) {
  WritableTreeHarness t(PAGE_LIST_TREE);
  expect_ok(reserve_page_list(t.tree(), {7, 0}, 3202)).release();
  // One reserve already takes 3226 of 4096 bytes, so a second of the same size has to go to a leaf
  // of its own.
  expect_ok(reserve_page_list(t.tree(), {7, 1}, 3202)).release();
  const PageRef root = t.page(t.root().root);
  ASSERT_EQ(page_type_of(root.memory()), PAGE_TYPE_BRANCH);
  EXPECT_EQ(BranchView(root.memory(), t.shape()).num_keys(), 1u);
  EXPECT_EQ(t.problems(), NONE);
}

TEST(PageListReserve, HundredAndThreeReservesSplitTheBranch51And50) {
  WritableTreeHarness t(PAGE_LIST_TREE);
  for (uint64_t chunk = 0; chunk < 103; ++chunk) expect_ok(reserve_page_list(t.tree(), {7, chunk}, 3202)).release();
  const PageRef root = t.page(t.root().root);
  const BranchView top(root.memory(), t.shape());
  ASSERT_EQ(top.num_keys(), 1u);
  // The 103 leaves hold one list each. The left branch gets chunks 0 to 51, 52 children with 51
  // separators, and the right one chunks 52 to 102, 51 children with 50. The highest key on the
  // left, chunk 51, moves up.
  const auto separator = TransactionIdWithPagination{7, 51}.to_bytes();
  EXPECT_EQ(bytes_of(*top.key_at(0)), Bytes(separator.begin(), separator.end()));
  EXPECT_EQ(BranchView(t.page(*top.child_at(0)).memory(), t.shape()).num_keys(), 51u);
  EXPECT_EQ(BranchView(t.page(*top.child_at(1)).memory(), t.shape()).num_keys(), 50u);
  EXPECT_EQ(t.problems(), NONE);
}

// --- Table catalogs.

TEST(CatalogTree, RecordsAreStoredRewrittenInPlaceAndRemovedByName) {
  WritableTreeHarness t(TABLE_CATALOG_TREE);
  TableRecord record = TableRecord::new_collection();
  EXPECT_FALSE(expect_ok(insert_table_record(t.tree(), "people", record)).has_value());
  (void)expect_ok(insert_table_record(t.tree(), "animals", record));
  record.length = 42;
  // The record is written over the stored one, which works only because its encoding is no longer
  // than before.
  expect_ok(overwrite_table_record(t.tree(), "people", record));
  const Bytes name = text("people");
  std::optional<ValueGuard> stored = expect_ok(t.tree().get(name));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(TableRecord::from_bytes(stored->bytes()), record);
  // Gives the guard up before the tree is changed again.
  stored.reset();
  std::optional<ValueGuard> removed = expect_ok(remove_table_record(t.tree(), "animals"));
  ASSERT_TRUE(removed.has_value());
  // The removal may be waiting for this release, so the checks come after it.
  removed->release();
  EXPECT_EQ(t.root().length, 1u);
  EXPECT_EQ(t.problems(), NONE);
}

// --- The writable tree's lock.

TEST(WritableTreeLock, FailureInsideAChangePoisonsTheFreedPageList) {
  WritableTreeHarness t(PAGE_LIST_TREE);
  // Seven bytes are one too few for a page list. The assertion fires while the change holds the
  // lock on the freed-page list, and that poisons the lock.
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)reserve_page_list(t.tree(), {1, 0}, 7); }),
            "assertion failed: data.len() >= 8");
  EXPECT_FALSE(t.tree().tree_root().has_value());
  // Fails on taking the poisoned lock, before the key is looked for: a change that broke off
  // midway must not be built upon.
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)remove_page_list(t.tree(), {1, 0}); }),
            "called `Result::unwrap()` on an `Err` value");
}

TEST(WritableTreeLock, ReserveOfEightBytesStoresEightZeros) {
  WritableTreeHarness t(PAGE_LIST_TREE);
  // Eight is the smallest length that a reserve accepts.
  expect_ok(reserve_page_list(t.tree(), {1, 0}, 8)).release();
  const auto key = TransactionIdWithPagination{1, 0}.to_bytes();
  std::optional<ValueGuard> stored = expect_ok(t.tree().get(key));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(bytes_of(stored->bytes()), Bytes(8, 0));
  stored.reset();
  EXPECT_EQ(t.problems(), NONE);
}

// --- The page accounting every test above relies on, against the faults it must catch.

// A committed root branch over three leaves, then an insert into the first leaf in the
// running transaction: a new root and first leaf of its own, the old two listed, the
// other two leaves still the last commit's.
struct AccountedTree {
  WritableTreeHarness harness{COLLECTION_TREE};
  // The check before the insert. As in `now`, pages[0] is the root and pages[1] to pages[3] are
  // the leaves in key order.
  test_support::TreeCheck committed;
  test_support::TreeCheck now;

  AccountedTree() {
    harness.build(numbered(9, 10), {.per_leaf = 3}, true);
    committed = harness.check();
    // Rewrites pages[0] and pages[1] of the committed tree; pages[2] and pages[3] are shared by
    // both.
    insert_entry(harness.tree(), text("k0000a"), text("new"));
    now = harness.check();
  }
};

struct AccountingFault {
  const char* name;
  // Breaks the accounting and returns the problem that must be reported.
  std::string (*apply)(AccountedTree&);
};

// Prints the fault's name, since gtest would otherwise show the struct as raw bytes.
void PrintTo(const AccountingFault& fault, std::ostream* out) { *out << fault.name; }

std::string free_own_reachable_leaf(AccountedTree& t) {
  const PageNumber leaf = t.now.pages[1];
  // Freed through the harness's own tracker, which forgets the page while the tree still points to
  // it.
  t.harness.mem().free(leaf, *expect_ok(t.harness.tracker()->lock()));
  return "reachable page " + leaf.debug_string() + " is not tracked";
}

std::string free_committed_reachable_leaf(AccountedTree& t) {
  const PageNumber leaf = t.committed.pages[3];
  // A throwaway tracker takes the note of this free, so the harness's tracker does not change and
  // only the allocator disagrees with the tree.
  PageTracker quiet;
  t.harness.mem().free(leaf, quiet);
  return "reachable page " + leaf.debug_string() + " is free in the allocators";
}

std::string free_listed_page(AccountedTree& t) {
  // The first page listed is the old first leaf. It must stay allocated while it is on the list,
  // because the last commit still uses it.
  const PageNumber listed = t.harness.freed().front();
  PageTracker quiet;
  t.harness.mem().free(listed, quiet);
  return "listed page " + listed.debug_string() + " is free in the allocators";
}

std::string drop_listed_page(AccountedTree& t) {
  const PageNumber listed = t.harness.freed().front();
  auto list = expect_ok(t.harness.freed_pages()->lock());
  // After this the page is neither reachable nor listed, so nothing would ever free it.
  list->erase(list->begin());
  return "committed page " + listed.debug_string() + " is lost";
}

std::string list_page_twice(AccountedTree& t) {
  const PageNumber listed = t.harness.freed().front();
  // A page listed twice would later be freed twice.
  expect_ok(t.harness.freed_pages()->lock())->push_back(listed);
  return "page " + listed.debug_string() + " listed as freed twice";
}

std::string track_unlinked_page(AccountedTree& t) {
  WritablePage extra = expect_ok(t.harness.mem().allocate(10));
  const PageNumber page = extra.page_number();
  extra.release();
  // Allocated and tracked like a page of the transaction, but no branch links to it.
  expect_ok(t.harness.tracker()->lock())->insert(page);
  return "tracked page " + page.debug_string() + " is unreachable";
}

std::string list_page_over_a_reachable_one(AccountedTree& t) {
  const PageNumber leaf = t.committed.pages[2];
  // The page one order up that contains the leaf: an index 5 at order 0 lies in index 2 at order
  // 1, which spans 4 and 5. The page numbers differ, so only a comparison of the ranges they cover
  // finds the clash.
  const PageNumber covering(leaf.region, leaf.page_index / 2, leaf.page_order + 1);
  expect_ok(t.harness.freed_pages()->lock())->push_back(covering);
  return "listed page " + covering.debug_string() + " overlaps page " + leaf.debug_string();
}

class TreeAccounting : public testing::TestWithParam<AccountingFault> {};

TEST_P(TreeAccounting, ReportsTheFault) {
  AccountedTree t;
  // The accounting must be clean before the fault, so that the message found afterwards comes from
  // the fault itself.
  ASSERT_EQ(t.harness.problems(), NONE);
  const std::string expected = GetParam().apply(t);
  // Asks for the expected message among others, because one fault may break several rules at once.
  EXPECT_THAT(t.harness.problems(), testing::Contains(expected));
}

INSTANTIATE_TEST_SUITE_P(Faults, TreeAccounting,
                         testing::Values(AccountingFault{"OwnPageFreedWhileReachable", free_own_reachable_leaf},
                                         AccountingFault{"CommittedPageFreedWhileReachable", free_committed_reachable_leaf},
                                         AccountingFault{"ListedPageFreedEarly", free_listed_page},
                                         AccountingFault{"ListedPageDropped", drop_listed_page},
                                         AccountingFault{"PageListedTwice", list_page_twice},
                                         AccountingFault{"TrackedPageNeverLinked", track_unlinked_page},
                                         AccountingFault{"ListedPageOverlapsAReachableOne", list_page_over_a_reachable_one}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn
