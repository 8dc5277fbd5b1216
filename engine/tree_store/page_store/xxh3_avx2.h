#pragma once

// XXH3-128 with seed 0 built for AVX2, which xxh3_checksum() calls for inputs past the
// short forms where the processor has it: a large value's page hashes in half the time
// or less. The hash is the same whichever way it is computed.
//
// Its source is the one file built with -mavx2, so it holds nothing another file could
// share (no templates, no inline functions of a header): no code built for AVX2 can be
// picked for a caller on a processor without it.

#include <cstddef>
#include <cstdint>

namespace vorn {

struct Xxh3Words {
  uint64_t low;
  uint64_t high;
};

Xxh3Words xxh3_128_avx2(const uint8_t* data, size_t size);

}  // namespace vorn
