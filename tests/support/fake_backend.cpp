#include "tests/support/fake_backend.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "engine/base/internal_failure.h"

namespace vorn::test_support {

namespace {

struct Fault {
  FakeOp op;
  // The number of the call of `op` (counted from the fake's creation, from 1) it fires at.
  uint64_t call;
  // Fires at every later call as well.
  bool lasting;
  // The call does part of its work before it fails.
  bool part_way;
  IoError error;
};

// What a call that fails part way does of its work, for an operation that does nothing
// then.
struct NoPart {
  void operator()() const {}
};

uint64_t blocks_for(uint64_t length) { return (length + FAKE_BLOCK_SIZE - 1) / FAKE_BLOCK_SIZE; }

// The counter of `op`, writable or not as `counts` is.
template <class Counts>
auto& count_of(Counts& counts, FakeOp op) {
  switch (op) {
    case FakeOp::Size: return counts.sizes;
    case FakeOp::Read: return counts.reads;
    case FakeOp::SetSize: return counts.set_sizes;
    case FakeOp::Reserve: return counts.reserves;
    case FakeOp::Sync: return counts.syncs;
    case FakeOp::Write: return counts.writes;
    case FakeOp::Close: return counts.closes;
  }
  internal_failure(UNREACHABLE_TEXT);
}

bool within(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

IoError out_of_range() {
  return IoError::with_message(IoErrorKind::InvalidInput, "Index out-of-range.");
}

IoError no_memory() { return IoError::with_message(IoErrorKind::OutOfMemory, "Could not allocate memory."); }

}  // namespace

const char* fake_op_name(FakeOp op) {
  switch (op) {
    case FakeOp::Size: return "size";
    case FakeOp::Read: return "read_at";
    case FakeOp::SetSize: return "set_size";
    case FakeOp::Reserve: return "reserve";
    case FakeOp::Sync: return "sync";
    case FakeOp::Write: return "write_at";
    case FakeOp::Close: return "close";
  }
  return "?";
}

uint64_t FakeCounts::of(FakeOp op) const { return count_of(*this, op); }

struct FakeBackend::State {
  std::mutex mutex;
  std::vector<uint8_t> bytes;
  // Whether each block of the store holds its room on the disk, and how many do.
  std::vector<bool> blocks;
  uint64_t blocks_held = 0;
  // The disk's size in blocks, once limited.
  std::optional<uint64_t> disk_blocks;
  FakeCounts counts;
  std::vector<FakeCall> calls;
  std::vector<Fault> faults;

  explicit State(std::vector<uint8_t> contents)
      : bytes(std::move(contents)), blocks(blocks_for(bytes.size()), true), blocks_held(blocks.size()) {}

  void plan(FakeOp op, uint64_t n, IoError error, bool lasting, bool part_way = false) {
    VORN_CHECK(n >= 1, "assertion failed: n >= 1");
    std::lock_guard<std::mutex> lock(mutex);
    faults.push_back(Fault{op, counts.of(op) + n, lasting, part_way, std::move(error)});
  }

  // The fault planned for call number `call` of `op`, if any. A one-time fault that has
  // fired (or been passed over by an earlier one at the same call) is used up.
  std::optional<Fault> fault_at(FakeOp op, uint64_t call) {
    std::optional<Fault> fired;
    for (const Fault& fault : faults) {
      if (fault.op == op && (fault.call == call || (fault.lasting && fault.call < call))) {
        fired = fault;
        break;
      }
    }
    std::erase_if(faults, [&](const Fault& f) { return f.op == op && !f.lasting && f.call <= call; });
    return fired;
  }

  // Takes the blocks of [offset, offset + length) that the store does not hold yet;
  // false, taking none, when the disk has too few left.
  bool take_blocks(uint64_t offset, uint64_t length) {
    if (length == 0) return true;
    const uint64_t first = offset / FAKE_BLOCK_SIZE;
    const uint64_t end = blocks_for(offset + length);
    uint64_t needed = 0;
    for (uint64_t block = first; block < end; ++block) needed += blocks[block] ? 0 : 1;
    if (disk_blocks.has_value() && blocks_held + needed > *disk_blocks) return false;
    for (uint64_t block = first; block < end; ++block) blocks[block] = true;
    blocks_held += needed;
    return true;
  }

  // The bytes and blocks of a store of `length` bytes: growth holds no new block, a cut
  // gives back those past the end.
  void set_length(uint64_t length) {
    bytes.resize(static_cast<size_t>(length));
    const uint64_t kept = blocks_for(length);
    for (uint64_t block = kept; block < blocks.size(); ++block) blocks_held -= blocks[block] ? 1 : 0;
    blocks.resize(kept, false);
  }

  // The one door of every call: numbers and logs it, fires a planned fault (doing `part`
  // first when it fails part way), or lets `apply` do the operation on the bytes.
  template <class T, class Apply, class Part = NoPart>
  Result<T, IoError> run(FakeOp op, uint64_t offset, uint64_t length, Apply apply, Part part = {}) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(FakeCall{op, offset, length, false});
    const uint64_t call = ++count_of(counts, op);
    if (std::optional<Fault> fault = fault_at(op, call)) {
      calls.back().failed = true;
      if (fault->part_way) part();
      return Err{std::move(fault->error)};
    }
    Result<T, IoError> result = apply();
    calls.back().failed = result.is_err();
    return result;
  }
};

FakeBackend::FakeBackend() : FakeBackend(std::vector<uint8_t>{}) {}

FakeBackend::FakeBackend(std::vector<uint8_t> contents)
    : state_(std::make_shared<State>(std::move(contents))) {}

FakeBackend::FakeBackend(std::shared_ptr<State> state) : state_(std::move(state)) {}

FakeBackend::~FakeBackend() noexcept = default;

std::unique_ptr<FakeBackend> FakeBackend::share() const {
  return std::unique_ptr<FakeBackend>(new FakeBackend(state_));
}

void FakeBackend::fail_nth(FakeOp op, uint64_t n, IoError error) {
  state_->plan(op, n, std::move(error), false);
}

void FakeBackend::fail_from_nth(FakeOp op, uint64_t n, IoError error) {
  state_->plan(op, n, std::move(error), true);
}

void FakeBackend::fail_nth_part_way(FakeOp op, uint64_t n, IoError error) {
  state_->plan(op, n, std::move(error), false, true);
}

void FakeBackend::clear_faults() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->faults.clear();
}

void FakeBackend::limit_space(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->disk_blocks = bytes / FAKE_BLOCK_SIZE;
}

uint64_t FakeBackend::allocated_bytes() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->blocks_held * FAKE_BLOCK_SIZE;
}

FakeCounts FakeBackend::counts() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->counts;
}

std::vector<FakeCall> FakeBackend::calls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->calls;
}

std::vector<FakeCall> FakeBackend::take_calls() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return std::exchange(state_->calls, {});
}

std::vector<uint8_t> FakeBackend::contents() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->bytes;
}

std::vector<uint8_t> FakeBackend::take_contents() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<uint8_t> taken = std::exchange(state_->bytes, {});
  state_->set_length(0);
  return taken;
}

std::unique_ptr<FakeBackend> FakeBackend::snapshot() const {
  return std::make_unique<FakeBackend>(contents());
}

std::string FakeBackend::debug_string() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return "FakeBackend(" + std::to_string(state_->bytes.size()) + " bytes)";
}

Result<uint64_t, IoError> FakeBackend::size() const {
  State& s = *state_;
  return s.run<uint64_t>(FakeOp::Size, 0, 0, [&]() -> Result<uint64_t, IoError> {
    return static_cast<uint64_t>(s.bytes.size());
  });
}

Result<void, IoError> FakeBackend::read_at(uint64_t offset, std::span<uint8_t> buffer) const {
  State& s = *state_;
  return s.run<void>(FakeOp::Read, offset, buffer.size(), [&]() -> Result<void, IoError> {
    if (!within(offset, buffer.size(), s.bytes.size())) return Err{out_of_range()};
    std::copy_n(s.bytes.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(), buffer.begin());
    s.counts.bytes_read += buffer.size();
    return ok();
  });
}

Result<void, IoError> FakeBackend::set_size(uint64_t length) {
  State& s = *state_;
  const auto grow_part_way = [&] {
    if (length <= s.bytes.size()) return;
    const uint64_t added = (length - s.bytes.size()) / 2 / FAKE_BLOCK_SIZE * FAKE_BLOCK_SIZE;
    s.set_length(s.bytes.size() + added);
  };
  return s.run<void>(
      FakeOp::SetSize, length, 0,
      [&]() -> Result<void, IoError> {
        if (length > s.bytes.max_size()) return Err{no_memory()};
        try {
          s.set_length(length);
        } catch (const std::bad_alloc&) {
          return Err{no_memory()};
        }
        return ok();
      },
      grow_part_way);
}

Result<void, IoError> FakeBackend::reserve(uint64_t offset, uint64_t length) {
  State& s = *state_;
  const auto reserve_part_way = [&] {
    if (within(offset, length, s.bytes.size())) static_cast<void>(s.take_blocks(offset, length / 2));
  };
  return s.run<void>(
      FakeOp::Reserve, offset, length,
      [&]() -> Result<void, IoError> {
        if (!within(offset, length, s.bytes.size())) return Err{out_of_range()};
        if (!s.take_blocks(offset, length)) return Err{IoError::from_os(ENOSPC)};
        return ok();
      },
      reserve_part_way);
}

Result<void, IoError> FakeBackend::sync() {
  return state_->run<void>(FakeOp::Sync, 0, 0, []() -> Result<void, IoError> { return ok(); });
}

Result<void, IoError> FakeBackend::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  State& s = *state_;
  return s.run<void>(FakeOp::Write, offset, bytes.size(), [&]() -> Result<void, IoError> {
    if (!within(offset, bytes.size(), s.bytes.size())) return Err{out_of_range()};
    if (!s.take_blocks(offset, bytes.size())) return Err{IoError::from_os(ENOSPC)};
    std::copy(bytes.begin(), bytes.end(), s.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    s.counts.bytes_written += bytes.size();
    return ok();
  });
}

Result<void, IoError> FakeBackend::close() {
  return state_->run<void>(FakeOp::Close, 0, 0, []() -> Result<void, IoError> { return ok(); });
}

}  // namespace vorn::test_support
