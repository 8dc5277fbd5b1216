#pragma once

// The bytes of one page, shared by reference count between the read cache, the write
// buffer and every handle that points into them (page refs, value guards). The bytes go
// when the last holder goes.
//
// The count lives in the same allocation as the bytes, so copying a handle is one atomic
// increment and nothing else: cache hits hand out copies on the hot path.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "engine/base/result.h"
#include "engine/error.h"

namespace vorn {

class SharedPageBuffer;

// The allocation behind a SharedPageBuffer: a count, a length, then the bytes. Never
// used directly.
class alignas(16) PageBuffer {
 private:
  friend class SharedPageBuffer;
  explicit PageBuffer(size_t length) : refs_(1), length_(length) {}
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this) + sizeof(PageBuffer); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this) + sizeof(PageBuffer); }

  std::atomic<uint64_t> refs_;
  size_t length_;
  // See SharedPageBuffer::checked().
  std::atomic<bool> checked_{false};
};

// A counted handle on a PageBuffer, or on nothing (default-constructed or moved from).
// Copies share the bytes. A holder may change the bytes only while it is the sole
// holder: bytes_mut() checks that.
class SharedPageBuffer {
 public:
  SharedPageBuffer() noexcept = default;
  // A new buffer of `length` zero bytes, held by this handle alone. Buffers of the
  // page lengths (powers of two from 512 bytes to 64 KiB) come from a PageBufferPool,
  // which reuses freed ones, cleared again before they are handed out; buffers of a huge
  // page (2 MiB) or more get a mapping of their own on huge pages. OutOfMemory when the
  // system has no memory for it: a large value can ask for more than is left, and the
  // write that needed it then fails like any other, with nothing else harmed.
  static Result<SharedPageBuffer, EngineError> zeroed(uint64_t length);
  // A new buffer of `length` bytes as zeroed() makes it, but with its bytes left as the
  // memory held them: for a caller that overwrites every byte before any is read (a
  // page read whole from the backend), to whom clearing them first is wasted work.
  static Result<SharedPageBuffer, EngineError> uninitialized(uint64_t length);

  SharedPageBuffer(const SharedPageBuffer& other) noexcept : buffer_(other.buffer_) {
    // Relaxed is enough to take a new reference: the caller already holds one, so the
    // buffer cannot go away meanwhile.
    if (buffer_ != nullptr) buffer_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  SharedPageBuffer(SharedPageBuffer&& other) noexcept : buffer_(other.buffer_) { other.buffer_ = nullptr; }
  SharedPageBuffer& operator=(const SharedPageBuffer& other) noexcept {
    SharedPageBuffer copy(other);
    swap(copy);
    return *this;
  }
  SharedPageBuffer& operator=(SharedPageBuffer&& other) noexcept {
    SharedPageBuffer taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~SharedPageBuffer() { reset(); }

  // Drops this handle's reference; the handle holds nothing afterwards. Inline, since
  // every page handle and scanned entry ends here; the free is out of line.
  void reset() noexcept {
    PageBuffer* buffer = buffer_;
    if (buffer == nullptr) return;
    buffer_ = nullptr;
    // Release publishes this holder's use of the bytes; acquire, for the last holder,
    // makes every other holder's use happen before the free.
    if (buffer->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(buffer);
  }
  void swap(SharedPageBuffer& other) noexcept { std::swap(buffer_, other.buffer_); }

  explicit operator bool() const { return buffer_ != nullptr; }
  // The length in bytes; 0 for a handle on nothing.
  uint64_t size() const { return buffer_ == nullptr ? 0 : buffer_->length_; }
  // The bytes for reading; empty for a handle on nothing.
  std::span<const uint8_t> bytes() const {
    if (buffer_ == nullptr) return {};
    return {buffer_->bytes(), buffer_->length_};
  }

  // True when this handle is the only holder. Reads the count with acquire ordering, so
  // that every read another holder made before letting go happens before whatever this
  // holder writes next.
  bool unique() const {
    return buffer_ != nullptr && buffer_->refs_.load(std::memory_order_acquire) == 1;
  }
  bool is_shared() const { return !unique(); }

  // The bytes for writing. Fails with InternalFailure when the buffer is shared or the
  // handle holds nothing: writing under another holder's feet would change bytes it
  // believes fixed. Clears the checked mark: changed bytes have proven nothing yet.
  std::span<uint8_t> bytes_mut();

  // Whether the page cache may hand these bytes to a reader that would check them: they
  // passed a reader's check when they came from the backend, or this process wrote them.
  // Set by the cache, on a buffer every holder shares; false for a handle on nothing.
  // Release and acquire: a reader that sees the mark also sees the bytes it vouches for.
  bool checked() const { return buffer_ != nullptr && buffer_->checked_.load(std::memory_order_acquire); }
  void mark_checked() const {
    if (buffer_ != nullptr) buffer_->checked_.store(true, std::memory_order_release);
  }

  // True when both handles hold the same buffer.
  bool same_buffer(const SharedPageBuffer& other) const { return buffer_ == other.buffer_; }

 private:
  explicit SharedPageBuffer(PageBuffer* buffer) : buffer_(buffer) {}
  static Result<SharedPageBuffer, EngineError> make(uint64_t length, bool zero);
  static void destroy(PageBuffer* buffer) noexcept;
  PageBuffer* buffer_ = nullptr;
};

}  // namespace vorn
