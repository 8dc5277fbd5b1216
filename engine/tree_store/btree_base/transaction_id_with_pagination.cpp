#include "engine/tree_store/btree_base/transaction_id_with_pagination.h"

#include <string>

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"

namespace vorn {

std::array<uint8_t, TransactionIdWithPagination::SERIALIZED_SIZE> TransactionIdWithPagination::to_bytes() const {
  std::array<uint8_t, SERIALIZED_SIZE> out{};
  store_le<uint64_t>(out.data(), transaction_id);
  store_le<uint64_t>(out.data() + 8, chunk_index);
  return out;
}

// The id is read from the first eight bytes before the rest is looked at, so a key
// too short to hold it fails its range check, and any other wrong length fails as the
// conversion of the remainder into a fixed-size word.
TransactionIdWithPagination TransactionIdWithPagination::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) {
    internal_failure("range end index 8 out of range for slice of length " + std::to_string(bytes.size()));
  }
  VORN_CHECK(bytes.size() == SERIALIZED_SIZE, UNWRAP_TEXT);
  return TransactionIdWithPagination{load_le<uint64_t>(bytes.data()), load_le<uint64_t>(bytes.data() + 8)};
}

std::strong_ordering TransactionIdWithPagination::compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return from_bytes(a) <=> from_bytes(b);
}

}  // namespace vorn
