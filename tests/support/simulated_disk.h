#pragma once

// A disk for crash tests, built on FakeBackend: the fake holds what reads see now, and
// beside it the disk keeps what is durable (the bytes the syncs so far made so) apart
// from the writes and resizes made since the last sync, which a crash may or may not have
// let through. From these it builds the image a crash would leave at this moment: the
// durable bytes plus none, all, a prefix or a seeded subset of the pending operations,
// a write torn at a sector boundary (512 bytes unless the disk is made with another
// sector size, so that a short write such as the 320-byte file header can tear too), or
// every write with the resizes lost (a write past the end then lengthens the image, as
// it would a file).
//
// A sync observer sees every successful sync before it makes the pending operations
// durable: the durable bytes and what is pending, so that a test can check the order in
// which the store makes things durable.
//
// Fault plan: fail the n-th write, sync or resize once (the fake's own one-time fault),
// or crash there: the crashing call and every later call, of any kind, fail without
// effect. The crashing write or resize counts as pending, since it may have reached the
// disk before the power went. For failures the process lives through (a full disk, a
// file-size limit, a device error), fail_at_operation() fails the n-th call that changes
// the store or its room, counting writes, syncs, resizes and reservations alike: once
// (room came back) or from then on (the disk stays full), a write possibly short; or it
// fills the disk there, after which only the room the store holds already takes writes.
//
// A sync that fails, by a plan or the fake's own fault, does to the pending writes what
// the kernel may do: by default it drops them (Linux marks their pages clean without
// writing them and reports the error once), so that they are durable only when written
// again and synced; or, as set_failed_sync() chooses, it keeps them, as when they reached
// the device and only the report failed. The pending resizes stay pending either way: the
// length is the inode's, which a later sync still writes. Reads see every write in both
// cases, as they see the page cache.
//
// Like the fake, the state lives behind a shared pointer: share() hands the page cache
// one disk while the test steers and inspects through another.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/io_error.h"
#include "engine/tree_store/page_store/backend.h"
#include "tests/support/fake_backend.h"

namespace vorn::test_support {

inline constexpr uint64_t SECTOR_SIZE = 512;

// A write or resize made since the last sync.
struct PendingOp {
  enum class Kind : uint8_t { Write, Resize };
  Kind kind;
  // Write: the first byte; Resize: the new length.
  uint64_t offset;
  // Write: the bytes; Resize: empty.
  std::vector<uint8_t> bytes;
};

// How to build one image a crash could leave: the pending operations kept, in order,
// the last of them possibly torn; with a name that says so ("prefix 3 of 7").
struct CrashSelection {
  std::string name;
  std::vector<size_t> keep;
  // The kept write cut after `torn_bytes`, if any.
  std::optional<size_t> torn;
  uint64_t torn_bytes = 0;
};

struct CrashImage {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Which images crash_images() builds beside "none" and "all".
struct CrashImagePlan {
  size_t max_prefixes = 4;
  size_t max_subsets = 4;
  // Picks the subsets and the sectors a torn write keeps.
  uint64_t seed = 0;
  // Also tears the last pending write at this offset, when it is not the last write.
  std::optional<uint64_t> torn_offset;
};

// Called at a sync with the durable bytes and the operations it is about to make
// durable. It runs under the disk's lock and must not call the disk.
using SyncObserver = std::function<void(std::span<const uint8_t> durable, std::span<const PendingOp> pending)>;

// A failure for fail_at_operation() to plan.
struct PlannedFailure {
  IoError error;
  // Every later write, sync, resize and reservation fails too, else only the one.
  bool lasting = false;
  // A write that fails first writes the whole sectors of the first half of its bytes.
  bool short_write = false;
  // No call fails as such: from the planned one on the disk is full, and a write or
  // reservation that needs blocks the store does not hold yet (written or reserved) fails
  // with ENOSPC, changing nothing; syncs, growth and cuts go on. `error`, `lasting` and
  // `short_write` are then not used.
  bool full_disk = false;
};

// What a failed sync does to the writes made since the last good one.
enum class FailedSync : uint8_t {
  // Not durable, and no later sync makes them so unless they are written again.
  Drop,
  // Durable, as after a good sync.
  Keep,
};

class SimulatedDisk final : public Backend {
 public:
  // A disk whose `durable` contents survived every earlier crash, whose writes tear at
  // multiples of `sector_size` bytes.
  explicit SimulatedDisk(std::vector<uint8_t> durable = {}, uint64_t sector_size = SECTOR_SIZE);
  SimulatedDisk(const SimulatedDisk&) = delete;
  SimulatedDisk& operator=(const SimulatedDisk&) = delete;
  ~SimulatedDisk() noexcept override;

  // Another disk over the same state.
  std::unique_ptr<SimulatedDisk> share() const;

  // Fails the n-th call of `op` from now (1 is the next) once, changing nothing.
  void fail_nth(FakeOp op, uint64_t n, IoError error);
  // Crashes at the n-th call of `op` (Write, Sync or SetSize) from now.
  void crash_at_nth(FakeOp op, uint64_t n);
  // Crashes at the n-th operation from now, counting writes, syncs and resizes alike:
  // the calls that decide what a crash leaves.
  void crash_at_operation(uint64_t n);
  bool crashed() const;
  // Fails the n-th write, sync, resize or reservation from now (1 is the next) as
  // `failure` says. A failed call changes nothing, but for the first part of a short
  // write, which then counts as pending.
  void fail_at_operation(uint64_t n, PlannedFailure failure);
  // Writes, syncs, resizes and reservations made so far, failed ones included.
  uint64_t fault_points() const;
  // The operation of each of them, in order.
  std::vector<FakeOp> fault_point_ops() const;
  // Whether the call fail_at_operation() planned has been made.
  bool planned_failure_reached() const;
  // The calls the planned failure failed: the planned one, and with `lasting` every later
  // one; for a full disk, the writes and reservations refused for want of room.
  uint64_t planned_failures() const;
  // What later failed syncs do to the pending writes; Drop until set.
  void set_failed_sync(FailedSync effect);
  // Syncs that failed so far, by a plan or the fake's own fault (a crash not counted).
  uint64_t failed_syncs() const;
  // Replaces the observer of later syncs; an empty one observes nothing.
  void set_sync_observer(SyncObserver observer);

  // Writes, syncs and resizes made so far, failed ones included.
  uint64_t operations() const;
  FakeCounts counts() const;
  std::vector<FakeCall> calls() const;
  // What reads see now.
  std::vector<uint8_t> contents() const;

  std::vector<PendingOp> pending() const;

  // The durable bytes with the pending operations `keep` (indexes into pending(), in
  // increasing order) applied in order.
  std::vector<uint8_t> image_keeping(std::span<const size_t> keep) const;
  std::vector<uint8_t> durable_image() const;
  std::vector<uint8_t> image_with_all() const;
  std::vector<uint8_t> image_with_prefix(size_t count) const;
  // Each pending operation kept or lost by a coin seeded with `seed`.
  std::vector<uint8_t> image_with_subset(uint64_t seed) const;
  // Every pending operation, the last write cut after `sectors_kept` of its sectors;
  // false when no pending write spans more than `sectors_kept` sectors.
  bool image_with_torn_last_write(uint64_t sectors_kept, std::vector<uint8_t>* out) const;
  // Every pending write with every pending resize lost; false when none is pending.
  bool image_without_resizes(std::vector<uint8_t>* out) const;

  // "none", "all", up to max_prefixes distinct proper prefixes, up to max_subsets
  // distinct seeded subsets, one torn last write, one torn write at the plan's offset
  // and one lost resize, each chosen only when it differs from the others by the
  // operations it keeps.
  std::vector<CrashSelection> crash_selections(const CrashImagePlan& plan) const;
  // Builds the image of `selection` into `out`, reusing its storage.
  void build_image(const CrashSelection& selection, std::vector<uint8_t>& out) const;
  // Every image of crash_selections().
  std::vector<CrashImage> crash_images(const CrashImagePlan& plan) const;

  std::string debug_string() const override;
  Result<uint64_t, IoError> size() const override;
  Result<void, IoError> read_at(uint64_t offset, std::span<uint8_t> buffer) const override;
  Result<void, IoError> set_size(uint64_t length) override;
  // Changes no byte that a crash could keep or lose, so it is no pending operation and
  // no crash fires at it; after a crash it fails as every call does.
  Result<void, IoError> reserve(uint64_t offset, uint64_t length) override;
  Result<void, IoError> sync() override;
  Result<void, IoError> write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
  Result<void, IoError> close() override;

 private:
  struct State;
  explicit SimulatedDisk(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// The error of every call at and after a crash.
IoError simulated_crash_error();

}  // namespace vorn::test_support
