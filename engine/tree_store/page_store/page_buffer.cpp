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

void SharedPageBuffer::destroy(PageBuffer* buffer) noexcept {
  buffer->~PageBuffer();
  std::free(buffer);
}

std::span<uint8_t> SharedPageBuffer::bytes_mut() {
  VORN_CHECK(unique(), NONE_UNWRAP_TEXT);
  return {buffer_->bytes(), buffer_->length_};
}

}  // namespace vorn
