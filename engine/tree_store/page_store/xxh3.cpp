#include "engine/tree_store/page_store/xxh3.h"

// The implementation from the header, compiled into this file: inlined and specialised
// here, a page hashes markedly faster than through the shared library's call.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "engine/tree_store/page_store/xxh3_avx2.h"

namespace vorn {

namespace {

// Inputs up to this length take XXH3's scalar forms, which no vector unit speeds up.
constexpr size_t SHORT_INPUT = 240;

// Asked once, as the program loads: a function-local static is made under a guard that a
// child of fork() would wait on for ever had another thread been making it.
const bool HAS_AVX2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace

Checksum xxh3_checksum(std::span<const uint8_t> bytes) {
  if (bytes.size() > SHORT_INPUT && HAS_AVX2) {
    const Xxh3Words hash = xxh3_128_avx2(bytes.data(), bytes.size());
    return Checksum{hash.low, hash.high};
  }
  const XXH128_hash_t hash = XXH3_128bits_withSeed(bytes.data(), bytes.size(), 0);
  return Checksum{hash.low64, hash.high64};
}

}  // namespace vorn
