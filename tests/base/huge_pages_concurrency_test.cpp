#include "engine/base/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace vorn {
namespace {

// Large buffers go on whichever thread drops them last and come back on another: a kept
// mapping must reach exactly one of the threads that ask for its shape, and come back
// zero-filled to it, and the kept bytes stay within their bound throughout.
TEST(KeptHugeMappingsConcurrency, AKeptMappingGoesToOneThreadAtATime) {
  const size_t lengths[] = {HUGE_PAGE_SIZE, 2 * HUGE_PAGE_SIZE};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&lengths, t] {
      for (int i = 0; i < 200; ++i) {
        const size_t length = lengths[(t + i) % 2];
        uint8_t* start = map_huge(16, length);
        uint8_t* bytes = start + 16;
        for (size_t j = 0; j < length; j += 4096) ASSERT_EQ(bytes[j], 0) << "thread " << t << " round " << i;
        for (size_t j = 0; j < length; j += 4096) bytes[j] = static_cast<uint8_t>(t + 1);
        for (size_t j = 0; j < length; j += 4096) ASSERT_EQ(bytes[j], static_cast<uint8_t>(t + 1));
        unmap_huge(start, 16, length);
        ASSERT_LE(kept_huge_bytes(), KEPT_HUGE_BYTES);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace vorn
