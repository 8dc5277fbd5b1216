#include "engine/tree_store/btree/tree_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/transaction_tracker.h"
#include "engine/tree_store/btree/tree_instances.h"
#include "engine/tree_store/btree_base/branch_editor.h"
#include "engine/tree_store/btree_base/branch_page_builder.h"
#include "engine/tree_store/btree_base/tree_depth.h"
#include "tests/support/tree_fixture.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using namespace test_support;

// Keys 00 02 04 ... with values key + 1.
std::vector<Entry> even_entries(size_t n) {
  std::vector<Entry> entries;
  for (size_t i = 0; i < n; ++i) {
    const auto k = static_cast<uint8_t>(2 * i);
    entries.push_back(Entry{Bytes{k}, Bytes{static_cast<uint8_t>(k + 1)}});
  }
  return entries;
}

TreeView open_view(test_support::TreeStore& store, std::optional<TreeRoot> root, const TreeShape& shape = COLLECTION_TREE) {
  return TreeView::open(root, CacheHint::MayBeDirty, TxnGuard::detached(), store.pages, shape).take_value();
}

std::optional<Bytes> lookup(const TreeView& view, const Bytes& key) {
  std::optional<ValueGuard> found = view.get(key).take_value();
  if (!found.has_value()) return std::nullopt;
  return bytes_of(found->bytes());
}

TEST(TreeView, EmptyTreeHasNothingAndReadsNothing) {
  test_support::TreeStore store = test_support::open_tree_store();
  const TreeView view = open_view(store, std::nullopt);
  const uint64_t reads = store.disk->counts().reads;
  EXPECT_FALSE(view.get(Bytes{1}).take_value().has_value());
  EXPECT_FALSE(view.first().take_value().has_value());
  EXPECT_FALSE(view.last().take_value().has_value());
  EXPECT_FALSE(view.root_page().has_value());
  EXPECT_EQ(store.disk->counts().reads, reads);
}

TEST(TreeView, LookupMatchesNeitherALongerNorAShorterKey) {
  test_support::TreeStore store = test_support::open_tree_store();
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
  for (const Entry& e : entries) {
    EXPECT_EQ(lookup(view, e.key), e.value) << int{e.key[0]};
    EXPECT_EQ(lookup(view, Bytes{static_cast<uint8_t>(e.key[0] + 1)}), std::nullopt);
  }
  EXPECT_EQ(lookup(view, Bytes{200}), std::nullopt);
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
  EXPECT_EQ(buffer_of(first->key), buffer_of(first->value));
  first->key.release();
  EXPECT_EQ(bytes_of(first->value.bytes()), entries.front().value);
}

INSTANTIATE_TEST_SUITE_P(Layouts, TreeViewShapes,
                         ::testing::Values(test_support::TreeLayout{100, 3, false}, test_support::TreeLayout{3, 3, false},
                                           test_support::TreeLayout{1, 2, false}));

TEST(TreeView, UnitKeyTreeReturnsItsOneValue) {
  test_support::TreeStore store = test_support::open_tree_store();
  const std::vector<Entry> entries{{{}, hex("0700000000000000")}};
  const TreeView view = open_view(store, test_support::build_tree(store, NEXT_SAVEPOINT_ID_TREE, entries),
                                  NEXT_SAVEPOINT_ID_TREE);
  EXPECT_EQ(lookup(view, {}), hex("0700000000000000"));
}

TEST(TreeView, PageListTreeOrdersByTransactionThenChunk) {
  test_support::TreeStore store = test_support::open_tree_store();
  const std::vector<Entry> entries{
      {hex("0100000000000000 0200000000000000"), hex("aa")},
      {hex("0100000000000000 0001000000000000"), hex("bb")},
      {hex("0200000000000000 0000000000000000"), hex("cc")},
  };
  const TreeView view =
      open_view(store, test_support::build_tree(store, PAGE_LIST_TREE, entries, {1, 2, false}), PAGE_LIST_TREE);
  for (const Entry& e : entries) EXPECT_EQ(lookup(view, e.key), e.value);
  EXPECT_EQ(lookup(view, hex("0100000000000000 0300000000000000")), std::nullopt);
}

TEST(TreeView, UnknownPageTypeIsAnInternalFailure) {
  test_support::TreeStore store = test_support::open_tree_store();
  const std::optional<TreeRoot> root = test_support::build_tree(store, COLLECTION_TREE, even_entries(9), {3, 3, false});
  const TreeView view = open_view(store, root);
  const PageNumber leaf = BranchView(view.root_page()->memory(), COLLECTION_TREE).child_at(1).value_or(PageNumber{});
  {
    WritablePage page = store.pages->write_page(leaf).take_value();
    page.memory_mut()[0] = 7;
    page.release();
  }
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)view.get(Bytes{8}); }), "internal error: entered unreachable code");
}

TEST(TreeView, ABranchPointingAtItselfEndsAtTheDepthCap) {
  test_support::TreeStore store = test_support::open_tree_store();
  const Bytes key{5};
  BranchPageBuilder builder(*store.pages, 2, COLLECTION_TREE, *store.tracker);
  builder.add_child(PageNumber{}, Checksum{});
  builder.add_child(PageNumber{}, Checksum{});
  builder.add_key(key);
  WritablePage page = std::move(builder).write_page().take_value();
  const PageNumber self = page.page_number();
  BranchEditor(page.memory_mut()).set_child(0, self, Checksum{});
  BranchEditor(page.memory_mut()).set_child(1, self, Checksum{});
  page.release();
  const TreeView view = open_view(store, TreeRoot{self, Checksum{}, 1});
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)view.get(Bytes{1}); }), TREE_DEPTH_TEXT);
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)view.last(); }), TREE_DEPTH_TEXT);
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)view.range(KeyBound::unbounded(), KeyBound::unbounded()); }),
            TREE_DEPTH_TEXT);
}

// The descent hands the child number it read to the page read whole: region, index and
// order each show in the refusal of a child that lies outside the file.
TEST(TreeView, EveryFieldOfAChildNumberReachesThePageRead) {
  test_support::TreeStore store = test_support::open_tree_store();
  const PageNumber outside[] = {PageNumber(3, 77, 2), PageNumber(0, 5000, 0), PageNumber(1, 0, 0), PageNumber(0, 1, 19)};
  // The builder keeps the separator's bytes until it writes the page.
  const Bytes separator{5};
  for (const PageNumber child : outside) {
    SCOPED_TRACE(child.debug_string());
    BranchPageBuilder builder(*store.pages, 2, COLLECTION_TREE, *store.tracker);
    builder.add_child(child, Checksum{});
    builder.add_child(child, Checksum{});
    builder.add_key(separator);
    WritablePage page = std::move(builder).write_page().take_value();
    const PageNumber branch = page.page_number();
    page.release();
    const TreeView view = open_view(store, TreeRoot{branch, Checksum{}, 1});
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
  store.pages->storage().drop_read_cache();
  const TreeView view = TreeView::open(root, CacheHint::KnownClean, TxnGuard::detached(), store.pages,
                                       COLLECTION_TREE).take_value();
  EXPECT_EQ(lookup(view, Bytes{0}), Bytes{1});
  ASSERT_TRUE(store.pages->close().is_ok());
  Result<std::optional<ValueGuard>, EngineError> missed = view.get(Bytes{16});
  ASSERT_TRUE(missed.is_err());
  EXPECT_EQ(missed.error().kind(), EngineError::Kind::Closed);
  EXPECT_EQ(lookup(view, Bytes{2}), Bytes{3});
}

TEST(TreeView, OpeningOverAnUnreadableRootFails) {
  test_support::TreeStore store = test_support::open_tree_store();
  const Result<TreeView, EngineError> opened =
      TreeView::open(TreeRoot{PageNumber(0, 90000, 0), Checksum{}, 1}, CacheHint::MayBeDirty, TxnGuard::detached(),
                     store.pages, COLLECTION_TREE);
  ASSERT_TRUE(opened.is_err());
  EXPECT_EQ(opened.error().kind(), EngineError::Kind::Corrupt);
}

}  // namespace
}  // namespace vorn
