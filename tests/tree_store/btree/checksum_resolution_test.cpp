/*
 * Checks how a tree whose references still say CHECKSUM_PENDING gets real checksums. The tests
 * build pages in a store, run the resolver, and then read the pages back or let verify_subtree()
 * judge them. The resolver writes the checksums of pending children into their parent branches and
 * returns the one of the root, which has no parent to hold it. Committed pages are the border: as
 * children they are left alone, as the starting page they are refused. A second function does the
 * same for trees that are nested in a table's values.
 */
#include "engine/tree_store/btree/checksum_resolution.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/tree_store/btree/tree_instances.h"
#include "engine/tree_store/btree/verify_subtree.h"
#include "engine/tree_store/btree_base/branch_page_builder.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/leaf_page_builder.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/subtree_value.h"
#include "tests/support/tree_fixture.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using test_support::Bytes;
using test_support::Entry;

std::vector<Entry> entries_of(size_t n, uint8_t first = 0) {
  std::vector<Entry> entries;
  for (size_t i = 0; i < n; ++i) {
    // Keys go up by two, so entries_of(3, 100) gives 100, 102 and 104, each with its key three
    // times as the value. They have to stay below 256, or they would wrap and no longer be sorted.
    const auto k = static_cast<uint8_t>(first + 2 * i);
    entries.push_back(Entry{Bytes{k}, Bytes(3, k)});
  }
  return entries;
}

bool verifies(test_support::TreeStore& store, const TreeShape& shape, PageNumber page, Checksum checksum) {
  // The pages asked about may still be uncommitted, hence MayBeDirty.
  return verify_subtree(*store.pages, shape, page, checksum, CacheHint::MayBeDirty).take_value();
}

TEST(ChecksumResolution, PendingTreeResolvesToOneThatVerifies) {
  test_support::TreeStore store = test_support::open_tree_store();
  // Two entries to a leaf make 15 leaves for 30 entries, with several levels of branches above
  // them, so checksums have to travel up through more than one branch.
  const TreeRoot root = *test_support::build_tree(store, COLLECTION_TREE, entries_of(30), {2, 3, true});
  EXPECT_FALSE(verifies(store, COLLECTION_TREE, root.root, root.checksum));
  const Checksum resolved = resolve_page_checksums(*store.pages, COLLECTION_TREE, root.root).take_value();
  // The root record still carries the pending marker, so the returned checksum has to be used in
  // its place.
  EXPECT_TRUE(verifies(store, COLLECTION_TREE, root.root, resolved));
}

TEST(ChecksumResolution, CommittedChildrenKeepTheirStoredChecksums) {
  test_support::TreeStore store = test_support::open_tree_store();
  const TreeRoot old_root = *test_support::build_tree(store, COLLECTION_TREE, entries_of(6), {3, 3, false});
  test_support::commit_tree(store, old_root);
  // A new root over the committed first leaf and a new, pending second leaf.
  std::vector<Entry> fresh = entries_of(2, 100);
  LeafPageBuilder leaf_builder(*store.pages, 2, COLLECTION_TREE, *store.tracker);
  for (const Entry& e : fresh) leaf_builder.add_pair(e.key, e.value);
  WritablePage leaf = std::move(leaf_builder).write_page().take_value();
  // The number is taken first because the handle gives up the page on the next line.
  const PageNumber new_leaf = leaf.page_number();
  leaf.release();
  // Both are copied out so that the reference to the old root can end with the block.
  PageNumber kept;
  Checksum kept_checksum;
  {
    const PageRef old = store.pages->read_page(old_root.root, CacheHint::MayBeDirty).take_value();
    const BranchView branch(old.memory(), COLLECTION_TREE);
    kept = branch.child_at(0).value_or(PageNumber{});
    kept_checksum = branch.child_checksum(0);
  }
  // Key 4 is the greatest key of the kept leaf (0, 2, 4) and lies below the new leaf's first key,
  // 100. The bytes have to outlive write_page(), since the builder refers to them until then.
  const Bytes separator{4};
  BranchPageBuilder builder(*store.pages, 2, COLLECTION_TREE, *store.tracker);
  // A wrong checksum on purpose: if the resolver recomputed this slot, the value would change and
  // the test would notice.
  builder.add_child(kept, Checksum{1, 2});
  builder.add_child(new_leaf, CHECKSUM_PENDING);
  builder.add_key(separator);
  WritablePage branch_page = std::move(builder).write_page().take_value();
  const PageNumber new_root = branch_page.page_number();
  branch_page.release();

  const Checksum resolved = resolve_page_checksums(*store.pages, COLLECTION_TREE, new_root).take_value();
  const PageRef page = store.pages->read_page(new_root, CacheHint::MayBeDirty).take_value();
  const BranchView branch(page.memory(), COLLECTION_TREE);
  // The committed child's slot is left as it was, however wrong.
  EXPECT_EQ(branch.child_checksum(0), (Checksum{1, 2}));
  EXPECT_FALSE(branch.child_checksum(1) == CHECKSUM_PENDING);
  EXPECT_TRUE(verifies(store, COLLECTION_TREE, new_leaf, branch.child_checksum(1)));
  // The real checksum of the kept leaf still fits, so the leaf itself was not written to either.
  EXPECT_TRUE(verifies(store, COLLECTION_TREE, kept, kept_checksum));
  EXPECT_FALSE(resolved == CHECKSUM_PENDING);
}

TEST(ChecksumResolution, CommittedPageIsAnInternalFailure) {
  test_support::TreeStore store = test_support::open_tree_store();
  const TreeRoot root = *test_support::build_tree(store, COLLECTION_TREE, entries_of(3));
  test_support::commit_tree(store, root);
  // The resolver changes pages in place, so it insists on an uncommitted page to start from.
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)resolve_page_checksums(*store.pages, COLLECTION_TREE, root.root); }),
            "assertion failed: self.mem.uncommitted(page_number)");
}

TEST(ChecksumResolution, EmptyLeafIsCorruptAndUnknownTypeAnInternalFailure) {
  test_support::TreeStore store = test_support::open_tree_store();
  // Three entries fit into one leaf of up to five, so the root is itself a leaf and can be spoiled
  // directly.
  const TreeRoot root = *test_support::build_tree(store, COLLECTION_TREE, entries_of(3), {5, 2, true});
  {
    WritablePage page = store.pages->write_page(root.root).take_value();
    // This byte belongs to the pair count. The leaf has three pairs, so clearing it makes the
    // count zero, which is reported as corruption and not as a broken invariant.
    page.memory_mut()[2] = 0;
    page.release();
  }
  const Result<Checksum, EngineError> resolved = resolve_page_checksums(*store.pages, COLLECTION_TREE, root.root);
  ASSERT_TRUE(resolved.is_err());
  EXPECT_EQ(resolved.error().display(),
            "DB corrupted: Leaf page " + root.root.debug_string() + " corrupted. Number of pairs is zero");
  {
    WritablePage page = store.pages->write_page(root.root).take_value();
    // The first byte is the page type, and 0 is neither leaf nor branch. The pair count is still
    // zero from the step above, so the different failure shows that the type is looked at first.
    page.memory_mut()[0] = 0;
    page.release();
  }
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)resolve_page_checksums(*store.pages, COLLECTION_TREE, root.root); }),
            "internal error: entered unreachable code");
}

TEST(ChecksumResolution, NestedTreeReferencesAreRewrittenInPlace) {
  test_support::TreeStore store = test_support::open_tree_store();
  const TreeShape nested_shape{test_support::bytewise, std::nullopt, 0};
  std::vector<Entry> nested_entries;
  // Empty values: the nested tree carries its data in the keys alone.
  for (uint8_t i = 0; i < 7; ++i) nested_entries.push_back(Entry{Bytes{i}, {}});
  const TreeRoot nested = *test_support::build_tree(store, nested_shape, nested_entries, {2, 2, true});
  // Encoded while the nested root's checksum is still pending, which is the part of the reference
  // that has to be filled in later.
  const auto reference = encode_subtree_value(nested);
  // The two values are of different kinds. Key 1 holds its data inline behind a tag and key 2
  // holds the reference, so exactly one nested root may come out below.
  const std::vector<Entry> outer{{Bytes{1}, Bytes{MULTIMAP_INLINE_TAG, 9}},
                                 {Bytes{2}, Bytes(reference.begin(), reference.end())}};
  const TreeRoot table = *test_support::build_tree(store, COLLECTION_TREE, outer, {5, 2, true});

  // Filling in the reference changes bytes of the outer leaf, so a checksum of that leaf has to be
  // taken after this pass to fit.
  ASSERT_TRUE(resolve_nested_tree_checksums(*store.pages, COLLECTION_TREE, table, std::nullopt).is_ok());
  const PageRef leaf = store.pages->read_page(table.root, CacheHint::MayBeDirty).take_value();
  const std::vector<TreeRoot> roots = multimap_subtree_roots(leaf.memory(), std::nullopt);
  ASSERT_EQ(roots.size(), 1u);
  // Page and length must come through unchanged; the checksum is the one part of the reference
  // that is replaced.
  EXPECT_EQ(roots[0].root, nested.root);
  EXPECT_EQ(roots[0].length, nested.length);
  EXPECT_TRUE(verifies(store, nested_shape, roots[0].root, roots[0].checksum));
}

TEST(ChecksumResolution, NestedPassSkipsACommittedTable) {
  test_support::TreeStore store = test_support::open_tree_store();
  const TreeRoot table = *test_support::build_tree(store, COLLECTION_TREE, {{Bytes{1}, Bytes{MULTIMAP_INLINE_TAG}}});
  test_support::commit_tree(store, table);
  // A committed table is skipped with success here, whereas resolve_page_checksums() would fail on
  // it. An absent table has no pages to walk and succeeds as well.
  EXPECT_TRUE(resolve_nested_tree_checksums(*store.pages, COLLECTION_TREE, table, std::nullopt).is_ok());
  EXPECT_TRUE(resolve_nested_tree_checksums(*store.pages, COLLECTION_TREE, std::nullopt, std::nullopt).is_ok());
}

}  // namespace
}  // namespace vorn
