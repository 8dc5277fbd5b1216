#pragma once

// 128-bit page and slot checksums: XXH3-128 with seed 0, stored as two little-endian
// words, low word first.

#include <cstdint>
#include <span>

namespace vorn {

struct Checksum {
  uint64_t low = 0;
  uint64_t high = 0;

  static constexpr Checksum from_u64(uint64_t value) { return Checksum{value, 0}; }
  // Reads 16 bytes, low word first; the span must hold them.
  static Checksum from_le_bytes(std::span<const uint8_t> bytes);
  void to_le_bytes(std::span<uint8_t> out) const;

  friend constexpr bool operator==(const Checksum&, const Checksum&) = default;
};

// Written where a page changed in the running write transaction is referenced; the real
// checksum is computed at commit.
inline constexpr Checksum CHECKSUM_PENDING = Checksum::from_u64(999);

}  // namespace vorn
