/*
 * Keeps a live view and a crash model of one store in step, so that a test can ask between calls
 * what a power loss would leave. A write or resize goes to the fake and is queued as pending once
 * the fake accepts it; a good sync replays the queue onto the durable bytes and empties it.
 * Writes, syncs, resizes and reservations pass the crashed check, then the failure plan, then
 * (reservations excepted) the crash trigger before they reach the fake. Crash images come from
 * replaying chosen pending operations over a copy of the durable bytes.
 */
#include "tests/support/simulated_disk.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "engine/base/internal_failure.h"

namespace vorn::test_support {

namespace {

// Advances `state` in place, so repeated calls on one variable draw a stream, and equal starting
// states give equal streams. That makes the seeded images repeatable.
uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Applies one pending operation as a disk would: a write past the end lengthens the
// image with zeros in between, as it lengthens a file. `limit` cuts a torn write.
void apply(std::vector<uint8_t>& image, const PendingOp& op, uint64_t limit) {
  // A cut drops the tail for good: a later resize that grows again fills the range with zeros, not
  // the former bytes, so the order of operations matters.
  if (op.kind == PendingOp::Kind::Resize) {
    image.resize(static_cast<size_t>(op.offset));
    return;
  }
  // The limit shortens the write before its end is computed, so a torn write past the end
  // lengthens the image by the kept part alone. On a 4096-byte image, a 1024-byte write at 5120
  // cut to 512 gives 5632 bytes, zeros from 4096 to 5119.
  const uint64_t length = std::min<uint64_t>(op.bytes.size(), limit);
  const uint64_t end = op.offset + length;
  if (image.size() < end) image.resize(static_cast<size_t>(end));
  std::copy_n(op.bytes.begin(), static_cast<ptrdiff_t>(length),
              image.begin() + static_cast<ptrdiff_t>(op.offset));
}

// A copy with room to grow to twice its length in place: a sweep builds thousands of
// disks, and growing one by reallocation would copy (and fault in) all of it again.
std::vector<uint8_t> with_room(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> copy;
  // Reserving comes before the assignment so that the bytes land in the large allocation at once
  // instead of being moved to it.
  copy.reserve(bytes.size() * 2);
  copy.assign(bytes.begin(), bytes.end());
  return copy;
}

// Must name the same operations as State::calls_of(), which ends in an internal failure for the
// others.
bool is_crash_kind(FakeOp op) {
  return op == FakeOp::Write || op == FakeOp::Sync || op == FakeOp::SetSize;
}

}  // namespace

IoError simulated_crash_error() {
  return IoError::with_message(IoErrorKind::Other, "Simulated crash.");
}

// Its methods take no lock: the SimulatedDisk methods that call them already hold the mutex, which
// is not recursive. The crash and failure points are stored as absolute counts, worked out from
// "n-th from now" when they are planned.
struct SimulatedDisk::State {
  mutable std::mutex mutex;
  std::unique_ptr<FakeBackend> view;
  // Until a failed sync drops writes or a crash queues an operation the view did not take, these
  // bytes with all of `pending` applied in order match what the view holds.
  std::vector<uint8_t> durable;
  std::vector<PendingOp> pending;
  // The view's length, kept here so that checking a crashing write logs no call.
  uint64_t view_size;
  uint64_t sector_size;
  SyncObserver observer;
  uint64_t operations = 0;
  uint64_t writes = 0;
  uint64_t syncs = 0;
  uint64_t set_sizes = 0;
  // Crash at this operation number, or at this call number of `crash_op`.
  std::optional<uint64_t> crash_operation;
  std::optional<std::pair<FakeOp, uint64_t>> crash_call;
  bool crashed = false;
  uint64_t fault_points = 0;
  std::vector<FakeOp> fault_point_ops;
  std::optional<uint64_t> failure_point;
  std::optional<PlannedFailure> failure;
  bool failure_reached = false;
  uint64_t planned_failures = 0;
  // Set once a planned full disk is reached.
  bool full = false;
  FailedSync failed_sync = FailedSync::Drop;
  uint64_t failed_syncs = 0;

  State(std::vector<uint8_t> contents, uint64_t sector_size)
      : view(std::make_unique<FakeBackend>(with_room(contents))),
        durable(with_room(contents)),
        view_size(durable.size()),
        sector_size(sector_size) {}

  uint64_t& calls_of(FakeOp op) {
    switch (op) {
      case FakeOp::Write: return writes;
      case FakeOp::Sync: return syncs;
      case FakeOp::SetSize: return set_sizes;
      default: break;
    }
    internal_failure("assertion failed: a crash fires only at a write, sync or resize");
  }

  // Numbers a write, sync or resize; true when the crash fires at it.
  bool count_and_check_crash(FakeOp op) {
    // Both counters move before either trigger is compared. With 5 syncs made, crash_at_nth(Sync,
    // 2) stores 7, and the crash fires when the sync count reaches 7. Nothing clears `crashed`
    // again, so whichever trigger comes first ends the disk's life.
    const uint64_t operation = ++operations;
    const uint64_t call = ++calls_of(op);
    if (crash_operation == operation) crashed = true;
    if (crash_call.has_value() && crash_call->first == op && crash_call->second == call)
      crashed = true;
    return crashed;
  }

  // Numbers a write, sync, resize or reservation; the planned failure when it fails.
  // Fills the disk when a planned full disk is reached.
  std::optional<PlannedFailure> planned_failure(FakeOp op) {
    const uint64_t point = ++fault_points;
    fault_point_ops.push_back(op);
    // With 3 points made, a plan for n = 2 waits for point 5; a lasting plan then fails 5, 6 and
    // so on, a one-time plan only 5.
    if (!failure.has_value() || !failure_point.has_value() || point < *failure_point) return std::nullopt;
    if (point == *failure_point) failure_reached = true;
    if (failure->full_disk) {
      if (point == *failure_point) {
        // Limiting space to what is allocated now keeps the room already held writable. No failure
        // is returned even at the planned call: it goes on to the view, whose refusal
        // counted_refusal() then counts.
        view->limit_space(view->allocated_bytes());
        full = true;
      }
      return std::nullopt;
    }
    if (point != *failure_point && !failure->lasting) return std::nullopt;
    ++planned_failures;
    // Handed out as a copy, so that a lasting plan still has its error for the next call.
    return failure;
  }

  // A refusal of the view's own, counted as the plan's when the full disk made it.
  template <class T>
  Result<T, IoError> counted_refusal(Result<T, IoError> result) {
    // Once the disk is full, every error passed in counts as the plan's, whatever caused it. Only
    // writes and reservations send their results through here.
    if (full && result.is_err()) ++planned_failures;
    return result;
  }

  // What a failed sync leaves of the pending operations.
  void sync_failed() {
    ++failed_syncs;
    if (failed_sync == FailedSync::Keep) {
      for (const PendingOp& op : pending) apply(durable, op, UINT64_MAX);
      pending.clear();
      return;
    }
    // The dropped writes remain in the view, so reads go on showing bytes that crash images lack
    // until they are written again.
    std::erase_if(pending, [](const PendingOp& op) { return op.kind == PendingOp::Kind::Write; });
  }

  std::vector<uint8_t> image(std::span<const size_t> keep, std::optional<size_t> torn,
                             uint64_t torn_limit) const {
    std::vector<uint8_t> out = durable;
    for (size_t index : keep) {
      VORN_CHECK(index < pending.size(), "assertion failed: index < pending.len()");
      // An empty `torn` equals no index, so every operation is then applied whole. Later
      // operations overwrite earlier ones where they overlap, so `keep` has to be in increasing
      // order.
      apply(out, pending[index], torn == index ? torn_limit : UINT64_MAX);
    }
    return out;
  }

  std::optional<size_t> last_write(std::optional<uint64_t> offset = std::nullopt) const {
    // `i` stays one above the index, since an unsigned index could not drop below zero to end the
    // loop. `offset` matches a write that starts there, not one that merely covers it.
    for (size_t i = pending.size(); i > 0; --i) {
      const PendingOp& op = pending[i - 1];
      if (op.kind == PendingOp::Kind::Write && (!offset.has_value() || op.offset == *offset)) return i - 1;
    }
    return std::nullopt;
  }

  // Rounds up, counting from the write's own first byte: with 512-byte sectors, 320 bytes are 1
  // sector and 513 are 2.
  uint64_t sectors_of(const PendingOp& op) const { return (op.bytes.size() + sector_size - 1) / sector_size; }
};

SimulatedDisk::SimulatedDisk(std::vector<uint8_t> durable, uint64_t sector_size)
    : state_(std::make_shared<State>(std::move(durable), sector_size)) {
  VORN_CHECK(sector_size >= 1, "assertion failed: sector_size >= 1");
}

SimulatedDisk::SimulatedDisk(std::shared_ptr<State> state) : state_(std::move(state)) {}

SimulatedDisk::~SimulatedDisk() noexcept = default;

std::unique_ptr<SimulatedDisk> SimulatedDisk::share() const {
  // std::make_unique cannot reach the private constructor, hence the plain new. The state lives
  // until the last disk over it is gone.
  return std::unique_ptr<SimulatedDisk>(new SimulatedDisk(state_));
}

void SimulatedDisk::fail_nth(FakeOp op, uint64_t n, IoError error) {
  // Only calls passed on to the fake bring this fault nearer; one stopped earlier by a plan or a
  // crash does not.
  state_->view->fail_nth(op, n, std::move(error));
}

void SimulatedDisk::fail_at_operation(uint64_t n, PlannedFailure failure) {
  VORN_CHECK(n >= 1, "assertion failed: n >= 1");
  std::lock_guard<std::mutex> lock(state_->mutex);
  // A new plan replaces the former one, and its count starts from the points made so far.
  state_->failure_point = state_->fault_points + n;
  state_->failure = std::move(failure);
}

uint64_t SimulatedDisk::fault_points() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->fault_points;
}

std::vector<FakeOp> SimulatedDisk::fault_point_ops() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->fault_point_ops;
}

bool SimulatedDisk::planned_failure_reached() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->failure_reached;
}

uint64_t SimulatedDisk::planned_failures() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->planned_failures;
}

void SimulatedDisk::set_failed_sync(FailedSync effect) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->failed_sync = effect;
}

uint64_t SimulatedDisk::failed_syncs() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->failed_syncs;
}

void SimulatedDisk::crash_at_nth(FakeOp op, uint64_t n) {
  VORN_CHECK(is_crash_kind(op) && n >= 1, "assertion failed: a crash at a write, sync or resize");
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->crash_call = std::make_pair(op, state_->calls_of(op) + n);
}

void SimulatedDisk::crash_at_operation(uint64_t n) {
  VORN_CHECK(n >= 1, "assertion failed: n >= 1");
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->crash_operation = state_->operations + n;
}

bool SimulatedDisk::crashed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->crashed;
}

void SimulatedDisk::set_sync_observer(SyncObserver observer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->observer = std::move(observer);
}

uint64_t SimulatedDisk::operations() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->operations;
}

FakeCounts SimulatedDisk::counts() const { return state_->view->counts(); }

std::vector<FakeCall> SimulatedDisk::calls() const { return state_->view->calls(); }

std::vector<uint8_t> SimulatedDisk::contents() const { return state_->view->contents(); }

std::vector<PendingOp> SimulatedDisk::pending() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->pending;
}

std::vector<uint8_t> SimulatedDisk::image_keeping(std::span<const size_t> keep) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  VORN_CHECK(std::is_sorted(keep.begin(), keep.end()), "assertion failed: keep is sorted");
  return state_->image(keep, std::nullopt, 0);
}

std::vector<uint8_t> SimulatedDisk::durable_image() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->durable;
}

std::vector<uint8_t> SimulatedDisk::image_with_all() const {
  // Takes no lock here, since image_with_prefix() takes it; that method also brings SIZE_MAX down
  // to the number pending.
  return image_with_prefix(SIZE_MAX);
}

std::vector<uint8_t> SimulatedDisk::image_with_prefix(size_t count) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<size_t> keep;
  for (size_t i = 0; i < std::min(count, state_->pending.size()); ++i) keep.push_back(i);
  return state_->image(keep, std::nullopt, 0);
}

std::vector<uint8_t> SimulatedDisk::image_with_subset(uint64_t seed) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<size_t> keep;
  // `seed` is this call's own copy, so the same seed over the same queue gives the same image.
  for (size_t i = 0; i < state_->pending.size(); ++i)
    if (splitmix64(seed) & 1) keep.push_back(i);
  return state_->image(keep, std::nullopt, 0);
}

bool SimulatedDisk::image_with_torn_last_write(uint64_t sectors_kept,
                                               std::vector<uint8_t>* out) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const std::optional<size_t> last = state_->last_write();
  const uint64_t limit = sectors_kept * state_->sector_size;
  // Only the last pending write is considered, and it must be longer than the part kept: a
  // 1024-byte write in 512-byte sectors can keep 0 or 1 of them, while keeping 2 would tear
  // nothing. `out` is untouched on false.
  if (!last.has_value() || state_->pending[*last].bytes.size() <= limit) return false;
  std::vector<size_t> keep;
  for (size_t i = 0; i < state_->pending.size(); ++i) keep.push_back(i);
  *out = state_->image(keep, last, limit);
  return true;
}

bool SimulatedDisk::image_without_resizes(std::vector<uint8_t>* out) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<size_t> keep;
  bool lost = false;
  for (size_t i = 0; i < state_->pending.size(); ++i) {
    if (state_->pending[i].kind == PendingOp::Kind::Write) {
      keep.push_back(i);
    } else {
      lost = true;
    }
  }
  // With no resize to lose, the image would equal the one that keeps everything.
  if (!lost) return false;
  *out = state_->image(keep, std::nullopt, 0);
  return true;
}

std::vector<CrashSelection> SimulatedDisk::crash_selections(const CrashImagePlan& plan) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const State& s = *state_;
  const size_t n = s.pending.size();
  std::vector<CrashSelection> selections;
  std::set<std::vector<size_t>> chosen;
  auto add = [&](std::string name, std::vector<size_t> keep) {
    // The set compares the operations kept, not the names, and the first name wins. With nothing
    // pending, "all of 0" repeats "none" and is dropped. A repeated subset is not drawn again, so
    // fewer than max_subsets may come out.
    if (!chosen.insert(keep).second) return;
    selections.push_back(CrashSelection{std::move(name), std::move(keep), std::nullopt, 0});
  };
  auto first = [](size_t count) {
    std::vector<size_t> keep;
    for (size_t i = 0; i < count; ++i) keep.push_back(i);
    return keep;
  };
  const std::string of_n = " of " + std::to_string(n);
  add("none", {});
  add("all" + of_n, first(n));
  // Proper prefixes, spread evenly over 1 .. n - 1.
  if (n >= 2) {
    const size_t choices = n - 1;
    const size_t count = std::min(plan.max_prefixes, choices);
    for (size_t i = 1; i <= count; ++i) {
      // With n = 8 and max_prefixes = 4 there are 7 choices, and the lengths are 1, 2, 4 and 6.
      // `count` never exceeds `choices`, so no length repeats; a maximum of 0 skips the loop and
      // with it the division.
      const size_t length = 1 + (i - 1) * choices / count;
      add("prefix " + std::to_string(length) + of_n, first(length));
    }
  }
  // One stream serves the subsets and then the tears, so a change to max_subsets can also change
  // how many sectors a torn write keeps.
  uint64_t rng = plan.seed;
  for (size_t i = 0; i < plan.max_subsets && n >= 2; ++i) {
    std::vector<size_t> keep;
    for (size_t j = 0; j < n; ++j)
      if (splitmix64(rng) & 1) keep.push_back(j);
    add("subset " + std::to_string(i) + of_n, std::move(keep));
  }
  auto tear = [&](size_t index) {
    const uint64_t sectors = s.sectors_of(s.pending[index]);
    if (sectors < 2) return;
    // At least one sector is kept and at least the last is lost: with 5 sectors the remainder is 0
    // to 3, so 1 to 4 are kept.
    const uint64_t kept = 1 + splitmix64(rng) % (sectors - 1);
    // Bypasses add(), which would discard it: it keeps the same operations as "all" and differs
    // only in the cut.
    selections.push_back(CrashSelection{
        "torn write " + std::to_string(index) + " after " + std::to_string(kept) + " sectors" + of_n, first(n),
        index, kept * s.sector_size});
  };
  const std::optional<size_t> last = s.last_write();
  if (last.has_value()) tear(*last);
  if (plan.torn_offset.has_value()) {
    const std::optional<size_t> at_offset = s.last_write(plan.torn_offset);
    // Without the comparison, a last write that also starts at the plan's offset would be torn
    // twice.
    if (at_offset.has_value() && at_offset != last) tear(*at_offset);
  }
  std::vector<size_t> writes;
  for (size_t i = 0; i < n; ++i)
    if (s.pending[i].kind == PendingOp::Kind::Write) writes.push_back(i);
  // When only resizes are pending the list is empty, and add() drops it as a repeat of "none".
  if (writes.size() < n) add("lost resize" + of_n, std::move(writes));
  return selections;
}

void SimulatedDisk::build_image(const CrashSelection& selection, std::vector<uint8_t>& out) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const State& s = *state_;
  out.assign(s.durable.begin(), s.durable.end());
  for (size_t index : selection.keep) {
    VORN_CHECK(index < s.pending.size(), "assertion failed: index < pending.len()");
    apply(out, s.pending[index], selection.torn == index ? selection.torn_bytes : UINT64_MAX);
  }
}

std::vector<CrashImage> SimulatedDisk::crash_images(const CrashImagePlan& plan) const {
  std::vector<CrashImage> images;
  for (CrashSelection& selection : crash_selections(plan)) {
    // The name can be moved out first, as build_image() reads only the indexes and the cut. The
    // lock is released between choosing and building, so no other disk over this state may change
    // the queue meanwhile, or the indexes would name other operations.
    images.push_back(CrashImage{std::move(selection.name), {}});
    build_image(selection, images.back().bytes);
  }
  return images;
}

std::string SimulatedDisk::debug_string() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return "SimulatedDisk(" + std::to_string(state_->durable.size()) + " durable bytes, " +
         std::to_string(state_->pending.size()) + " pending)";
}

Result<uint64_t, IoError> SimulatedDisk::size() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->crashed) return Err{simulated_crash_error()};
  return state_->view->size();
}

Result<void, IoError> SimulatedDisk::read_at(uint64_t offset, std::span<uint8_t> buffer) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->crashed) return Err{simulated_crash_error()};
  return state_->view->read_at(offset, buffer);
}

Result<void, IoError> SimulatedDisk::set_size(uint64_t length) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  State& s = *state_;
  if (s.crashed) return Err{simulated_crash_error()};
  // The plan is asked before the crash trigger, here as in sync() and write_at(), so a call the
  // plan fails gets no operation number and cannot set off a crash.
  if (std::optional<PlannedFailure> failure = s.planned_failure(FakeOp::SetSize)) return Err{failure->error};
  if (s.count_and_check_crash(FakeOp::SetSize)) {
    s.pending.push_back(PendingOp{PendingOp::Kind::Resize, length, {}});
    return Err{simulated_crash_error()};
  }
  // A refusal returns here, before the length and the queue change, so both go on describing what
  // the view took.
  VORN_TRY(s.view->set_size(length));
  s.view_size = length;
  s.pending.push_back(PendingOp{PendingOp::Kind::Resize, length, {}});
  return ok();
}

// Reservations advance the failure plan's count but not the crash count: after a write and a
// reservation, the next sync is fault point 3 but operation 2.
Result<void, IoError> SimulatedDisk::reserve(uint64_t offset, uint64_t length) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->crashed) return Err{simulated_crash_error()};
  if (std::optional<PlannedFailure> failure = state_->planned_failure(FakeOp::Reserve)) return Err{failure->error};
  return state_->counted_refusal(state_->view->reserve(offset, length));
}

Result<void, IoError> SimulatedDisk::sync() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  State& s = *state_;
  if (s.crashed) return Err{simulated_crash_error()};
  if (std::optional<PlannedFailure> failure = s.planned_failure(FakeOp::Sync)) {
    s.sync_failed();
    return Err{failure->error};
  }
  // The queue stays as it was, since a crash during a sync may have let through none, some or all
  // of it; the image methods choose which.
  if (s.count_and_check_crash(FakeOp::Sync)) return Err{simulated_crash_error()};
  if (Result<void, IoError> synced = s.view->sync(); synced.is_err()) {
    s.sync_failed();
    return synced;
  }
  if (s.observer) s.observer(s.durable, s.pending);
  for (const PendingOp& op : s.pending) apply(s.durable, op, UINT64_MAX);
  s.pending.clear();
  return ok();
}

Result<void, IoError> SimulatedDisk::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  State& s = *state_;
  if (s.crashed) return Err{simulated_crash_error()};
  if (std::optional<PlannedFailure> failure = s.planned_failure(FakeOp::Write)) {
    // Halves first, then rounds down to whole sectors: with 512-byte sectors, 4096 bytes give 2048
    // and 1536 give 512, while 512 give 0 and nothing is written.
    const uint64_t part = failure->short_write ? bytes.size() / 2 / s.sector_size * s.sector_size : 0;
    if (part != 0 && s.view->write_at(offset, bytes.first(part)).is_ok())
      s.pending.push_back(PendingOp{PendingOp::Kind::Write, offset, std::vector<uint8_t>(bytes.begin(), bytes.begin() + part)});
    return Err{failure->error};
  }
  // Copies the bytes, since the operation stays queued after the call returns and the caller may
  // reuse its buffer.
  PendingOp op{PendingOp::Kind::Write, offset, std::vector<uint8_t>(bytes.begin(), bytes.end())};
  // The view is not written. The offset is compared first so that the subtraction cannot wrap:
  // with a length of 4096, 512 bytes at 3584 are queued, and at 4096 they are not.
  if (s.count_and_check_crash(FakeOp::Write)) {
    // Only a write the store could take may have reached it.
    if (offset <= s.view_size && bytes.size() <= s.view_size - offset) s.pending.push_back(std::move(op));
    return Err{simulated_crash_error()};
  }
  VORN_TRY(s.counted_refusal(s.view->write_at(offset, bytes)));
  s.pending.push_back(std::move(op));
  return ok();
}

// Closing makes nothing durable: the queue stays, and images built afterwards can still lose it.
Result<void, IoError> SimulatedDisk::close() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->crashed) return Err{simulated_crash_error()};
  return state_->view->close();
}

}  // namespace vorn::test_support
