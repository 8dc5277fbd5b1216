/*
 * Checks reads through a tree view: point lookups, the first and last entry, and what happens when
 * a page is damaged, malformed or out of reach. A test builds a tree from entries and a layout,
 * sometimes commits it, and opens a view on its root. The view reads its root when it is opened
 * and keeps it, while the pages below are fetched as a descent needs them. The tests therefore
 * change pages, cache or disk at chosen moments around the open, and use read counts, buffer
 * ownership and error texts to tell what was read and from where.
 */
#include "engine/tree_store/btree/tree_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "engine/transaction_tracker.h"
#include "engine/tree_store/btree/tree_instances.h"
#include "engine/tree_store/btree_base/branch_editor.h"
#include "engine/tree_store/btree_base/branch_page_builder.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "engine/tree_store/btree_base/tree_depth.h"
#include "tests/support/tree_checker.h"
#include "tests/support/tree_fixture.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using namespace test_support;

// Keys 00 02 04 ... with values key + 1.
std::vector<Entry> even_entries(size_t n) {
  std::vector<Entry> entries;
  for (size_t i = 0; i < n; ++i) {
    // Keys are one byte, so n may be at most 128 before 2 * i wraps and keys repeat. The odd
    // numbers stay free and serve as keys that must not be found.
    const auto k = static_cast<uint8_t>(2 * i);
    entries.push_back(Entry{Bytes{k}, Bytes{static_cast<uint8_t>(k + 1)}});
  }
  return entries;
}

TreeView open_view(test_support::TreeStore& store, std::optional<TreeRoot> root, const TreeShape& shape = COLLECTION_TREE) {
  // MayBeDirty admits trees that were not committed. The guard is detached because these tests
  // have no transaction registration to keep alive.
  return TreeView::open(root, CacheHint::MayBeDirty, TxnGuard::detached(), store.pages, shape).take_value();
}

std::optional<Bytes> lookup(const TreeView& view, const Bytes& key) {
  std::optional<ValueGuard> found = view.get(key).take_value();
  if (!found.has_value()) return std::nullopt;
  // The bytes are copied, so the guard and the leaf it refers to are given up on return.
  return bytes_of(found->bytes());
}

TEST(TreeView, EmptyTreeHasNothingAndReadsNothing) {
  test_support::TreeStore store = test_support::open_tree_store();
  const TreeView view = open_view(store, std::nullopt);
  // Counted after the store and the view are open, so their own reads are left out.
  const uint64_t reads = store.disk->counts().reads;
  EXPECT_FALSE(view.get(Bytes{1}).take_value().has_value());
  EXPECT_FALSE(view.first().take_value().has_value());
  EXPECT_FALSE(view.last().take_value().has_value());
  EXPECT_FALSE(view.root_page().has_value());
  EXPECT_EQ(store.disk->counts().reads, reads);
}

TEST(TreeView, LookupMatchesNeitherALongerNorAShorterKey) {
  test_support::TreeStore store = test_support::open_tree_store();
  // 61 is a prefix of 6162, so a comparison limited to the shared length would confuse the two. Of
  // the missing keys, 6161 sorts between them, 616263 after both and the empty key before both.
  const std::vector<Entry> entries{{hex("61"), hex("01")}, {hex("6162"), hex("02")}};
  const TreeView view = open_view(store, test_support::build_tree(store, COLLECTION_TREE, entries));
  EXPECT_EQ(lookup(view, hex("61")), hex("01"));
  EXPECT_EQ(lookup(view, hex("6162")), hex("02"));
  EXPECT_EQ(lookup(view, hex("6161")), std::nullopt);
  EXPECT_EQ(lookup(view, hex("616263")), std::nullopt);
  EXPECT_EQ(lookup(view, {}), std::nullopt);
}

class TreeViewShapes : public ::testing::TestWithParam<test_support::TreeLayout> {};

TEST_P(TreeViewShapes, FindsEveryKeyAndNoGap) {
  test_support::TreeStore store = test_support::open_tree_store();
  const std::vector<Entry> entries = even_entries(60);
  const TreeView view = open_view(store, test_support::build_tree(store, COLLECTION_TREE, entries, GetParam()));
  // The view's lookup and the one without a view give the same answers.
  const auto lookup_once = [&](const Bytes& key) -> std::optional<Bytes> {
    // This path has no view that holds the root, so each call starts again from the root's page
    // number.
    std::optional<ValueGuard> found =
        TreeView::lookup(*store.pages, view.tree_root(), CacheHint::MayBeDirty, COLLECTION_TREE, key).take_value();
    if (!found.has_value()) return std::nullopt;
    return bytes_of(found->bytes());
  };
  for (const Entry& e : entries) {
    EXPECT_EQ(lookup(view, e.key), e.value) << int{e.key[0]};
    EXPECT_EQ(lookup_once(e.key), e.value) << int{e.key[0]};
    // The key plus one falls into the gap after each entry; for the last key, 118, it is 119 and
    // lies past the end of the tree.
    EXPECT_EQ(lookup(view, Bytes{static_cast<uint8_t>(e.key[0] + 1)}), std::nullopt);
    EXPECT_EQ(lookup_once(Bytes{static_cast<uint8_t>(e.key[0] + 1)}), std::nullopt);
  }
  // Far above every key, so the descent goes to the last leaf and has to miss there.
  EXPECT_EQ(lookup(view, Bytes{200}), std::nullopt);
  EXPECT_EQ(lookup_once(Bytes{200}), std::nullopt);
}

// Whether nobody but the page cache holds the page's buffer.
bool only_cached(test_support::TreeStore& store, PageNumber page) {
  // The visitor is shown the cache's own buffer, so unique() is true when the cache is the sole
  // owner. Fetching the page with read_page() instead would add an owner and spoil the answer. The
  // hint is KnownClean, so this is meant for committed pages.
  return store.pages
      ->visit_page(page, CacheHint::KnownClean, nullptr,
                   [](const SharedPageBuffer& buffer, uint64_t) { return buffer.unique(); })
      .take_value();
}

TEST(TreeView, LookupsReferenceNoPageButAFoundValuesLeaf) {
  test_support::TreeStore store = test_support::open_tree_store();
  const std::optional<TreeRoot> root = test_support::build_tree(store, COLLECTION_TREE, even_entries(60), {2, 2, false});
  // Committed because the pages are read as KnownClean from here on.
  test_support::commit_tree(store, root);
  // The leftmost path, where key 0 lies, root first.
  std::vector<PageNumber> path{root->root};
  for (;;) {
    // The reference ends with each turn of the loop, so the walk leaves behind no owner that
    // only_cached() would count.
    const PageRef page = store.pages->read_page(path.back(), CacheHint::KnownClean).take_value();
    if (page_type_of(page.memory()) != PAGE_TYPE_BRANCH) break;
    path.push_back(BranchView(page.memory(), COLLECTION_TREE).child_at(0).value_or(PageNumber{}));
  }
  // Four pages mean a root, at least two branches below it and a leaf, so the loops over the
  // middle levels have something to check.
  ASSERT_GE(path.size(), 4u);
  const PageNumber leaf = path.back();
  {
    const TreeView view =
        TreeView::open(root, CacheHint::KnownClean, TxnGuard::detached(), store.pages, COLLECTION_TREE).take_value();
    std::optional<ValueGuard> found = view.get(Bytes{0}).take_value();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(bytes_of(found->bytes()), Bytes{1});
    // The view itself still owns the root.
    EXPECT_FALSE(only_cached(store, root->root));
    // Starts below the root and stops before the leaf, because both of those have an owner besides
    // the cache while the view and the found value live.
    for (size_t i = 1; i + 1 < path.size(); ++i) EXPECT_TRUE(only_cached(store, path[i])) << "level " << i + 1;
    EXPECT_FALSE(only_cached(store, leaf));
    found->release();
    EXPECT_TRUE(only_cached(store, leaf));
    // Key 1 lies between 0 and 2, which share the first leaf, so the miss takes the same path down
    // to that leaf. It returns no guard, which is why the next loop includes the leaf.
    EXPECT_FALSE(view.get(Bytes{1}).take_value().has_value());
    for (size_t i = 1; i < path.size(); ++i) EXPECT_TRUE(only_cached(store, path[i])) << "level " << i + 1;
  }
  // Without a view the root is visited as every other page.
  std::optional<ValueGuard> found =
      TreeView::lookup(*store.pages, root, CacheHint::KnownClean, COLLECTION_TREE, Bytes{0}).take_value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(bytes_of(found->bytes()), Bytes{1});
  // Starts at 0 this time: the view went with the block above, so nothing may own the root any
  // more.
  for (size_t i = 0; i + 1 < path.size(); ++i) EXPECT_TRUE(only_cached(store, path[i])) << "level " << i + 1;
  EXPECT_FALSE(only_cached(store, leaf));
}

TEST_P(TreeViewShapes, FirstAndLastShareTheirLeaf) {
  test_support::TreeStore store = test_support::open_tree_store();
  const std::vector<Entry> entries = even_entries(40);
  const TreeView view = open_view(store, test_support::build_tree(store, COLLECTION_TREE, entries, GetParam()));
  std::optional<EntryGuards> first = view.first().take_value();
  std::optional<EntryGuards> last = view.last().take_value();
  ASSERT_TRUE(first.has_value() && last.has_value());
  EXPECT_EQ(bytes_of(first->key.bytes()), entries.front().key);
  EXPECT_EQ(bytes_of(first->value.bytes()), entries.front().value);
  EXPECT_EQ(bytes_of(last->key.bytes()), entries.back().key);
  const auto buffer_of = [](const ValueGuard& guard) { return guard.holder().memory().data(); };
  // Equal addresses mean that both guards refer to one page buffer, so the key and the value come
  // from a single copy of the leaf.
  EXPECT_EQ(buffer_of(first->key), buffer_of(first->value));
  // Each guard keeps the page alive by itself, so giving up the key must not take the memory away
  // from the value.
  first->key.release();
  EXPECT_EQ(bytes_of(first->value.bytes()), entries.front().value);
}

// With 60 entries these layouts give a single leaf that is also the root, then 20 leaves of three
// under branches, then one entry to a leaf under two-way branches, which makes the deepest tree. A
// lookup thus meets the cases of no branch, wide branches and many levels.
INSTANTIATE_TEST_SUITE_P(Layouts, TreeViewShapes,
                         ::testing::Values(test_support::TreeLayout{100, 3, false}, test_support::TreeLayout{3, 3, false},
                                           test_support::TreeLayout{1, 2, false}));

TEST(TreeView, UnitKeyTreeReturnsItsOneValue) {
  test_support::TreeStore store = test_support::open_tree_store();
  // The key has no bytes, so the tree can hold one entry at most. The empty key, a miss in the
  // byte string tree above, has to be a match here.
  const std::vector<Entry> entries{{{}, hex("0700000000000000")}};
  const TreeView view = open_view(store, test_support::build_tree(store, NEXT_SAVEPOINT_ID_TREE, entries),
                                  NEXT_SAVEPOINT_ID_TREE);
  EXPECT_EQ(lookup(view, {}), hex("0700000000000000"));
}

TEST(TreeView, PageListTreeOrdersByTransactionThenChunk) {
  test_support::TreeStore store = test_support::open_tree_store();
  // Each key is two little-endian 64-bit numbers: (1, 2), (1, 256) and (2, 0). Compared byte by
  // byte, the second would sort before the first, because its chunk starts with 00 and the other
  // with 02. With one entry to a leaf, a lookup in the wrong order would turn into the wrong
  // child.
  const std::vector<Entry> entries{
      {hex("0100000000000000 0200000000000000"), hex("aa")},
      {hex("0100000000000000 0001000000000000"), hex("bb")},
      {hex("0200000000000000 0000000000000000"), hex("cc")},
  };
  const TreeView view =
      open_view(store, test_support::build_tree(store, PAGE_LIST_TREE, entries, {1, 2, false}), PAGE_LIST_TREE);
  for (const Entry& e : entries) EXPECT_EQ(lookup(view, e.key), e.value);
  // This is (1, 3), which falls between chunks 2 and 256 of the same transaction.
  EXPECT_EQ(lookup(view, hex("0100000000000000 0300000000000000")), std::nullopt);
}

TEST(TreeView, UnknownPageTypeIsAnInternalFailure) {
  test_support::TreeStore store = test_support::open_tree_store();
  const std::optional<TreeRoot> root = test_support::build_tree(store, COLLECTION_TREE, even_entries(9), {3, 3, false});
  const TreeView view = open_view(store, root);
  // Nine entries at three to a leaf put 6, 8 and 10 into the second child, so the lookup of 8
  // below has to reach this page.
  const PageNumber leaf = BranchView(view.root_page()->memory(), COLLECTION_TREE).child_at(1).value_or(PageNumber{});
  {
    WritablePage page = store.pages->write_page(leaf).take_value();
    // The first byte is the page type, and 7 is neither leaf nor branch. The root is left intact,
    // so the failure arises on the step down and not at the open.
    page.memory_mut()[0] = 7;
    page.release();
  }
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)view.get(Bytes{8}); }), "internal error: entered unreachable code");
}

TEST(TreeView, ABranchPointingAtItselfEndsAtTheDepthCap) {
  test_support::TreeStore store = test_support::open_tree_store();
  const Bytes key{5};
  BranchPageBuilder builder(*store.pages, 2, COLLECTION_TREE, *store.tracker);
  // The branch's own number is not known until the page is written, so it is built with
  // placeholder children, which are then pointed back at the page itself.
  builder.add_child(PageNumber{}, Checksum{});
  builder.add_child(PageNumber{}, Checksum{});
  builder.add_key(key);
  WritablePage page = std::move(builder).write_page().take_value();
  const PageNumber self = page.page_number();
  BranchEditor(page.memory_mut()).set_child(0, self, Checksum{});
  BranchEditor(page.memory_mut()).set_child(1, self, Checksum{});
  page.release();
  const TreeView view = open_view(store, TreeRoot{self, Checksum{}, 1});
  // Each step down lands on the same branch again, so without a cap on the depth the descent would
  // not end. The lookup and last() reach it by their own ways down.
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)view.get(Bytes{1}); }), TREE_DEPTH_TEXT);
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)view.last(); }), TREE_DEPTH_TEXT);
  // The failure comes from range() itself, so the range goes down the tree when it is made and
  // does not wait for its first entry.
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)view.range(KeyBound::unbounded(), KeyBound::unbounded()); }),
            TREE_DEPTH_TEXT);
}

// The descent hands the child number it read to the page read whole: region, index and
// order each show in the refusal of a child that lies outside the file.
TEST(TreeView, EveryFieldOfAChildNumberReachesThePageRead) {
  test_support::TreeStore store = test_support::open_tree_store();
  // The numbers lie outside in different ways: the first differs from a small valid number in all
  // three fields, the others by a large index, by the region alone and by a large order.
  const PageNumber outside[] = {PageNumber(3, 77, 2), PageNumber(0, 5000, 0), PageNumber(1, 0, 0), PageNumber(0, 1, 19)};
  // The builder keeps the separator's bytes until it writes the page.
  const Bytes separator{5};
  for (const PageNumber child : outside) {
    SCOPED_TRACE(child.debug_string());
    BranchPageBuilder builder(*store.pages, 2, COLLECTION_TREE, *store.tracker);
    builder.add_child(child, Checksum{});
    // Both slots get the same child, so either side of the separator leads out of the file.
    builder.add_child(child, Checksum{});
    builder.add_key(separator);
    WritablePage page = std::move(builder).write_page().take_value();
    const PageNumber branch = page.page_number();
    page.release();
    const TreeView view = open_view(store, TreeRoot{branch, Checksum{}, 1});
    // With the separator 5, key 1 goes to the left child and key 9 to the right one, so both slots
    // are read.
    for (const Bytes& key : {Bytes{1}, Bytes{9}}) {
      Result<std::optional<ValueGuard>, EngineError> found = view.get(key);
      ASSERT_TRUE(found.is_err());
      EXPECT_EQ(found.error().display(), "DB corrupted: Page " + child.debug_string() + " lies outside the database file");
    }
  }
}

TEST(TreeView, ReadErrorBelowTheRootIsReturnedAndTheViewStaysUsable) {
  test_support::TreeStore store = test_support::open_tree_store();
  const std::optional<TreeRoot> root = test_support::build_tree(store, COLLECTION_TREE, even_entries(9), {3, 3, false});
  test_support::commit_tree(store, root);
  // Empties the cache that the build and the commit may have filled, so that a page is in memory
  // later only if the view or a lookup brought it there.
  store.pages->storage().drop_read_cache();
  const TreeView view = TreeView::open(root, CacheHint::KnownClean, TxnGuard::detached(), store.pages,
                                       COLLECTION_TREE).take_value();
  // Brings the leaf with 0, 2 and 4 into the cache; the root is held by the view already.
  EXPECT_EQ(lookup(view, Bytes{0}), Bytes{1});
  ASSERT_TRUE(store.pages->close().is_ok());
  // Key 16 is in the last leaf, which has not been read yet, so the closed store has to be asked
  // and refuses.
  Result<std::optional<ValueGuard>, EngineError> missed = view.get(Bytes{16});
  ASSERT_TRUE(missed.is_err());
  EXPECT_EQ(missed.error().kind(), EngineError::Kind::Closed);
  // Key 2 needs just the root and the first leaf, both in memory, so it is found although the
  // store is closed. The failed lookup before it left nothing broken in the view.
  EXPECT_EQ(lookup(view, Bytes{2}), Bytes{3});
}

TEST(TreeView, OpeningOverAnUnreadableRootFails) {
  test_support::TreeStore store = test_support::open_tree_store();
  // The open reads the root at once, so a bad root number is reported here and not by the first
  // lookup.
  const Result<TreeView, EngineError> opened =
      TreeView::open(TreeRoot{PageNumber(0, 90000, 0), Checksum{}, 1}, CacheHint::MayBeDirty, TxnGuard::detached(),
                     store.pages, COLLECTION_TREE);
  ASSERT_TRUE(opened.is_err());
  EXPECT_EQ(opened.error().kind(), EngineError::Kind::Corrupt);
}

// --- Checks of pages read from storage.

// 27 entries (keys 0, 2, ... 52), 3 to a leaf and 3 to a branch: a root, three branches
// and nine leaves, committed, so that every page is referenced with its checksum. Pages
// parents first: 0 the root, 1 + 4b branch b, 2 + 4b + j leaf j of branch b (keys 18b +
// 6j, + 2 and + 4).
struct CommittedTree {
  CommittedTree() : store(test_support::open_tree_store()) {
    root = test_support::build_tree(store, COLLECTION_TREE, even_entries(27), {3, 3, false});
    test_support::commit_tree(store, root);
    // The order of this list is what the fixed indexes in the tests rely on. Index 7, for example,
    // is 2 + 4 * 1 + 1, so it is leaf 1 of branch 1 and holds 18 + 6 = 24, 26 and 28.
    pages = test_support::check_tree(*store.pages, COLLECTION_TREE, root).pages;
  }
  // Opens anew on each call, which fetches the root again, so a test can damage or drop pages
  // first and open afterwards.
  Result<TreeView, EngineError> view() const {
    return TreeView::open(root, CacheHint::KnownClean, TxnGuard::detached(), store.pages, COLLECTION_TREE);
  }

  test_support::TreeStore store;
  std::optional<TreeRoot> root;
  std::vector<PageNumber> pages;
};

std::string mismatch_of(PageNumber page) {
  return "DB corrupted: Page " + page.debug_string() + " corrupted: checksum mismatch";
}

template <class T>
std::string outcome(const Result<std::optional<T>, EngineError>& result) {
  // Turns error, hit and miss into one string, so that a single comparison covers all three. The
  // found bytes themselves are not compared.
  if (result.is_err()) return result.error().display();
  return result.value().has_value() ? "found" : "none";
}

struct DamagedPageCase {
  const char* name;
  // An index into CommittedTree::pages, in the order described there.
  size_t page;
  test_support::PageDamage damage;
  // Keys whose lookup meets the page; every other key of the tree is still found.
  std::vector<uint8_t> keys_meeting_it;
  bool first_meets_it;
  bool last_meets_it;
};

// GoogleTest finds this function by argument-dependent lookup and prints the name in place of the
// struct's raw bytes.
void PrintTo(const DamagedPageCase& c, std::ostream* os) { *os << c.name; }

class TreeViewDamagedPage : public ::testing::TestWithParam<DamagedPageCase> {};

TEST_P(TreeViewDamagedPage, IsCorruptForEveryReadThatMeetsItAndOnlyForThose) {
  const DamagedPageCase& c = GetParam();
  CommittedTree tree;
  const PageNumber damaged = tree.pages.at(c.page);
  test_support::damage_stored_page(tree.store, damaged, c.damage);
  // The open has to succeed, so the root cannot be one of the damaged pages here; it has a test of
  // its own below.
  const TreeView view = tree.view().take_value();
  const std::string corrupt = mismatch_of(damaged);
  // Walks through all 27 keys, so a damaged page that spoiled a neighbouring subtree would be
  // noticed as well.
  for (uint8_t key = 0; key <= 52; key += 2) {
    const bool meets = std::find(c.keys_meeting_it.begin(), c.keys_meeting_it.end(), key) != c.keys_meeting_it.end();
    // Twice: the page that failed is not served from the cache the second time.
    for (int attempt = 0; attempt < 2; ++attempt)
      EXPECT_EQ(outcome(view.get(Bytes{key})), meets ? corrupt : "found") << int{key} << " attempt " << attempt;
  }
  // The first entry lies on the leftmost path and the last one on the rightmost, so a damaged page
  // in the middle leaves both readable.
  EXPECT_EQ(outcome(view.first()), c.first_meets_it ? corrupt : "found");
  EXPECT_EQ(outcome(view.last()), c.last_meets_it ? corrupt : "found");
  // The disk answered and the content was wrong. That must not count as an I/O failure of the
  // storage, since the undamaged pages stay readable.
  EXPECT_FALSE(tree.store.pages->storage().io_failed());
}

// Index 12 is leaf 2 of branch 2, with keys 36 + 12 = 48, 50 and 52. Index 9 is branch 2 itself,
// so all nine keys below it, 36 to 52, are lost with it. The cases cover both edges and the
// middle, leaves and branches, and both kinds of damage.
INSTANTIATE_TEST_SUITE_P(
    Pages, TreeViewDamagedPage,
    ::testing::Values(
        DamagedPageCase{"FirstLeaf", 2, test_support::PageDamage::FlippedBit, {0, 2, 4}, true, false},
        DamagedPageCase{"LastLeaf", 12, test_support::PageDamage::FlippedBit, {48, 50, 52}, false, true},
        DamagedPageCase{"MiddleLeafZeroed", 7, test_support::PageDamage::Zeroed, {24, 26, 28}, false, false},
        DamagedPageCase{"MiddleBranch", 5, test_support::PageDamage::FlippedBit,
                        {18, 20, 22, 24, 26, 28, 30, 32, 34}, false, false},
        DamagedPageCase{"LastBranchZeroed", 9, test_support::PageDamage::Zeroed,
                        {36, 38, 40, 42, 44, 46, 48, 50, 52}, false, true}),
    [](const ::testing::TestParamInfo<DamagedPageCase>& info) { return std::string(info.param.name); });

TEST(TreeView, DamagedRootFailsTheOpenAgainstTheRootsChecksum) {
  CommittedTree tree;
  test_support::damage_stored_page(tree.store, tree.root->root);
  // The second open must fail in the same way, which it would not if the rejected page had stayed
  // in the cache as a good one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Result<TreeView, EngineError> opened = tree.view();
    ASSERT_TRUE(opened.is_err());
    EXPECT_EQ(opened.error().display(), mismatch_of(tree.root->root));
  }
}

TEST(TreeView, PagesFromTheCacheAreNotCheckedAgain) {
  CommittedTree tree;
  // Makes the open and the first lookup fetch their pages from the disk, so that these are the
  // reads in which the checksums are compared.
  tree.store.pages->storage().drop_read_cache();
  const TreeView view = tree.view().take_value();
  // Key 24 is in the leaf at index 7, so this brings that leaf into the cache.
  EXPECT_EQ(lookup(view, Bytes{24}), Bytes{25});
  // Damaged in the backend only: the cached copies, checked when they were read, serve.
  const PageRef leaf = tree.store.pages->read_page(tree.pages[7], CacheHint::KnownClean).take_value();
  // A copy, because changing the page's own memory would spoil the cached version that has to stay
  // intact.
  Bytes bytes(leaf.memory().begin(), leaf.memory().end());
  bytes[1] ^= 0x01;
  ASSERT_TRUE(tree.store.disk->write_at(leaf.offset(), bytes).is_ok());
  // Taken after the damage is written. If the count is the same after the next lookup, the leaf
  // came from the cache and the disk was not asked.
  const uint64_t reads = tree.store.disk->counts().reads;
  EXPECT_EQ(lookup(view, Bytes{24}), Bytes{25});
  EXPECT_EQ(tree.store.disk->counts().reads, reads);
}

// Pages of the running transaction are referenced with CHECKSUM_PENDING until commit. Once
// written out early and dropped from memory, they come back from storage unchecked.
TEST(TreeView, PagesReferencedAsPendingAreReadUnchecked) {
  test_support::TreeStore store = test_support::open_tree_store();
  const std::optional<TreeRoot> root = test_support::build_tree(store, COLLECTION_TREE, even_entries(27), {3, 3, true});
  // Confirms that the layout's last field gave pending references, without which the test would
  // read ordinary checked pages.
  ASSERT_EQ(root->checksum, CHECKSUM_PENDING);
  // Both steps are needed: the buffered pages first go out to the disk, then the copies in memory
  // are dropped. After that the reads below have to come from storage.
  ASSERT_TRUE(store.pages->storage().write_out_buffer().is_ok());
  store.pages->storage().drop_read_cache();
  const TreeView view = open_view(store, root);
  // A pending reference gives no real checksum to compare with. Taking the marker for one would
  // make every page look corrupt, so the lookups succeed only if the check is left out.
  for (uint8_t key = 0; key <= 52; key += 2) EXPECT_EQ(lookup(view, Bytes{key}), Bytes{static_cast<uint8_t>(key + 1)});
  EXPECT_EQ(bytes_of(view.last().take_value()->key.bytes()), Bytes{52});
}

}  // namespace
}  // namespace vorn
