#include "engine/tree_store/btree_base/leaf_page_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "tests/support/expect_ok.h"
#include "tests/support/tree_fixture.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using test_support::FakeOp;
using test_support::Bytes;
using test_support::bytes_of;

const TreeShape VARIABLE{test_support::bytewise, std::nullopt, std::nullopt};

std::vector<std::pair<Bytes, Bytes>> entries_of(std::span<const uint8_t> page, const TreeShape& shape) {
  const LeafView leaf(page, shape);
  std::vector<std::pair<Bytes, Bytes>> out;
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    const LeafEntry entry = leaf.entry_at(i).value_or(LeafEntry{});
    out.emplace_back(bytes_of(entry.key), bytes_of(entry.value));
  }
  return out;
}

TEST(LeafPageBuilder, WritesExactlyTheEncodedLeafAndRecordsThePage) {
  test_support::TreeStore store = test_support::open_tree_store();
  const Bytes k1(5, 'a'), k2(6, 'b'), k3(7, 'c'), v1(10, 1), v3(20, 3);
  LeafPageBuilder builder(*store.pages, 3, VARIABLE, *store.tracker);
  builder.add_pair(k1, v1);
  builder.add_pair(k2, {});
  builder.add_pair(k3, v3);
  EXPECT_EQ(builder.encoded_size(), 76u);
  EXPECT_FALSE(builder.needs_split());

  WritablePage page = test_support::expect_ok(std::move(builder).write_page());
  EXPECT_EQ(page.length(), 4096u);
  EXPECT_TRUE(store.pages->uncommitted(page.page_number()));
  EXPECT_TRUE((*store.tracker->lock().take_value()).pages().contains(page.page_number()));
  const std::span<const uint8_t> bytes = page.memory();
  EXPECT_EQ(bytes[0], PAGE_TYPE_LEAF);
  EXPECT_EQ(LeafView(bytes, VARIABLE).total_length(), 76u);
  EXPECT_EQ(entries_of(bytes, VARIABLE),
            (std::vector<std::pair<Bytes, Bytes>>{{k1, v1}, {k2, {}}, {k3, v3}}));
  for (size_t i = 76; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  page.release();
}

TEST(LeafPageBuilder, OnePairLargerThanAPageGoesToAHigherOrder) {
  test_support::TreeStore store = test_support::open_tree_store();
  const Bytes key{1};
  const Bytes value(5000, 7);
  LeafPageBuilder builder(*store.pages, 1, VARIABLE, *store.tracker);
  builder.add_pair(key, value);
  EXPECT_FALSE(builder.needs_split());
  WritablePage page = test_support::expect_ok(std::move(builder).write_page());
  EXPECT_EQ(page.page_number().page_order, 1);
  EXPECT_EQ(page.length(), 8192u);
  EXPECT_EQ(entries_of(page.memory(), VARIABLE), (std::vector<std::pair<Bytes, Bytes>>{{key, value}}));
  page.release();
}

TEST(LeafPageBuilder, SplitsByBytesAndReturnsTheLeftLastKey) {
  test_support::TreeStore store = test_support::open_tree_store();
  const TreeShape fixed{test_support::bytewise, 4, std::nullopt};
  std::vector<Bytes> keys, values;
  for (uint8_t i = 0; i < 4; ++i) {
    keys.push_back(Bytes{0, 0, 0, i});
    values.push_back(Bytes(1500, i));
  }
  LeafPageBuilder builder(*store.pages, 4, fixed, *store.tracker);
  for (size_t i = 0; i < 4; ++i) builder.add_pair(keys[i], values[i]);
  ASSERT_TRUE(builder.needs_split());
  SplitPages split = test_support::expect_ok(std::move(builder).write_split_pages());
  EXPECT_EQ(bytes_of(split.separator), keys[1]);
  EXPECT_EQ(entries_of(split.left.memory(), fixed),
            (std::vector<std::pair<Bytes, Bytes>>{{keys[0], values[0]}, {keys[1], values[1]}}));
  EXPECT_EQ(entries_of(split.right.memory(), fixed),
            (std::vector<std::pair<Bytes, Bytes>>{{keys[2], values[2]}, {keys[3], values[3]}}));
  EXPECT_EQ((*store.tracker->lock().take_value()).pages().size(), 2u);
  split.left.release();
  split.right.release();
}

TEST(LeafPageBuilder, AddAllFromSkipsTheGivenEntry) {
  test_support::TreeStore store = test_support::open_tree_store();
  const Bytes page = test_support::leaf_page_of(VARIABLE, {{{1}, {10}}, {{2}, {20}}, {{3}, {30}}}, 4096);
  LeafPageBuilder builder(*store.pages, 3, VARIABLE, *store.tracker);
  builder.add_all_from(LeafView(page, VARIABLE), 1);
  WritablePage written = test_support::expect_ok(std::move(builder).write_page());
  EXPECT_EQ(entries_of(written.memory(), VARIABLE),
            (std::vector<std::pair<Bytes, Bytes>>{{{1}, {10}}, {{3}, {30}}}));
  written.release();
}

TEST(LeafPageBuilder, InactiveTrackerRecordsNothingAndAClosedOneRefuses) {
  test_support::TreeStore store = test_support::open_tree_store();
  const Bytes key{1};
  Poisonable<PageTracker> inactive(LockRank::PageTracker, PageTracker::inactive());
  LeafPageBuilder quiet(*store.pages, 1, VARIABLE, inactive);
  quiet.add_pair(key, key);
  WritablePage page = test_support::expect_ok(std::move(quiet).write_page());
  EXPECT_TRUE((*inactive.lock().take_value()).pages().empty());
  page.release();

  Poisonable<PageTracker> closed(LockRank::PageTracker, PageTracker::closed());
  LeafPageBuilder refused(*store.pages, 1, VARIABLE, closed);
  refused.add_pair(key, key);
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)std::move(refused).write_page(); }),
            "Page tracker is closed");
}

TEST(LeafPageBuilder, AllocationErrorIsReturned) {
  test_support::TreeStore store = test_support::open_tree_store();
  store.disk->fail_from_nth(FakeOp::SetSize, 1, IoError::with_message(IoErrorKind::Other, "disk full"));
  const Bytes key{1};
  const Bytes value(uint64_t{1} << 22, 0);
  LeafPageBuilder builder(*store.pages, 1, VARIABLE, *store.tracker);
  builder.add_pair(key, value);
  Result<WritablePage, EngineError> written = std::move(builder).write_page();
  ASSERT_TRUE(written.is_err());
  EXPECT_EQ(written.error().kind(), EngineError::Kind::IoFailure);
  EXPECT_TRUE((*store.tracker->lock().take_value()).pages().empty());
}

TEST(LeafPageBuilder, PoisonedTrackerIsAnInternalFailure) {
  test_support::TreeStore store = test_support::open_tree_store();
  try {
    auto guard = store.tracker->lock().take_value();
    internal_failure("boom");
  } catch (const InternalFailure&) {
  }
  const Bytes key{1};
  LeafPageBuilder builder(*store.pages, 1, VARIABLE, *store.tracker);
  builder.add_pair(key, key);
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)std::move(builder).write_page(); }), UNWRAP_TEXT);
}

}  // namespace
}  // namespace vorn
