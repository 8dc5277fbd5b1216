/*
 * Four threads write 256 single bytes each through their own handles on one shared fake, and the
 * totals show that no write or count was lost.
 */
#include "tests/support/fake_backend.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace vorn {
namespace {

using test_support::FakeBackend;

TEST(FakeBackend, ConcurrentCallsAreAllCounted) {
  FakeBackend fake(std::vector<uint8_t>(4 * 256, 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&fake, t] {
      std::unique_ptr<Backend> backend = fake.share();
      const std::vector<uint8_t> bytes(1, static_cast<uint8_t>(t + 1));
      // Thread t writes only offsets t * 256 to t * 256 + 255, so the ranges never overlap.
      for (uint64_t i = 0; i < 256; ++i) backend->write_at(uint64_t(t) * 256 + i, bytes).unwrap();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(fake.counts().writes, 4u * 256);
  const std::vector<uint8_t> contents = fake.contents();
  // Byte 300 was written by thread 1 and must hold 2.
  for (size_t i = 0; i < contents.size(); ++i) ASSERT_EQ(contents[i], i / 256 + 1) << i;
}

}  // namespace
}  // namespace vorn
