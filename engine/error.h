#pragma once

// The engine's error values and their display texts. These texts reach Python users
// unchanged, so they are part of the system's behaviour, not debugging aids.

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/base/allocation_faults.h"
#include "engine/base/io_error.h"
#include "engine/base/poisonable.h"

namespace vorn {

// A place in this program's own source, shown as "file:line:column".
struct SourceLocation {
  const char* file;
  uint32_t line;
  uint32_t column;

  std::string display() const;
  friend bool operator==(const SourceLocation& a, const SourceLocation& b);
};

// The one location every poisoned lock reports: which lock failed is not told, and the
// text stays the same whichever it was.
SourceLocation poisoned_lock_location();

// The base error of every engine operation below the table level.
class EngineError {
 public:
  enum class Kind : uint8_t { Corrupt, TooLarge, IoFailure, EarlierIoFailure, Closed, PoisonedLock, OutOfMemory };

  static EngineError corrupt(std::string text);
  static EngineError too_large(uint64_t length);
  static EngineError io_failure(IoError error);
  static EngineError earlier_io_failure();
  static EngineError closed();
  static EngineError poisoned_lock();
  // Memory could not be had: `length` bytes of a buffer, or an amount not known. Nothing
  // is marked failed: the change that needed it stops part-way, as after any failed
  // write, and its transaction rolls back.
  static EngineError out_of_memory(std::optional<uint64_t> length);
  // A lock found poisoned.
  EngineError(Poisoned) : EngineError(poisoned_lock()) {}
  // A backend's I/O error.
  EngineError(IoError error) : EngineError(io_failure(std::move(error))) {}

  Kind kind() const { return kind_; }
  // The text of a Corrupt error; empty for the other kinds.
  const std::string& corrupt_text() const;
  // The length of a TooLarge error.
  uint64_t too_large_length() const;
  // The bytes an OutOfMemory error could not allocate, when known.
  std::optional<uint64_t> unallocated_length() const;
  // The I/O error of an IoFailure.
  const IoError& io_error() const;
  SourceLocation location() const;

  std::string display() const;
  // The failure was a want of memory, which the module reports as Python's MemoryError.
  bool out_of_memory() const { return kind_ == Kind::OutOfMemory; }

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  using Payload = std::variant<std::monostate, std::string, uint64_t, IoError, SourceLocation>;
  EngineError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

// The error of engine open.
class OpenError {
 public:
  enum class Kind : uint8_t { LockHeld, RepairCancelled, NeedsUpgrade, Engine };

  static OpenError lock_held();
  static OpenError repair_cancelled();
  static OpenError needs_upgrade(uint8_t version);
  OpenError(EngineError error) : kind_(Kind::Engine), payload_(std::move(error)) {}
  OpenError(Poisoned p) : OpenError(EngineError(p)) {}
  OpenError(IoError e) : OpenError(EngineError(std::move(e))) {}

  Kind kind() const { return kind_; }
  uint8_t upgrade_version() const;
  const EngineError& engine_error() const;

  std::string display() const;
  bool out_of_memory() const { return kind_ == Kind::Engine && engine_error().out_of_memory(); }

 private:
  using Payload = std::variant<std::monostate, uint8_t, EngineError>;
  OpenError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

// The error of beginning a transaction: only ever an engine error.
class BeginError {
 public:
  BeginError(EngineError error) : error_(std::move(error)) {}
  BeginError(Poisoned p) : error_(p) {}
  const EngineError& engine_error() const { return error_; }
  OpenError into_open_error() const { return OpenError(error_); }
  std::string display() const { return error_.display(); }
  bool out_of_memory() const { return error_.out_of_memory(); }

 private:
  EngineError error_;
};

// Runs `f`, which returns a Result whose error can be made from an EngineError, with a
// std::bad_alloc out of it turned into OutOfMemory: for a caller that holds a lock, which
// the unwinding would poison, and that knows that what `f` leaves behind it may drop.
template <class F>
auto out_of_memory_as_error(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return Err{EngineError::out_of_memory(std::nullopt)};
  }
}

// Room for `count` entries in `list` (a std::vector), or OutOfMemory with the list as it
// was: refused through the allocation seam, or a std::bad_alloc caught. For a list filled
// with a lock held, which the unwinding would poison.
template <class List>
Result<void, EngineError> reserve_list(List& list, size_t count) {
  if (count <= list.capacity()) return ok();
  const uint64_t bytes = uint64_t{count} * sizeof(typename List::value_type);
  if (allocation_faults::refuse()) return Err{EngineError::out_of_memory(bytes)};
  try {
    list.reserve(count);
  } catch (const std::bad_alloc&) {
    return Err{EngineError::out_of_memory(bytes)};
  }
  return ok();
}

// The error of a commit: only ever an engine error.
class CommitFailure {
 public:
  CommitFailure(EngineError error) : error_(std::move(error)) {}
  CommitFailure(Poisoned p) : error_(p) {}
  const EngineError& engine_error() const { return error_; }
  std::string display() const { return error_.display(); }
  bool out_of_memory() const { return error_.out_of_memory(); }

 private:
  EngineError error_;
};

}  // namespace vorn
