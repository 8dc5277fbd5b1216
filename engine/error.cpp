/*
 * Builds the engine's error values and turns them into display text. Each factory stores a kind
 * together with the payload type that kind's accessor reads back, and display() switches on the
 * kind and fetches the payload through that accessor, so the three have to change together. An
 * accessor called on the wrong kind fails its check, except corrupt_text(), which gives an empty
 * text. An OpenError can wrap an EngineError and then shows that error's text unchanged.
 */
#include "engine/error.h"

#include "engine/base/internal_failure.h"

namespace vorn {

namespace {
// A location built without a file still displays and compares instead of reading
// through a null pointer.
std::string_view file_text(const char* file) { return file != nullptr ? std::string_view(file) : std::string_view(); }

// The text of an error that is not Corrupt. Made as the program loads: a function-local
// static is made under a guard that a child of fork() would wait on for ever had another
// thread been making it.
const std::string NO_CORRUPT_TEXT;
}  // namespace

std::string SourceLocation::display() const {
  return std::string(file_text(file)) + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// Compares the path's characters, not the pointers, so equal paths held at different addresses
// match; a null file equals an empty path. EngineError's defaulted comparison relies on this for
// PoisonedLock payloads.
bool operator==(const SourceLocation& a, const SourceLocation& b) {
  return file_text(a.file) == file_text(b.file) && a.line == b.line && a.column == b.column;
}

// Every poisoned lock converts through this one place; the location it reports is
// fixed, so the text is the same whichever lock was poisoned.
SourceLocation poisoned_lock_location() {
  // The numbers are literals that end up in the displayed text, "engine/error.cpp:23:36"; they do
  // not follow the code when it moves. Being constexpr, this local static needs no initialisation
  // guard.
  static constexpr SourceLocation kLocation{"engine/error.cpp", 23, 36};
  return kLocation;
}

EngineError EngineError::corrupt(std::string text) { return EngineError(Kind::Corrupt, std::move(text)); }
EngineError EngineError::too_large(uint64_t length) { return EngineError(Kind::TooLarge, length); }
EngineError EngineError::io_failure(IoError error) { return EngineError(Kind::IoFailure, std::move(error)); }
EngineError EngineError::earlier_io_failure() { return EngineError(Kind::EarlierIoFailure, std::monostate{}); }
EngineError EngineError::closed() { return EngineError(Kind::Closed, std::monostate{}); }
EngineError EngineError::poisoned_lock() { return EngineError(Kind::PoisonedLock, poisoned_lock_location()); }
EngineError EngineError::out_of_memory(std::optional<uint64_t> length) {
  // An unknown length is kept apart from a length of 0, which would display as "cannot allocate 0
  // bytes".
  if (!length) return EngineError(Kind::OutOfMemory, std::monostate{});
  return EngineError(Kind::OutOfMemory, *length);
}

// The reference points into this error when it holds a text, so it must not outlive the error.
const std::string& EngineError::corrupt_text() const {
  if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
  return NO_CORRUPT_TEXT;
}

uint64_t EngineError::too_large_length() const {
  const auto* length = std::get_if<uint64_t>(&payload_);
  // The kind is checked too, because an OutOfMemory error may also carry a uint64_t.
  VORN_CHECK(kind_ == Kind::TooLarge && length != nullptr, "assertion failed: error is TooLarge");
  return *length;
}

std::optional<uint64_t> EngineError::unallocated_length() const {
  // The payload alone cannot tell: a uint64_t may belong to TooLarge, and an empty payload to
  // Closed or EarlierIoFailure.
  VORN_CHECK(kind_ == Kind::OutOfMemory, "assertion failed: error is OutOfMemory");
  if (const auto* length = std::get_if<uint64_t>(&payload_)) return *length;
  return std::nullopt;
}

const IoError& EngineError::io_error() const {
  const auto* error = std::get_if<IoError>(&payload_);
  VORN_CHECK(error != nullptr, "assertion failed: error is IoFailure");
  return *error;
}

SourceLocation EngineError::location() const {
  const auto* location = std::get_if<SourceLocation>(&payload_);
  VORN_CHECK(location != nullptr, "assertion failed: error is PoisonedLock");
  return *location;
}

std::string EngineError::display() const {
  switch (kind_) {
    case Kind::Corrupt: return "DB corrupted: " + corrupt_text();
    case Kind::TooLarge:
      return "The value (length=" + std::to_string(too_large_length()) +
             ") being inserted exceeds the maximum of 3GiB";
    case Kind::IoFailure: return "I/O error: " + io_error().display();
    case Kind::EarlierIoFailure:
      return "Previous I/O error occurred. Please close and re-open the database.";
    case Kind::Closed: return "Database has been closed";
    case Kind::PoisonedLock: return "Poisoned internal lock: " + location().display();
    case Kind::OutOfMemory: {
      const std::optional<uint64_t> length = unallocated_length();
      if (!length) return "Out of memory";
      return "Out of memory: cannot allocate " + std::to_string(*length) + " bytes";
    }
  }
  // Every kind returns above, so only a kind_ outside the enum gets here.
  internal_failure(UNREACHABLE_TEXT);
}

OpenError OpenError::lock_held() { return OpenError(Kind::LockHeld, std::monostate{}); }
OpenError OpenError::repair_cancelled() { return OpenError(Kind::RepairCancelled, std::monostate{}); }
OpenError OpenError::needs_upgrade(uint8_t version) { return OpenError(Kind::NeedsUpgrade, version); }

uint8_t OpenError::upgrade_version() const {
  const auto* version = std::get_if<uint8_t>(&payload_);
  VORN_CHECK(version != nullptr, "assertion failed: error is NeedsUpgrade");
  return *version;
}

// Fails its check unless the kind is Engine, which is why OpenError::out_of_memory() tests the
// kind first.
const EngineError& OpenError::engine_error() const {
  const auto* error = std::get_if<EngineError>(&payload_);
  VORN_CHECK(error != nullptr, "assertion failed: error is Engine");
  return *error;
}

std::string OpenError::display() const {
  switch (kind_) {
    case Kind::LockHeld: return "Database already open. Cannot acquire lock.";
    case Kind::RepairCancelled: return "Database repair aborted.";
    case Kind::NeedsUpgrade:
      // to_string widens the uint8_t to an int, so version 2 shows as the digit 2, not as a
      // character code.
      return "Manual upgrade required. Expected file format version 3, but file is version " +
             std::to_string(upgrade_version());
    case Kind::Engine: return engine_error().display();
  }
  internal_failure(UNREACHABLE_TEXT);
}

}  // namespace vorn
