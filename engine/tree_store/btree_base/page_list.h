#pragma once

// The value of the page-list system tables: a little-endian u16 count, then that many
// packed page numbers (one little-endian u64 each). Writers reserve a list at its full
// capacity and fill it in place, so a stored list may run on past its last page number;
// those bytes are zero and are not read.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/page_store/page_number.h"

namespace vorn {

struct PageList {
  static constexpr uint64_t COUNT_SIZE = 2;
  static constexpr uint64_t ENTRY_SIZE = 8;
  // Chunks that commit writes into "data_pages_unreachable" and "data_pages_allocated".
  static constexpr uint64_t DATA_CHUNK_CAPACITY = 400;
  // Chunks of "system_pages_unreachable", written through the system catalog.
  static constexpr uint64_t SYSTEM_CHUNK_CAPACITY = 200;

  // The bytes of a list of `capacity` page numbers: 3202 for 400, 1602 for 200.
  static constexpr uint64_t stored_length(uint64_t capacity) { return COUNT_SIZE + ENTRY_SIZE * capacity; }

  // The page numbers of a stored list, in their stored order. The list comes from the
  // file, so it is checked: Corrupt when it cannot hold its count, when the count says
  // more than its bytes hold, or when a page number has an order no page can have.
  static Result<std::vector<PageNumber>, EngineError> read(std::span<const uint8_t> bytes);

  // A reserved list being filled in place: the count starts at 0 and rises with each
  // page appended. The value must be longer than its count (InternalFailure otherwise).
  class Filler {
   public:
    explicit Filler(std::span<uint8_t> value);
    // InternalFailure when the list is full.
    void append(PageNumber page);
    uint64_t count() const { return count_; }
    uint64_t capacity() const { return (value_.size() - COUNT_SIZE) / ENTRY_SIZE; }

   private:
    std::span<uint8_t> value_;
    uint64_t count_ = 0;
  };
};

}  // namespace vorn
