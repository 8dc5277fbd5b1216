#include "engine/tree_store/page_store/page_buffer.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "engine/base/allocation_faults.h"
#include "engine/base/huge_pages.h"
#include "engine/base/internal_failure.h"
#include "engine/base/process_locks.h"
#include "engine/tree_store/page_store/page_buffer_pool.h"

namespace vorn {

namespace {

constexpr unsigned MIN_POOLED_SHIFT = 9;
constexpr unsigned MAX_POOLED_SHIFT = 16;

// Blocks start on a cache line (chunks and their headers are whole lines), so a block
// of whole lines puts every buffer's count and length in the line that holds its page's
// first bytes: a reader that checks the length has already fetched the page's header.
constexpr size_t CACHE_LINE = 64;
constexpr size_t line_block(size_t bytes) { return (bytes + CACHE_LINE - 1) / CACHE_LINE * CACHE_LINE; }

constexpr size_t POOL_COUNT = MAX_POOLED_SHIFT - MIN_POOLED_SHIFT + 1;

template <size_t... Shifts>
constexpr std::array<PageBufferPool, POOL_COUNT> make_pools(std::index_sequence<Shifts...>) {
  return {PageBufferPool(line_block(sizeof(PageBuffer) + (size_t{1} << (MIN_POOLED_SHIFT + Shifts))))...};
}

// One pool per power of two from 512 bytes to 64 KiB, the lengths pages have. Constant-
// initialized, so that no thread ever waits for another to make them (a child of fork()
// would wait for ever on one that was making them as it forked), and never destroyed:
// buffers may go in static destructors that run at exit.
static_assert(std::is_trivially_destructible_v<PageBufferPool>);
constinit std::array<PageBufferPool, POOL_COUNT> pools = make_pools(std::make_index_sequence<POOL_COUNT>());

// A thread holds one pool's mutex at a time, so any order would do; smallest first.
void hold_pools() noexcept {
  for (PageBufferPool& pool : pools) pool.hold_across_fork();
}
void release_pools() noexcept {
  for (PageBufferPool& pool : pools) pool.release_after_fork();
}
[[maybe_unused]] const bool pools_survive_fork =
    install_fork_handlers(ProcessLock::PageBufferPools, {hold_pools, release_pools, release_pools});

// The pool for buffers of `length` bytes; null for a length no pool serves.
PageBufferPool* pool_for(uint64_t length) {
  if (length < (uint64_t{1} << MIN_POOLED_SHIFT) || length > (uint64_t{1} << MAX_POOLED_SHIFT) ||
      !std::has_single_bit(length))
    return nullptr;
  return &pools[std::bit_width(length) - 1 - MIN_POOLED_SHIFT];
}

// A buffer of a huge page or more gets a mapping of its own, its bytes on huge pages:
// a large value is copied into its leaf once, and at a fault per 4 KiB that copy would
// cost more than the rest of its insert.
bool mapped_whole(uint64_t length) { return length >= HUGE_PAGE_SIZE; }

}  // namespace

Result<SharedPageBuffer, EngineError> SharedPageBuffer::zeroed(uint64_t length) { return make(length, true); }

Result<SharedPageBuffer, EngineError> SharedPageBuffer::uninitialized(uint64_t length) {
  return make(length, false);
}

Result<SharedPageBuffer, EngineError> SharedPageBuffer::make(uint64_t length, bool zero) {
  if (length > std::numeric_limits<size_t>::max() - sizeof(PageBuffer) || allocation_faults::refuse())
    return Err{EngineError::out_of_memory(length)};
  const auto bytes = static_cast<size_t>(length);
  void* raw = nullptr;
  if (PageBufferPool* pool = pool_for(length)) {
    raw = zero ? pool->allocate() : pool->allocate_uninitialized();
  } else if (mapped_whole(length)) {
    // A new mapping is zeros either way.
    raw = map_huge(sizeof(PageBuffer), bytes);
  } else {
    // calloc hands fresh memory out without clearing it again.
    raw = zero ? std::calloc(1, sizeof(PageBuffer) + bytes) : std::malloc(sizeof(PageBuffer) + bytes);
  }
  if (raw == nullptr) return Err{EngineError::out_of_memory(length)};
  return SharedPageBuffer(new (raw) PageBuffer(bytes));
}

void SharedPageBuffer::destroy(PageBuffer* buffer) noexcept {
  const uint64_t length = buffer->length_;
  buffer->~PageBuffer();
  if (PageBufferPool* pool = pool_for(length)) {
    pool->release(buffer);
  } else if (mapped_whole(length)) {
    unmap_huge(reinterpret_cast<uint8_t*>(buffer), sizeof(PageBuffer), static_cast<size_t>(length));
  } else {
    std::free(buffer);
  }
}

std::span<uint8_t> SharedPageBuffer::bytes_mut() {
  VORN_CHECK(unique(), NONE_UNWRAP_TEXT);
  buffer_->checked_.store(false, std::memory_order_relaxed);
  return {buffer_->bytes(), buffer_->length_};
}

}  // namespace vorn
