#include "engine/tree_store/page_store/page_buffer_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace vorn {
namespace {

// Blocks taken on one thread and given back on another, as page buffers are.
TEST(PageBufferPoolConcurrency, ThreadsAllocateAndReleaseConcurrently) {
  constexpr size_t SIZE = 16 + 4096;
  PageBufferPool pool(SIZE);
  std::vector<std::thread> threads;
  std::vector<std::vector<uint8_t*>> handed(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto* block = static_cast<uint8_t*>(pool.allocate());
        block[0] = static_cast<uint8_t>(t + 1);
        handed[t].push_back(block);
        if (i % 3 == 0) {
          pool.release(handed[t].back());
          handed[t].pop_back();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  threads.clear();
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread gives back another thread's blocks.
      for (uint8_t* block : handed[(t + 1) % 4]) {
        EXPECT_EQ(block[0], static_cast<uint8_t>((t + 1) % 4 + 1));
        pool.release(block);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(pool.chunks(), 1u);
}

// Page buffers are freed by whichever thread drops the last reference: readers beside
// the writer. Blocks handed out again must never be shared between two threads.
TEST(PageBufferPoolConcurrency, ReusedBlocksAreNeverHandedToTwoThreads) {
  constexpr size_t SIZE = 16 + 4096;
  PageBufferPool pool(SIZE);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 3000; ++i) {
        auto* block = static_cast<uint8_t*>(pool.allocate());
        for (size_t j = 0; j < SIZE; j += 512) block[j] = static_cast<uint8_t>(t + 1);
        for (size_t j = 0; j < SIZE; j += 512) ASSERT_EQ(block[j], static_cast<uint8_t>(t + 1));
        pool.release(block);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(pool.chunks(), 1u);
}

}  // namespace
}  // namespace vorn
