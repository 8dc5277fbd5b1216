/*
 * Tests the in-memory Backend that stands in for a real file: its planned faults, call counts and
 * log, block accounting, range checks and snapshots. The fake and the handles from share() work on
 * one state, so a plan made on the fake hits calls made through a handle, and both add to the same
 * counts. The FakeFault tests run once for each operation and reach it through call(), which hides
 * the different signatures. The remaining tests call the fake directly and follow its size,
 * contents and blocks step by step.
 */
#include "tests/support/fake_backend.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "engine/base/internal_failure.h"

namespace vorn {
namespace {

using namespace test_support;

const IoError EIO_ERROR = IoError::from_os(EIO);

// One call of `op` through the Backend interface, as the page cache would make it.
Result<void, IoError> call(Backend& backend, FakeOp op) {
  // Serves as the target of a read and the source of a write. Four bytes at offset 0 and a size of
  // 16 fit the 16-byte stores of the fault tests, so an error there comes from the plan and not
  // from a range check.
  std::vector<uint8_t> buffer(4, 0x5A);
  switch (op) {
    case FakeOp::Size: {
      // The size itself is dropped, since callers only ask whether the call failed.
      auto size = backend.size();
      if (size.is_err()) return Err{size.take_error()};
      return ok();
    }
    case FakeOp::Read: return backend.read_at(0, buffer);
    case FakeOp::SetSize: return backend.set_size(16);
    case FakeOp::Reserve: return backend.reserve(0, 4);
    case FakeOp::Sync: return backend.sync();
    case FakeOp::Write: return backend.write_at(0, buffer);
    case FakeOp::Close: return backend.close();
  }
  internal_failure(UNREACHABLE_TEXT);
}

// The parameter is the operation under test. A new operation has to be added to call(), to the
// instantiation below and to the list in the last of these tests.
class FakeFault : public ::testing::TestWithParam<FakeOp> {};

TEST_P(FakeFault, NthCallFailsOnceAndLaterCallsSucceed) {
  const FakeOp op = GetParam();
  FakeBackend fake(std::vector<uint8_t>(16, 0));
  std::unique_ptr<Backend> backend = fake.share();
  ASSERT_TRUE(call(*backend, op).is_ok());

  // The count starts when the plan is made: the call above is not included, so the next call
  // succeeds and the one after it fails.
  fake.fail_nth(op, 2, EIO_ERROR);
  ASSERT_TRUE(call(*backend, op).is_ok());
  auto failed = call(*backend, op);
  ASSERT_TRUE(failed.is_err());
  EXPECT_EQ(failed.error(), EIO_ERROR);
  EXPECT_EQ(failed.error().display(), "Input/output error (os error 5)");
  EXPECT_TRUE(call(*backend, op).is_ok());
  // One call before the plan and three after it. The failed call counts as well.
  EXPECT_EQ(fake.counts().of(op), 4u);
}

TEST_P(FakeFault, LastingFaultFailsEveryCallFromTheNth) {
  const FakeOp op = GetParam();
  FakeBackend fake(std::vector<uint8_t>(16, 0));
  fake.fail_from_nth(op, 2, EIO_ERROR);
  EXPECT_TRUE(call(fake, op).is_ok());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(call(fake, op).is_err());

  // A lasting fault does not wear out, so it has to be cleared before the operation works again.
  fake.clear_faults();
  EXPECT_TRUE(call(fake, op).is_ok());
}

TEST_P(FakeFault, FaultOnOneOperationLeavesTheOthersAlone) {
  const FakeOp op = GetParam();
  FakeBackend fake(std::vector<uint8_t>(16, 0));
  fake.fail_from_nth(op, 1, EIO_ERROR);
  for (FakeOp other : {FakeOp::Size, FakeOp::Read, FakeOp::SetSize, FakeOp::Reserve, FakeOp::Sync,
                       FakeOp::Write, FakeOp::Close}) {
    // Checks both directions at once: the planned operation must fail and the others must succeed.
    EXPECT_EQ(call(fake, other).is_err(), other == op) << fake_op_name(other);
  }
}

// The last argument turns the operation's name into the test's suffix, which has to be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(FakeBackend, FakeFault,
                         ::testing::Values(FakeOp::Size, FakeOp::Read, FakeOp::SetSize, FakeOp::Reserve,
                                           FakeOp::Sync, FakeOp::Write, FakeOp::Close),
                         [](const auto& info) { return std::string(fake_op_name(info.param)); });

// The room of the store is counted as a file system counts a file's blocks: a growth
// takes none, a write or reservation takes the blocks it touches first, a cut gives back
// those past the end, and on a full disk a write or reservation fails with ENOSPC,
// changing nothing.
TEST(FakeBackend, CountsTheRoomOfTheStoreInBlocks) {
  constexpr uint64_t BLOCK = FAKE_BLOCK_SIZE;
  const IoError no_space = IoError::from_os(ENOSPC);
  FakeBackend fake(std::vector<uint8_t>(2 * BLOCK, 1));
  EXPECT_EQ(fake.allocated_bytes(), 2 * BLOCK);
  ASSERT_TRUE(fake.set_size(6 * BLOCK).is_ok());
  EXPECT_EQ(fake.allocated_bytes(), 2 * BLOCK);

  // The limit covers the whole store, including the 2 blocks already held, so 2 more can be taken.
  fake.limit_space(4 * BLOCK);
  const std::vector<uint8_t> byte(1, 7);
  ASSERT_TRUE(fake.write_at(3 * BLOCK + 10, byte).is_ok());
  // Falls in the same block as the write before it, so the pair takes one block: 2 + 1 = 3.
  ASSERT_TRUE(fake.write_at(3 * BLOCK + 20, byte).is_ok());
  EXPECT_EQ(fake.allocated_bytes(), 3 * BLOCK);
  // A reservation of one byte takes its whole block.
  ASSERT_TRUE(fake.reserve(4 * BLOCK, 1).is_ok());
  EXPECT_EQ(fake.allocated_bytes(), 4 * BLOCK);
  // The disk is full: only blocks the store holds take more bytes.
  EXPECT_EQ(fake.write_at(5 * BLOCK, byte).error(), no_space);
  // Covers blocks 2 to 5. Blocks 3 and 4 are held, but 2 and 5 would bring the total to 6, over
  // the limit of 4.
  EXPECT_EQ(fake.reserve(2 * BLOCK, 4 * BLOCK).error(), no_space);
  EXPECT_EQ(fake.contents()[5 * BLOCK], 0);
  ASSERT_TRUE(fake.write_at(4 * BLOCK + 1, byte).is_ok());
  EXPECT_EQ(fake.allocated_bytes(), 4 * BLOCK);

  // The new end lies one byte into block 3, so that block stays and only block 4 is given back.
  ASSERT_TRUE(fake.set_size(3 * BLOCK + 1).is_ok());
  EXPECT_EQ(fake.allocated_bytes(), 3 * BLOCK);
  // Ends one byte past the store. A reservation does not grow the store, so this is a range error
  // and not a lack of room.
  EXPECT_EQ(fake.reserve(3 * BLOCK, 2).error().display(), "Index out-of-range.");
  EXPECT_EQ(fake.take_contents().size(), 3 * BLOCK + 1);
  // Taking the contents leaves the fake holding no blocks.
  EXPECT_EQ(fake.allocated_bytes(), 0u);
}

// A call planned to fail part way does half of its work first, as a file system that
// keeps what a refused call got; one of another operation fails without effect.
TEST(FakeBackend, ACallFailingPartWayDoesHalfItsWork) {
  constexpr uint64_t BLOCK = FAKE_BLOCK_SIZE;
  FakeBackend fake(std::vector<uint8_t>(2 * BLOCK, 1));
  fake.fail_nth_part_way(FakeOp::SetSize, 1, EIO_ERROR);
  EXPECT_EQ(fake.set_size(12 * BLOCK).error(), EIO_ERROR);
  // Half of the growth from 2 to 12 blocks is 5, and 2 + 5 = 7.
  EXPECT_EQ(fake.contents().size(), 7 * BLOCK);
  fake.fail_nth_part_way(FakeOp::Reserve, 1, EIO_ERROR);
  EXPECT_EQ(fake.reserve(2 * BLOCK, 4 * BLOCK).error(), EIO_ERROR);
  // The range has 4 blocks, none of them held. Half are taken, giving 2 + 2 = 4.
  EXPECT_EQ(fake.allocated_bytes(), 4 * BLOCK);
  fake.fail_nth_part_way(FakeOp::Write, 1, EIO_ERROR);
  // Block 6 is the last of the 7, so the range is valid and the planned fault is what refuses the
  // write.
  EXPECT_EQ(fake.write_at(6 * BLOCK, std::vector<uint8_t>(BLOCK, 9)).error(), EIO_ERROR);
  EXPECT_EQ(fake.contents()[6 * BLOCK], 0);
  EXPECT_EQ(fake.allocated_bytes(), 4 * BLOCK);
}

TEST(FakeBackend, FailedWriteChangesNothing) {
  FakeBackend fake(std::vector<uint8_t>(8, 1));
  fake.fail_nth(FakeOp::Write, 1, EIO_ERROR);
  const std::vector<uint8_t> bytes(8, 2);
  EXPECT_TRUE(fake.write_at(0, bytes).is_err());
  EXPECT_EQ(fake.contents(), std::vector<uint8_t>(8, 1));
  EXPECT_EQ(fake.counts().bytes_written, 0u);
}

TEST(FakeBackend, TwoFaultsAtTheSameCallFireOnce) {
  FakeBackend fake;
  fake.fail_nth(FakeOp::Sync, 1, EIO_ERROR);
  // Aimed at the same call as the plan above. The earlier plan's error is returned, and this one
  // is used up with it instead of moving on to the next call.
  fake.fail_nth(FakeOp::Sync, 1, IoError::from_os(ENOSPC));
  auto first = fake.sync();
  ASSERT_TRUE(first.is_err());
  EXPECT_EQ(first.error(), EIO_ERROR);
  EXPECT_TRUE(fake.sync().is_ok());
}

TEST(FakeBackend, ZerothCallIsNotAPlan) {
  FakeBackend fake;
  // Calls are numbered from 1, and a plan for call 0 throws instead of being ignored.
  EXPECT_THROW(fake.fail_nth(FakeOp::Read, 0, EIO_ERROR), InternalFailure);
}

TEST(FakeBackend, CountsAndLogsCallsThroughEveryHandle) {
  FakeBackend fake;
  std::unique_ptr<Backend> backend = fake.share();
  const std::vector<uint8_t> bytes(10, 7);
  std::vector<uint8_t> buffer(4);

  ASSERT_TRUE(backend->set_size(10).is_ok());
  ASSERT_TRUE(backend->write_at(0, bytes).is_ok());
  ASSERT_TRUE(fake.read_at(6, buffer).is_ok());
  // Needs bytes 8 to 11 of a 10-byte store. The failed read is counted and logged, but adds
  // nothing to bytes_read, which stays at 4.
  EXPECT_TRUE(backend->read_at(8, buffer).is_err());
  ASSERT_TRUE(backend->sync().is_ok());
  EXPECT_EQ(backend->size().unwrap(), 10u);
  ASSERT_TRUE(backend->close().is_ok());

  const FakeCounts counts = fake.counts();
  EXPECT_EQ(counts.set_sizes, 1u);
  EXPECT_EQ(counts.writes, 1u);
  EXPECT_EQ(counts.reads, 2u);
  EXPECT_EQ(counts.syncs, 1u);
  EXPECT_EQ(counts.sizes, 1u);
  EXPECT_EQ(counts.closes, 1u);
  EXPECT_EQ(counts.bytes_written, 10u);
  EXPECT_EQ(counts.bytes_read, 4u);

  // Each entry holds the operation, its offset or new size, its length and whether it failed.
  // Operations without a range log zeros.
  const std::vector<FakeCall> expected = {
      {FakeOp::SetSize, 10, 0, false}, {FakeOp::Write, 0, 10, false}, {FakeOp::Read, 6, 4, false},
      {FakeOp::Read, 8, 4, true},      {FakeOp::Sync, 0, 0, false},   {FakeOp::Size, 0, 0, false},
      {FakeOp::Close, 0, 0, false},
  };
  EXPECT_EQ(fake.take_calls(), expected);
  EXPECT_TRUE(fake.calls().empty());
  // Taking the log empties it but leaves the counters as they were.
  EXPECT_EQ(fake.counts().writes, 1u);
}

// The fake refuses what the in-memory backend refuses, so a cache tested over it cannot
// lean on writes that grow the store.
TEST(FakeBackend, RefusesRangesPastTheEndLikeTheInMemoryBackend) {
  FakeBackend fake(std::vector<uint8_t>(4, 0));
  const std::vector<uint8_t> bytes(2, 9);
  std::vector<uint8_t> buffer(2);
  // Offset 3 runs one byte over the end and 5 starts beyond it. With the last two, offset plus
  // length wraps round to 0 and 1, which a plain sum would take for a range inside the store.
  for (uint64_t offset : {uint64_t{3}, uint64_t{5}, UINT64_MAX - 1, UINT64_MAX}) {
    auto write = fake.write_at(offset, bytes);
    ASSERT_TRUE(write.is_err());
    EXPECT_EQ(write.error().display(), "Index out-of-range.");
    EXPECT_TRUE(fake.read_at(offset, buffer).is_err());
  }
  // Ends exactly at the end of the store, which is allowed.
  EXPECT_TRUE(fake.write_at(2, bytes).is_ok());
  EXPECT_EQ(fake.contents(), (std::vector<uint8_t>{0, 0, 9, 9}));
  EXPECT_TRUE(fake.set_size(UINT64_MAX).is_err());
  EXPECT_EQ(fake.contents().size(), 4u);
}

TEST(FakeBackend, SnapshotIsIndependentOfTheOriginal) {
  FakeBackend fake(std::vector<uint8_t>{1, 2, 3});
  // Planned before the snapshot, to show below that the image can still be read and so did not
  // inherit the plan.
  fake.fail_from_nth(FakeOp::Read, 1, EIO_ERROR);
  std::unique_ptr<FakeBackend> image = fake.snapshot();
  const uint8_t byte = 7;
  ASSERT_TRUE(fake.write_at(0, std::span<const uint8_t>(&byte, 1)).is_ok());

  EXPECT_EQ(image->contents(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(fake.contents(), (std::vector<uint8_t>{7, 2, 3}));
  EXPECT_EQ(image->counts().writes, 0u);
  std::vector<uint8_t> buffer(3);
  EXPECT_TRUE(image->read_at(0, buffer).is_ok());
  EXPECT_EQ(image->debug_string(), "FakeBackend(3 bytes)");
}

TEST(FakeBackend, StateOutlivesTheHandleGivenAway) {
  FakeBackend fake;
  {
    // Destroying this handle must not take the state with it, since the fake still reads the size
    // and counts afterwards.
    std::unique_ptr<Backend> given = fake.share();
    ASSERT_TRUE(given->set_size(2).is_ok());
  }
  EXPECT_EQ(fake.contents().size(), 2u);
  EXPECT_EQ(fake.counts().set_sizes, 1u);
}

}  // namespace
}  // namespace vorn
