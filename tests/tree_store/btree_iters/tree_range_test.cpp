/*
 * Runs TreeRange over small stored trees and checks what each step returns from the front, from
 * the back and in both entry forms. Most tests build a tree, open a range with make_range and pull
 * entries through take or take_entry until the range is exhausted, then compare the result with a
 * literal string or an ordered map. The fault tests commit the tree first, so that its pages must
 * come back from storage, and then fail reads or damage one page. There the order matters: a range
 * keeps the pages it read at creation, so a fault set up afterwards shows only at the first step
 * that needs another page.
 */
#include "engine/tree_store/btree_iters/tree_range.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/tree_store/btree/tree_instances.h"
#include "engine/base/internal_failure.h"
#include "engine/tree_store/btree/tree_view.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "tests/support/test_seed.h"
#include "tests/support/tree_fixture.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using namespace test_support;

Bytes key_of(char c) { return Bytes{static_cast<uint8_t>(c)}; }

std::vector<Entry> abc() { return {{key_of('a'), {1}}, {key_of('b'), {2}}, {key_of('c'), {3}}}; }

// Unwraps the creation result, so a test whose range may fail to open has to call
// TreeRange::create itself. MayBeDirty suits trees that were built but not committed; the tests
// that commit first pass KnownClean instead.
TreeRange make_range(test_support::TreeStore& store, const std::optional<TreeRoot>& root, KeyBound start, KeyBound end) {
  return TreeRange::create(root, start, end, store.pages, CacheHint::MayBeDirty, COLLECTION_TREE).take_value();
}

// The two forms a step can hand an entry out in.
enum class Form : uint8_t { Owning, Borrowed };

// The key and value of the next entry from one end, in either form; none at the end.
std::optional<std::pair<Bytes, Bytes>> take_entry(TreeRange& range, bool back, Form form) {
  // Both branches copy key and value into vectors of their own before returning, so the result
  // stays usable after later steps and the two forms can be compared alike.
  if (form == Form::Borrowed) {
    std::optional<BorrowedEntry> entry =
        back ? range.next_back_borrowed().take_value() : range.next_borrowed().take_value();
    if (!entry.has_value()) return std::nullopt;
    return std::pair{bytes_of(entry->key), bytes_of(entry->value)};
  }
  std::optional<RangeEntry> entry = back ? range.next_back().take_value() : range.next().take_value();
  if (!entry.has_value()) return std::nullopt;
  return std::pair{bytes_of(entry->key_bytes()), bytes_of(entry->value_bytes())};
}

// The key of the next entry from one end; empty at the end.
std::string take(TreeRange& range, bool back, Form form = Form::Owning) {
  // An empty string stands for the end, so a stored empty key would look like the end too. The
  // random test, whose keys can be empty, calls take_entry for that reason.
  const std::optional<std::pair<Bytes, Bytes>> entry = take_entry(range, back, form);
  if (!entry.has_value()) return "";
  return std::string(entry->first.begin(), entry->first.end());
}

enum class Bound : uint8_t { In, Ex, None };

KeyBound bound(Bound kind, const Bytes& key) {
  // The key is ignored for Bound::None, so callers may pass any key with it.
  if (kind == Bound::In) return KeyBound::included(key);
  if (kind == Bound::Ex) return KeyBound::excluded(key);
  return KeyBound::unbounded();
}

// One row of the table: the bounds of a range over the keys a, b and c, and a script of steps. The
// characters of `calls` and `expected` pair up by position.
struct RangeCase {
  const char* name;
  Bound start_kind;
  // Unused when the kind is None; the table puts 0 there.
  char start;
  Bound end_kind;
  char end;
  // The calls in order ('f' next, 'b' next_back) and what each returns ('-' nothing).
  const char* calls;
  const char* expected;
};

// Take "Whole" with "fbff": the front gives a, the back gives c, the front gives b, and the fourth
// call finds nothing, hence "acb-". In "GapStart" neither bound is a stored key: '0' sorts before
// 'a' and 'z' after 'c', so the three keys all lie between.
const RangeCase RANGE_CASES[] = {
    {"OneKeyFromTheFront", Bound::In, 'b', Bound::In, 'b', "ffbb", "b---"},
    {"OneKeyFromTheBack", Bound::In, 'b', Bound::In, 'b', "bbff", "b---"},
    {"HalfOpenForwards", Bound::In, 'a', Bound::Ex, 'c', "fff", "ab-"},
    {"HalfOpenBackwards", Bound::In, 'a', Bound::Ex, 'c', "bbb", "ba-"},
    {"OpenStartClosedEnd", Bound::Ex, 'a', Bound::In, 'c', "fff", "bc-"},
    {"OpenStartClosedEndBackwards", Bound::Ex, 'a', Bound::In, 'c', "bbb", "cb-"},
    {"BetweenAdjacentKeys", Bound::Ex, 'a', Bound::Ex, 'b', "fb", "--"},
    {"BetweenAdjacentKeysFromTheBack", Bound::Ex, 'a', Bound::Ex, 'b', "bf", "--"},
    {"StartAfterEnd", Bound::In, 'c', Bound::In, 'a', "fb", "--"},
    {"EqualKeysOneExcluded", Bound::In, 'b', Bound::Ex, 'b', "fb", "--"},
    {"MixedEnds", Bound::In, 'a', Bound::Ex, 'c', "fbfb", "ab--"},
    {"MixedEndsBackFirst", Bound::In, 'a', Bound::Ex, 'c', "bfbf", "ba--"},
    {"Whole", Bound::None, 0, Bound::None, 0, "fbff", "acb-"},
    {"StartBeyondEveryKey", Bound::In, 'd', Bound::None, 0, "fb", "--"},
    {"EndBelowEveryKey", Bound::None, 0, Bound::Ex, 'a', "bf", "--"},
    {"GapStart", Bound::In, '0', Bound::In, 'z', "ffff", "abc-"},
};

// Crosses the 16 rows with two tree layouts and two entry forms, giving 64 tests with the same
// expectations.
class RangeTable : public ::testing::TestWithParam<std::tuple<RangeCase, test_support::TreeLayout, Form>> {};

TEST_P(RangeTable, ReturnsEachEntryOnceFromEitherEnd) {
  const auto& [c, layout, form] = GetParam();
  test_support::TreeStore store = test_support::open_tree_store();
  const std::optional<TreeRoot> root = test_support::build_tree(store, COLLECTION_TREE, abc(), layout);
  // For an unbounded side this makes a key of one zero byte, which bound() then ignores.
  const Bytes start = key_of(c.start);
  const Bytes end = key_of(c.end);
  TreeRange range = make_range(store, root, bound(c.start_kind, start), bound(c.end_kind, end));
  std::string got;
  // The script is a C string, so the loop stops at its terminating zero; 'b' steps from the back
  // and any other letter from the front.
  for (const char* call = c.calls; *call != 0; ++call) {
    const std::string key = take(range, *call == 'b', form);
    got += key.empty() ? "-" : key;
  }
  EXPECT_EQ(got, c.expected);
  // Each row's expectation ends in '-', so the range is already exhausted here. Both ends must go
  // on returning nothing, whichever end took the last entry.
  EXPECT_EQ(take(range, false, form), "");
  EXPECT_EQ(take(range, true, form), "");
}

// With three entries to a leaf the tree is a single leaf. With one entry to a leaf and at most two
// children to a branch, three leaves need two branch levels above them, so steps must cross leaves
// and branches.
INSTANTIATE_TEST_SUITE_P(
    Trees, RangeTable,
    ::testing::Combine(::testing::ValuesIn(RANGE_CASES),
                       ::testing::Values(test_support::TreeLayout{3, 3, false}, test_support::TreeLayout{1, 2, false}),
                       ::testing::Values(Form::Owning, Form::Borrowed)),
    [](const auto& info) {
      // The layout and form go into the name because gtest needs parameter names to be unique
      // within a suite.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param).per_leaf == 3 ? "OneLeaf" : "ThreeLevels") +
             (std::get<2>(info.param) == Form::Owning ? "" : "Borrowed");
    });

TEST(RangeScan, EmptyRangeReadsNoPage) {
  test_support::TreeStore store = test_support::open_tree_store();
  // Any read of this root would fail: it lies outside the store.
  const std::optional<TreeRoot> root = TreeRoot{PageNumber(0, 90000, 0), Checksum{}, 3};
  const Bytes a = key_of('a'), c = key_of('c');
  // Start c lies after end a, so the bounds alone show that the range is empty. Creation must
  // notice this before it reads the root, or make_range would already fail.
  TreeRange reversed = make_range(store, root, KeyBound::included(c), KeyBound::included(a));
  EXPECT_EQ(take(reversed, false), "");
  EXPECT_EQ(take(reversed, true), "");
  // A missing root is a tree without entries: nothing to read, even with both sides unbounded.
  TreeRange empty_tree = make_range(store, std::nullopt, KeyBound::unbounded(), KeyBound::unbounded());
  EXPECT_EQ(take(empty_tree, false), "");
}

TEST(RangeScan, BackCursorStartsLazily) {
  test_support::TreeStore store = test_support::open_tree_store();
  const std::optional<TreeRoot> root = test_support::build_tree(store, COLLECTION_TREE, abc(), {1, 2, false});
  TreeRange forward = make_range(store, root, KeyBound::unbounded(), KeyBound::unbounded());
  std::string got;
  // Walks the whole tree from the front, checking after each returned key that no back cursor was
  // built on the way.
  for (std::string key = take(forward, false); !key.empty(); key = take(forward, false)) {
    got += key;
    EXPECT_FALSE(forward.has_back_cursor());
  }
  EXPECT_EQ(got, "abc");

  TreeRange mixed = make_range(store, root, KeyBound::unbounded(), KeyBound::unbounded());
  EXPECT_EQ(take(mixed, false), "a");
  EXPECT_FALSE(mixed.has_back_cursor());
  // The first step from the back is what builds the back cursor. It must start at c although the
  // front has already moved past a.
  EXPECT_EQ(take(mixed, true), "c");
  EXPECT_TRUE(mixed.has_back_cursor());
}

TEST(RangeScan, ShorterKeySortsFirst) {
  test_support::TreeStore store = test_support::open_tree_store();
  // Hex 61 is "a" and 6162 is "ab". They agree over the shorter length, so the shorter key has to
  // come first.
  const std::vector<Entry> entries{{test_support::hex("61"), {1}}, {test_support::hex("6162"), {2}}};
  const std::optional<TreeRoot> root = test_support::build_tree(store, COLLECTION_TREE, entries);
  TreeRange range = make_range(store, root, KeyBound::unbounded(), KeyBound::unbounded());
  EXPECT_EQ(take(range, false), "a");
  EXPECT_EQ(take(range, false), "ab");
  EXPECT_EQ(take(range, false), "");
}

TEST(RangeScan, EntryKeepsItsLeafAfterTheCursorMoves) {
  test_support::TreeStore store = test_support::open_tree_store();
  const std::optional<TreeRoot> root = test_support::build_tree(store, COLLECTION_TREE, abc(), {1, 2, false});
  TreeRange range = make_range(store, root, KeyBound::unbounded(), KeyBound::unbounded());
  // The fallback entry only gives value_or something to return. If the scan gave nothing, its
  // empty fields would not match the key and value expected below.
  const RangeEntry first = range.next().take_value().value_or(RangeEntry{PageRef(PageNumber{}, 0, {}), {}, {}});
  // Drains the range. With one entry to a leaf, the first further step already leaves the leaf
  // that `first` came from.
  while (range.next().take_value().has_value()) {
  }
  // Read only now, after the cursor has gone: the entry itself has to keep its leaf's bytes
  // available.
  EXPECT_EQ(bytes_of(first.key_guard().bytes()), key_of('a'));
  EXPECT_EQ(bytes_of(first.value_guard().bytes()), Bytes{1});
}

// A leaf whose entry count runs its offset slots off the page cannot give its entries: a
// scan that reaches it, from either end, must fail rather than pass over them.
TEST(RangeScan, LeafWhoseSlotsRunOffThePageIsAnInternalFailureNotSkipped) {
  test_support::TreeStore store = test_support::open_tree_store();
  std::vector<Entry> entries;
  // Six entries at two to a leaf make the leaves ab, cd and ef under one root branch, so child 1
  // is the middle leaf.
  for (char c = 'a'; c <= 'f'; ++c) entries.push_back(Entry{key_of(c), {static_cast<uint8_t>(c)}});
  const std::optional<TreeRoot> root = test_support::build_tree(store, COLLECTION_TREE, entries, {2, 3, false});
  const PageRef root_page = store.pages->read_page(root->root, CacheHint::MayBeDirty).take_value();
  const PageNumber middle = BranchView(root_page.memory(), COLLECTION_TREE).child_at(1).value_or(PageNumber{});
  {
    WritablePage page = store.pages->write_page(middle).take_value();
    // Bytes 2 and 3 hold the leaf's entry count, so the leaf now claims 65535 entries instead of
    // 2.
    page.memory_mut()[2] = 0xff;
    page.memory_mut()[3] = 0xff;
    page.release();
  }
  for (const Form form : {Form::Owning, Form::Borrowed}) {
    for (const bool back : {false, true}) {
      SCOPED_TRACE(std::string(back ? "backwards" : "forwards") + (form == Form::Borrowed ? ", borrowed" : ""));
      TreeRange range = make_range(store, root, KeyBound::unbounded(), KeyBound::unbounded());
      // The two entries nearest either end lie in an intact leaf and still come out: a and b
      // forwards, f and e backwards.
      EXPECT_EQ(take(range, back, form), back ? "f" : "a");
      EXPECT_EQ(take(range, back, form), back ? "e" : "b");
      // The third step enters the middle leaf from either side. The failure expected here is an
      // internal one, not an error returned in the Result.
      EXPECT_EQ(test_support::internal_failure_text([&] { (void)take(range, back, form); }), NONE_UNWRAP_TEXT);
    }
  }
}

TEST(RangeScan, FailedStepIsReportedAgainInsteadOfEndingTheScan) {
  test_support::TreeStore store = test_support::open_tree_store();
  std::vector<Entry> entries;
  for (char c = 'a'; c <= 'f'; ++c) entries.push_back(Entry{key_of(c), {static_cast<uint8_t>(c)}});
  const std::optional<TreeRoot> root = test_support::build_tree(store, COLLECTION_TREE, entries, {2, 3, false});
  // Committing and then dropping the read cache makes the first read of a page go to the disk,
  // where the fault below can hit it.
  test_support::commit_tree(store, root);
  store.pages->storage().drop_read_cache();
  TreeRange range = TreeRange::create(root, KeyBound::unbounded(), KeyBound::unbounded(), store.pages,
                                      CacheHint::KnownClean, COLLECTION_TREE)
                        .take_value();
  // Builds the back cursor and loads the last leaf while reads still work.
  EXPECT_EQ(take(range, true), "f");
  EXPECT_EQ(take(range, true), "e");
  // Fails the next read and those after it, so the middle leaf, holding c and d, cannot be loaded.
  store.disk->fail_from_nth(FakeOp::Read, 1, IoError::of_kind(IoErrorKind::Other));
  // These two still succeed because the first leaf was read when the range was created, before the
  // fault was set.
  EXPECT_EQ(take(range, false), "a");
  EXPECT_EQ(take(range, false), "b");
  Result<std::optional<RangeEntry>, EngineError> failed = range.next();
  ASSERT_TRUE(failed.is_err());
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::IoFailure);
  // The second try must not pass for the end of the scan. Its error kind differs because the store
  // now reports the failure that came before.
  Result<std::optional<RangeEntry>, EngineError> again = range.next();
  ASSERT_TRUE(again.is_err());
  EXPECT_EQ(again.error().kind(), EngineError::Kind::EarlierIoFailure);
  // The back needs the same unread leaf.
  EXPECT_TRUE(range.next_back().is_err());
}

TEST(RangeScan, FailedLazyBackCursorIsBuiltOnTheNextTry) {
  test_support::TreeStore store = test_support::open_tree_store();
  const std::optional<TreeRoot> root = test_support::build_tree(store, COLLECTION_TREE, abc(), {1, 2, false});
  test_support::commit_tree(store, root);
  store.pages->storage().drop_read_cache();
  TreeRange range = TreeRange::create(root, KeyBound::unbounded(), KeyBound::unbounded(), store.pages,
                                      CacheHint::KnownClean, COLLECTION_TREE)
                        .take_value();
  // Set after creation, so the read that fails belongs to the back cursor's first descent.
  store.disk->fail_nth(FakeOp::Read, 1, IoError::of_kind(IoErrorKind::Other));
  EXPECT_TRUE(range.next_back().is_err());
  // A failed descent must not leave a half-built cursor behind, or later steps would start from
  // it.
  EXPECT_FALSE(range.has_back_cursor());
  // Only one read was told to fail, yet this call is expected to fail too: after an I/O failure
  // later reads are refused, as the EarlierIoFailure in the test above shows.
  EXPECT_TRUE(range.next_back().is_err());
  // The front cursor is untouched by the failures at the back and still gives the entry from the
  // leaf it holds.
  EXPECT_EQ(take(range, false), "a");
}

// Random byte-string keys over a small alphabet, so that prefixes and gaps are common.
Bytes random_key(std::mt19937_64& rng) {
  // Lengths 0 to 3 over four byte values allow 1 + 4 + 16 + 64 = 85 different keys, the empty key
  // among them, so random bounds often hit a stored key exactly.
  std::uniform_int_distribution<int> length(0, 3);
  std::uniform_int_distribution<int> byte(0, 3);
  Bytes key(static_cast<size_t>(length(rng)));
  for (uint8_t& b : key) b = static_cast<uint8_t>(0x40 + byte(rng));
  return key;
}

// Sorts the model as the tree sorts its keys. The entries for build_tree are taken from the map in
// this order, so the two must agree.
struct Less {
  bool operator()(const Bytes& a, const Bytes& b) const { return test_support::bytewise(a, b) < 0; }
};

TEST(RangeScan, MatchesAnOrderedMapOverRandomBounds) {
  const uint64_t seed = test_support::test_seed();
  // Puts the seed into failure messages, so that a failing run can be repeated.
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int tree = 0; tree < 8; ++tree) {
    test_support::TreeStore store = test_support::open_tree_store();
    std::map<Bytes, Bytes, Less> model;
    const int size = std::uniform_int_distribution<int>(0, 80)(rng);
    // Repeated keys overwrite each other, so `size` is only an upper limit on the entries; a size
    // of 0 tests the empty tree.
    for (int i = 0; i < size; ++i) model[random_key(rng)] = Bytes{static_cast<uint8_t>(i)};
    std::vector<Entry> entries;
    for (const auto& [k, v] : model) entries.push_back(Entry{k, v});
    // One to five entries a leaf and two to four children a branch. With a single child a branch,
    // the levels would never narrow to one root.
    const test_support::TreeLayout layout{std::uniform_int_distribution<size_t>(1, 5)(rng),
                                  std::uniform_int_distribution<size_t>(2, 4)(rng), false};
    const std::optional<TreeRoot> root = test_support::build_tree(store, COLLECTION_TREE, entries, layout);
    for (int round = 0; round < 25; ++round) {
      // The cast relies on Bound having exactly the values 0, 1 and 2.
      const auto start_kind = static_cast<Bound>(std::uniform_int_distribution<int>(0, 2)(rng));
      const auto end_kind = static_cast<Bound>(std::uniform_int_distribution<int>(0, 2)(rng));
      const Bytes start = random_key(rng);
      const Bytes end = random_key(rng);
      // Filters the whole model key by key, without any seek, so a seek error in the range cannot
      // repeat itself here. A start above the end simply leaves the deque empty.
      std::deque<Bytes> expected;
      for (const auto& [k, v] : model) {
        const bool above = start_kind == Bound::None || test_support::bytewise(k, start) > 0 ||
                           (start_kind == Bound::In && test_support::bytewise(k, start) == 0);
        const bool below = end_kind == Bound::None || test_support::bytewise(k, end) < 0 ||
                           (end_kind == Bound::In && test_support::bytewise(k, end) == 0);
        if (above && below) expected.push_back(k);
      }
      SCOPED_TRACE("tree " + std::to_string(tree) + " round " + std::to_string(round));
      TreeRange range = make_range(store, root, bound(start_kind, start), bound(end_kind, end));
      // A random mix of ends and of entry forms, checked entry by entry against the
      // model's two ends.
      while (true) {
        // On odd rounds each step comes from the back. On even rounds about a third do, which
        // makes the two ends meet somewhere inside the range.
        const bool back = std::uniform_int_distribution<int>(0, 2)(rng) == 0 ? true : round % 2 == 1;
        // Chosen anew for each step, so both forms have to move the same cursors.
        const Form form = std::uniform_int_distribution<int>(0, 1)(rng) == 0 ? Form::Owning : Form::Borrowed;
        const std::optional<std::pair<Bytes, Bytes>> entry = take_entry(range, back, form);
        if (!entry.has_value()) {
          EXPECT_TRUE(expected.empty()) << expected.size() << " entries left";
          break;
        }
        // Stops the test if the range gives more than the model holds, since back() and front() on
        // an empty deque are undefined.
        ASSERT_FALSE(expected.empty());
        const Bytes want = back ? expected.back() : expected.front();
        if (back) {
          expected.pop_back();
        } else {
          expected.pop_front();
        }
        ASSERT_EQ(entry->first, want);
        // `want` came out of the model, so this lookup finds it and inserts nothing.
        ASSERT_EQ(entry->second, model[want]);
      }
      // Once one end has reported the end, neither end in either form may give another entry.
      EXPECT_FALSE(range.next().take_value().has_value());
      EXPECT_FALSE(range.next_back().take_value().has_value());
      EXPECT_FALSE(range.next_borrowed().take_value().has_value());
      EXPECT_FALSE(range.next_back_borrowed().take_value().has_value());
    }
  }
}

// --- Pages that fail their checksum.

// Keys 'a' to 'r', two to a leaf and three to a branch (nine leaves under three branches
// under the root), committed and read back from storage with one page damaged: the one
// reached from the root by the child indexes of `path`, by default the fifth leaf,
// holding 'i' and 'j', under the middle branch.
struct DamagedPageTree {
  explicit DamagedPageTree(const std::vector<size_t>& path = {1, 1}) : store(test_support::open_tree_store()) {
    std::vector<Entry> entries;
    for (char c = 'a'; c <= 'r'; ++c) entries.push_back(Entry{key_of(c), {static_cast<uint8_t>(c)}});
    root = test_support::build_tree(store, COLLECTION_TREE, entries, {2, 3, false});
    test_support::commit_tree(store, root);
    // Follows the child indexes from the root. For {1, 1} that is the middle branch and its second
    // leaf: three leaves lie before that branch and one within it, so this is the fifth leaf, with
    // entries 8 and 9, 'i' and 'j'. An empty path would damage the root.
    damaged = root->root;
    for (const size_t child : path) {
      const PageRef branch = store.pages->read_page(damaged, CacheHint::KnownClean).take_value();
      damaged = *BranchView(branch.memory(), COLLECTION_TREE).child_at(child);
    }
    test_support::damage_stored_page(store, damaged);
  }
  // Returns the Result unopened, because creating a range can itself fail when a bound lies in the
  // damaged leaf.
  Result<TreeRange, EngineError> range(KeyBound start, KeyBound end) {
    return TreeRange::create(root, start, end, store.pages, CacheHint::KnownClean, COLLECTION_TREE);
  }
  std::string corrupt() const {
    return "DB corrupted: Page " + damaged.debug_string() + " corrupted: checksum mismatch";
  }

  test_support::TreeStore store;
  std::optional<TreeRoot> root;
  PageNumber damaged;
};

// The first byte of the key the step gave, 0 at the end, in either form.
Result<uint8_t, EngineError> step_key(TreeRange& range, bool back, Form form) {
  // VORN_TRY hands an error on to the caller. Using 0 for the end works because the keys here are
  // the letters 'a' to 'r'.
  if (form == Form::Borrowed) {
    const std::optional<BorrowedEntry> entry = VORN_TRY(back ? range.next_back_borrowed() : range.next_borrowed());
    return entry.has_value() ? entry->key[0] : uint8_t{0};
  }
  const std::optional<RangeEntry> entry = VORN_TRY(back ? range.next_back() : range.next());
  return entry.has_value() ? entry->key_bytes()[0] : uint8_t{0};
}

// Takes entries from one end until a step fails; the keys taken, then the error.
std::string scan_until_error(TreeRange& range, bool back, Form form = Form::Owning) {
  // A scan that breaks gives, for example, "abcdefgh | " and the error text; one that runs out
  // gives "cdefg | end". The separator shows that the failure came from a step.
  std::string seen;
  while (true) {
    Result<uint8_t, EngineError> key = step_key(range, back, form);
    if (key.is_err()) return seen + " | " + key.error().display();
    if (key.value() == 0) return seen + " | end";
    seen += static_cast<char>(key.value());
  }
}

// Where the damaged page lies, and what each end returns before it meets it. The back
// cursor's first descent reads the tree's right edge, and its move into each next branch
// that branch's right edge; a page in the middle is reached by steps alone.
struct DamagedPageCase {
  const char* name;
  // Child indexes from the root down. Two of them name a leaf, one names a branch.
  std::vector<size_t> path;
  const char* forwards;
  const char* backwards;
};

// Path {1, 2} is the sixth leaf, 'k' and 'l': forwards gives the ten keys before it, backwards the
// six keys r to m. Path {2} is a whole branch: its twelve predecessors come out forwards, and
// nothing backwards, as the first descent from the back already needs it.
const DamagedPageCase DAMAGED_PAGE_CASES[] = {
    {"MiddleLeaf", {1, 1}, "abcdefgh", "rqponmlk"},
    {"LastLeaf", {2, 2}, "abcdefghijklmnop", ""},
    {"LastLeafOfAnInnerBranch", {1, 2}, "abcdefghij", "rqponm"},
    {"RightmostBranch", {2}, "abcdefghijkl", ""},
};

// Lets gtest print the case's name in place of its raw bytes.
void PrintTo(const DamagedPageCase& c, std::ostream* os) { *os << c.name; }

class DamagedPageScan : public ::testing::TestWithParam<DamagedPageCase> {};

TEST_P(DamagedPageScan, EitherEndStopsAtTheDamagedPageAndStaysThere) {
  const DamagedPageCase& c = GetParam();
  for (const Form form : {Form::Owning, Form::Borrowed}) {
    for (const bool back : {false, true}) {
      SCOPED_TRACE(std::string(back ? "backwards" : "forwards") + (form == Form::Borrowed ? ", borrowed" : ""));
      // Each combination gets its own tree, so nothing read or failed in one scan carries over to
      // the next.
      DamagedPageTree tree(c.path);
      TreeRange range = tree.range(KeyBound::unbounded(), KeyBound::unbounded()).take_value();
      EXPECT_EQ(scan_until_error(range, back, form),
                std::string(back ? c.backwards : c.forwards) + " | " + tree.corrupt());
      // A failed step is tried again, and fails again: the damaged page never reads as data.
      EXPECT_EQ(scan_until_error(range, back, form), " | " + tree.corrupt());
      // The other end still reaches the page from its side, and stops there too.
      EXPECT_EQ(scan_until_error(range, !back, form),
                std::string(back ? c.forwards : c.backwards) + " | " + tree.corrupt());
      // A checksum mismatch must not put the storage into its failed state; only a real I/O error
      // does that.
      EXPECT_FALSE(tree.store.pages->storage().io_failed());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RangeScanChecks, DamagedPageScan, ::testing::ValuesIn(DAMAGED_PAGE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RangeScanChecks, ABoundedSeekIntoTheDamagedLeafFailsTheRangeAndOthersReadAsEver) {
  DamagedPageTree tree;
  struct Case {
    KeyBound start;
    KeyBound end;
    // What a forward scan gives, or the error of the range's creation.
    std::string expected;
  };
  const Bytes c = key_of('c'), h = key_of('h'), i = key_of('i'), j = key_of('j'), k = key_of('k');
  // An end bound is sought at creation too, so ending at j fails at once although the scan would
  // begin at a. Ending before h stops in the leaf g, h, right beside the damaged one, and starting
  // after k begins right behind it; neither range touches the damage.
  const std::vector<Case> cases{
      {KeyBound::included(i), KeyBound::unbounded(), tree.corrupt()},
      {KeyBound::unbounded(), KeyBound::included(j), tree.corrupt()},
      {KeyBound::included(c), KeyBound::excluded(j), tree.corrupt()},
      {KeyBound::included(c), KeyBound::excluded(h), "cdefg | end"},
      {KeyBound::excluded(k), KeyBound::unbounded(), "lmnopqr | end"},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE("case " + std::to_string(n));
    Result<TreeRange, EngineError> range = tree.range(cases[n].start, cases[n].end);
    // An error from creation is compared without the " | " that scan_until_error adds, so the
    // first three cases pass only if creating the range fails, not a later step.
    EXPECT_EQ(range.is_err() ? range.error().display() : scan_until_error(range.value(), false), cases[n].expected);
  }
}

TEST(RangeScanChecks, DamagedRootFailsTheLazyBackCursorToo) {
  DamagedPageTree tree;
  const std::string corrupt = "DB corrupted: Page " + tree.root->root.debug_string() + " corrupted: checksum mismatch";
  TreeRange range = tree.range(KeyBound::unbounded(), KeyBound::unbounded()).take_value();
  ASSERT_FALSE(range.has_back_cursor());
  // The root is read again when the back cursor is built, after the cache lost it.
  test_support::damage_stored_page(tree.store, tree.root->root);
  // The second attempt tries to build the cursor again and must report the same damage, not an end
  // of the scan.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::optional<RangeEntry>, EngineError> back = range.next_back();
    ASSERT_TRUE(back.is_err());
    EXPECT_EQ(back.error().display(), corrupt);
  }
  // The front still works from the pages it read at creation, whereas a new range has to read the
  // root and fails.
  EXPECT_EQ(take(range, false), "a");
  EXPECT_FALSE(tree.range(KeyBound::unbounded(), KeyBound::unbounded()).is_ok());
}

}  // namespace
}  // namespace vorn
