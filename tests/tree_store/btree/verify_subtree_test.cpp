/*
 * Builds small trees in a test store, damages or misplaces their pages, and checks what
 * verification answers: true for a sound tree, false for a mismatch, and an error only when a disk
 * read fails. Trees that are never committed are verified as possibly dirty; the tests that count
 * or fail disk reads commit the tree first, drop the read cache, and then verify as known clean.
 * The file-order pass is held to the answers of the depth-first one. Damage is made by flipping a
 * bit, and flipping it again repairs the page.
 */
#include "engine/tree_store/btree/verify_subtree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tree_store/btree/tree_instances.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/page_store/xxh3.h"
#include "tests/support/tree_checker.h"
#include "tests/support/tree_fixture.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using test_support::FakeOp;
using test_support::Bytes;
using test_support::Entry;

// Keys are the index written twice, so they ascend and stay distinct up to 256 entries, where the
// cast to one byte wraps. Value lengths cycle through 0 to 3: entry 5 is key {5, 5} with the
// one-byte value {5}, and every fourth value is empty.
std::vector<Entry> entries_of(size_t n) {
  std::vector<Entry> entries;
  for (size_t i = 0; i < n; ++i) {
    const auto k = static_cast<uint8_t>(i);
    entries.push_back(Entry{Bytes{k, k}, Bytes(i % 4, k)});
  }
  return entries;
}

// The default hint suits trees that were built but not committed. Tests that have committed pass
// KnownClean.
Result<bool, EngineError> verify(test_support::TreeStore& store, const TreeRoot& root,
                                 CacheHint hint = CacheHint::MayBeDirty) {
  return verify_subtree(*store.pages, COLLECTION_TREE, root.root, root.checksum, hint);
}

// Toggles one bit, so a second call with the same arguments restores the page. The bit also turns
// the page types 1 and 2 into 17 and 18, neither of which is a leaf or a branch.
void flip(test_support::TreeStore& store, PageNumber page, size_t byte) {
  WritablePage writable = store.pages->write_page(page).take_value();
  writable.memory_mut()[byte] ^= 0x10;
  writable.release();
}

TEST(VerifySubtree, LeafChecksumCoversExactlyItsData) {
  test_support::TreeStore store = test_support::open_tree_store();
  const TreeRoot root = *test_support::build_tree(store, COLLECTION_TREE, entries_of(5), {5, 2, false});
  const Bytes page = test_support::bytes_of(store.pages->read_page(root.root, CacheHint::MayBeDirty).take_value().memory());
  const size_t end = LeafView(page, COLLECTION_TREE).total_length();
  EXPECT_EQ(root.checksum, xxh3_checksum(std::span(page).first(end)));
  // The loop runs 16 bytes past the leaf's data to pin the boundary from both sides: a flip below
  // end must be found, and a flip in the unused tail must not change the answer.
  for (size_t i = 0; i < end + 16; ++i) {
    SCOPED_TRACE(i);
    flip(store, root.root, i);
    EXPECT_EQ(verify(store, root).take_value(), i >= end);
    // Undoes the flip, so each round tests a single damaged byte.
    flip(store, root.root, i);
  }
  EXPECT_TRUE(verify(store, root).take_value());
}

TEST(VerifySubtree, AnyCoveredByteOfAnyPageOfADeepTreeIsFound) {
  test_support::TreeStore store = test_support::open_tree_store();
  const TreeRoot root = *test_support::build_tree(store, COLLECTION_TREE, entries_of(20), {2, 2, false});
  ASSERT_TRUE(verify(store, root).take_value());
  // The root, its last child and the last leaf.
  const auto last_child = [&](PageNumber page) {
    const PageRef ref = store.pages->read_page(page, CacheHint::MayBeDirty).take_value();
    // Byte 0 is the page type and 2 marks a branch. Any other page is returned unchanged, which is
    // what ends the descent to the leaf below.
    if (ref.memory()[0] != 2) return page;
    const BranchView branch(ref.memory(), COLLECTION_TREE);
    // A branch has one child more than it has keys, so the key count is the index of the last
    // child.
    return branch.child_at(branch.num_keys()).value_or(PageNumber{});
  };
  const PageNumber inner = last_child(root.root);
  PageNumber leaf = inner;
  while (!(last_child(leaf) == leaf)) leaf = last_child(leaf);
  // If the root's last child were itself a leaf, the tree would be too shallow to test a branch
  // between root and leaf.
  ASSERT_FALSE(inner == leaf);
  for (const PageNumber page : {root.root, inner, leaf}) {
    for (size_t byte : {size_t{0}, size_t{1}, size_t{5}, size_t{20}}) {
      flip(store, page, byte);
      // Damage below the root leaves the root page itself intact, so it is found only by following
      // children and comparing each with the checksum its parent holds.
      EXPECT_FALSE(verify(store, root).take_value()) << page.debug_string() << " byte " << byte;
      flip(store, page, byte);
    }
  }
}

TEST(VerifySubtree, DamagedPagesAreMismatchesNotErrors) {
  test_support::TreeStore store = test_support::open_tree_store();
  const TreeRoot root = *test_support::build_tree(store, COLLECTION_TREE, entries_of(3));
  {
    WritablePage page = store.pages->write_page(root.root).take_value();
    page.memory_mut()[2] = 0;
    page.memory_mut()[3] = 0;
    page.release();
  }
  EXPECT_FALSE(verify(store, root).take_value());
  {
    WritablePage page = store.pages->write_page(root.root).take_value();
    // This lands on top of the zeroed bytes above. Type 0 is neither leaf nor branch, so the page
    // has no readable layout, yet the answer must still be false and not an error.
    page.memory_mut()[0] = 0;
    page.release();
  }
  EXPECT_FALSE(verify(store, root).take_value());
}

TEST(VerifySubtree, PageBeyondTheStoreIsAMismatchAndLeavesTheCacheSound) {
  test_support::TreeStore store = test_support::open_tree_store();
  // The baseline for showing that both impossible page numbers are turned down without going to
  // the disk.
  const uint64_t reads = store.disk->counts().reads;
  const TreeRoot beyond{PageNumber(0, 90000, 0), Checksum{}, 1};
  EXPECT_FALSE(verify(store, beyond).take_value());
  const TreeRoot far_order{PageNumber(3, 0, 30), Checksum{}, 1};
  EXPECT_FALSE(verify(store, far_order).take_value());
  EXPECT_EQ(store.disk->counts().reads, reads);
  // A failed read would mark the storage as failed, so a bad page number must not be treated as
  // one.
  EXPECT_FALSE(store.pages->storage().io_failed());
}

TEST(VerifySubtree, ReadErrorIsAnErrorNotAMismatch) {
  test_support::TreeStore store = test_support::open_tree_store();
  const TreeRoot root = *test_support::build_tree(store, COLLECTION_TREE, entries_of(9), {3, 3, false});
  test_support::commit_tree(store, root);
  // Pages still in the cache would be served from memory, and the failure set up next might never
  // be met.
  store.pages->storage().drop_read_cache();
  // The first read fetches the root and succeeds, so the failure strikes while a child is being
  // read.
  store.disk->fail_nth(FakeOp::Read, 2, IoError::of_kind(IoErrorKind::Other));
  const Result<bool, EngineError> verified = verify(store, root, CacheHint::KnownClean);
  ASSERT_TRUE(verified.is_err());
  EXPECT_EQ(verified.error().kind(), EngineError::Kind::IoFailure);
}

// Verification reads each page of a committed tree from the backend once, keeps none in
// the read cache, and hands back exactly the tree's leaves.
TEST(VerifySubtree, ReadsEachPageOnceCachesNoneAndListsTheLeaves) {
  test_support::TreeStore store = test_support::open_tree_store();
  const TreeRoot root = *test_support::build_tree(store, COLLECTION_TREE, entries_of(30), {2, 2, false});
  test_support::commit_tree(store, root);
  const std::vector<PageNumber> pages = test_support::check_tree(*store.pages, COLLECTION_TREE, root).pages;
  VerifiedLeaves expected_leaves;
  // Type 1 marks a leaf. The expected set is gathered from the pages themselves, independently of
  // the verification under test.
  for (const PageNumber& page : pages)
    if (store.pages->read_page(page, CacheHint::KnownClean).take_value().memory()[0] == 1) expected_leaves.insert(page);
  // These two bounds keep the comparison meaningful: there are several leaves to list, and some
  // pages are branches that must be left out.
  ASSERT_GT(expected_leaves.size(), 4u);
  ASSERT_LT(expected_leaves.size(), pages.size());
  // Collecting the leaves has just read every page, so the cache is emptied before the reads are
  // counted.
  store.pages->storage().drop_read_cache();

  const uint64_t reads = store.disk->counts().reads;
  VerifiedLeaves leaves;
  EXPECT_TRUE(verify_subtree(*store.pages, COLLECTION_TREE, root.root, root.checksum, CacheHint::KnownClean, &leaves)
                  .take_value());
  EXPECT_EQ(store.disk->counts().reads - reads, pages.size());
  EXPECT_EQ(store.pages->storage().read_bytes(), 0u);
  EXPECT_EQ(leaves, expected_leaves);
}

// The file-order pass gives verify_subtree's answer for the whole tree and for the
// tree with any one of its pages damaged, lists the same leaves for a sound tree, and
// reads a tree whose pages lie together with a read per level.
TEST(VerifySubtreeInFileOrder, AnswersAsVerifySubtreeDoesInAReadPerLevel) {
  test_support::TreeStore store = test_support::open_tree_store();
  const TreeRoot root = *test_support::build_tree(store, COLLECTION_TREE, entries_of(30), {2, 2, false});
  test_support::commit_tree(store, root);
  const test_support::TreeCheck tree = test_support::check_tree(*store.pages, COLLECTION_TREE, root);
  // The checker counts the root's depth as 0.
  const size_t levels = tree.depth + 1;
  ASSERT_GE(levels, 3u);
  // Each call starts with an empty read cache, so its reads reach the disk and can be counted.
  const auto in_file_order = [&](VerifiedLeaves& leaves) {
    store.pages->storage().drop_read_cache();
    return verify_subtree_in_file_order(*store.pages, COLLECTION_TREE, root.root, root.checksum,
                                        CacheHint::KnownClean, &leaves)
        .take_value();
  };
  VerifiedLeaves depth_first;
  ASSERT_TRUE(verify_subtree(*store.pages, COLLECTION_TREE, root.root, root.checksum, CacheHint::KnownClean,
                             &depth_first)
                  .take_value());
  VerifiedLeaves leaves;
  const uint64_t reads = store.disk->counts().reads;
  EXPECT_TRUE(in_file_order(leaves));
  // One read fetches all the pages of a level. A read per page would give tree.pages.size()
  // instead.
  EXPECT_EQ(store.disk->counts().reads - reads, levels);
  EXPECT_EQ(leaves, depth_first);
  EXPECT_EQ(store.pages->storage().read_bytes(), 0u);

  for (const PageNumber page : tree.pages) {
    for (const size_t byte : {size_t{0}, size_t{1}, size_t{20}}) {
      SCOPED_TRACE(page.debug_string() + " byte " + std::to_string(byte));
      flip(store, page, byte);
      // A known-clean pass reads what was committed, so the damage has to reach the disk. The root
      // keeps its old checksum, which is what makes the flipped byte a mismatch.
      test_support::commit_tree(store, root);
      store.pages->storage().drop_read_cache();
      const bool expected = verify(store, root, CacheHint::KnownClean).take_value();
      EXPECT_FALSE(expected);
      // Only the answer is compared for a damaged tree; the leaves listed on the way to a mismatch
      // are not checked.
      VerifiedLeaves ignored;
      EXPECT_EQ(in_file_order(ignored), expected);
      flip(store, page, byte);
      test_support::commit_tree(store, root);
    }
  }
}

// A long read that fails is not an answer: the tree is verified depth first again,
// which reads page by page and reports what fails as verify_subtree does.
TEST(VerifySubtreeInFileOrder, FailedLongReadHandsTheTreeToTheDepthFirstPass) {
  test_support::TreeStore store = test_support::open_tree_store();
  const TreeRoot root = *test_support::build_tree(store, COLLECTION_TREE, entries_of(9), {3, 3, false});
  test_support::commit_tree(store, root);
  const auto in_file_order = [&] {
    store.pages->storage().drop_read_cache();
    VerifiedLeaves leaves;
    return verify_subtree_in_file_order(*store.pages, COLLECTION_TREE, root.root, root.checksum,
                                        CacheHint::KnownClean, &leaves);
  };
  // Once: the depth-first pass reads everything and the tree verifies.
  store.disk->fail_nth(FakeOp::Read, 2, IoError::of_kind(IoErrorKind::Other));
  EXPECT_TRUE(in_file_order().take_value());
  EXPECT_FALSE(store.pages->storage().io_failed());
  // For good: the depth-first pass meets the failure too and reports it.
  store.disk->fail_from_nth(FakeOp::Read, 2, IoError::of_kind(IoErrorKind::Other));
  const Result<bool, EngineError> failed = in_file_order();
  ASSERT_TRUE(failed.is_err());
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::IoFailure);
  EXPECT_TRUE(store.pages->storage().io_failed());
}

TEST(VerifySubtree, StopsAtTheFirstMismatchingChild) {
  test_support::TreeStore store = test_support::open_tree_store();
  const TreeRoot root = *test_support::build_tree(store, COLLECTION_TREE, entries_of(9), {3, 3, false});
  test_support::commit_tree(store, root);
  const PageRef root_page = store.pages->read_page(root.root, CacheHint::KnownClean).take_value();
  // Child 1 is the middle of three leaves, which leaves one to be read before the damage and one
  // to be skipped after it.
  const PageNumber second = BranchView(root_page.memory(), COLLECTION_TREE).child_at(1).value_or(PageNumber{});
  flip(store, second, 5);
  test_support::commit_tree(store, root);
  // The root was read above to find its child. Without dropping it, the count below could miss
  // that page.
  store.pages->storage().drop_read_cache();
  const uint64_t reads = store.disk->counts().reads;
  EXPECT_FALSE(verify(store, root, CacheHint::KnownClean).take_value());
  // The root, the first leaf and the damaged one; the third leaf is never read.
  EXPECT_EQ(store.disk->counts().reads - reads, 3u);
}

}  // namespace
}  // namespace vorn
