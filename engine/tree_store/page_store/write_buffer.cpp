/*
 * Returns page bytes to their map entries by two paths over one helper. give_back() turns a
 * failure into InternalFailure; try_give_back() records it in damaged_, which lock() and
 * give_back() test from then on.
 */
#include "engine/tree_store/page_store/write_buffer.h"

#include "engine/base/internal_failure.h"
#include "engine/base/result.h"

namespace vorn {

WriteBuffer::Guard WriteBuffer::lock() {
  Guard guard = lock_or_fail(cache_);
  if (damaged_.load(std::memory_order_acquire)) internal_failure(UNWRAP_TEXT);
  return guard;
}

WriteBuffer::GiveBack WriteBuffer::give_back_into(uint64_t offset, SharedPageBuffer& buffer) noexcept {
  auto guard = cache_.lock();
  if (guard.is_err()) return GiveBack::Poisoned;
  auto& cache = *guard.value();
  SharedPageBuffer* slot = cache.get_mut(offset);
  if (slot == nullptr) return GiveBack::Missing;
  // The buffer is moved from only past this test. On a failure the caller's parameter still owns
  // the bytes, and they are dropped after the mutex is released.
  if (*slot) return GiveBack::Occupied;
  *slot = std::move(buffer);
  return GiveBack::Done;
}

void WriteBuffer::give_back(uint64_t offset, SharedPageBuffer buffer) {
  if (damaged_.load(std::memory_order_acquire)) internal_failure(UNWRAP_TEXT);
  switch (give_back_into(offset, buffer)) {
    case GiveBack::Done: return;
    case GiveBack::Poisoned: internal_failure(UNWRAP_TEXT);
    case GiveBack::Missing: internal_failure(NONE_UNWRAP_TEXT);
    case GiveBack::Occupied:
      internal_failure("assertion failed: self.cache.get_mut(key).unwrap().replace(value).is_none()");
  }
}

bool WriteBuffer::try_give_back(uint64_t offset, SharedPageBuffer buffer) noexcept {
  if (give_back_into(offset, buffer) == GiveBack::Done) return true;
  // Pairs with the acquire loads in lock() and give_back().
  damaged_.store(true, std::memory_order_release);
  return false;
}

}  // namespace vorn
