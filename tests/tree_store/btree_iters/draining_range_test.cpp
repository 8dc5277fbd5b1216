/*
 * Tests DrainingRange, which returns the entries below an exclusive end key from the front of a
 * page list tree and deletes those it returned. The deletion is put off until the range is
 * released or dropped; until then the tree's pages must stay as they were. Most trees here mix
 * pages of an earlier commit with pages of the running transaction, because the two are given up
 * differently: the former are listed as freed, the latter become free again. After a drain,
 * h.check() validates the tree and h.account() the page bookkeeping.
 */
#include "engine/tree_store/btree_iters/draining_range.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "engine/base/little_endian.h"
#include "engine/tree_store/btree/tree_instances.h"
#include "engine/tree_store/page_store/cache_hint.h"
#include "engine/tree_store/typed_tree_changes.h"
#include "tests/support/expect_ok.h"
#include "tests/support/tree_pages.h"
#include "tests/support/writable_tree_harness.h"

namespace vorn {
namespace {

using test_support::Bytes;
using test_support::bytes_of;
using test_support::expect_ok;
constexpr uint64_t TXN = 5;

// Page lists (TXN, 0..count) of 1602 bytes, two to a leaf, each filled with its chunk
// number; the first `committed` of them in an earlier commit.
void fill(test_support::WritableTreeHarness& h, uint64_t committed, uint64_t count) {
  for (uint64_t chunk = 0; chunk < count; ++chunk) {
    // The commit comes just before the chunk with this number is written: fill(h, 14, 24) commits
    // chunks 0 to 13 and leaves 14 to 23 uncommitted. With 0 the commit happens on the still empty
    // tree, so no entry is committed.
    if (chunk == committed) {
      ASSERT_TRUE(h.commit().empty());
    }
    WritableValueGuard guard = expect_ok(reserve_page_list(h.tree(), {TXN, chunk}, 1602));
    std::fill(guard.bytes_mut().begin(), guard.bytes_mut().end(), static_cast<uint8_t>(chunk));
    guard.release();
  }
}

// Every page of the tree with its bytes.
std::map<uint64_t, Bytes> snapshot(test_support::WritableTreeHarness& h) {
  // Packed page numbers serve as map keys and can be turned back with from_packed to read the page
  // again.
  std::map<uint64_t, Bytes> pages;
  for (const PageNumber& page : h.check().pages)
    pages[page.to_packed()] = bytes_of(expect_ok(h.mem().read_page(page, CacheHint::MayBeDirty)).memory());
  return pages;
}

TEST(DrainingRange, YieldsAndDeletesTheKeysBelowItsEndTouchingNoPageMeanwhile) {
  test_support::WritableTreeHarness h(PAGE_LIST_TREE);
  fill(h, 14, 24);
  const test_support::TreeCheck before = h.check();
  ASSERT_GE(before.depth, 1u);
  const std::map<uint64_t, Bytes> pages_before = snapshot(h);
  const auto tracked_before = h.tracked();
  const std::vector<PageNumber> freed_before = h.freed();
  // Collected in the order of before.pages, which the comparison at the end of the test relies on.
  std::vector<PageNumber> committed_leaves;
  for (const PageNumber& page : before.pages) {
    const PageRef ref = expect_ok(h.mem().read_page(page, CacheHint::MayBeDirty));
    // Type byte 1 marks a leaf. Branches are left out because only the order of the leaves is
    // checked below.
    if (ref.memory()[0] == 1 && h.committed().contains(page)) committed_leaves.push_back(page);
  }

  // Chunks 0 to 16 lie below the end. That passes the commit boundary at 14, so the drain gives up
  // pages of both kinds.
  DrainingRange range = expect_ok(DrainingRange::create(h.tree(), {TXN, 17}));
  // The guards are kept past the release, so their bytes are compared only after the tree has been
  // edited.
  std::vector<EntryGuards> yielded;
  for (;;) {
    std::optional<EntryGuards> pair = expect_ok(range.next_pair());
    if (!pair.has_value()) break;
    yielded.push_back(std::move(*pair));
    // Nothing the tree held when the range began is edited or freed while it lives.
    for (const auto& [packed, bytes] : pages_before) {
      const PageNumber page = PageNumber::from_packed(packed);
      ASSERT_EQ(bytes_of(expect_ok(h.mem().read_page(page, CacheHint::MayBeDirty)).memory()), bytes);
    }
    for (const PageNumber& page : tracked_before) ASSERT_TRUE(h.mem().uncommitted(page));
    ASSERT_EQ(h.freed(), freed_before);
  }
  // An explicit release hands back a result that can be checked, which a destructor could not do.
  expect_ok(range.release());

  ASSERT_EQ(yielded.size(), 17u);
  for (uint64_t chunk = 0; chunk < 17; ++chunk) {
    const auto key = TransactionIdWithPagination{TXN, chunk}.to_bytes();
    EXPECT_EQ(bytes_of(yielded[chunk].key.bytes()), Bytes(key.begin(), key.end()));
    EXPECT_EQ(bytes_of(yielded[chunk].value.bytes()), Bytes(1602, static_cast<uint8_t>(chunk)));
  }
  // The guards end their hold on the page buffers before the tree is checked and its pages are
  // accounted for.
  yielded.clear();

  const test_support::TreeCheck after = h.check();
  ASSERT_TRUE(after.sound()) << after.report();
  // 24 entries less the 17 drained leaves chunks 17 to 23, and the end key itself is the first to
  // survive.
  ASSERT_EQ(after.entries.size(), 7u);
  EXPECT_EQ(after.entries.front().key, bytes_of(TransactionIdWithPagination{TXN, 17}.to_bytes()));
  // The transaction's own pages it gave up are free again; the committed ones are
  // listed, leaves in the order the drain reached them.
  const std::vector<std::string> accounting = h.account(after);
  EXPECT_TRUE(accounting.empty()) << accounting.front();
  const std::vector<PageNumber> freed = h.freed();
  std::vector<PageNumber> listed_leaves;
  for (const PageNumber& page : freed) {
    if (std::find(committed_leaves.begin(), committed_leaves.end(), page) != committed_leaves.end())
      listed_leaves.push_back(page);
  }
  ASSERT_FALSE(listed_leaves.empty());
  // This form of std::equal compares as many elements as listed_leaves has, so the listed leaves
  // must be the first committed ones, in the same order.
  EXPECT_TRUE(std::equal(listed_leaves.begin(), listed_leaves.end(), committed_leaves.begin()));
}

TEST(DrainingRange, EndAboveEveryKeyEmptiesTheTree) {
  test_support::WritableTreeHarness h(PAGE_LIST_TREE);
  fill(h, 6, 11);
  {
    // Keys compare by transaction first, so chunk 0 of the next transaction lies above every chunk
    // of TXN.
    DrainingRange range = expect_ok(DrainingRange::create(h.tree(), {TXN + 1, 0}));
    size_t count = 0;
    while (expect_ok(range.next()).has_value()) ++count;
    // All 11 entries are out, but the deletion itself runs when the range leaves this scope.
    EXPECT_EQ(count, 11u);
  }
  // A tree that lost its last entry has no root at all, not a root that is an empty leaf.
  EXPECT_FALSE(h.tree().tree_root().has_value());
  EXPECT_TRUE(h.tracked().empty());
  const std::vector<std::string> accounting = h.account(h.check());
  EXPECT_TRUE(accounting.empty()) << accounting.front();
}

TEST(DrainingRange, NothingBelowTheEndDeletesNothing) {
  test_support::WritableTreeHarness h(PAGE_LIST_TREE);
  {
    // The tree has no root yet, so creating a range must cope with that and simply end at once.
    DrainingRange range = expect_ok(DrainingRange::create(h.tree(), {TXN, 3}));
    EXPECT_FALSE(expect_ok(range.next()).has_value());
  }
  fill(h, 0, 4);
  const std::optional<TreeRoot> root = h.tree().tree_root();
  const auto tracked = h.tracked();
  {
    // The end equals the smallest key, and an exclusive end leaves nothing below it.
    DrainingRange range = expect_ok(DrainingRange::create(h.tree(), {TXN, 0}));
    EXPECT_FALSE(expect_ok(range.next()).has_value());
  }
  // An unchanged root and the same tracked pages show that a drain without results did not rewrite
  // the tree.
  EXPECT_EQ(h.tree().tree_root(), root);
  EXPECT_EQ(h.tracked(), tracked);
  EXPECT_TRUE(h.freed().empty());
  EXPECT_EQ(h.problems(), std::vector<std::string>());
}

TEST(DrainingRange, DroppedEarlyHasDeletedExactlyWhatItReturned) {
  test_support::WritableTreeHarness h(PAGE_LIST_TREE);
  fill(h, 8, 16);
  {
    DrainingRange range = expect_ok(DrainingRange::create(h.tree(), {TXN, 12}));
    // Twelve entries lie below the end but only five are taken. Chunks 5 to 11 must survive the
    // drop although they are inside the range, which leaves 16 - 5 = 11 entries.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(expect_ok(range.next()).has_value());
  }
  const test_support::TreeCheck after = h.check();
  ASSERT_TRUE(after.sound()) << after.report();
  ASSERT_EQ(after.entries.size(), 11u);
  EXPECT_EQ(after.entries.front().key, bytes_of(TransactionIdWithPagination{TXN, 5}.to_bytes()));
  const std::vector<std::string> accounting = h.account(after);
  EXPECT_TRUE(accounting.empty()) << accounting.front();
}

// A value whose end offset lies before its start is damage, never an empty value: both
// the delete and the drain stop on it.
TEST(DrainingRange, ReversedValueSpanIsAnInternalFailure) {
  for (bool drain : {false, true}) {
    SCOPED_TRACE(drain);
    test_support::WritableTreeHarness h(PAGE_LIST_TREE);
    // Three values of 8 bytes fit into one leaf, so the root page opened below is the leaf that
    // holds them.
    for (uint64_t chunk = 0; chunk < 3; ++chunk) expect_ok(reserve_page_list(h.tree(), {TXN, chunk}, 8)).release();
    {
      // Value 1's end offset (at 4 + 4 * 1) set below the end of value 0.
      WritablePage leaf = expect_ok(h.mem().write_page(h.tree().tree_root()->root));
      // The values start at 4 + 3 * 20 = 64, with 16 key bytes and a 4-byte value end per entry.
      // Value 0 ends at 72 and value 1 should end at 80; storing 68 makes value 1 run from 72 back
      // to 68.
      store_le<uint32_t>(leaf.memory_mut(), 8, 4 + 3 * 20 + 4);
      leaf.release();
    }
    const std::string text = test_support::internal_failure_text([&] {
      if (drain) {
        // Chunk 0 is intact and comes first, so two calls are needed to reach the damaged value.
        DrainingRange range = expect_ok(DrainingRange::create(h.tree(), {TXN, 3}));
        (void)range.next_pair();
        (void)range.next_pair();
      } else {
        (void)remove_page_list(h.tree(), {TXN, 1});
      }
    });
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test that leaves the two offsets open.
    EXPECT_EQ(text.rfind("slice index starts at ", 0), 0u) << text;
  }
}

}  // namespace
}  // namespace vorn
