/*
 * Checks the lowest level of leaf writing, which encodes pairs into a buffer the caller provides.
 * The stepwise writer is told the number of pairs and the total of key bytes at construction,
 * takes the pairs one by one, and confirms both figures when finished. Most tests break one of
 * these promises and check which call notices and with what text. The last two hold the whole-leaf
 * function to the same bytes and the same failure as the stepwise writer.
 */
#include "engine/tree_store/btree_base/leaf_page_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/test_seed.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using test_support::Bytes;
using test_support::hex;
using test_support::internal_failure_text;

const TreeShape VARIABLE{test_support::bytewise, std::nullopt, std::nullopt};

TEST(LeafWriter, FixedWidthOfTheWrongLengthIsRefusedBeforeAnyByteIsWritten) {
  const struct {
    const char* name;
    TreeShape shape;
    Bytes key;
    Bytes value;
  } cases[] = {
      {"key", {test_support::bytewise, 5, std::nullopt}, Bytes(4, 1), Bytes(2, 2)},
      {"value", {test_support::bytewise, std::nullopt, 8}, Bytes(4, 1), Bytes(9, 2)},
      {"empty key", {test_support::bytewise, 16, std::nullopt}, {}, Bytes(2, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes page(64, 0xEE);
    LeafPageWriter writer(page, c.shape, 1, c.key.size());
    // Taken after construction, which already writes the header, so the comparison covers the
    // append alone.
    const Bytes after_header = page;
    // Searching backwards from position 0 can match just at the start, so a result of 0 means the
    // text begins this way. The lengths that follow differ from case to case and are left out.
    EXPECT_EQ(internal_failure_text([&] { writer.append_pair(c.key, c.value); })
                  .rfind("assertion `left == right` failed", 0),
              0u);
    EXPECT_EQ(page, after_header);
  }
}

// Keys start at 4 + 8 = 12. With 3 bytes provisioned they should end at 15 but end at 14, which
// would leave a gap before the values, so finish refuses.
TEST(LeafWriter, KeysShortOfTheProvisionedBytesFailTheCompletionCheck) {
  Bytes page(64, 0);
  LeafPageWriter writer(page, VARIABLE, 1, 3);
  writer.append_pair(hex("61 62"), hex("01"));
  EXPECT_EQ(internal_failure_text([&] { (void)writer.finish(); }),
            "assertion `left == right` failed\n  left: 14\n right: 15");
}

// Values are placed right after the provisioned key bytes: here keys have bytes 20 and 21 and the
// first value sits at 22. A third key byte would overwrite it, so this is caught in the append and
// not left to finish.
TEST(LeafWriter, KeysPastTheProvisionedBytesFailAtTheirAppend) {
  Bytes page(64, 0);
  LeafPageWriter writer(page, VARIABLE, 2, 2);
  writer.append_pair(hex("61"), hex("01"));
  EXPECT_EQ(internal_failure_text([&] { writer.append_pair(hex("62 63"), hex("02")); }),
            "assertion failed: written_key_len <= self.provisioned_key_bytes");
}

TEST(LeafWriter, MissingOrExtraPairsFail) {
  Bytes page(64, 0);
  LeafPageWriter short_writer(page, VARIABLE, 2, 1);
  short_writer.append_pair(hex("61"), hex("01"));
  EXPECT_EQ(internal_failure_text([&] { (void)short_writer.finish(); }),
            "assertion `left == right` failed\n  left: 1\n right: 2");

  // Two key bytes are provisioned although one pair is announced, so the second key would fit its
  // budget and the pair count alone refuses it.
  LeafPageWriter full_writer(page, VARIABLE, 1, 2);
  full_writer.append_pair(hex("61"), hex("01"));
  EXPECT_EQ(internal_failure_text([&] { full_writer.append_pair(hex("62"), hex("02")); }),
            "assertion failed: self.pairs_written < self.num_pairs");
}

TEST(LeafWriter, DataPastThePageIsRefused) {
  // 4 + 8 + 1 + 10 bytes do not fit in 20.
  Bytes page(20, 0);
  LeafPageWriter writer(page, VARIABLE, 1, 1);
  EXPECT_EQ(internal_failure_text([&] { writer.append_pair(hex("61"), Bytes(10, 3)); }),
            "range end index 23 out of range for slice of length 20");
}

// The count is stored in 16 bits, so 65536 is one too many, and a 3-byte page cannot hold the
// 4-byte header. Both fail in the constructor, before any pair is given.
TEST(LeafWriter, CountsAboveAPageOrHeaderlessPagesAreRefused) {
  Bytes page(64, 0);
  EXPECT_EQ(internal_failure_text([&] { LeafPageWriter(page, VARIABLE, 65536, 0); }), UNWRAP_TEXT);
  Bytes tiny(3, 0);
  EXPECT_EQ(internal_failure_text([&] { LeafPageWriter(tiny, VARIABLE, 1, 0); }), UNWRAP_TEXT);
}

// The data takes 4 + 8 + 1 + 1 = 14 of 32 bytes. The other 18 and byte 1 keep what the buffer
// held, so a caller that wants zeros there has to provide them.
TEST(LeafWriter, LeavesByteOneAndTheBytesAfterTheDataAlone) {
  Bytes page(32, 0xAB);
  const Bytes key = hex("61");
  const Bytes value = hex("01");
  const LeafPair pairs[] = {{key, value}};
  EXPECT_EQ(write_leaf_page(page, VARIABLE, pairs), 14u);
  EXPECT_EQ(page[1], 0xAB);
  EXPECT_EQ(Bytes(page.begin() + 14, page.end()), Bytes(18, 0xAB));
}

// The whole-leaf form writes what the writer writes pair by pair, for every kind of
// shape, and leaves the same bytes alone.
TEST(LeafWriter, WholeLeafMatchesPairByPairWriting) {
  const uint64_t seed = test_support::test_seed();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const TreeShape shapes[] = {VARIABLE,
                              {test_support::bytewise, 8, std::nullopt},
                              {test_support::bytewise, std::nullopt, 24},
                              {test_support::bytewise, 5, 3}};
  for (const TreeShape& shape : shapes) {
    for (int round = 0; round < 50; ++round) {
      std::vector<Bytes> keys;
      std::vector<Bytes> values;
      // From 0 to 39 pairs, so the empty leaf is included. The largest case needs 4 + 39 * (8 + 11
      // + 29) = 1876 bytes, well within the 4096-byte buffers.
      const size_t n = random() % 40;
      for (size_t i = 0; i < n; ++i) {
        // Keys are drawn unsorted and may repeat; both ways of writing take pairs in the order
        // given and leave sorting to the caller.
        keys.emplace_back(shape.fixed_key_width ? *shape.fixed_key_width : random() % 12, uint8_t(random()));
        values.emplace_back(shape.fixed_value_width ? *shape.fixed_value_width : random() % 30, uint8_t(random()));
      }
      std::vector<LeafPair> pairs;
      uint64_t key_bytes = 0;
      for (size_t i = 0; i < n; ++i) {
        pairs.push_back(LeafPair{keys[i], values[i]});
        // The stepwise writer needs this total before its first pair, because it decides where the
        // values begin.
        key_bytes += keys[i].size();
      }
      // The same filler in both buffers means that a byte written by one form and left alone by
      // the other shows up as a difference.
      Bytes whole(4096, 0xC3);
      Bytes stepwise(4096, 0xC3);
      const size_t end = write_leaf_page(whole, shape, pairs);
      LeafPageWriter writer(stepwise, shape, n, key_bytes);
      for (const LeafPair& pair : pairs) writer.append_pair(pair.key, pair.value);
      EXPECT_EQ(end, writer.finish());
      ASSERT_EQ(whole, stepwise) << "shape keys " << shape.fixed_key_width.value_or(0) << " values "
                                 << shape.fixed_value_width.value_or(0) << ", " << n << " pairs";
    }
  }
}

// A leaf that does not fit fails as the pair-by-pair writer does.
TEST(LeafWriter, WholeLeafPastThePageFailsAsTheWriterDoes) {
  const Bytes key = hex("61 62");
  const Bytes value = Bytes(20, 7);
  const LeafPair pairs[] = {{key, value}, {key, value}};
  Bytes whole(40, 0);
  Bytes stepwise(40, 0);
  // The first value would already end at 4 + 16 + 4 + 20 = 44, past the 40 bytes, so the first
  // append fails. Its text is recorded here as the expectation for the whole-leaf form.
  const std::string expected = internal_failure_text([&] {
    LeafPageWriter writer(stepwise, VARIABLE, 2, 4);
    for (const LeafPair& pair : pairs) writer.append_pair(pair.key, pair.value);
  });
  // Without this, two empty texts would count as agreement.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(internal_failure_text([&] { (void)write_leaf_page(whole, VARIABLE, pairs); }), expected);
}

}  // namespace
}  // namespace vorn
