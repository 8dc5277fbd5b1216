/*
 * Implements the checked writes within a page: ranges are tested against the page size before
 * bytes change, and a failed test ends in an internal failure.
 */
#include "engine/tree_store/btree_base/page_bytes.h"

#include <cstring>
#include <limits>
#include <string>

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"

namespace vorn {

void range_failure(uint64_t start, uint64_t end, uint64_t length) {
  // Tested first because a range can be both reversed and past the end: 9 to 5 in 3 bytes is
  // reported as reversed.
  if (start > end) {
    internal_failure("slice index starts at " + std::to_string(start) + " but ends at " +
                     std::to_string(end));
  }
  internal_failure("range end index " + std::to_string(end) + " out of range for slice of length " +
                   std::to_string(length));
}

void write_offset(std::span<uint8_t> page, uint64_t position, uint64_t offset) {
  // Without this the cast below would cut 2^32 + 5 down to 5.
  VORN_CHECK(offset <= std::numeric_limits<uint32_t>::max(), UNWRAP_TEXT);
  store_le<uint32_t>(page, position, static_cast<uint32_t>(offset));
}

void move_bytes(std::span<uint8_t> page, uint64_t from, uint64_t to, uint64_t length) {
  // A sum that wraps past 64 bits comes out below its start and is rejected as reversed.
  check_range(from, from + length, page.size());
  check_range(to, to + length, page.size());
  if (length != 0 && from != to) std::memmove(page.data() + to, page.data() + from, length);
}

void copy_into(std::span<uint8_t> page, uint64_t position, std::span<const uint8_t> bytes) {
  check_range(position, position + bytes.size(), page.size());
  if (!bytes.empty()) std::memcpy(page.data() + position, bytes.data(), bytes.size());
}

}  // namespace vorn
