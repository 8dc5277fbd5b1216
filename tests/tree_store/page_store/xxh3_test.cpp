#include "engine/tree_store/page_store/xxh3.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/tree_store/page_store/xxh3_avx2.h"
#include "tests/support/test_seed.h"

namespace vorn {
namespace {

// Lengths on both sides of XXH3's short forms, of its 1 KiB stripes and of a page, and
// a large value's page.
const size_t LENGTHS[] = {0, 1, 16, 17, 128, 129, 240, 241, 1023, 1024, 1025, 4096, 65536 + 3, (size_t{3} << 20) + 1};

// The stored checksum is libxxhash's XXH3-128 with seed 0, low word first, however this
// build computes it: in its own inlined form or, where the processor has AVX2, in the
// form built for it.
TEST(Xxh3Checksum, IsLibxxhashsHashOfTheBytesForEveryLength) {
  const uint64_t seed = test_support::test_seed();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const bool avx2 = __builtin_cpu_supports("avx2");
  for (const size_t length : LENGTHS) {
    SCOPED_TRACE("length " + std::to_string(length));
    std::vector<uint8_t> bytes(length);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    const XXH128_hash_t reference = XXH3_128bits_withSeed(bytes.data(), bytes.size(), 0);
    const Checksum checksum = xxh3_checksum(bytes);
    EXPECT_EQ(checksum.low, reference.low64);
    EXPECT_EQ(checksum.high, reference.high64);
    if (avx2) {
      const Xxh3Words words = xxh3_128_avx2(bytes.data(), bytes.size());
      EXPECT_EQ(words.low, reference.low64);
      EXPECT_EQ(words.high, reference.high64);
    }
  }
}

}  // namespace
}  // namespace vorn
