#pragma once

// A backend for tests: bytes in memory, like InMemoryBackend (same range checks, same
// "Index out-of-range." refusal, a write never grows the store), that also counts and
// logs every call and fails chosen calls on purpose.
//
// The state lives behind a shared pointer: share() hands out another backend over the
// same state, so a test can give one to the page cache and keep steering and
// inspecting through the other. Every call takes one mutex, so the fake is as safe to
// share between threads as a real backend.
//
// Every call passes through one place that numbers it, logs it and checks the fault
// plan before the operation itself touches the bytes; a failed call, injected or not,
// changes nothing, unless it was planned to fail part way (fail_nth_part_way()).
//
// Room on a disk: the fake counts the blocks of FAKE_BLOCK_SIZE bytes the store holds,
// as a file system does. Growth takes none (the store grows sparse); a write takes the
// blocks it touches for the first time, and so does a reservation; a cut gives back the
// blocks past the new end; the contents a fake is made with hold all their blocks. With a
// disk size set (limit_space()), a write or reservation that needs more blocks than are
// left fails with ENOSPC.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/base/io_error.h"
#include "engine/tree_store/page_store/backend.h"

namespace vorn::test_support {

// The backend operations, in the interface's slot order.
enum class FakeOp : uint8_t { Size, Read, SetSize, Reserve, Sync, Write, Close };

// The unit in which the fake counts the room its store takes.
inline constexpr uint64_t FAKE_BLOCK_SIZE = 4096;

const char* fake_op_name(FakeOp op);

// One call as the fake saw it.
struct FakeCall {
  FakeOp op;
  // Read, Write and Reserve: the first byte; SetSize: the new length; otherwise 0.
  uint64_t offset;
  // Read, Write and Reserve: the byte count; otherwise 0.
  uint64_t length;
  // Ended with an error, injected or the fake's own.
  bool failed;

  friend bool operator==(const FakeCall&, const FakeCall&) = default;
};

// Calls made so far, failed ones included; the byte totals count successful calls only.
struct FakeCounts {
  uint64_t sizes = 0;
  uint64_t reads = 0;
  uint64_t set_sizes = 0;
  uint64_t reserves = 0;
  uint64_t syncs = 0;
  uint64_t writes = 0;
  uint64_t closes = 0;
  uint64_t bytes_read = 0;
  uint64_t bytes_written = 0;

  uint64_t of(FakeOp op) const;
};

class FakeBackend final : public Backend {
 public:
  // An empty store.
  FakeBackend();
  // A store holding `contents`, say an image an earlier test left behind.
  explicit FakeBackend(std::vector<uint8_t> contents);
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;
  ~FakeBackend() noexcept override;

  // Another backend over this one's state: calls through either are counted, logged and
  // failed alike.
  std::unique_ptr<FakeBackend> share() const;

  // Fails the `n`-th call of `op` from now (1 is the next one) with `error`, once.
  // Fails with InternalFailure when `n` is 0.
  void fail_nth(FakeOp op, uint64_t n, IoError error);
  // Fails the `n`-th call of `op` from now and every later one: a device that has died.
  void fail_from_nth(FakeOp op, uint64_t n, IoError error);
  // fail_nth() of a call that does part of its work before it fails, as ext4 keeps what
  // a refused fallocate() got: a growth lengthens the store by half of what it asked for
  // (rounded down to a block), a reservation takes the blocks of the first half of its
  // range. A call of any other operation fails without effect.
  void fail_nth_part_way(FakeOp op, uint64_t n, IoError error);
  // Forgets every planned fault that has not fired yet (and every lasting one).
  void clear_faults();
  // Puts the store on a disk of `bytes` bytes (whole blocks of them count): from then on
  // a write or reservation that would take the store past them fails with ENOSPC and
  // changes nothing. A disk smaller than what the store holds already takes nothing more.
  void limit_space(uint64_t bytes);
  // Bytes of the blocks the store holds, as st_blocks tells of a file.
  uint64_t allocated_bytes() const;

  FakeCounts counts() const;
  // Every call so far, oldest first.
  std::vector<FakeCall> calls() const;
  // The calls since the last take_calls(), which empties the log.
  std::vector<FakeCall> take_calls();
  // A copy of what reads see now.
  std::vector<uint8_t> contents() const;
  // Takes the bytes out, leaving the store empty: a test that opens many images in turn
  // reuses one buffer instead of touching fresh memory for each.
  std::vector<uint8_t> take_contents();
  // An independent fake holding a copy of the current contents: no counts, no calls, no
  // faults. Reopening a database from it leaves this one untouched.
  std::unique_ptr<FakeBackend> snapshot() const;

  // "FakeBackend(4096 bytes)".
  std::string debug_string() const override;
  Result<uint64_t, IoError> size() const override;
  Result<void, IoError> read_at(uint64_t offset, std::span<uint8_t> buffer) const override;
  Result<void, IoError> set_size(uint64_t length) override;
  // Past the store's end: "Index out-of-range.", as a write there.
  Result<void, IoError> reserve(uint64_t offset, uint64_t length) override;
  Result<void, IoError> sync() override;
  Result<void, IoError> write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
  Result<void, IoError> close() override;

 private:
  struct State;
  explicit FakeBackend(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace vorn::test_support
