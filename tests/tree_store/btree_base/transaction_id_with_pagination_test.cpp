/*
 * Pins the 16-byte stored form of TransactionIdWithPagination and the order of two such keys. The
 * comparison works on stored bytes but must follow the numeric values, transaction first and chunk
 * second. Keys of a wrong length must fail on either side of a comparison.
 */
#include "engine/tree_store/btree_base/transaction_id_with_pagination.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/failure_text.h"

namespace vorn {
namespace {

using test_support::failure_text;
using Bytes = std::vector<uint8_t>;

Bytes stored(uint64_t transaction_id, uint64_t chunk_index) {
  const auto bytes = TransactionIdWithPagination{transaction_id, chunk_index}.to_bytes();
  return Bytes(bytes.begin(), bytes.end());
}

TEST(TransactionIdWithPagination, StoresTwoLittleEndianWords) {
  EXPECT_EQ(stored(0x0102, 3), (Bytes{0x02, 0x01, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0}));
  // A round trip passes with any reversible layout, so the literal above is what fixes the byte
  // order.
  const TransactionIdWithPagination key{0xFEDCBA9876543210, 0x0123456789ABCDEF};
  EXPECT_EQ(TransactionIdWithPagination::from_bytes(key.to_bytes()), key);
}

TEST(TransactionIdWithPagination, OrdersByTransactionThenChunkNumerically) {
  EXPECT_EQ(TransactionIdWithPagination::compare(stored(1, 500), stored(2, 0)), std::strong_ordering::less);
  // In little-endian form 256 starts with 00 01 and 2 with 02 00, so a plain bytewise comparison
  // would put 256 first.
  EXPECT_EQ(TransactionIdWithPagination::compare(stored(256, 0), stored(2, 0)), std::strong_ordering::greater);
  EXPECT_EQ(TransactionIdWithPagination::compare(stored(7, 256), stored(7, 2)), std::strong_ordering::greater);
  EXPECT_EQ(TransactionIdWithPagination::compare(stored(7, 2), stored(7, 2)), std::strong_ordering::equal);
}

TEST(TransactionIdWithPagination, KeysOfAnotherLengthAreInternalFailures) {
  struct Case {
    size_t length;
    std::string failure;
  };
  // Below eight bytes the first word cannot be sliced. From eight on it can, but the rest must be
  // exactly eight bytes, and here it is 0, 7 or 9.
  const std::vector<Case> cases = {
      {0, "range end index 8 out of range for slice of length 0"},
      {7, "range end index 8 out of range for slice of length 7"},
      {8, UNWRAP_TEXT},
      {15, UNWRAP_TEXT},
      {17, UNWRAP_TEXT},
  };
  const Bytes good = stored(1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    const Bytes bad(c.length);
    // The bad key is tried on both sides, since a check on just one operand would pass half of
    // these.
    EXPECT_EQ(failure_text([&] { (void)TransactionIdWithPagination::compare(bad, good); }), c.failure);
    EXPECT_EQ(failure_text([&] { (void)TransactionIdWithPagination::compare(good, bad); }), c.failure);
  }
}

}  // namespace
}  // namespace vorn
