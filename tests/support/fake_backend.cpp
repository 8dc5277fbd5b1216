#include "tests/support/fake_backend.h"

#include <algorithm>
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
  IoError error;
};

// The counter of `op`, writable or not as `counts` is.
template <class Counts>
auto& count_of(Counts& counts, FakeOp op) {
  switch (op) {
    case FakeOp::Size: return counts.sizes;
    case FakeOp::Read: return counts.reads;
    case FakeOp::SetSize: return counts.set_sizes;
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

IoError no_memory() { return IoError::with_message(IoErrorKind::Other, "Could not allocate memory."); }

}  // namespace

const char* fake_op_name(FakeOp op) {
  switch (op) {
    case FakeOp::Size: return "size";
    case FakeOp::Read: return "read_at";
    case FakeOp::SetSize: return "set_size";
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
  FakeCounts counts;
  std::vector<FakeCall> calls;
  std::vector<Fault> faults;

  explicit State(std::vector<uint8_t> contents) : bytes(std::move(contents)) {}

  void plan(FakeOp op, uint64_t n, IoError error, bool lasting) {
    VORN_CHECK(n >= 1, "assertion failed: n >= 1");
    std::lock_guard<std::mutex> lock(mutex);
    faults.push_back(Fault{op, counts.of(op) + n, lasting, std::move(error)});
  }

  // The error planned for call number `call` of `op`, if any. A one-time fault that has
  // fired (or been passed over by an earlier one at the same call) is used up.
  std::optional<IoError> fault_at(FakeOp op, uint64_t call) {
    std::optional<IoError> fired;
    for (const Fault& fault : faults) {
      if (fault.op == op && (fault.call == call || (fault.lasting && fault.call < call))) {
        fired = fault.error;
        break;
      }
    }
    std::erase_if(faults, [&](const Fault& f) { return f.op == op && !f.lasting && f.call <= call; });
    return fired;
  }

  // The one door of every call: numbers and logs it, fires a planned fault, or lets
  // `apply` do the operation on the bytes.
  template <class T, class Apply>
  Result<T, IoError> run(FakeOp op, uint64_t offset, uint64_t length, Apply apply) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(FakeCall{op, offset, length, false});
    const uint64_t call = ++count_of(counts, op);
    if (std::optional<IoError> error = fault_at(op, call)) {
      calls.back().failed = true;
      return Err{std::move(*error)};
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

void FakeBackend::clear_faults() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->faults.clear();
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
  return std::exchange(state_->bytes, {});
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
  return s.run<void>(FakeOp::SetSize, length, 0, [&]() -> Result<void, IoError> {
    if (length > s.bytes.max_size()) return Err{no_memory()};
    try {
      s.bytes.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
      return Err{no_memory()};
    }
    return ok();
  });
}

Result<void, IoError> FakeBackend::sync() {
  return state_->run<void>(FakeOp::Sync, 0, 0, []() -> Result<void, IoError> { return ok(); });
}

Result<void, IoError> FakeBackend::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  State& s = *state_;
  return s.run<void>(FakeOp::Write, offset, bytes.size(), [&]() -> Result<void, IoError> {
    if (!within(offset, bytes.size(), s.bytes.size())) return Err{out_of_range()};
    std::copy(bytes.begin(), bytes.end(), s.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    s.counts.bytes_written += bytes.size();
    return ok();
  });
}

Result<void, IoError> FakeBackend::close() {
  return state_->run<void>(FakeOp::Close, 0, 0, []() -> Result<void, IoError> { return ok(); });
}

}  // namespace vorn::test_support
