#pragma once

// The backend of a database opened without a path: a byte vector under a reader-writer
// lock, the innermost lock of the system (nothing is called while it is held).
//
// Unlike a file, a write never grows the store: the page manager sizes the store with
// set_size() first, and a read or write past the end is refused with kind InvalidInput,
// "Index out-of-range.", leaving the store as it was. A write inside the store fails
// only when the system has no memory left for the pages it fills.

#include <cstdint>
#include <span>
#include <string>

#include "engine/base/poisonable.h"
#include "engine/tree_store/page_store/backend.h"
#include "engine/tree_store/page_store/mapped_bytes.h"

namespace vorn {

class InMemoryBackend final : public Backend {
 public:
  InMemoryBackend() = default;

  // "InMemoryBackend(4096 bytes)".
  std::string debug_string() const override;
  Result<uint64_t, IoError> size() const override;
  Result<void, IoError> read_at(uint64_t offset, std::span<uint8_t> buffer) const override;
  // Grows with zero bytes or truncates. A length this process cannot hold fails with
  // kind OutOfMemory, "Could not allocate memory.", and leaves the store as it was.
  Result<void, IoError> set_size(uint64_t length) override;
  // Memory takes its pages as they are written, and has nothing to reserve them on: a
  // range inside the store succeeds, one past its end is refused as a write there is.
  Result<void, IoError> reserve(uint64_t offset, uint64_t length) override;
  // Memory has nothing to flush.
  Result<void, IoError> sync() override;
  Result<void, IoError> write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
  // Under one hold of the lock; all of it is refused when any byte lies past the end.
  Result<void, IoError> write_gathered_at(uint64_t offset,
                                          std::span<const std::span<const uint8_t>> pieces) override;
  // Holds nothing to release.
  Result<void, IoError> close() override;

 private:
  PoisonableShared<MappedBytes> bytes_{LockRank::InMemoryBackend};
};

}  // namespace vorn
