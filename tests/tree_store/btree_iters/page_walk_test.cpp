/*
 * Tests the two ways to go through the pages of a tree, parents before children: walk_all_pages
 * calls a visitor with the path from the root to each page, and PageWalk returns one page number
 * per call. WalkedTree commits a small tree of a chosen shape, and its preorder() supplies the
 * expected order. The two differ on a page that cannot be read or fails its checksum: the visitor
 * has already seen it when the walk stops, while the iterator returns the error in its place. A
 * further walk also descends into trees whose roots are stored as leaf values.
 */
#include "engine/tree_store/btree_iters/page_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/base/io_error.h"
#include "engine/transaction_tracker.h"
#include "engine/tree_store/btree/tree_instances.h"
#include "engine/tree_store/btree/tree_view.h"
#include "engine/tree_store/btree_base/subtree_value.h"
#include "engine/tree_store/btree_iters/tree_page_walk.h"
#include "engine/tree_store/page_store/cache_hint.h"
#include "tests/support/tree_checker.h"
#include "tests/support/tree_fixture.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using test_support::FakeOp;
using test_support::Bytes;
using test_support::Entry;

std::vector<Entry> numbered(size_t count) {
  std::vector<Entry> entries;
  for (size_t i = 0; i < count; ++i) {
    // Starting at 1000 keeps the keys equally long, so their byte order is the numeric order:
    // k1009 sorts before k1010, whereas k9 would sort after k10.
    const std::string key = "k" + std::to_string(1000 + i);
    entries.push_back(Entry{Bytes(key.begin(), key.end()), Bytes(3, static_cast<uint8_t>(i))});
  }
  return entries;
}

// A committed tree, so that a later read can be made to fail at the backend.
struct WalkedTree {
  // With two entries to a leaf and three children to a branch, 6 entries give three leaves under
  // one root, and 18 give nine leaves under three branches and a root.
  explicit WalkedTree(size_t entries, test_support::TreeLayout layout = {.per_leaf = 2, .per_branch = 3})
      : store(test_support::open_tree_store()) {
    root = test_support::build_tree(store, COLLECTION_TREE, numbered(entries), layout);
    test_support::commit_tree(store, root);
  }
  // Every page in the order parents first, children in key order.
  std::vector<PageNumber> preorder() {
    return test_support::check_tree(*store.pages, COLLECTION_TREE, root).pages;
  }
  TreeView view() {
    return TreeView::open(root, CacheHint::MayBeDirty, TxnGuard::detached(), store.pages, COLLECTION_TREE)
        .take_value();
  }
  void fail_backend_read(uint64_t n) {
    // Without this the pages would come from the cache and the armed failure would not be reached.
    // `n` counts backend reads from here on, starting at 1.
    store.pages->storage().drop_read_cache();
    store.disk->fail_nth(FakeOp::Read, n, IoError::of_kind(IoErrorKind::Other));
  }

  test_support::TreeStore store;
  std::optional<TreeRoot> root;
};

std::vector<PagePath> walk(const TreeView& view, Result<void, EngineError>* result = nullptr) {
  std::vector<PagePath> paths;
  Result<void, EngineError> walked = walk_all_pages(view, [&](const PagePath& path) { paths.push_back(path); });
  // A test that passes no `result` judges the walk by its paths alone.
  if (result != nullptr) *result = std::move(walked);
  return paths;
}

TEST(TreePageWalk, EmptyTreeVisitsNothing) {
  test_support::TreeStore store = test_support::open_tree_store();
  const TreeView view =
      TreeView::open(std::nullopt, CacheHint::MayBeDirty, TxnGuard::detached(), store.pages, COLLECTION_TREE)
          .take_value();
  EXPECT_TRUE(walk(view).empty());
}

TEST(TreePageWalk, TwoLevelsVisitTheRootThenEachChildWithItsPath) {
  WalkedTree tree(6, {.per_leaf = 2, .per_branch = 3});
  const std::vector<PageNumber> pages = tree.preorder();
  ASSERT_EQ(pages.size(), 4u);
  const std::vector<PagePath> paths = walk(tree.view());
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], PagePath{pages[0]});
  // A path includes the root and ends with the visited page itself.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(paths[i], (PagePath{pages[0], pages[i]}));
}

TEST(TreePageWalk, DeeperTreesVisitEveryPageOnceParentsFirst) {
  WalkedTree tree(40);
  const std::vector<PagePath> paths = walk(tree.view());
  std::vector<PageNumber> visited;
  for (const PagePath& path : paths) visited.push_back(path.back());
  EXPECT_EQ(visited, tree.preorder());
  for (const PagePath& path : paths) EXPECT_EQ(path.front(), tree.root->root);
}

TEST(TreePageWalk, FailedReadStopsTheWalkAfterVisitingThatPage) {
  WalkedTree tree(6, {.per_leaf = 2, .per_branch = 3});
  const std::vector<PageNumber> pages = tree.preorder();
  // The view is opened before the failure is armed, so that opening it does not use up one of the
  // counted reads.
  const TreeView view = tree.view();
  // The walk reads the root again: child 0 is the second read, child 1 the third.
  tree.fail_backend_read(3);
  Result<void, EngineError> result = ok();
  const std::vector<PagePath> paths = walk(view, &result);
  EXPECT_TRUE(result.is_err());
  // Root, child 0 and child 1 are visited. Child 1 is handed to the visitor before its read fails,
  // and child 2 is not reached.
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[2].back(), pages[2]);
}

// Known leaves are visited in their place but never read; every branch is read once.
// A branch named as known has its subtree left out.
TEST(TreePageWalk, KnownLeavesAreVisitedWithoutBeingRead) {
  WalkedTree tree(40);
  const std::vector<PageNumber> pages = tree.preorder();
  PageManager::PageSet leaves;
  std::vector<PageNumber> branches;
  for (const PageNumber& page : pages) {
    // The type byte separates leaves, marked 1, from branches. These reads fill the cache, which
    // is why it is dropped again before counting.
    if (tree.store.pages->read_page(page, CacheHint::KnownClean).take_value().memory()[0] == 1)
      leaves.insert(page);
    else
      branches.push_back(page);
  }
  ASSERT_GE(branches.size(), 3u);
  const TreeView view = tree.view();
  tree.store.pages->storage().drop_read_cache();
  // The baseline is taken after the view is open and the cache is empty, so the difference covers
  // the walk alone.
  const uint64_t reads = tree.store.disk->counts().reads;
  std::vector<PageNumber> visited;
  const PageVisitor visitor = [&](const PagePath& path) { visited.push_back(path.back()); };
  ASSERT_TRUE(walk_all_pages(view, visitor, &leaves).is_ok());
  EXPECT_EQ(visited, pages);
  // One read for each branch, the root included, and none for the leaves, though the visitor saw
  // them all.
  EXPECT_EQ(tree.store.disk->counts().reads - reads, branches.size());

  // The root's first child is a branch: naming it skips everything below it.
  ASSERT_TRUE(std::find(branches.begin(), branches.end(), pages[1]) != branches.end());
  std::vector<PageNumber> outside_first_child;
  // A path shorter than three pages is the root or one of its children, so the named branch itself
  // stays in the list and only the pages below it are dropped.
  for (const PagePath& path : walk(view))
    if (path.size() < 3 || !(path[1] == pages[1])) outside_first_child.push_back(path.back());
  // At least two pages must be missing, otherwise the tree would be too small to show that a whole
  // subtree is skipped.
  ASSERT_LT(outside_first_child.size(), pages.size() - 1);
  const PageManager::PageSet first_child{pages[1]};
  visited.clear();
  ASSERT_TRUE(walk_all_pages(view, visitor, &first_child).is_ok());
  EXPECT_EQ(visited, outside_first_child);
}

TEST(TreePageWalk, NestedTreesFollowTheLeafThatHoldsThem) {
  test_support::TreeStore store = test_support::open_tree_store();
  // The fixed value width of 0 makes this a tree of keys only, so its entries carry empty values.
  const TreeShape nested_shape{compare_bytes, std::nullopt, 0};
  std::vector<Entry> nested_entries;
  for (int i = 0; i < 6; ++i) nested_entries.push_back(Entry{Bytes{static_cast<uint8_t>(i)}, {}});
  // Six entries at three to a leaf give a root with two leaves, so the nested tree has a level of
  // its own to walk.
  const std::optional<TreeRoot> nested =
      test_support::build_tree(store, nested_shape, nested_entries, {.per_leaf = 3, .per_branch = 3});
  const auto reference = encode_subtree_value(*nested);
  // Key a holds an inline value, which must not be followed; key b holds the reference to the
  // nested root.
  const std::vector<Entry> outer_entries{Entry{Bytes{'a'}, Bytes{MULTIMAP_INLINE_TAG, 9}},
                                         Entry{Bytes{'b'}, Bytes(reference.begin(), reference.end())}};
  // One entry to a leaf puts a and b on separate pages, so outer_pages[2] is the leaf that holds
  // the reference.
  const std::optional<TreeRoot> outer = test_support::build_tree(store, COLLECTION_TREE, outer_entries, {.per_leaf = 1});
  const std::vector<PageNumber> outer_pages = test_support::check_tree(*store.pages, COLLECTION_TREE, outer).pages;
  const std::vector<PageNumber> nested_pages = test_support::check_tree(*store.pages, nested_shape, nested).pages;

  std::vector<PagePath> paths;
  const PageWalkContext context{store.pages, CacheHint::MayBeDirty, std::nullopt, std::nullopt};
  ASSERT_TRUE(walk_pages_with_nested_trees(context, PagePath{outer->root}, outer->checksum,
                                           [&](const PagePath& path) { paths.push_back(path); })
                  .is_ok());
  std::vector<PagePath> expected{{outer_pages[0]}, {outer_pages[0], outer_pages[1]}, {outer_pages[0], outer_pages[2]}};
  for (size_t i = 0; i < nested_pages.size(); ++i) {
    // The path continues through the leaf into the nested tree: the nested root is third, and its
    // leaves come fourth, below it.
    PagePath path{outer_pages[0], outer_pages[2], nested_pages[0]};
    if (i > 0) path.push_back(nested_pages[i]);
    expected.push_back(path);
  }
  EXPECT_EQ(paths, expected);
}

TEST(PageWalkIterator, OneLeafIsReturnedOnce) {
  WalkedTree tree(2);
  PageWalk walk = PageWalk::start(*tree.root, COLLECTION_TREE, tree.store.pages, CacheHint::MayBeDirty)
                      .take_value();
  EXPECT_EQ(walk.next_page().take_value(), std::optional<PageNumber>(tree.root->root));
  // The end is lasting: further calls keep returning no page instead of failing or starting over.
  EXPECT_EQ(walk.next_page().take_value(), std::nullopt);
  EXPECT_EQ(walk.next_page().take_value(), std::nullopt);
}

TEST(PageWalkIterator, ListsEveryPageParentsFirst) {
  WalkedTree tree(40);
  PageWalk walk = PageWalk::start(*tree.root, COLLECTION_TREE, tree.store.pages, CacheHint::MayBeDirty)
                      .take_value();
  std::vector<PageNumber> listed;
  while (std::optional<PageNumber> page = walk.next_page().take_value()) listed.push_back(*page);
  EXPECT_EQ(listed, tree.preorder());
}

TEST(PageWalkIterator, FailedReadIsReportedOnceThenTheWalkIsOver) {
  WalkedTree tree(6, {.per_leaf = 2, .per_branch = 3});
  PageWalk walk = PageWalk::start(*tree.root, COLLECTION_TREE, tree.store.pages, CacheHint::MayBeDirty)
                      .take_value();
  // The root was read at the start: child 1 is the second read from here.
  tree.fail_backend_read(2);
  // The first two calls return the root and child 0. The third has to read child 1, which is the
  // read set to fail.
  EXPECT_TRUE(walk.next_page().is_ok());
  EXPECT_TRUE(walk.next_page().is_ok());
  EXPECT_TRUE(walk.next_page().is_err());
  // The error is given once and then looks like a normal end, so a caller must act on it when it
  // comes.
  EXPECT_EQ(walk.next_page().take_value(), std::nullopt);
}

// A walk over a damaged branch must not hand out the page numbers its bytes make up:
// repair would mark them in use and a table's removal would free them.
TEST(TreePageWalk, DamagedPageEndsTheWalkAsCorruptAfterVisitingIt) {
  WalkedTree tree(18, {.per_leaf = 2, .per_branch = 3});
  // The page order has to be taken before the damage, since preorder() goes through the tree
  // itself.
  const std::vector<PageNumber> pages = tree.preorder();
  // Root, then the first branch and its three leaves, then the second branch.
  const PageNumber damaged = pages.at(5);
  test_support::damage_stored_page(tree.store, damaged, test_support::PageDamage::Zeroed);
  Result<void, EngineError> result = ok();
  const std::vector<PagePath> paths = walk(tree.view(), &result);
  ASSERT_TRUE(result.is_err());
  // The text names the damaged page, which shows that the checksum was compared before the page's
  // contents were used.
  EXPECT_EQ(result.error().display(), "DB corrupted: Page " + damaged.debug_string() + " corrupted: checksum mismatch");
  // Indexes 0 to 5 of the preorder. The zeroed branch is the last one visited: nothing below it
  // and no later branch follows.
  ASSERT_EQ(paths.size(), 6u);
  EXPECT_EQ(paths.back().back(), damaged);
}

TEST(PageWalkIterator, DamagedPageIsReportedAsCorruptThenTheWalkIsOver) {
  WalkedTree tree(18, {.per_leaf = 2, .per_branch = 3});
  const std::vector<PageNumber> pages = tree.preorder();
  test_support::damage_stored_page(tree.store, pages.at(5));
  PageWalk walk = PageWalk::start(*tree.root, COLLECTION_TREE, tree.store.pages, CacheHint::KnownClean).take_value();
  // The root, the first branch and its three leaves are still returned; the sixth call meets the
  // damaged branch.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(walk.next_page().take_value(), std::optional<PageNumber>(pages[i]));
  Result<std::optional<PageNumber>, EngineError> failed = walk.next_page();
  ASSERT_TRUE(failed.is_err());
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Corrupt);
  EXPECT_EQ(walk.next_page().take_value(), std::nullopt);
  // A damaged root fails the start.
  test_support::damage_stored_page(tree.store, tree.root->root);
  // Starting a walk reads and checks the root, so this failure comes from start() and not from the
  // first next_page().
  EXPECT_TRUE(PageWalk::start(*tree.root, COLLECTION_TREE, tree.store.pages, CacheHint::KnownClean).is_err());
}

}  // namespace
}  // namespace vorn
