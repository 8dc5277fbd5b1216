#include "engine/tree_store/page_store/page_buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/huge_pages.h"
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

// Spanning several chunks, each filled before the next is mapped (the first, in small
// pages, only in part); an emptied chunk beyond the one kept goes back.
TEST_P(PoolOfBlockSize, ChunksFillAndAllButOneEmptyOneGoBack) {
  PageBufferPool pool(GetParam());
  const size_t per_chunk = (CHUNK - 64) / GetParam();
  std::vector<void*> blocks;
  while (pool.chunks() < 4) blocks.push_back(pool.allocate());
  // Blocks handed out from each chunk, in the order the chunks were mapped.
  std::vector<size_t> taken;
  uintptr_t last_chunk = 0;
  for (void* block : blocks) {
    const uintptr_t chunk = reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{CHUNK} - 1);
    if (taken.empty() || chunk != last_chunk) taken.push_back(0);
    ++taken.back();
    last_chunk = chunk;
  }
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_LE(taken[0], per_chunk);
  EXPECT_EQ(taken[1], per_chunk);
  EXPECT_EQ(taken[2], per_chunk);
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

// The VmFlags of the mapping that holds `address`, from /proc/self/smaps ("hg" marks
// huge-page advice, "nh" advice against it); empty when no mapping holds it.
std::string vm_flags_of(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t start = 0;
    uintptr_t end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line + " ";
    }
  }
  return "";
}

// A process that touches a few pages clears only those: the first chunk is advised small
// pages, and the pool asks for huge ones only once it needs a second.
TEST(PageBufferPool, OnlyChunksAfterTheFirstAreAdvisedHugePages) {
  if (kept_huge_bytes() != 0) GTEST_SKIP() << "a kept mapping comes back with the advice it had";
  constexpr size_t SIZE = 16 + 4096;
  PageBufferPool pool(SIZE);
  std::vector<void*> blocks{pool.allocate()};
  const std::string first = vm_flags_of(blocks[0]);
  ASSERT_NE(first, "");
  EXPECT_NE(first.find(" nh "), std::string::npos) << first;
  EXPECT_EQ(first.find(" hg "), std::string::npos) << first;
  while (pool.chunks() < 2) blocks.push_back(pool.allocate());
  const std::string second = vm_flags_of(blocks.back());
  EXPECT_NE(second.find(" hg "), std::string::npos) << second;
  // The huge chunk empties first and stays as the pool's spare; the small one then goes,
  // and is not kept for a later mapping, which would fault in its pages one by one.
  for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) pool.release(*block);
  EXPECT_EQ(pool.chunks(), 1u);
  EXPECT_EQ(kept_huge_bytes(), 0u);
}

}  // namespace
}  // namespace vorn
