// A commit that fails while the process goes on: whatever call of its write-out fails,
// the commit is not in the file afterwards, and the writers that waited for it are
// refused rather than built on what it left half done.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/db.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/simulated_disk.h"

namespace vorn {
namespace {

using namespace test_support;

// Small enough sectors that a write of the 320-byte header can end short too.
constexpr uint64_t SMALL_SECTOR = 64;

// What table "t" holds when `image` (the bytes a disk holds now, or what a crash would
// leave) is opened again.
DatabaseContents reopened(std::vector<uint8_t> image) {
  SimulatedDisk copy(std::move(image));
  Result<std::shared_ptr<Engine>, OpenError> opened = Engine::open(copy.share(), true);
  EXPECT_TRUE(opened.is_ok()) << opened.error().display();
  if (opened.is_err()) return {};
  return expect_ok(read_all(*opened.value()));
}

// A value of zeros: pages that never reached the file read back the same, so only the
// header can tell that the commit is not whole.
const std::string ZEROS(200000, '\0');
const DatabaseContents BEFORE{{"t", {{"a", "1"}}}};
const DatabaseContents AFTER{{"t", {{"a", "1"}, {"big", ZEROS}}}};

// Runs the session: one commit before, then the big synced put with `plan` applied
// before it; returns whether the put was acknowledged.
bool put_after(SimulatedDisk& disk, const std::optional<std::pair<uint64_t, PlannedFailure>>& plan) {
  std::shared_ptr<Engine> engine = expect_ok(Engine::open(disk.share(), true));
  commit_put(*engine, "t", {{"a", "1"}});
  if (plan.has_value()) disk.fail_at_operation(plan->first, plan->second);
  std::unique_ptr<WriteTxn> txn = expect_ok(engine->begin_write());
  {
    Table table = expect_ok(txn->open_table("t"));
    put_all(table, {{"big", ZEROS}});
    table.close();
  }
  return txn->commit().is_ok();
}

// The calls of a session with no failure: the first of the put's commit (counted from
// the open on, as fail_at_operation() counts) and the operation of each.
struct PutCalls {
  uint64_t first = 0;
  std::vector<FakeOp> ops;
};

PutCalls put_calls() {
  SimulatedDisk disk({}, SMALL_SECTOR);
  std::shared_ptr<Engine> engine = expect_ok(Engine::open(disk.share(), true));
  commit_put(*engine, "t", {{"a", "1"}});
  PutCalls calls;
  calls.first = disk.fault_points() + 1;
  commit_put(*engine, "t", {{"big", ZEROS}});
  calls.ops = disk.fault_point_ops();
  return calls;
}

// Every write, sync and resize of the put's commit failed in turn, by each kind of
// failure, once or from then on: the put raises and the file reopens without it. Only a
// sync that fails for good leaves the outcome open (the bytes went out, and nothing can
// take them back); the README says so.
TEST(FailedCommit, AnyFailedCallOfItsWriteOutLeavesTheCommitBeforeIt) {
  const PutCalls calls = put_calls();
  const uint64_t first = calls.first;
  const uint64_t last = calls.ops.size();
  ASSERT_GT(last, first);
  struct Kind {
    const char* name;
    PlannedFailure failure;
  };
  const Kind kinds[] = {
      {"no space", {IoError::from_os(ENOSPC), false, false}},
      {"short write, no space", {IoError::from_os(ENOSPC), false, true}},
      {"file too large", {IoError::from_os(EFBIG), false, false}},
      {"device error", {IoError::from_os(EIO), false, false}},
      {"no space from then on", {IoError::from_os(ENOSPC), true, true}},
      {"device error from then on", {IoError::from_os(EIO), true, false}},
  };
  int checked = 0;
  for (uint64_t point = first; point <= last; ++point) {
    for (const Kind& kind : kinds) {
      SimulatedDisk disk({}, SMALL_SECTOR);
      const std::string where = std::string(kind.name) + " at call " + std::to_string(point - first + 1) + " of " +
                                std::to_string(last - first + 1);
      const bool acknowledged = put_after(disk, std::make_pair(point - first + 1, kind.failure));
      EXPECT_FALSE(acknowledged) << where;
      const std::vector<FakeOp> ops = disk.fault_point_ops();
      ASSERT_GE(ops.size(), point) << where;
      // A sync that fails from then on may leave the put in the file, whole.
      const bool failed_sync = ops[point - 1] == FakeOp::Sync;
      const DatabaseContents found = reopened(disk.contents());
      if (kind.failure.lasting && failed_sync) {
        EXPECT_TRUE(found == BEFORE || found == AFTER) << where;
      } else {
        EXPECT_EQ(found, BEFORE) << where;
      }
      ++checked;
    }
  }
  std::printf("failed commit: %llu calls, %d outcomes checked\n", static_cast<unsigned long long>(last - first + 1),
              checked);
}

// A sync of the put's commit that fails once may have let its header through (the
// writes reached the device) or dropped it with the pages (marked clean unwritten): either
// way the commit puts the last durable header back and syncs it, so no crash image left
// after the failure holds the commit that raised.
TEST(FailedCommit, TheHeaderPutBackAfterAFailedSyncIsDurable) {
  const PutCalls calls = put_calls();
  const uint64_t first = calls.first;
  int checked = 0;
  for (uint64_t point = first; point <= calls.ops.size(); ++point) {
    if (calls.ops[point - 1] != FakeOp::Sync) continue;
    for (const FailedSync effect : {FailedSync::Drop, FailedSync::Keep}) {
      const std::string where = std::string(effect == FailedSync::Drop ? "dropped" : "kept") + " at call " +
                                std::to_string(point - first + 1);
      SimulatedDisk disk({}, SMALL_SECTOR);
      disk.set_failed_sync(effect);
      ASSERT_FALSE(put_after(disk, std::make_pair(point - first + 1, PlannedFailure{IoError::from_os(EIO)})))
          << where;
      ASSERT_EQ(disk.failed_syncs(), 1u) << where;
      CrashImagePlan plan;
      plan.seed = point;
      plan.torn_offset = 0;
      for (CrashImage& image : disk.crash_images(plan)) {
        // Compared whole but not printed: the value of zeros is long.
        EXPECT_TRUE(reopened(std::move(image.bytes)) == BEFORE)
            << where << ", " << image.name << ": the image reopens at another state than the commit before";
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 0);
}

// A writer that waits for the slot while the live writer's commit fails gets the slot
// only to be refused: it begins nothing over what the failed commit left half done, and
// readers go on reading the last commit.
TEST(FailedCommit, AWriterThatWaitedForTheSlotIsRefusedAndReadsGoOn) {
  SimulatedDisk disk;
  std::shared_ptr<Engine> engine = expect_ok(Engine::open(disk.share(), true));
  commit_put(*engine, "t", {{"a", "1"}});
  std::unique_ptr<WriteTxn> txn = expect_ok(engine->begin_write());
  {
    Table table = expect_ok(txn->open_table("t"));
    put_all(table, {{"b", "2"}});
    table.close();
  }
  std::atomic<bool> waiting{false};
  std::optional<std::string> waiter_got;
  std::thread waiter([&] {
    waiting = true;
    Result<std::unique_ptr<WriteTxn>, BeginError> begun = engine->begin_write();
    if (begun.is_ok()) {
      waiter_got = "a write transaction";
      begun.value()->abort();
    } else {
      waiter_got = begun.error().display();
    }
  });
  while (!waiting) std::this_thread::yield();
  // Long enough that the waiter is inside the wait, past the check it makes at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  disk.fail_nth(FakeOp::Sync, 1, IoError::from_os(ENOSPC));
  EXPECT_TRUE(txn->commit().is_err());
  txn.reset();
  waiter.join();
  EXPECT_EQ(waiter_got, std::optional<std::string>(EARLIER_FAILURE));
  EXPECT_EQ(expect_ok(read_all(*engine)), BEFORE);
}

}  // namespace
}  // namespace vorn
