#pragma once

// The byte vector of the in-memory backend: contiguous bytes with a length, in
// anonymous memory of its own, so that growth remaps pages instead of copying them and
// new bytes are the kernel's zero pages rather than a memset. The mapping is kept in
// whole, aligned 2 MiB steps, so that from 8 MiB on the kernel can back all of it with
// huge pages. Every byte between the length and the end of the mapping is kept zero,
// so growth always reads back as zeros.
//
// Not synchronised: the backend's lock guards it.

#include <cstddef>
#include <cstdint>

namespace vorn {

class MappedBytes {
 public:
  MappedBytes() = default;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes();

  size_t size() const { return size_; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }

  // Makes the vector exactly `length` bytes long: growth appends zero bytes, shrinking
  // discards the tail. False, with nothing changed, when the memory cannot be had.
  bool resize(uint64_t length);

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  // Bytes mapped, a multiple of 2 MiB, from a 2 MiB boundary on.
  size_t mapped_ = 0;
};

}  // namespace vorn
