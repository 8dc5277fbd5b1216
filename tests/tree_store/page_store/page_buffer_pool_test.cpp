#include "engine/tree_store/page_store/page_buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/base/internal_failure.h"
#include "tests/support/test_seed.h"

namespace vorn {
namespace {

constexpr size_t CHUNK = size_t{2} << 20;

bool all_zero(const void* block, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(block);
  return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

class PoolOfBlockSize : public ::testing::TestWithParam<size_t> {};

TEST_P(PoolOfBlockSize, ReusedBlocksComeBackZeroedAndApart) {
  PageBufferPool pool(GetParam());
  std::vector<void*> blocks;
  for (int i = 0; i < 8; ++i) {
    void* block = pool.allocate();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    EXPECT_TRUE(all_zero(block, GetParam()));
    std::memset(block, 0xA5, GetParam());
    blocks.push_back(block);
  }
  const std::set<void*> distinct(blocks.begin(), blocks.end());
  EXPECT_EQ(distinct.size(), blocks.size());
  for (void* block : blocks) pool.release(block);
  for (int i = 0; i < 8; ++i) {
    void* block = pool.allocate();
    EXPECT_TRUE(distinct.count(block)) << "a freed block was not reused";
    EXPECT_TRUE(all_zero(block, GetParam())) << "a reused block kept old bytes";
    pool.release(block);
  }
}

// Spanning several chunks; an emptied chunk beyond the one kept goes back.
TEST_P(PoolOfBlockSize, ChunksFillAndAllButOneEmptyOneGoBack) {
  PageBufferPool pool(GetParam());
  const size_t per_chunk = (CHUNK - 64) / GetParam();
  std::vector<void*> blocks;
  for (size_t i = 0; i < 3 * per_chunk + 1; ++i) blocks.push_back(pool.allocate());
  EXPECT_EQ(pool.chunks(), 4u);
  // No two blocks overlap.
  std::vector<uintptr_t> starts;
  for (void* block : blocks) starts.push_back(reinterpret_cast<uintptr_t>(block));
  std::sort(starts.begin(), starts.end());
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], GetParam());
  for (void* block : blocks) pool.release(block);
  EXPECT_EQ(pool.chunks(), 1u);
  void* again = pool.allocate();
  EXPECT_TRUE(all_zero(again, GetParam()));
  EXPECT_EQ(pool.chunks(), 1u);
  pool.release(again);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PoolOfBlockSize, ::testing::Values(16 + 512, 16 + 4096, 16 + 65536));

TEST(PageBufferPool, BlockSizeThatCannotFitIsAnInternalFailure) {
  for (size_t size : {size_t{24}, CHUNK}) EXPECT_THROW(PageBufferPool{size}, InternalFailure) << size;
}

// Random allocations and releases against a model of what each live block holds: no
// live block is handed out twice or changed by another's use.
TEST(PageBufferPool, RandomUseKeepsLiveBlocksIntact) {
  const uint64_t seed = test_support::test_seed();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  constexpr size_t SIZE = 16 + 4096;
  PageBufferPool pool(SIZE);
  std::vector<std::pair<uint8_t*, uint8_t>> live;
  for (int step = 0; step < 20000; ++step) {
    if (live.empty() || random() % 5 < 3) {
      auto* block = static_cast<uint8_t*>(pool.allocate());
      ASSERT_TRUE(all_zero(block, SIZE));
      const auto mark = static_cast<uint8_t>(1 + random() % 255);
      std::memset(block, mark, SIZE);
      live.emplace_back(block, mark);
    } else {
      const size_t i = random() % live.size();
      const auto [block, mark] = live[i];
      ASSERT_TRUE(std::all_of(block, block + SIZE, [mark = mark](uint8_t b) { return b == mark; }));
      pool.release(block);
      live[i] = live.back();
      live.pop_back();
    }
  }
  for (const auto& [block, mark] : live) pool.release(block);
  EXPECT_EQ(pool.chunks(), 1u);
}

}  // namespace
}  // namespace vorn
