#pragma once

// Bounds-checked access to the bytes of one tree page. Every offset and length read
// from a page is untrusted: these helpers turn a reversed range or one past the page
// end into InternalFailure before any byte is touched.

#include <cstdint>
#include <optional>
#include <span>

#include "engine/base/little_endian.h"

namespace vorn {

// A [start, end) range of page offsets.
struct PageRange {
  size_t start = 0;
  size_t end = 0;

  size_t length() const { return end - start; }
  friend bool operator==(const PageRange&, const PageRange&) = default;
};

// The failure of check_range, kept out of line so the checks stay cheap on the lookup path.
[[noreturn]] void range_failure(uint64_t start, uint64_t end, uint64_t length);

// Fails unless start <= end <= length.
inline void check_range(uint64_t start, uint64_t end, uint64_t length) {
  if (start > end || end > length) [[unlikely]] range_failure(start, end, length);
}

// The bytes [start, end) of `page`, checked as above.
inline std::span<const uint8_t> page_slice(std::span<const uint8_t> page, uint64_t start,
                                           uint64_t end) {
  check_range(start, end, page.size());
  return page.subspan(start, end - start);
}
inline std::span<uint8_t> page_slice(std::span<uint8_t> page, uint64_t start, uint64_t end) {
  check_range(start, end, page.size());
  return page.subspan(start, end - start);
}

// The stored u32 at `position`; empty when its four bytes do not lie wholly inside the page.
inline std::optional<uint64_t> read_offset(std::span<const uint8_t> page, uint64_t position) {
  if (position > page.size() || page.size() - position < sizeof(uint32_t)) return std::nullopt;
  return load_le<uint32_t>(page.data() + position);
}

// Asks the processor to start loading the cache lines of [start, end), clipped to the
// page, so that a search that then hops around in them waits for one line at a time
// less often. Reads nothing itself.
inline void prefetch_lines(std::span<const uint8_t> page, uint64_t start, uint64_t end) {
  if (end > page.size()) end = page.size();
  for (uint64_t at = start; at < end; at += 64) __builtin_prefetch(page.data() + at);
}

// Stores `offset` as a u32 at `position`. An offset above 32 bits or a slot outside the
// page is an internal failure.
void write_offset(std::span<uint8_t> page, uint64_t position, uint64_t offset);

// Moves [from, from + length) to start at `to`; the ranges may overlap. Both must lie
// inside the page.
void move_bytes(std::span<uint8_t> page, uint64_t from, uint64_t to, uint64_t length);

// Copies `bytes` to start at `position`, which must leave them inside the page.
void copy_into(std::span<uint8_t> page, uint64_t position, std::span<const uint8_t> bytes);

}  // namespace vorn
