/*
 * Exercises the guards that give access to a value inside a page buffer, and the work some of them
 * do when they end. A reading guard keeps its buffer alive by itself; a removal guard also owns
 * the writable leaf and deletes one entry on release, on drop or when assigned over, but not while
 * an exception unwinds. The helpers write a leaf, arm a removal on it and list the keys left, so a
 * test can compare the leaf before and after. The writable guard is checked by reading the page
 * again after its release.
 */
#include "engine/tree_store/btree_base/value_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "engine/tree_store/btree_base/leaf_page_builder.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/writable_value_guard.h"
#include "tests/support/tree_fixture.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using test_support::Bytes;
using test_support::bytes_of;

const TreeShape VARIABLE{test_support::bytewise, std::nullopt, std::nullopt};

// A leaf of the running transaction holding `keys`, each with the value key + 100.
PageNumber write_leaf(test_support::TreeStore& store, const std::vector<uint8_t>& keys) {
  // Keys and values alternate, so {1, 2} becomes {1}, {101}, {2}, {102} and the loop below steps
  // by two.
  std::vector<Bytes> owned;
  for (uint8_t k : keys) {
    owned.push_back(Bytes{k});
    owned.push_back(Bytes{static_cast<uint8_t>(k + 100)});
  }
  LeafPageBuilder builder(*store.pages, keys.size(), VARIABLE, *store.tracker);
  for (size_t i = 0; i < owned.size(); i += 2) builder.add_pair(owned[i], owned[i + 1]);
  WritablePage page = std::move(builder).write_page().take_value();
  const PageNumber number = page.page_number();
  // The writable page is given up here, because callers open the same page number again for
  // reading or writing.
  page.release();
  return number;
}

std::vector<Bytes> keys_in(test_support::TreeStore& store, PageNumber page) {
  PageRef ref = store.pages->read_page(page, CacheHint::MayBeDirty).take_value();
  // The view looks into the memory of `ref`, which therefore has to stay in scope for the whole
  // loop.
  const LeafView leaf(ref.memory(), VARIABLE);
  std::vector<Bytes> keys;
  for (size_t i = 0; i < leaf.num_pairs(); ++i) keys.push_back(bytes_of(leaf.key_at(i)));
  return keys;
}

ValueGuard removal_of(test_support::TreeStore& store, PageNumber page, uint64_t position) {
  WritablePage leaf = store.pages->write_page(page).take_value();
  // The range is worked out before the leaf is moved into the guard. `position` serves twice: it
  // locates the value to show and names the entry to remove.
  const PageRange value = LeafView(leaf.memory(), VARIABLE).value_span(position).value_or(PageRange{});
  return ValueGuard::remove_on_drop(std::move(leaf), value.start, value.length(),
                                    RemoveEntry{std::nullopt, std::nullopt, position});
}

TEST(ValueGuard, CachedGuardsShareTheBufferAndOutliveEachOther) {
  test_support::TreeStore store = test_support::open_tree_store();
  const PageNumber page = write_leaf(store, {1, 2});
  PageRef ref = store.pages->read_page(page, CacheHint::MayBeDirty).take_value();
  const EntrySpans spans = LeafView(ref.memory(), VARIABLE).entry_spans(1).value_or(EntrySpans{});
  // The key guard gets a copy of the reference and the value guard takes the original. The
  // optional lets the key end first, which must not take the buffer away from the value.
  std::optional<ValueGuard> key = ValueGuard::cached(ref, spans.key.start, spans.key.length());
  ValueGuard value = ValueGuard::cached(std::move(ref), spans.value.start, spans.value.length());
  EXPECT_EQ(bytes_of(key->bytes()), Bytes{2});
  key.reset();
  EXPECT_EQ(bytes_of(value.bytes()), Bytes{102});
  EXPECT_EQ(value.holder().kind(), PageHolder::Kind::Cached);
}

TEST(ValueGuard, EmptyRangeYieldsNoBytes) {
  const ValueGuard guard = ValueGuard::owned_copy({});
  EXPECT_TRUE(guard.bytes().empty());
  EXPECT_EQ(guard.holder().kind(), PageHolder::Kind::Owned);
}

TEST(ValueGuard, RangePastTheBufferIsAnInternalFailure) {
  const Bytes bytes{1, 2, 3};
  EXPECT_FALSE(test_support::internal_failure_text([&] {
                 // Bytes 2 to 4 of a three-byte buffer: the start is inside, the end is one too
                 // far.
                 ValueGuard guard(PageHolder(PageHolder::Owned{bytes}), 2, 2);
               }).empty());
  EXPECT_FALSE(test_support::internal_failure_text([&] {
                 // 1 + UINT64_MAX wraps round to 0, so a bounds check on the plain sum would let
                 // this range through.
                 ValueGuard guard(PageHolder(PageHolder::Owned{bytes}), 1, UINT64_MAX);
               }).empty());
}

TEST(ValueGuard, DetachedGuardKeepsTheOldBytesAfterThePageIsReused) {
  test_support::TreeStore store = test_support::open_tree_store();
  const PageNumber page = write_leaf(store, {7});
  PageRef ref = store.pages->read_page(page, CacheHint::MayBeDirty).take_value();
  const PageRange value = LeafView(ref.memory(), VARIABLE).value_span(0).value_or(PageRange{});
  const ValueGuard guard(PageHolder(PageHolder::Detached{ref.buffer()}), value.start, value.length());
  // The reader's reference is replaced before the page is freed, which leaves the guard's Detached
  // holder to keep the old buffer.
  ref = PageRef(PageNumber{}, 0, SharedPageBuffer{});
  store.pages->free(page, *store.tracker->lock().take_value());
  // The new leaf has to land on the same page number, or the old bytes could survive merely
  // because nothing reused the page.
  EXPECT_EQ(write_leaf(store, {9}), page);
  EXPECT_EQ(bytes_of(guard.bytes()), Bytes{107});
}

TEST(ValueGuard, ReleaseRemovesExactlyItsEntry) {
  test_support::TreeStore store = test_support::open_tree_store();
  const PageNumber page = write_leaf(store, {1, 2, 3});
  ValueGuard guard = removal_of(store, page, 1);
  EXPECT_EQ(bytes_of(guard.bytes()), Bytes{102});
  guard.release();
  // Release ends access to the value too: the guard stays a valid object but shows no bytes.
  EXPECT_TRUE(guard.bytes().empty());
  EXPECT_EQ(keys_in(store, page), (std::vector<Bytes>{{1}, {3}}));
}

TEST(ValueGuard, DroppingWithoutReleaseStillRemovesTheEntry) {
  test_support::TreeStore store = test_support::open_tree_store();
  const PageNumber page = write_leaf(store, {1, 2, 3});
  { ValueGuard guard = removal_of(store, page, 2); }
  // Position 2 is key 3, removed when the guard left its scope above.
  EXPECT_EQ(keys_in(store, page), (std::vector<Bytes>{{1}, {2}}));
}

TEST(ValueGuard, AssigningOverARemovalRunsIt) {
  test_support::TreeStore store = test_support::open_tree_store();
  const PageNumber page = write_leaf(store, {1, 2, 3});
  ValueGuard guard = removal_of(store, page, 0);
  // The pending removal has to run before the guard takes over its new contents, otherwise key 1
  // would stay in the leaf.
  guard = ValueGuard::owned_copy(Bytes{5});
  EXPECT_EQ(bytes_of(guard.bytes()), Bytes{5});
  EXPECT_EQ(keys_in(store, page), (std::vector<Bytes>{{2}, {3}}));
}

TEST(ValueGuard, DroppingWhileUnwindingLeavesTheLeafAlone) {
  test_support::TreeStore store = test_support::open_tree_store();
  const PageNumber page = write_leaf(store, {1, 2, 3});
  EXPECT_EQ(test_support::internal_failure_text([&] {
              // The guard is destroyed by the exception from the next line. It must skip its
              // removal then, and the first failure has to arrive unchanged.
              ValueGuard guard = removal_of(store, page, 1);
              internal_failure("elsewhere");
            }),
            "elsewhere");
  EXPECT_EQ(keys_in(store, page), (std::vector<Bytes>{{1}, {2}, {3}}));
}

TEST(ValueGuard, ARemovalThatCannotRunFailsOnReleaseAndMarksTheLeafOnDrop) {
  test_support::TreeStore store = test_support::open_tree_store();
  const PageNumber page = write_leaf(store, {1});
  {
    // Position 0 is the leaf's only entry, and this removal cannot empty a leaf. The failed
    // release must also use up the removal: when the guard then leaves its scope, the leaf still
    // has to be readable with its key.
    ValueGuard released = removal_of(store, page, 0);
    EXPECT_FALSE(test_support::internal_failure_text([&] { released.release(); }).empty());
  }
  EXPECT_EQ(keys_in(store, page), (std::vector<Bytes>{{1}}));

  { ValueGuard dropped = removal_of(store, page, 0); }
  PageRef ref = store.pages->read_page(page, CacheHint::MayBeDirty).take_value();
  // A destructor has no result to return, so the failed removal shows in the page instead: the
  // type byte, 1 for a leaf, is now 0.
  EXPECT_EQ(ref.memory()[0], 0);
}

TEST(WritableValueGuard, WritesReachTheBufferedPage) {
  test_support::TreeStore store = test_support::open_tree_store();
  const PageNumber page = write_leaf(store, {4});
  WritablePage leaf = store.pages->write_page(page).take_value();
  const PageRange value = LeafView(leaf.memory(), VARIABLE).value_span(0).value_or(PageRange{});
  WritableValueGuard guard(std::move(leaf), value.start, value.length());
  // The old value was 4 + 100 = 104, so finding 42 later can only come from this write.
  guard.bytes_mut()[0] = 42;
  EXPECT_EQ(bytes_of(guard.bytes()), Bytes{42});
  guard.release();
  EXPECT_TRUE(guard.bytes().empty());
  // No commit lies between the write and this read, so the page store itself must serve the edited
  // buffer.
  PageRef ref = store.pages->read_page(page, CacheHint::MayBeDirty).take_value();
  EXPECT_EQ(ref.memory()[value.start], 42);
}

}  // namespace
}  // namespace vorn
