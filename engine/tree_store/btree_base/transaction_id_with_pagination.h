#pragma once

// The key of the page-list system tables: the id of the commit that wrote the entry,
// then the index of the chunk among that commit's entries in the table. Stored as 16
// bytes, two little-endian u64 words in that order.

#include <array>
#include <compare>
#include <cstdint>
#include <span>

namespace vorn {

struct TransactionIdWithPagination {
  static constexpr size_t SERIALIZED_SIZE = 16;

  uint64_t transaction_id = 0;
  uint64_t chunk_index = 0;

  std::array<uint8_t, SERIALIZED_SIZE> to_bytes() const;
  // Fails with InternalFailure unless `bytes` is exactly 16 bytes long.
  static TransactionIdWithPagination from_bytes(std::span<const uint8_t> bytes);

  // The order of the page-list trees: by transaction id, then by chunk index. Both keys
  // must be exactly 16 bytes (InternalFailure otherwise).
  static std::strong_ordering compare(std::span<const uint8_t> a, std::span<const uint8_t> b);

  friend auto operator<=>(const TransactionIdWithPagination&, const TransactionIdWithPagination&) = default;
};

}  // namespace vorn
