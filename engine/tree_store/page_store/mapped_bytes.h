#pragma once

// The byte vector of the in-memory backend: contiguous bytes with a length, kept in an
// anonymous memory file of its own and mapped for reading. Writes go in through the
// file rather than the mapping: the kernel hands a fully written page over without
// clearing it first, while a first store into anonymous memory has the kernel zero the
// page (2 MiB at a time under huge pages) only for the write to cover it again. Growth
// is the file's: bytes never written read back as zeros, and a cut discards the tail
// for good, so a later growth reads zeros there too.
//
// Not synchronised: the backend's lock guards it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/base/io_error.h"
#include "engine/base/result.h"

namespace vorn {

class MappedBytes {
 public:
  MappedBytes() = default;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes();

  size_t size() const { return size_; }
  // The first size() bytes; reading past them is undefined.
  const uint8_t* data() const { return data_; }

  // Makes the vector exactly `length` bytes long: growth appends zero bytes, shrinking
  // discards the tail. False, with nothing changed, when the memory cannot be had.
  bool resize(uint64_t length);

  // Writes the pieces one after the other from `offset` on; the caller has checked that
  // they lie inside size(). Fails only when the system has no memory for new pages.
  Result<void, IoError> write(uint64_t offset, std::span<const std::span<const uint8_t>> pieces);

 private:
  // Grows the mapping to at least `needed` bytes (a multiple of MAP_STEP), with room to
  // spare where the address space allows; false, with nothing changed, when it cannot.
  bool fit_mapping(size_t needed);

  int file_ = -1;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  // Bytes mapped, a multiple of MAP_STEP, at least size_; cuts leave it as it is.
  size_t mapped_ = 0;
};

}  // namespace vorn
