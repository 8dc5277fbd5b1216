#include "engine/tree_store/page_store/read_around_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vorn {
namespace {

constexpr uint64_t BLOCK = 256;
constexpr uint64_t WINDOW = 4 * BLOCK;

// A window of four blocks, block i filled with `fill` + i; only the first `read` blocks
// were read.
ReadAroundCache::Window window_of(uint8_t fill, size_t read = 4) {
  ReadAroundCache::Window window;
  for (size_t i = 0; i < read; ++i) {
    window.blocks[i] = SharedPageBuffer::zeroed(BLOCK);
    std::memset(window.blocks[i].bytes_mut().data(), fill + static_cast<int>(i), BLOCK);
  }
  return window;
}

// Keeps windows 0 to `count` - 1, window i filled from i * 4.
void keep_windows(ReadAroundCache& cache, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i)
    cache.keep(i * WINDOW, window_of(static_cast<uint8_t>(i * 4)), cache.generation());
}

// Which of windows 0 to `count` - 1 still hand over their first block (taking it).
std::vector<bool> kept(ReadAroundCache& cache, uint64_t count) {
  std::vector<bool> found;
  for (uint64_t i = 0; i < count; ++i) found.push_back(static_cast<bool>(cache.take(i * WINDOW)));
  return found;
}

TEST(ReadAroundCache, HandsEachBlockReadOverOnceAndLetsAnEmptiedWindowGo) {
  ReadAroundCache cache(WINDOW, BLOCK, 8 * WINDOW);
  // The backend ended two blocks into this window.
  cache.keep(2 * WINDOW, window_of(10, 2), cache.generation());
  EXPECT_EQ(cache.bytes(), 2 * BLOCK);
  SharedPageBuffer second = cache.take(2 * WINDOW + BLOCK);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.bytes()[0], 11);
  EXPECT_FALSE(cache.take(2 * WINDOW + BLOCK));
  EXPECT_FALSE(cache.take(2 * WINDOW + 2 * BLOCK));
  EXPECT_FALSE(cache.take(WINDOW));
  EXPECT_EQ(cache.bytes(), BLOCK);
  EXPECT_EQ(cache.take(2 * WINDOW).bytes()[0], 10);
  EXPECT_EQ(cache.bytes(), 0u);
  // Gone, so a window read there again is kept whole.
  cache.keep(2 * WINDOW, window_of(20), cache.generation());
  EXPECT_EQ(cache.bytes(), WINDOW);
}

// A window read while the writer changed the backend may hold some of the old bytes
// and some of the new: it must not be kept, wherever the write fell.
TEST(ReadAroundCache, AWindowReadAcrossAForgetIsNotKept) {
  ReadAroundCache cache(WINDOW, BLOCK, 8 * WINDOW);
  const uint64_t before = cache.generation();
  cache.forget(40 * WINDOW, BLOCK);
  cache.keep(0, window_of(1), before);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(kept(cache, 1), std::vector<bool>{false});
  const uint64_t again = cache.generation();
  cache.forget_all();
  cache.keep(0, window_of(1), again);
  EXPECT_EQ(cache.bytes(), 0u);
}

struct ForgetCase {
  std::string name;
  uint64_t offset;
  uint64_t length;
  std::vector<bool> kept;
};

class ReadAroundForget : public ::testing::TestWithParam<ForgetCase> {};

TEST_P(ReadAroundForget, DropsExactlyTheWindowsTheSpanOverlaps) {
  const ForgetCase& c = GetParam();
  ReadAroundCache cache(WINDOW, BLOCK, 8 * WINDOW);
  keep_windows(cache, 6);
  cache.forget(c.offset, c.length);
  uint64_t left = 0;
  for (const bool k : c.kept) left += k ? WINDOW : 0;
  EXPECT_EQ(cache.bytes(), left);
  EXPECT_EQ(kept(cache, 6), c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Spans, ReadAroundForget,
    ::testing::Values(ForgetCase{"inside_one", 2 * WINDOW + 100, 200, {true, true, false, true, true, true}},
                      ForgetCase{"across_a_boundary", 2 * WINDOW - 1, 2, {true, false, false, true, true, true}},
                      ForgetCase{"ending_on_a_boundary", WINDOW, 2 * WINDOW, {true, false, false, true, true, true}},
                      ForgetCase{"nothing", 3 * WINDOW, 0, {true, true, true, true, true, true}},
                      ForgetCase{"past_every_window", 100 * WINDOW, WINDOW, {true, true, true, true, true, true}},
                      // Spans more windows than are kept: the kept ones are looked at instead.
                      ForgetCase{"longer_than_all_kept", 4 * WINDOW + 1, 1000 * WINDOW,
                                 {true, true, true, true, false, false}},
                      ForgetCase{"everything", 0, 6 * WINDOW, {false, false, false, false, false, false}}),
    [](const ::testing::TestParamInfo<ForgetCase>& info) { return info.param.name; });

TEST(ReadAroundCache, KeepsWithinItsBudgetButAlwaysTheLastWindow) {
  ReadAroundCache cache(WINDOW, BLOCK, 3 * WINDOW);
  keep_windows(cache, 5);
  EXPECT_EQ(cache.bytes(), 3 * WINDOW);
  EXPECT_EQ(kept(cache, 5), (std::vector<bool>{false, false, true, true, true}));
  ReadAroundCache small(WINDOW, BLOCK, WINDOW / 2);
  keep_windows(small, 3);
  EXPECT_EQ(small.bytes(), WINDOW);
  EXPECT_EQ(kept(small, 3), (std::vector<bool>{false, false, true}));
}

struct ShapeCase {
  std::string name;
  uint64_t window;
  uint64_t block;
  // 0: nothing is read around.
  size_t blocks;
};

class ReadAroundShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ReadAroundShape, ReadsAroundOnlyPagesOfTheBlockLengthInWindowsOfAtMostSixteen) {
  const ShapeCase& c = GetParam();
  const ReadAroundCache cache(c.window, c.block, 1 << 20);
  EXPECT_EQ(cache.blocks_per_window(), c.blocks);
  EXPECT_EQ(cache.reads_around(c.block), c.blocks != 0);
  EXPECT_FALSE(cache.reads_around(2 * c.block));
  EXPECT_FALSE(cache.reads_around(0));
  if (c.blocks != 0) EXPECT_EQ(cache.window_start(37 * c.block * c.blocks + c.block + 1), 37 * c.block * c.blocks);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReadAroundShape,
                         ::testing::Values(ShapeCase{"four_blocks", 1024, 256, 4},
                                           ShapeCase{"capped_at_sixteen", 64 * 1024, 512, 16},
                                           ShapeCase{"no_window", 0, 4096, 0},
                                           ShapeCase{"window_of_one_block", 4096, 4096, 0}),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vorn
