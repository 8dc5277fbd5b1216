#include "engine/tree_store/page_store/page_buffer.h"

#include <cstdlib>
#include <limits>
#include <new>

#include "engine/base/internal_failure.h"

namespace vorn {

SharedPageBuffer SharedPageBuffer::zeroed(uint64_t length) {
  if (length > std::numeric_limits<size_t>::max() - sizeof(PageBuffer)) throw std::bad_alloc();
  // calloc hands large buffers out as fresh zero pages, which is cheaper than clearing
  // them ourselves.
  void* raw = std::calloc(1, sizeof(PageBuffer) + static_cast<size_t>(length));
  if (raw == nullptr) throw std::bad_alloc();
  return SharedPageBuffer(new (raw) PageBuffer(static_cast<size_t>(length)));
}

void SharedPageBuffer::reset() noexcept {
  PageBuffer* buffer = buffer_;
  if (buffer == nullptr) return;
  buffer_ = nullptr;
  // Release publishes this holder's use of the bytes; acquire, for the last holder,
  // makes every other holder's use happen before the free.
  if (buffer->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    buffer->~PageBuffer();
    std::free(buffer);
  }
}

std::span<uint8_t> SharedPageBuffer::bytes_mut() {
  VORN_CHECK(unique(), NONE_UNWRAP_TEXT);
  return {buffer_->bytes(), buffer_->length_};
}

}  // namespace vorn
