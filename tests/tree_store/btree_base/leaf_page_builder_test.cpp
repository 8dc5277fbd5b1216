/*
 * Checks how pairs become allocated leaf pages, either through a builder that writes one page or
 * splits into two, or by copying an existing leaf with one pair added. The tests open a store, add
 * pairs, ask whether a split is needed, consume the builder by writing, and read the page back
 * through a leaf view. The store's page tracker is shared state: a written page must show up in
 * it, and its inactive, closed and poisoned forms are tried as well. The randomized test holds the
 * copying path to the builder's result, byte for byte and in its decision whether one page is
 * enough.
 */
#include "engine/tree_store/btree_base/leaf_page_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "tests/support/expect_ok.h"
#include "tests/support/test_seed.h"
#include "tests/support/tree_fixture.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using test_support::FakeOp;
using test_support::Bytes;
using test_support::bytes_of;

const TreeShape VARIABLE{test_support::bytewise, std::nullopt, std::nullopt};

// Copies the entries out, so the result does not depend on the page staying alive. An entry that
// cannot be read becomes an empty pair instead of ending the loop, and so shows up as a mismatch
// in the comparison.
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
  // 4 header bytes, 3 * 8 bytes of ends, 18 key bytes and 30 value bytes. The empty value of k2
  // still costs its 4-byte end.
  EXPECT_EQ(builder.encoded_size(), 76u);
  EXPECT_FALSE(builder.needs_split());

  // Writing takes the builder as an rvalue, so it is used up here and its size and split questions
  // must be asked beforehand.
  WritablePage page = test_support::expect_ok(std::move(builder).write_page());
  EXPECT_EQ(page.length(), 4096u);
  EXPECT_TRUE(store.pages->uncommitted(page.page_number()));
  // The tracker is read through its lock, and the page must be listed there by the time write_page
  // returns.
  EXPECT_TRUE((*store.tracker->lock().take_value()).pages().contains(page.page_number()));
  const std::span<const uint8_t> bytes = page.memory();
  EXPECT_EQ(bytes[0], PAGE_TYPE_LEAF);
  EXPECT_EQ(LeafView(bytes, VARIABLE).total_length(), 76u);
  EXPECT_EQ(entries_of(bytes, VARIABLE),
            (std::vector<std::pair<Bytes, Bytes>>{{k1, v1}, {k2, {}}, {k3, v3}}));
  // From byte 76 on the page must be zero, so that no earlier contents remain after the data.
  for (size_t i = 76; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  page.release();
}

// The leaf needs 4 + 8 + 1 + 5000 = 5013 bytes, more than a 4096-byte page. A single pair cannot
// be divided between two leaves, so no split is asked for and the page is taken one order up, at 2
// * 4096 bytes.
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

// One leaf would need 4 + 4 * 4 + 16 + 6000 = 6036 bytes, as fixed-width keys store no ends. Two
// pairs on each side take 3020 bytes and fit a page.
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
  // The separator is the largest key of the left page, not the first of the right one: keys up to
  // and including it belong to the left.
  EXPECT_EQ(bytes_of(split.separator), keys[1]);
  EXPECT_EQ(entries_of(split.left.memory(), fixed),
            (std::vector<std::pair<Bytes, Bytes>>{{keys[0], values[0]}, {keys[1], values[1]}}));
  EXPECT_EQ(entries_of(split.right.memory(), fixed),
            (std::vector<std::pair<Bytes, Bytes>>{{keys[2], values[2]}, {keys[3], values[3]}}));
  // Both halves are new pages, so each has its own record in the tracker.
  EXPECT_EQ((*store.tracker->lock().take_value()).pages().size(), 2u);
  split.left.release();
  split.right.release();
}

// Index 1 is left out while the order of the others is kept. The builder was made for 3 pairs and
// gets 2, which is allowed: the page holds the pairs added, not the number announced.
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

// An inactive tracker lets the page be written and stays empty. A closed one turns the write into
// an internal failure, not into an error result.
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
  // Armed after the store is open, so that opening it is not what fails. The value of 4 MiB then
  // makes the allocation grow the file, and its first resize reports the error.
  store.disk->fail_from_nth(FakeOp::SetSize, 1, IoError::with_message(IoErrorKind::Other, "disk full"));
  const Bytes key{1};
  const Bytes value(uint64_t{1} << 22, 0);
  LeafPageBuilder builder(*store.pages, 1, VARIABLE, *store.tracker);
  builder.add_pair(key, value);
  Result<WritablePage, EngineError> written = std::move(builder).write_page();
  // A disk error comes back in the result, where the caller can handle it, and no page may have
  // been recorded in the tracker on the way.
  ASSERT_TRUE(written.is_err());
  EXPECT_EQ(written.error().kind(), EngineError::Kind::IoFailure);
  EXPECT_TRUE((*store.tracker->lock().take_value()).pages().empty());
}

TEST(LeafPageBuilder, PoisonedTrackerIsAnInternalFailure) {
  test_support::TreeStore store = test_support::open_tree_store();
  try {
    // The guard has to be alive when the exception leaves this block: being destroyed during
    // unwinding is what marks the tracker as poisoned. The handler is empty because the poisoning
    // is all that is wanted.
    auto guard = store.tracker->lock().take_value();
    internal_failure("boom");
  } catch (const InternalFailure&) {
  }
  const Bytes key{1};
  LeafPageBuilder builder(*store.pages, 1, VARIABLE, *store.tracker);
  builder.add_pair(key, key);
  // The poisoned lock surfaces as a thrown failure when the write reaches for the tracker, unlike
  // the disk error above, which is returned.
  EXPECT_EQ(test_support::internal_failure_text([&] { (void)std::move(builder).write_page(); }), UNWRAP_TEXT);
}

class LeafWithPairByShape : public testing::TestWithParam<test_support::ShapeCase> {};

// A leaf copied with one new pair is the page the builder writes for the same entries,
// byte for byte to the end of the page, wherever the pair goes, also from a source page
// whose byte 1 and bytes past its data are not zero; and it may be written exactly when
// the builder would write one page.
TEST_P(LeafWithPairByShape, IsTheBuildersPageForTheSameEntries) {
  const TreeShape shape = GetParam().shape;
  test_support::TreeStore store = test_support::open_tree_store();
  const uint64_t page_size = store.pages->page_size_of();
  for (const uint64_t seed : test_support::test_seeds({21, 22})) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    auto below = [&](uint64_t bound) { return static_cast<uint64_t>(random() % bound); };
    // Gives a fixed width exactly, or else a length from 0 to longest inclusive, so empty keys and
    // values occur.
    auto random_bytes = [&](std::optional<uint32_t> width, uint64_t longest) {
      Bytes bytes(width ? *width : below(longest + 1));
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(below(256));
      return bytes;
    };
    // Counts the rounds that reach the page comparison, since several conditions below leave a
    // round early.
    size_t copies = 0;
    for (int round = 0; round < 200; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // Up to about two pages of data, so that some rounds must split.
      const uint64_t longest = 1 + below(300);
      std::vector<test_support::Entry> entries;
      for (uint64_t k = 1 + below(30); k > 0; --k)
        entries.push_back(test_support::Entry{random_bytes(shape.fixed_key_width, 12), random_bytes(shape.fixed_value_width, longest)});
      // Sorting comes first because unique drops only neighbouring duplicates. Which of two equal
      // keys survives does not matter, as both pages are made from the same remaining list.
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
      entries.erase(std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.key == b.key; }),
                    entries.end());
      const test_support::Entry added{random_bytes(shape.fixed_key_width, 12), random_bytes(shape.fixed_value_width, longest)};
      // Finds where the new key belongs, from 0 to the number of entries, so the front, the middle
      // and the end are all possible. A key already present is skipped, as the operation adds a
      // pair and does not replace one.
      const auto at = std::lower_bound(entries.begin(), entries.end(), added.key,
                                       [](const auto& e, const Bytes& key) { return e.key < key; });
      if (at != entries.end() && at->key == added.key) continue;
      const auto i = static_cast<size_t>(at - entries.begin());

      LeafPageBuilder source_builder(*store.pages, entries.size(), shape, *store.tracker);
      for (const auto& e : entries) source_builder.add_pair(e.key, e.value);
      // The source has to be one ordinary page; a set of entries that would split cannot serve as
      // a leaf to copy from.
      if (source_builder.needs_split()) continue;
      // The bytes are copied out within this one expression, because the temporary page is gone
      // once the statement ends.
      Bytes source = bytes_of(test_support::expect_ok(std::move(source_builder).write_page()).memory());
      const size_t data_end = LeafView(source, shape).total_length();
      // A copy that took over whole stretches of the source would carry 0xAB or 0xCD into the new
      // page and fail the comparison below.
      source[1] = 0xAB;
      std::fill(source.begin() + static_cast<std::ptrdiff_t>(data_end), source.end(), 0xCD);
      const LeafView leaf(source, shape);

      std::vector<test_support::Entry> with_pair = entries;
      with_pair.insert(with_pair.begin() + static_cast<std::ptrdiff_t>(i), added);
      LeafPageBuilder builder(*store.pages, with_pair.size(), shape, *store.tracker);
      for (const auto& e : with_pair) builder.add_pair(e.key, e.value);
      const bool fits = leaf_fits_with_pair(leaf, page_size, added.key.size(), added.value.size());
      // There are at least two pairs here, so the exception for a lone oversized pair does not
      // apply, and not needing a split means the same as fitting one page.
      ASSERT_EQ(fits, !builder.needs_split());
      if (!fits) continue;
      WritablePage built = test_support::expect_ok(std::move(builder).write_page());
      WritablePage copied = test_support::expect_ok(
          write_leaf_with_pair(*store.pages, shape, *store.tracker, leaf, i, added.key, added.value));
      EXPECT_TRUE(store.pages->uncommitted(copied.page_number()));
      EXPECT_TRUE((*store.tracker->lock().take_value()).pages().contains(copied.page_number()));
      EXPECT_EQ(copied.page_number().page_order, built.page_number().page_order);
      // Compares whole pages, including byte 1 and the tail, which the check of the data alone
      // would pass over.
      ASSERT_EQ(bytes_of(copied.memory()), bytes_of(built.memory()));
      ++copies;
    }
    // Guards against a run that proves nothing: of the 200 rounds, more than 20 must have compared
    // two pages.
    EXPECT_GT(copies, 20u);
  }
}

// A leaf with an entry that does not read, a full count, an empty leaf or a pair of the
// wrong width is left to the builder.
TEST(LeafWithPair, OnlyAReadableLeafWithRoomAndMatchingWidthsIsCopied) {
  const TreeShape fixed{test_support::bytewise, 2u, 3u};
  const Bytes sound = test_support::leaf_page_of(fixed, {{{0, 1}, {1, 1, 1}}, {{0, 5}, {5, 5, 5}}}, 4096);
  // The leaf has 4 + 2 * 5 = 14 bytes and would have 19 with the pair. That fits 4096 but not the
  // 16 given further down; in between, a key and a value one byte too long are turned away.
  EXPECT_TRUE(leaf_fits_with_pair(LeafView(sound, fixed), 4096, 2, 3));
  EXPECT_FALSE(leaf_fits_with_pair(LeafView(sound, fixed), 4096, 3, 3));
  EXPECT_FALSE(leaf_fits_with_pair(LeafView(sound, fixed), 4096, 2, 4));
  EXPECT_FALSE(leaf_fits_with_pair(LeafView(sound, fixed), 16, 2, 3));
  const Bytes empty = test_support::leaf_page_of(fixed, {}, 4096);
  EXPECT_FALSE(leaf_fits_with_pair(LeafView(empty, fixed), 4096, 2, 3));
  Bytes full = sound;
  // Sets the count to 65535. The page size passed is 1 MiB so that room is not the reason for the
  // refusal: 65536 pairs would take 4 + 65536 * 5 = 327684 bytes.
  full[2] = 0xFF;
  full[3] = 0xFF;
  EXPECT_FALSE(leaf_fits_with_pair(LeafView(full, fixed), 1 << 20, 2, 3));

  const Bytes variable = test_support::leaf_page_of(VARIABLE, {{{1}, {1, 1}}, {{2, 2}, {2}}, {{3}, {}}}, 4096);
  EXPECT_TRUE(leaf_fits_with_pair(LeafView(variable, VARIABLE), 4096, 1, 1));
  Bytes crossed = variable;
  // The key ends are 29, 31 and 32. Swapping the low bytes of the first two gives 31 and 29, so
  // the second key would end before it starts.
  std::swap(crossed[4], crossed[8]);
  EXPECT_FALSE(leaf_fits_with_pair(LeafView(crossed, VARIABLE), 4096, 1, 1));
  Bytes past_end = variable;
  // Bytes 24 and 25 are the low half of the third value end, which becomes 0x10F0 = 4336 and lies
  // beyond the 4096-byte page.
  past_end[24] = 0xF0;
  past_end[25] = 0x10;
  EXPECT_FALSE(leaf_fits_with_pair(LeafView(past_end, VARIABLE), 4096, 1, 1));
}

// With 2-byte keys and 200-byte values 20 pairs fit a page, so up to 30 entries give both
// outcomes. Variable keys with 40-byte values stay at or below 4 + 31 * 56 = 1740 bytes and test
// the copy alone.
INSTANTIATE_TEST_SUITE_P(
    Shapes, LeafWithPairByShape,
    testing::Values(test_support::ShapeCase{"VariableKeysVariableValues", VARIABLE},
                    test_support::ShapeCase{"FixedKeysVariableValues", {test_support::bytewise, 3u, std::nullopt}},
                    test_support::ShapeCase{"VariableKeysFixedValues", {test_support::bytewise, std::nullopt, 40u}},
                    test_support::ShapeCase{"FixedKeysFixedValues", {test_support::bytewise, 2u, 200u}}),
    test_support::shape_case_name);

}  // namespace
}  // namespace vorn
