/*
 * Converts checksums to and from their stored bytes; both directions must keep the same offsets.
 */
#include "engine/tree_store/page_store/checksum.h"

#include "engine/base/little_endian.h"

namespace vorn {

Checksum Checksum::from_le_bytes(std::span<const uint8_t> bytes) {
  return Checksum{load_le<uint64_t>(bytes, 0), load_le<uint64_t>(bytes, 8)};
}

void Checksum::to_le_bytes(std::span<uint8_t> out) const {
  // CHECKSUM_PENDING (999) comes out as E7 03, then fourteen zero bytes.
  store_le<uint64_t>(out, 0, low);
  store_le<uint64_t>(out, 8, high);
}

}  // namespace vorn
