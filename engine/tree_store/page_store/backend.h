#pragma once

// The byte store under the page cache: a flat, growable array of bytes addressed by
// 64-bit offsets. The cache owns exactly one and sends every read, write, resize and
// flush of the database through it.
//
// Implementations must be safe for concurrent use: readers call read_at() on cache
// misses while the single writer calls write_at(), set_size(), reserve() and sync(). A
// backend keeps no failed state; the cache does.
//
// Memory. A call that fails for want of memory, having changed nothing (a growth of the
// store in memory), reports kind OutOfMemory: the cache fails that call alone and stays
// sound, as for a page buffer it has no memory for. Every other error (the OS's ENOMEM
// among them, after which a file may hold part of a write) fails the cache.
//
// Space. Growth takes no room on the disk: the bytes past the old end read as zeros and
// get their blocks as they are first written, so a full disk fails that write. Where a
// write must not be the first to need room (the pages of a deferred commit, written only
// at a later flush), reserve() takes the blocks beforehand.

#include <cstdint>
#include <span>
#include <string>

#include "engine/base/io_error.h"
#include "engine/base/result.h"

namespace vorn {

class Backend {
 public:
  virtual ~Backend() = default;

  // A short description for debugging.
  virtual std::string debug_string() const = 0;
  // The current length of the store in bytes.
  virtual Result<uint64_t, IoError> size() const = 0;
  // Fills all of `buffer` with the bytes at [offset, offset + buffer.size()), or fails;
  // never returns short.
  virtual Result<void, IoError> read_at(uint64_t offset, std::span<uint8_t> buffer) const = 0;
  // Makes the store exactly `length` bytes long; growth reads back as zeros. A store in
  // memory that cannot have the memory for a growth fails with OutOfMemory, as it was.
  virtual Result<void, IoError> set_size(uint64_t length) = 0;
  // Takes the blocks of [offset, offset + length), which lies inside the store, so that
  // a later write there needs no more room; the length and the contents stay as they
  // are. Fails with the OS error (ENOSPC: the disk is full) where the room is not there.
  // A store with no room to take (memory) succeeds.
  virtual Result<void, IoError> reserve(uint64_t offset, uint64_t length) = 0;
  // Makes every completed write durable before it returns.
  virtual Result<void, IoError> sync() = 0;
  // Writes all of `bytes` at [offset, offset + bytes.size()), or fails.
  virtual Result<void, IoError> write_at(uint64_t offset, std::span<const uint8_t> bytes) = 0;
  // Writes `pieces` back to back from `offset` on, as one write_at() of their
  // concatenation would, or fails (some pieces may have reached the store by then). A
  // backend may do it in fewer calls than one per piece; this one does not.
  virtual Result<void, IoError> write_gathered_at(uint64_t offset,
                                                  std::span<const std::span<const uint8_t>> pieces) {
    for (const std::span<const uint8_t> piece : pieces) {
      VORN_TRY(write_at(offset, piece));
      offset += piece.size();
    }
    return ok();
  }
  // Releases what the backend holds beyond memory (the file lock). Called once, last;
  // it does not close the file handle.
  virtual Result<void, IoError> close() = 0;
};

}  // namespace vorn
