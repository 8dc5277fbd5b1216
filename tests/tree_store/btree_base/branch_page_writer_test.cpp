/*
 * Checks that a branch page comes out byte for byte the same whichever way it is built, and that
 * bad input ends in a known failure text or a declined copy. write_branch_page is the yardstick:
 * key-by-key BranchPageWriter output, SplitChildCopy and ChildCopy are compared with it over whole
 * 4096-byte pages. RandomBranch supplies keys and children and the old page, a BranchView over
 * that page feeds the copies, and shared helpers judge both copy types. The writer is built with
 * the first child, takes keys from index 0 upwards, and is then finished.
 */
#include "engine/tree_store/btree_base/branch_page_writer.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/base/little_endian.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "tests/support/test_seed.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using test_support::Bytes;
using test_support::hex;
using test_support::internal_failure_text;

const TreeShape VARIABLE{test_support::bytewise, std::nullopt, std::nullopt};
const BranchChild FIRST{PageNumber(0, 1, 0), Checksum{1, 2}};
const BranchChild SECOND{PageNumber(0, 2, 0), Checksum{3, 4}};

TEST(BranchWriter, NeedsAKeyAndAHeader) {
  Bytes page(64, 0);
  EXPECT_EQ(internal_failure_text([&] { BranchPageWriter(page, VARIABLE, 0, FIRST); }),
            "assertion failed: num_keys > 0");
  // The count is stored in two bytes, which hold at most 65535, so 65536 is refused instead of
  // being cut down to 0.
  EXPECT_EQ(internal_failure_text([&] { BranchPageWriter(page, VARIABLE, 65536, FIRST); }),
            UNWRAP_TEXT);
  Bytes tiny(3, 0);
  EXPECT_EQ(internal_failure_text([&] { BranchPageWriter(tiny, VARIABLE, 1, FIRST); }), UNWRAP_TEXT);
}

TEST(BranchWriter, KeysGoInOrderAndAllOfThemAreWritten) {
  Bytes page(128, 0);
  BranchPageWriter writer(page, VARIABLE, 2, FIRST);
  // Index 1 is within the count of 2, but index 0 is still due. The refused call leaves the writer
  // as it was: writing index 0 below still succeeds.
  EXPECT_EQ(internal_failure_text([&] { writer.write_key(hex("61"), SECOND, 1); }),
            "assertion `left == right` failed\n  left: 1\n right: 0");
  // Index 2 is both out of range and out of turn; the text shows that the range check comes first.
  EXPECT_EQ(internal_failure_text([&] { writer.write_key(hex("61"), SECOND, 2); }),
            "assertion failed: n < self.num_keys");
  writer.write_key(hex("61"), SECOND, 0);
  // finish compares the keys written with the keys announced, 1 against 2 here.
  EXPECT_EQ(internal_failure_text([&] { (void)writer.finish(); }),
            "assertion `left == right` failed\n  left: 1\n right: 2");
}

TEST(BranchWriter, FixedWidthKeyOfTheWrongLengthIsRefused) {
  Bytes page(128, 0);
  // Fixed-width pages store no end offsets and key i is found by multiplying, so a key of another
  // length would shift those after it.
  BranchPageWriter writer(page, TreeShape{test_support::bytewise, 4, std::nullopt}, 1, FIRST);
  EXPECT_EQ(internal_failure_text([&] { writer.write_key(hex("61 62 63"), SECOND, 0); }),
            "assertion `left == right` failed\n  left: 3\n right: 4");
}

TEST(BranchWriter, ChildAndKeyCountsMustMatch) {
  Bytes page(128, 0);
  const BranchChild children[] = {FIRST, SECOND};
  const Bytes key = hex("61");
  const std::span<const uint8_t> keys[] = {key, key};
  // Two keys separate three children, so the 2 children given are held against keys plus one.
  EXPECT_EQ(internal_failure_text([&] { (void)write_branch_page(page, VARIABLE, children, keys); }),
            "assertion `left == right` failed\n  left: 2\n right: 3");
}

TEST(BranchWriter, DataPastThePageIsRefused) {
  // 32 + 28 + 3 bytes do not fit in 62.
  Bytes page(62, 0);
  // With one key the child slots end at 32 + 24 = 56 and the end offset at 60, so both fit in 62
  // bytes; only the last key byte does not.
  const BranchChild children[] = {FIRST, SECOND};
  const Bytes key = hex("61 62 63");
  const std::span<const uint8_t> keys[] = {key};
  EXPECT_EQ(internal_failure_text([&] { (void)write_branch_page(page, VARIABLE, children, keys); }),
            "range end index 63 out of range for slice of length 62");
}

// A branch of `n` keys of random bytes (fixed width or up to 19 bytes), and its children.
struct RandomBranch {
  std::vector<Bytes> keys;
  std::vector<BranchChild> children;

  // n keys need n + 1 children. Each key is one random byte repeated to its length, the fixed
  // width or 0 to 19, so variable branches can contain empty keys.
  RandomBranch(std::mt19937_64& random, const TreeShape& shape, size_t n) {
    for (size_t i = 0; i <= n; ++i) {
      children.push_back(BranchChild{PageNumber::from_packed(random() & ((uint64_t{1} << 59) - 1)),
                                     Checksum{random(), random()}});
    }
    for (size_t i = 0; i < n; ++i)
      keys.emplace_back(shape.fixed_key_width ? *shape.fixed_key_width : random() % 20, uint8_t(random()));
  }
  // The spans point into keys, so they are good only while this branch lives.
  std::vector<std::span<const uint8_t>> key_spans() const { return {keys.begin(), keys.end()}; }
  // The page is cut to the end the writer returns, so dropping one byte from a fixed-key page
  // damages its last key; the truncation tests rely on that. The largest branch used, 60 variable
  // keys, needs at most 32 + 28 * 60 + 19 * 60 = 2852 bytes.
  Bytes page(const TreeShape& shape) const {
    Bytes page(4096, 0);
    page.resize(write_branch_page(page, shape, children, key_spans()));
    return page;
  }
};

// The whole-branch form writes what the writer writes key by key, for both key kinds.
TEST(BranchWriter, WholeBranchMatchesKeyByKeyWriting) {
  const uint64_t seed = test_support::test_seed();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const TreeShape shapes[] = {VARIABLE, {test_support::bytewise, 16, std::nullopt}};
  for (const TreeShape& shape : shapes) {
    for (int round = 0; round < 50; ++round) {
      const size_t n = 1 + random() % 60;
      const RandomBranch branch(random, shape, n);
      const std::vector<std::span<const uint8_t>> key_spans = branch.key_spans();
      // Both pages start with the same filler, so the full comparison also covers the bytes past
      // the end.
      Bytes whole(4096, 0x5A);
      Bytes stepwise(4096, 0x5A);
      const size_t end = write_branch_page(whole, shape, branch.children, key_spans);
      // The constructor takes child 0; each key then comes with the child to its right, so key j
      // goes with child j + 1.
      BranchPageWriter writer(stepwise, shape, n, branch.children[0]);
      for (size_t j = 0; j < n; ++j) writer.write_key(key_spans[j], branch.children[j + 1], j);
      EXPECT_EQ(end, writer.finish());
      ASSERT_EQ(whole, stepwise) << n << " keys";
    }
  }
}

// What both copies promise: byte for byte, and nothing past their end, what the whole
// writer writes for `children` and `keys`.
template <class Copy>
void expect_written_as_the_whole_writer(const Copy& copy, size_t num_keys, const TreeShape& shape,
                                        const std::vector<BranchChild>& children,
                                        const std::vector<std::span<const uint8_t>>& keys) {
  Bytes expected(4096, 0x5A);
  const size_t expected_end = write_branch_page(expected, shape, children, keys);
  EXPECT_EQ(copy.num_keys(), num_keys);
  EXPECT_EQ(copy.size(), expected_end);
  Bytes written(4096, 0x5A);
  EXPECT_EQ(copy.write(written), expected_end);
  // A fatal failure here leaves only this helper, not the calling test, so callers must look at
  // HasFatalFailure afterwards.
  ASSERT_EQ(written, expected);
}

// `declines` is asked of a variable-key branch of three keys, `good`, with its key
// offsets damaged in each way the checked path reports.
template <class Declines>
void expect_damaged_offsets_declined(const Bytes& good, Declines&& declines) {
  // Key offsets start at 32 + 24 * 3 = 104.
  Bytes backwards = good;
  // The three end offsets sit at 104, 108 and 112, and key bytes start at 116. Key 1 is made to
  // end one byte before key 0: if key 0 ends at 120, key 1 ends at 119.
  store_le<uint32_t>(backwards.data() + 104 + 4, load_le<uint32_t>(backwards.data() + 104) - 1);
  EXPECT_TRUE(declines(backwards)) << "an offset running backwards";
  Bytes past = good;
  // The last key's end goes one past the page; an end equal to the page size is valid, as in the
  // undamaged page.
  store_le<uint32_t>(past.data() + 112, static_cast<uint32_t>(past.size() + 1));
  EXPECT_TRUE(declines(past)) << "an offset past the page";
  Bytes before_keys = good;
  store_le<uint32_t>(before_keys.data() + 104, 100);
  EXPECT_TRUE(declines(before_keys)) << "an offset inside the slots";
  // Cut at 110, the page holds the offset of key 0 but only half of the next one.
  const Bytes truncated(good.begin(), good.begin() + 110);
  EXPECT_TRUE(declines(truncated)) << "slots past the page";
}

// A page one byte too short for the copy is a range failure.
template <class Copy>
void expect_short_page_out_of_range(const Copy& copy) {
  Bytes short_page(copy.size() - 1, 0);
  EXPECT_EQ(internal_failure_text([&] { (void)copy.write(short_page); }),
            "range end index " + std::to_string(copy.size()) + " out of range for slice of length " +
                std::to_string(copy.size() - 1));
}

// The split-child copy writes, byte for byte and nothing past its end, what the whole
// writer writes for the same children and keys: every child position, separators empty,
// short and long, both key kinds.
TEST(SplitChildCopy, MatchesTheWholeWriterAtEveryChild) {
  const uint64_t seed = test_support::test_seed();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const TreeShape shapes[] = {VARIABLE, {test_support::bytewise, 16, std::nullopt}};
  for (const TreeShape& shape : shapes) {
    for (const size_t n : {1, 2, 7, 60}) {
      const RandomBranch old(random, shape, n);
      const Bytes old_page = old.page(shape);
      const BranchView view(old_page, shape);
      // Index n, the last child, is included; its separator goes after all the old keys.
      for (size_t index = 0; index <= n; ++index) {
        for (const size_t separator_length : {0, 1, 16, 33}) {
          if (shape.fixed_key_width && separator_length != *shape.fixed_key_width) continue;
          SCOPED_TRACE(std::to_string(n) + " keys, child " + std::to_string(index) + ", separator of " +
                       std::to_string(separator_length));
          const Bytes separator(separator_length, uint8_t(random()));
          const BranchChild left{PageNumber::from_packed(random() & 0xFFFFFF), Checksum{random(), random()}};
          const BranchChild right{PageNumber::from_packed(random() & 0xFFFFFF), Checksum{random(), random()}};
          std::vector<BranchChild> children = old.children;
          // Two children take the place of one: right takes its slot, then left is inserted before
          // it. Children A B C with index 1 become A, left, right, C.
          children[index] = right;
          children.insert(children.begin() + index, left);
          std::vector<std::span<const uint8_t>> keys = old.key_spans();
          // The separator stands between left and right, so it takes the split child's index: keys
          // a b with index 1 become a, separator, b.
          keys.insert(keys.begin() + index, separator);

          const std::optional<SplitChildCopy> copy = SplitChildCopy::of(view, index, left, separator, right);
          ASSERT_TRUE(copy.has_value());
          expect_written_as_the_whole_writer(*copy, n + 1, shape, children, keys);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

// Where the copy cannot be made directly it declines, and the checked path reports the
// fault; a page too short for the copy is a range failure.
TEST(SplitChildCopy, DeclinesWhatTheCheckedPathMustReport) {
  std::mt19937_64 random(7);
  const RandomBranch old(random, VARIABLE, 3);
  const Bytes good = old.page(VARIABLE);
  const Bytes separator = hex("61");
  const auto declines = [&](const Bytes& page, const TreeShape& shape, size_t index, const Bytes& key) {
    return !SplitChildCopy::of(BranchView(page, shape), index, FIRST, key, SECOND).has_value();
  };
  // Three keys make children 0 to 3, so index 3 is the last valid one. Accepting it also shows
  // that the page is good before it is damaged.
  EXPECT_FALSE(declines(good, VARIABLE, 3, separator));
  EXPECT_TRUE(declines(good, VARIABLE, 4, separator)) << "past the last child";

  expect_damaged_offsets_declined(good, [&](const Bytes& page) { return declines(page, VARIABLE, 1, separator); });

  const TreeShape fixed{test_support::bytewise, 4, std::nullopt};
  const Bytes fixed_page = RandomBranch(random, fixed, 3).page(fixed);
  EXPECT_FALSE(declines(fixed_page, fixed, 0, hex("61 62 63 64")));
  EXPECT_TRUE(declines(fixed_page, fixed, 0, separator)) << "a separator of the wrong width";
  // The page ends with its last key, at 32 + 24 * 3 + 4 * 3 = 116. Without the final byte key 2 no
  // longer fits.
  const Bytes fixed_truncated(fixed_page.begin(), fixed_page.end() - 1);
  EXPECT_TRUE(declines(fixed_truncated, fixed, 0, hex("61 62 63 64"))) << "keys past the page";

  const std::optional<SplitChildCopy> copy = SplitChildCopy::of(BranchView(good, VARIABLE), 0, FIRST, separator, SECOND);
  ASSERT_TRUE(copy.has_value());
  expect_short_page_out_of_range(*copy);
}

// A copy with one child replaced writes what the whole writer writes for the same
// children and keys, at every child, for variable and fixed keys; the unused header
// bytes of the old branch are not carried over.
TEST(ChildCopy, MatchesTheWholeWriterAtEveryChild) {
  const uint64_t seed = test_support::test_seed();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const TreeShape shapes[] = {VARIABLE, {test_support::bytewise, 16, std::nullopt}};
  for (const TreeShape& shape : shapes) {
    for (const size_t n : {1, 2, 7, 60}) {
      const RandomBranch old(random, shape, n);
      Bytes old_page = old.page(shape);
      // Bytes 2 and 3 hold the key count and checksums start at 8. The marker in the bytes between
      // and around would break the comparison if the old header were copied as a block.
      for (const size_t unused : {1, 4, 5, 6, 7}) old_page[unused] = 0xEE;
      const BranchView view(old_page, shape);
      for (size_t index = 0; index <= n; ++index) {
        SCOPED_TRACE(std::to_string(n) + " keys, child " + std::to_string(index));
        const BranchChild child{PageNumber::from_packed(random() & 0xFFFFFF), Checksum{random(), random()}};
        std::vector<BranchChild> children = old.children;
        // Replacing a child changes neither the keys nor the number of children, so the copy must
        // keep n keys and the old size.
        children[index] = child;
        const std::vector<std::span<const uint8_t>> keys = old.key_spans();

        const std::optional<ChildCopy> copy = ChildCopy::of(view, index, child);
        ASSERT_TRUE(copy.has_value());
        expect_written_as_the_whole_writer(*copy, n, shape, children, keys);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Where the copy cannot be made directly it declines, and the checked path reports the
// fault; a page too short for the copy is a range failure.
TEST(ChildCopy, DeclinesWhatTheCheckedPathMustReport) {
  std::mt19937_64 random(8);
  const RandomBranch old(random, VARIABLE, 3);
  const Bytes good = old.page(VARIABLE);
  const auto declines = [&](const Bytes& page, const TreeShape& shape, size_t index) {
    return !ChildCopy::of(BranchView(page, shape), index, FIRST).has_value();
  };
  EXPECT_FALSE(declines(good, VARIABLE, 3));
  EXPECT_TRUE(declines(good, VARIABLE, 4)) << "past the last child";

  // Child 1 lies between keys 0 and 1, yet a bad end offset of key 2 must also make the copy
  // decline.
  expect_damaged_offsets_declined(good, [&](const Bytes& page) { return declines(page, VARIABLE, 1); });

  const TreeShape fixed{test_support::bytewise, 4, std::nullopt};
  const Bytes fixed_page = RandomBranch(random, fixed, 3).page(fixed);
  EXPECT_FALSE(declines(fixed_page, fixed, 0));
  const Bytes fixed_truncated(fixed_page.begin(), fixed_page.end() - 1);
  EXPECT_TRUE(declines(fixed_truncated, fixed, 0)) << "keys past the page";

  const std::optional<ChildCopy> copy = ChildCopy::of(BranchView(good, VARIABLE), 0, FIRST);
  ASSERT_TRUE(copy.has_value());
  expect_short_page_out_of_range(*copy);
}

}  // namespace
}  // namespace vorn
