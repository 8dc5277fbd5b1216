/*
 * Implements a storage backend over one growable byte store held behind a reader-writer lock.
 * Operations take the lock first, then test the requested range against the store's current size,
 * and only then touch bytes, so the size cannot change between the test and the copy. Reads and
 * range queries share the lock, while resizing and writing hold it exclusively. Sync and close
 * succeed without locking.
 */
#include "engine/tree_store/page_store/in_memory_backend.h"

#include <cstring>

#include "engine/base/internal_failure.h"

namespace vorn {

namespace {

// Written so that offset + length never wraps: an offset near 2^64 is simply out of range.
bool within(uint64_t offset, uint64_t length, uint64_t size) {
  // The first test keeps the subtraction from wrapping. With size 100 and offset 90, length 10
  // fits and 11 does not; offset 100 passes only with length 0.
  return offset <= size && length <= size - offset;
}

IoError out_of_range() {
  return IoError::with_message(IoErrorKind::InvalidInput, "Index out-of-range.");
}

IoError no_memory() { return IoError::with_message(IoErrorKind::OutOfMemory, "Could not allocate memory."); }

}  // namespace

// A poisoned lock is reported in the text here, whereas the data operations treat it as an
// internal failure.
std::string InMemoryBackend::debug_string() const {
  auto bytes = bytes_.read();
  if (bytes.is_err()) return "InMemoryBackend(<poisoned>)";
  return "InMemoryBackend(" + std::to_string(bytes.value()->size()) + " bytes)";
}

Result<uint64_t, IoError> InMemoryBackend::size() const {
  auto bytes = bytes_.read();
  if (bytes.is_err()) internal_failure("Could not acquire read lock.");
  return static_cast<uint64_t>(bytes.value()->size());
}

Result<void, IoError> InMemoryBackend::read_at(uint64_t offset, std::span<uint8_t> buffer) const {
  auto bytes = bytes_.read();
  if (bytes.is_err()) internal_failure("Could not acquire read lock.");
  const MappedBytes& store = *bytes.value();
  if (!within(offset, buffer.size(), store.size())) return Err{out_of_range()};
  if (!buffer.empty()) std::memcpy(buffer.data(), store.data() + offset, buffer.size());
  return ok();
}

Result<void, IoError> InMemoryBackend::set_size(uint64_t length) {
  auto bytes = bytes_.write();
  if (bytes.is_err()) internal_failure("Could not acquire write lock.");
  // A failed resize changes nothing, so the lock stays unpoisoned.
  if (!bytes.value()->resize(length)) return Err{no_memory()};
  return ok();
}

Result<void, IoError> InMemoryBackend::reserve(uint64_t offset, uint64_t length) {
  // The shared lock is enough, since only the size is read.
  auto bytes = bytes_.read();
  if (bytes.is_err()) internal_failure("Could not acquire read lock.");
  if (!within(offset, length, bytes.value()->size())) return Err{out_of_range()};
  return ok();
}

Result<void, IoError> InMemoryBackend::sync() { return ok(); }

Result<void, IoError> InMemoryBackend::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  auto guard = bytes_.write();
  if (guard.is_err()) internal_failure("Could not acquire write lock.");
  MappedBytes& store = *guard.value();
  if (!within(offset, bytes.size(), store.size())) return Err{out_of_range()};
  if (bytes.empty()) return ok();
  // Passes the single span as a list of one, so both write paths end in the same store call.
  return store.write(offset, std::span<const std::span<const uint8_t>>(&bytes, 1));
}

Result<void, IoError> InMemoryBackend::write_gathered_at(uint64_t offset,
                                                        std::span<const std::span<const uint8_t>> pieces) {
  auto guard = bytes_.write();
  if (guard.is_err()) internal_failure("Could not acquire write lock.");
  MappedBytes& store = *guard.value();
  // Refuses an offset past the end even when there are no pieces.
  if (!within(offset, 0, store.size())) return Err{out_of_range()};
  // Each check builds on the last one, so offset + total never wraps.
  uint64_t total = 0;
  // All pieces are checked before any byte is written. With size 100, offset 90 and two pieces of
  // 6, the second is tested at 96, fails, and nothing is stored.
  for (const std::span<const uint8_t> piece : pieces) {
    if (!within(offset + total, piece.size(), store.size())) return Err{out_of_range()};
    total += piece.size();
  }
  return store.write(offset, pieces);
}

Result<void, IoError> InMemoryBackend::close() { return ok(); }

}  // namespace vorn
