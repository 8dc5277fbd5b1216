#include "engine/tree_store/page_store/xxh3_avx2.h"

// Built with -mavx2 (CMakeLists.txt), which makes libxxhash's header take its AVX2 form.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace vorn {

Xxh3Words xxh3_128_avx2(const uint8_t* data, size_t size) {
  const XXH128_hash_t hash = XXH3_128bits_withSeed(data, size, 0);
  return Xxh3Words{hash.low64, hash.high64};
}

}  // namespace vorn
