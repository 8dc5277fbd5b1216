#include "engine/tree_store/page_store/xxh3.h"

#include <xxhash.h>

namespace vorn {

Checksum xxh3_checksum(std::span<const uint8_t> bytes) {
  const XXH128_hash_t hash = XXH3_128bits_withSeed(bytes.data(), bytes.size(), 0);
  return Checksum{hash.low64, hash.high64};
}

}  // namespace vorn
