#include "engine/tree_store/page_store/page_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "engine/base/internal_failure.h"

namespace vorn {
namespace {

class NewPageBuffer : public ::testing::TestWithParam<uint64_t> {};

TEST_P(NewPageBuffer, IsZeroFilledAndHeldAlone) {
  SharedPageBuffer buffer = SharedPageBuffer::zeroed(GetParam()).unwrap();
  EXPECT_EQ(buffer.size(), GetParam());
  EXPECT_TRUE(std::all_of(buffer.bytes().begin(), buffer.bytes().end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(buffer.unique());
}

INSTANTIATE_TEST_SUITE_P(Lengths, NewPageBuffer, ::testing::Values(0, 1, 320, 512, 4096, 3 * 4096 + 7, 65536, 131072,
                                                              2 << 20, (2 << 20) + 4096 + 5, 8 << 20));

// A buffer of a page length reuses freed memory: what its last holder wrote must not
// show through.
TEST_P(NewPageBuffer, ComesBackZeroedAfterAFreedOneWasWritten) {
  for (int round = 0; round < 3; ++round) {
    std::vector<SharedPageBuffer> written;
    for (int i = 0; i < 4; ++i) {
      written.push_back(SharedPageBuffer::zeroed(GetParam()).unwrap());
      std::span<uint8_t> bytes = written.back().bytes_mut();
      std::fill(bytes.begin(), bytes.end(), uint8_t{0xEE});
    }
    written.clear();
    SharedPageBuffer fresh = SharedPageBuffer::zeroed(GetParam()).unwrap();
    EXPECT_EQ(fresh.size(), GetParam());
    EXPECT_TRUE(std::all_of(fresh.bytes().begin(), fresh.bytes().end(), [](uint8_t b) { return b == 0; }));
  }
}

// A buffer left as the memory held it has the length asked for and one holder, and a
// cleared one taken after it was written and freed is cleared all the same: the two
// share the pools, so leaving one uncleared must not leave the next uncleared.
TEST_P(NewPageBuffer, UninitializedIsHeldAloneAndLeavesTheNextZeroedOneCleared) {
  for (int round = 0; round < 3; ++round) {
    std::vector<SharedPageBuffer> written;
    for (int i = 0; i < 4; ++i) {
      written.push_back(SharedPageBuffer::uninitialized(GetParam()).unwrap());
      EXPECT_EQ(written.back().size(), GetParam());
      EXPECT_TRUE(written.back().unique());
      std::span<uint8_t> bytes = written.back().bytes_mut();
      std::fill(bytes.begin(), bytes.end(), uint8_t{0xEE});
    }
    written.clear();
    SharedPageBuffer fresh = SharedPageBuffer::zeroed(GetParam()).unwrap();
    EXPECT_TRUE(std::all_of(fresh.bytes().begin(), fresh.bytes().end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(PageBuffer, CopiesShareBytesAndEndUniqueness) {
  SharedPageBuffer first = SharedPageBuffer::zeroed(16).unwrap();
  first.bytes_mut()[3] = 42;
  {
    SharedPageBuffer second = first;
    EXPECT_TRUE(second.same_buffer(first));
    EXPECT_EQ(second.bytes().data(), first.bytes().data());
    EXPECT_EQ(second.bytes()[3], 42);
    EXPECT_TRUE(first.is_shared());
    EXPECT_TRUE(second.is_shared());
  }
  EXPECT_TRUE(first.unique());
}

TEST(PageBuffer, MoveLeavesSourceHoldingNothing) {
  SharedPageBuffer first = SharedPageBuffer::zeroed(8).unwrap();
  SharedPageBuffer second = std::move(first);
  EXPECT_FALSE(static_cast<bool>(first));
  EXPECT_EQ(first.size(), 0u);
  EXPECT_TRUE(first.bytes().empty());
  EXPECT_TRUE(second.unique());
}

TEST(PageBuffer, AssignmentDropsTheOldBuffer) {
  SharedPageBuffer kept = SharedPageBuffer::zeroed(8).unwrap();
  SharedPageBuffer holder = kept;
  EXPECT_TRUE(kept.is_shared());
  holder = SharedPageBuffer::zeroed(4).unwrap();
  EXPECT_TRUE(kept.unique());
  EXPECT_EQ(holder.size(), 4u);
  EXPECT_TRUE(holder.unique());
}

// A length the system cannot give is an error to return, not an exception that would
// unwind through the caller's locks: one that no mapping can hold, and one past what a
// buffer can count.
TEST(PageBuffer, ALengthBeyondTheMemoryLeftIsOutOfMemory) {
  const uint64_t lengths[] = {uint64_t{1} << 50, std::numeric_limits<uint64_t>::max() - 8};
  for (const uint64_t length : lengths) {
    for (const bool zeroed : {true, false}) {
      SCOPED_TRACE(std::to_string(length) + (zeroed ? " zeroed" : " uninitialized"));
      Result<SharedPageBuffer, EngineError> made =
          zeroed ? SharedPageBuffer::zeroed(length) : SharedPageBuffer::uninitialized(length);
      ASSERT_TRUE(made.is_err());
      EXPECT_EQ(made.error(), EngineError::out_of_memory(length));
      EXPECT_EQ(made.error().display(), "Out of memory: cannot allocate " + std::to_string(length) + " bytes");
    }
  }
  EXPECT_EQ(SharedPageBuffer::zeroed(2 << 20).unwrap().size(), uint64_t{2} << 20);
}

TEST(PageBuffer, WritingSharedBytesIsAnInternalFailure) {
  SharedPageBuffer first = SharedPageBuffer::zeroed(8).unwrap();
  SharedPageBuffer second = first;
  try {
    static_cast<void>(first.bytes_mut());
    FAIL() << "a shared buffer handed out its bytes for writing";
  } catch (const InternalFailure& failure) {
    EXPECT_STREQ(failure.what(), "called `Option::unwrap()` on a `None` value");
  }
  SharedPageBuffer nothing;
  EXPECT_THROW(static_cast<void>(nothing.bytes_mut()), InternalFailure);
}

}  // namespace
}  // namespace vorn
