#include "engine/tree_store/page_store/in_memory_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace vorn {
namespace {

// Readers on cache misses run beside the single writer; each reader must see a range
// either before or after a write to it, never a torn mix.
TEST(InMemoryBackend, ConcurrentReadersNeverSeeATornWrite) {
  InMemoryBackend backend;
  constexpr size_t LENGTH = 4096;
  backend.set_size(LENGTH).unwrap();
  std::thread writer([&] {
    for (int round = 1; round <= 200; ++round) {
      const std::vector<uint8_t> page(LENGTH, static_cast<uint8_t>(round));
      backend.write_at(0, page).unwrap();
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::vector<uint8_t> page(LENGTH);
      for (int round = 0; round < 200; ++round) {
        backend.read_at(0, page).unwrap();
        EXPECT_EQ(std::count(page.begin(), page.end(), page[0]), static_cast<std::ptrdiff_t>(LENGTH));
      }
    });
  }
  writer.join();
  for (std::thread& reader : readers) reader.join();
}

}  // namespace
}  // namespace vorn
