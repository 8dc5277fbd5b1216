/*
 * Pins down how a disk held in memory behaves across syncs, failures and crashes. Writes and
 * resizes change what reads see at once but wait in a pending list, and a good sync moves them
 * into the durable bytes. Images of the disk after a crash are built from the durable bytes plus a
 * choice of pending operations: none, all, a prefix, a picked subset, or one write torn at a
 * sector. Several tests arm a fault after their setup calls, which then do not count towards it,
 * so the order of setup and arming matters.
 */
#include "tests/support/simulated_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vorn {
namespace {

using namespace test_support;

std::vector<uint8_t> filled(size_t length, uint8_t value) { return std::vector<uint8_t>(length, value); }

// For writes that must succeed. A failed ASSERT returns from this helper and not from the calling
// test, which would run on, so a write expected to fail calls write_at directly.
void write(SimulatedDisk& disk, uint64_t offset, const std::vector<uint8_t>& bytes) {
  ASSERT_TRUE(disk.write_at(offset, bytes).is_ok());
}

// On 2048 zero bytes: 512 bytes of 1 written at 0 and synced, then 512 of 2 at 512 and
// 512 of 3 at 1024 pending. Gives the durable bytes that leaves.
std::vector<uint8_t> write_synced_then_two_pending(SimulatedDisk& disk) {
  write(disk, 0, filled(512, 1));
  // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns one.
  EXPECT_TRUE(disk.sync().is_ok());
  write(disk, 512, filled(512, 2));
  write(disk, 1024, filled(512, 3));
  std::vector<uint8_t> durable = filled(2048, 0);
  std::fill_n(durable.begin(), 512, 1);
  return durable;
}

TEST(SimulatedDisk, KeepsWritesSinceTheLastSyncApartFromDurableBytes) {
  SimulatedDisk disk(filled(2048, 0));
  const std::vector<uint8_t> durable = write_synced_then_two_pending(disk);
  EXPECT_EQ(disk.durable_image(), durable);
  // What reads see is the durable bytes with the pending operations applied in order, so the two
  // must agree while no crash has happened.
  EXPECT_EQ(disk.image_with_all(), disk.contents());
  ASSERT_EQ(disk.pending().size(), 2u);

  std::vector<uint8_t> first = durable;
  std::fill_n(first.begin() + 512, 512, 2);
  EXPECT_EQ(disk.image_with_prefix(1), first);
  // Indexes count pending operations from the oldest, so 1 picks the write at 1024 and leaves out
  // the one at 512. A later write may reach the disk without an earlier one.
  const size_t second_only[] = {1};
  std::vector<uint8_t> second = durable;
  std::fill_n(second.begin() + 1024, 512, 3);
  EXPECT_EQ(disk.image_keeping(second_only), second);

  ASSERT_TRUE(disk.sync().is_ok());
  EXPECT_TRUE(disk.pending().empty());
  EXPECT_EQ(disk.durable_image(), disk.contents());
}

TEST(SimulatedDisk, SeededSubsetIsRepeatable) {
  SimulatedDisk disk(filled(8 * 512, 0));
  // Eight writes to eight separate sectors with the values 1 to 8, so two different subsets cannot
  // give the same image.
  for (uint8_t i = 0; i < 8; ++i) write(disk, i * 512u, filled(512, i + 1));
  EXPECT_EQ(disk.image_with_subset(7), disk.image_with_subset(7));
  // Two seeds may pick the same subset by chance. Eight pairs are tried, 0 and 100 up to 7 and
  // 107, and one pair that differs is enough.
  bool differs = false;
  for (uint64_t seed = 0; seed < 8 && !differs; ++seed)
    differs = disk.image_with_subset(seed) != disk.image_with_subset(seed + 100);
  EXPECT_TRUE(differs);
}

TEST(SimulatedDisk, TornWriteKeepsWholeSectorsOfTheLastWrite) {
  SimulatedDisk disk(filled(4096 * 2, 0));
  // Shorter than a sector and not the last write, so it must come through whole in the torn image.
  write(disk, 0, filled(320, 9));
  write(disk, 4096, filled(4096, 5));
  std::vector<uint8_t> torn;
  ASSERT_TRUE(disk.image_with_torn_last_write(3, &torn));
  std::vector<uint8_t> expected = filled(4096 * 2, 0);
  std::fill_n(expected.begin(), 320, 9);
  // Three of the eight sectors arrive: bytes 4096 to 5631 hold 5 and the remaining 2560 keep their
  // durable zeros.
  std::fill_n(expected.begin() + 4096, 3 * 512, 5);
  EXPECT_EQ(torn, expected);
  // A write of one sector cannot tear.
  EXPECT_FALSE(disk.image_with_torn_last_write(8, &torn));
}

TEST(SimulatedDisk, LostResizeKeepsLaterWritesAndLengthensTheImageByThem) {
  SimulatedDisk disk(filled(1024, 0));
  ASSERT_TRUE(disk.set_size(4096).is_ok());
  write(disk, 2048, filled(512, 7));
  std::vector<uint8_t> lost;
  ASSERT_TRUE(disk.image_without_resizes(&lost));
  // Without the resize the image starts at the durable 1024 bytes. The write ends at 2048 + 512 =
  // 2560, which becomes the length, and the gap from 1024 to 2048 reads as zeros.
  std::vector<uint8_t> expected = filled(2560, 0);
  std::fill_n(expected.begin() + 2048, 512, 7);
  EXPECT_EQ(lost, expected);

  // Makes the length of 4096 durable, so that the shrink below is the sole pending operation and
  // losing it must leave the longer file.
  ASSERT_TRUE(disk.sync().is_ok());
  ASSERT_TRUE(disk.set_size(1024).is_ok());
  ASSERT_TRUE(disk.image_without_resizes(&lost));
  EXPECT_EQ(lost.size(), 4096u);
  EXPECT_EQ(disk.image_with_all().size(), 1024u);
}

TEST(SimulatedDisk, CrashFailsThatCallAndEveryLaterOneWithoutEffect) {
  SimulatedDisk disk(filled(2048, 0));
  // The count is per kind of operation and starts at 1: the write of 1 passes and the write of 2
  // crashes.
  disk.crash_at_nth(FakeOp::Write, 2);
  write(disk, 0, filled(512, 1));
  const Result<void, IoError> crashing = disk.write_at(512, filled(512, 2));
  ASSERT_TRUE(crashing.is_err());
  EXPECT_EQ(crashing.error().display(), "Simulated crash.");
  EXPECT_TRUE(disk.crashed());

  std::vector<uint8_t> buffer(16);
  EXPECT_TRUE(disk.read_at(0, buffer).is_err());
  EXPECT_TRUE(disk.size().is_err());
  EXPECT_TRUE(disk.sync().is_err());
  EXPECT_TRUE(disk.set_size(0).is_err());
  EXPECT_TRUE(disk.write_at(0, filled(1, 1)).is_err());

  // The view never saw the crashing write, but it may have reached the disk.
  std::vector<uint8_t> seen = filled(2048, 0);
  std::fill_n(seen.begin(), 512, 1);
  EXPECT_EQ(disk.contents(), seen);
  // The crashing write is pending although its caller got an error, so images both with it and
  // without it can be built.
  ASSERT_EQ(disk.pending().size(), 2u);
  std::vector<uint8_t> all = seen;
  std::fill_n(all.begin() + 512, 512, 2);
  EXPECT_EQ(disk.image_with_all(), all);
  // No sync took place, so even the write that succeeded is not durable.
  EXPECT_EQ(disk.durable_image(), filled(2048, 0));
}

TEST(SimulatedDisk, CrashAtAnOperationCountsWritesSyncsAndResizes) {
  SimulatedDisk disk(filled(1024, 0));
  // Unlike crash_at_nth, one count runs over the different kinds: the write is 1, the sync 2 and
  // the resize 3.
  disk.crash_at_operation(3);
  write(disk, 0, filled(512, 1));
  ASSERT_TRUE(disk.sync().is_ok());
  EXPECT_TRUE(disk.set_size(2048).is_err());
  EXPECT_TRUE(disk.crashed());
  EXPECT_EQ(disk.operations(), 3u);
  // The sync emptied the list of the write, so what remains is the resize that crashed, which may
  // or may not have reached the disk.
  ASSERT_EQ(disk.pending().size(), 1u);
  EXPECT_EQ(disk.pending()[0].kind, PendingOp::Kind::Resize);
}

TEST(SimulatedDisk, OneTimeFaultChangesNothingAndPassesOnce) {
  SimulatedDisk disk(filled(1024, 0));
  disk.fail_nth(FakeOp::Write, 1, IoError::of_kind(IoErrorKind::Other));
  EXPECT_TRUE(disk.write_at(0, filled(512, 1)).is_err());
  EXPECT_FALSE(disk.crashed());
  // A failed write leaves nothing pending, whereas a crashing write does.
  EXPECT_TRUE(disk.pending().empty());
  // The same call again succeeds, as the fault was used up by the first attempt.
  write(disk, 0, filled(512, 1));
  EXPECT_EQ(disk.pending().size(), 1u);
}

// Linux may mark the pages of a failed sync clean unwritten: what was written before it
// stays out of every image until written again, while reads still see it. The resize
// stays pending, as the inode still carries the length.
TEST(SimulatedDisk, FailedSyncDropsThePendingWritesUnlessWrittenAgain) {
  SimulatedDisk disk(filled(2048, 0));
  std::vector<uint8_t> durable = write_synced_then_two_pending(disk);
  ASSERT_TRUE(disk.set_size(4096).is_ok());
  // The helper has already synced once, yet 1 means the next sync: counting starts when the fault
  // is armed.
  disk.fail_nth(FakeOp::Sync, 1, IoError::from_os(EIO));
  EXPECT_TRUE(disk.sync().is_err());
  EXPECT_EQ(disk.failed_syncs(), 1u);

  EXPECT_EQ(disk.durable_image(), durable);
  ASSERT_EQ(disk.pending().size(), 1u);
  EXPECT_EQ(disk.pending()[0].kind, PendingOp::Kind::Resize);
  // Whatever mix of operations an image is built from, the lost writes at 512 and 1024 must not
  // show up in it. Images are at least 2048 bytes long here, as the pending resize can but
  // lengthen them.
  for (const CrashImage& image : disk.crash_images({})) {
    EXPECT_TRUE(std::equal(image.bytes.begin() + 512, image.bytes.begin() + 2048, filled(1536, 0).begin()))
        << image.name;
  }
  std::vector<uint8_t> seen = durable;
  std::fill_n(seen.begin() + 512, 512, 2);
  std::fill_n(seen.begin() + 1024, 512, 3);
  seen.resize(4096);
  EXPECT_EQ(disk.contents(), seen);

  // The next sync is good; only the page written again becomes durable.
  write(disk, 1024, filled(512, 4));
  ASSERT_TRUE(disk.sync().is_ok());
  // The good sync also makes the resize durable. The sector at 512 stays zero there, while reads
  // went on seeing the 2 that was lost.
  durable.resize(4096);
  std::fill_n(durable.begin() + 1024, 512, 4);
  EXPECT_EQ(disk.durable_image(), durable);
}

TEST(SimulatedDisk, FailedSyncThatKeepsMakesThePendingWritesDurable) {
  SimulatedDisk disk(filled(1024, 0));
  // In this mode the sync reports an error although the bytes did reach the disk, so a caller
  // cannot conclude from the error that the old state is still there.
  disk.set_failed_sync(FailedSync::Keep);
  write(disk, 0, filled(512, 1));
  disk.fail_at_operation(1, PlannedFailure{IoError::from_os(EIO)});
  EXPECT_TRUE(disk.sync().is_err());
  EXPECT_EQ(disk.failed_syncs(), 1u);
  EXPECT_TRUE(disk.pending().empty());
  EXPECT_EQ(disk.durable_image(), disk.contents());
}

// A planned failure counts the calls it fails: once, one; from then on, every later call
// of any kind; planned past the last call, none.
TEST(SimulatedDisk, PlannedFailureFailsExactlyThePlannedCalls) {
  // The position n counts from 1 over the four calls made below, and failed is how many of them
  // return an error.
  struct Case {
    const char* name;
    uint64_t n;
    bool lasting;
    bool reached;
    uint64_t failed;
  };
  const Case cases[] = {
      {"once", 2, false, true, 1},
      {"from then on", 2, true, true, 3},
      {"past the last call", 5, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedDisk disk(filled(1024, 0));
    disk.fail_at_operation(c.n, PlannedFailure{IoError::from_os(EIO), c.lasting});
    std::vector<bool> failed;
    failed.push_back(disk.write_at(0, filled(512, 1)).is_err());
    failed.push_back(disk.sync().is_err());
    // A reservation counts as a call that can fail, so with a lasting failure from call 2 on,
    // calls 2, 3 and 4 give the expected 3.
    failed.push_back(disk.reserve(0, 1024).is_err());
    failed.push_back(disk.set_size(2048).is_err());
    for (size_t i = 0; i < failed.size(); ++i)
      EXPECT_EQ(failed[i], i + 1 == c.n || (c.lasting && i + 1 >= c.n)) << "call " << i + 1;
    EXPECT_EQ(disk.planned_failure_reached(), c.reached);
    EXPECT_EQ(disk.planned_failures(), c.failed);
    // Calls are counted whether or not they fail, so a run without a failure tells how many
    // positions there are to plan one at.
    EXPECT_EQ(disk.fault_points(), 4u);
  }
}

// A short write keeps the whole sectors of the first half of its bytes, pending.
TEST(SimulatedDisk, ShortWriteLeavesItsFirstHalfPending) {
  SimulatedDisk disk(filled(4096, 0));
  disk.fail_at_operation(1, PlannedFailure{IoError::from_os(EFBIG), false, true});
  const Result<void, IoError> written = disk.write_at(0, filled(1536, 7));
  ASSERT_TRUE(written.is_err());
  EXPECT_EQ(written.error().display(), IoError::from_os(EFBIG).display());
  ASSERT_EQ(disk.pending().size(), 1u);
  // Half of 1536 is 768 bytes, which holds one whole sector of 512. The other 256 bytes are
  // dropped.
  EXPECT_EQ(disk.pending()[0].bytes, filled(512, 7));
  EXPECT_EQ(disk.planned_failures(), 1u);
}

// A disk that fills at the planned call still takes writes into the blocks the store
// holds, written or reserved; a write or reservation that needs more is refused.
TEST(SimulatedDisk, FullDiskStillTakesWritesIntoTheRoomTheStoreHolds) {
  const uint64_t block = FAKE_BLOCK_SIZE;
  SimulatedDisk disk;
  // Setting the length gives the file no blocks: the write at block 2 below lies inside this
  // length and is still refused.
  ASSERT_TRUE(disk.set_size(4 * block).is_ok());
  write(disk, 0, filled(block, 1));
  ASSERT_TRUE(disk.reserve(block, block).is_ok());
  PlannedFailure full{IoError::from_os(EIO)};
  // Changes the plan from failing the call to filling the disk. Refused calls then report ENOSPC
  // and not the EIO given above.
  full.full_disk = true;
  disk.fail_at_operation(1, full);
  // This is the planned call, and it succeeds because block 0 was written before. Reaching the
  // plan and failing a call are therefore counted apart.
  write(disk, 0, filled(block, 2));
  EXPECT_TRUE(disk.planned_failure_reached());
  write(disk, block, filled(block, 3));
  const Result<void, IoError> outside = disk.write_at(2 * block, filled(block, 4));
  ASSERT_TRUE(outside.is_err());
  EXPECT_EQ(outside.error().display(), IoError::from_os(ENOSPC).display());
  EXPECT_TRUE(disk.reserve(3 * block, block).is_err());
  EXPECT_TRUE(disk.sync().is_ok());
  EXPECT_TRUE(disk.set_size(8 * block).is_ok());
  // The two are the write at block 2 and the reservation at block 3. The sync and the resize need
  // no new blocks and pass.
  EXPECT_EQ(disk.planned_failures(), 2u);
  std::vector<uint8_t> expected = filled(8 * block, 0);
  std::fill_n(expected.begin(), block, 2);
  std::fill_n(expected.begin() + block, block, 3);
  EXPECT_EQ(disk.contents(), expected);
}

TEST(SimulatedDisk, CrashImagesSkipSelectionsAlreadyBuilt) {
  SimulatedDisk disk(filled(4096, 0));
  ASSERT_EQ(disk.crash_images({}).size(), 1u);

  // Two sectors in one write. A prefix or subset of a single operation equals none or all, so the
  // one further image is the write torn after its first sector.
  write(disk, 0, filled(1024, 1));
  std::vector<CrashImage> images = disk.crash_images({});
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].name, "none");
  EXPECT_EQ(images[1].name, "all of 1");
  EXPECT_EQ(images[2].name, "torn write 0 after 1 sectors of 1");

  // The ninth write goes back to offset 0, as 8 % 8 is 0, so the list holds overlapping writes.
  for (int i = 0; i < 9; ++i) write(disk, 512u * (i % 8), filled(512, 2));
  ASSERT_TRUE(disk.set_size(8192).is_ok());
  images = disk.crash_images(CrashImagePlan{4, 4, 1});
  size_t prefixes = 0;
  size_t lost = 0;
  for (const CrashImage& image : images) {
    prefixes += image.name.rfind("prefix", 0) == 0;
    lost += image.name.rfind("lost resize", 0) == 0;
  }
  EXPECT_EQ(prefixes, 4u);
  EXPECT_EQ(lost, 1u);
  // An upper bound, since selections that repeat one already built are skipped: none and all, the
  // plan's limits of 4, 4 and 1, and the lost resize.
  EXPECT_LE(images.size(), 2u + 4u + 4u + 1u + 1u);
}

TEST(SimulatedDisk, SmallerSectorsLetAShortWriteTearAtTheOffsetAsked) {
  // With sectors of 64 bytes the write of 320 spans five of them and can tear. At 512 it would fit
  // in one.
  SimulatedDisk disk(filled(2048, 0), 64);
  write(disk, 0, filled(320, 1));
  write(disk, 1024, filled(512, 2));
  CrashImagePlan plan{0, 0, 5, std::nullopt};
  // Without the offset only the last write tears.
  for (const CrashSelection& selection : disk.crash_selections(plan)) {
    if (selection.torn.has_value()) {
      EXPECT_EQ(*selection.torn, 1u);
    }
  }

  plan.torn_offset = 0;
  size_t torn_headers = 0;
  for (const CrashSelection& selection : disk.crash_selections(plan)) {
    // The last write may still be torn in this plan too. Those selections are passed over, as the
    // first loop covers them.
    if (!selection.torn.has_value() || *selection.torn != 0) continue;
    ++torn_headers;
    ASSERT_GT(selection.torn_bytes, 0u);
    ASSERT_LT(selection.torn_bytes, 320u);
    EXPECT_EQ(selection.torn_bytes % 64, 0u);
    std::vector<uint8_t> image;
    disk.build_image(selection, image);
    std::vector<uint8_t> expected = filled(2048, 0);
    std::fill_n(expected.begin(), selection.torn_bytes, 1);
    // The later write is complete in this image: tearing an earlier one does not hold back those
    // after it.
    std::fill_n(expected.begin() + 1024, 512, 2);
    EXPECT_EQ(image, expected);
  }
  EXPECT_EQ(torn_headers, 1u);
}

TEST(SimulatedDisk, SyncObserverSeesTheDurableBytesAndWhatTheSyncMakesDurable) {
  SimulatedDisk disk(filled(1024, 0));
  std::vector<std::pair<std::vector<uint8_t>, std::vector<PendingOp>>> seen;
  disk.set_sync_observer([&](std::span<const uint8_t> durable, std::span<const PendingOp> pending) {
    // Copied, because the spans are views and the checks run after the disk has changed again.
    seen.emplace_back(std::vector<uint8_t>(durable.begin(), durable.end()),
                      std::vector<PendingOp>(pending.begin(), pending.end()));
  });
  write(disk, 0, filled(512, 1));
  ASSERT_TRUE(disk.set_size(512).is_ok());
  ASSERT_TRUE(disk.sync().is_ok());
  ASSERT_TRUE(disk.sync().is_ok());
  disk.crash_at_nth(FakeOp::Sync, 1);
  write(disk, 0, filled(512, 3));
  EXPECT_TRUE(disk.sync().is_err());

  // A crashing sync makes nothing durable and is not observed.
  ASSERT_EQ(seen.size(), 2u);
  // The observer runs before the sync takes effect: it gets the old durable bytes, with the
  // changes to come beside them.
  EXPECT_EQ(seen[0].first, filled(1024, 0));
  ASSERT_EQ(seen[0].second.size(), 2u);
  EXPECT_EQ(seen[0].second[0].kind, PendingOp::Kind::Write);
  EXPECT_EQ(seen[0].second[1].kind, PendingOp::Kind::Resize);
  // For a resize, offset carries the new length.
  EXPECT_EQ(seen[0].second[1].offset, 512u);
  EXPECT_EQ(seen[1].first, filled(512, 1));
  // A sync with nothing pending is observed as well.
  EXPECT_TRUE(seen[1].second.empty());
}

}  // namespace
}  // namespace vorn
