#include "engine/tree_store/page_store/xxh3.h"

// The implementation from the header, compiled into this file: inlined and specialised
// here, a page hashes markedly faster than through the shared library's call.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace vorn {

Checksum xxh3_checksum(std::span<const uint8_t> bytes) {
  const XXH128_hash_t hash = XXH3_128bits_withSeed(bytes.data(), bytes.size(), 0);
  return Checksum{hash.low64, hash.high64};
}

}  // namespace vorn
