#include "engine/tree_store/page_store/page_buffer_pool.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/base/huge_pages.h"

#if defined(__SANITIZE_ADDRESS__)
#define VORN_POOL_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_POOL_POISONS 1
#endif
#endif
#ifdef VORN_POOL_POISONS
#include <sanitizer/asan_interface.h>
#endif

namespace vorn {

namespace {

// What a chunk in small pages hands out before the pool maps one in huge pages. On a
// virtual machine a first touch of a small page costs about 3 us and of a huge page
// about 250 us, so past a few dozen pages huge pages are the cheaper.
constexpr size_t SMALL_CHUNK_BYTES = size_t{128} << 10;

// Under AddressSanitizer a block stays unreadable while it is free (apart from its
// link), so that a use after the last reference went is still reported.
void poison([[maybe_unused]] void* start, [[maybe_unused]] size_t length) {
#ifdef VORN_POOL_POISONS
  ASAN_POISON_MEMORY_REGION(start, length);
#endif
}
void unpoison([[maybe_unused]] void* start, [[maybe_unused]] size_t length) {
#ifdef VORN_POOL_POISONS
  ASAN_UNPOISON_MEMORY_REGION(start, length);
#endif
}

}  // namespace

struct PageBufferPool::Chunk {
  Chunk* previous = nullptr;
  Chunk* next = nullptr;
  FreeBlock* free = nullptr;
  // Blocks handed out and not given back.
  size_t live = 0;
  // Blocks handed out at least once; the rest of the chunk is untouched.
  size_t carved = 0;
  // Blocks it may carve.
  size_t capacity = 0;
  bool small_pages = false;
  bool has_room_listed = false;

  uint8_t* block(size_t i, size_t block_size) {
    return reinterpret_cast<uint8_t*>(this) + CHUNK_HEADER_SIZE + i * block_size;
  }
};

PageBufferPool::Chunk* PageBufferPool::map_chunk() {
  // Aligned to its size, so that a block finds its chunk by rounding its address down.
  static_assert(CHUNK_SIZE == HUGE_PAGE_SIZE);
  static_assert(sizeof(Chunk) <= CHUNK_HEADER_SIZE);
  // The only chunk may serve a handful of pages (an open, a short script), which small
  // pages back one by one; as a huge page its first touch would clear all 2 MiB.
  const bool small = chunks_ == 0;
  uint8_t* mapped = map_huge(0, CHUNK_SIZE, true, small ? PageSize::Small : PageSize::Huge);
  if (mapped == nullptr) return nullptr;
  auto* chunk = new (mapped) Chunk();
  chunk->capacity = small ? std::max<size_t>(1, SMALL_CHUNK_BYTES / block_size_) : blocks_per_chunk_;
  chunk->small_pages = small;
  poison(chunk->block(0, block_size_), CHUNK_SIZE - CHUNK_HEADER_SIZE);
  ++chunks_;
  ++empty_chunks_;
  return chunk;
}

void PageBufferPool::unlink(Chunk* chunk) {
  if (chunk->previous != nullptr) chunk->previous->next = chunk->next;
  if (chunk->next != nullptr) chunk->next->previous = chunk->previous;
  if (with_room_ == chunk) with_room_ = chunk->next;
  chunk->previous = chunk->next = nullptr;
  chunk->has_room_listed = false;
}

void PageBufferPool::push_front(Chunk* chunk) {
  chunk->previous = nullptr;
  chunk->next = with_room_;
  if (with_room_ != nullptr) with_room_->previous = chunk;
  with_room_ = chunk;
  chunk->has_room_listed = true;
}

void* PageBufferPool::allocate() {
  bool recycled = false;
  void* block = take_block(recycled);
  // A block never handed out is still the zeroed memory of the mapping.
  if (block != nullptr && recycled) std::memset(block, 0, block_size_);
  return block;
}

void* PageBufferPool::allocate_uninitialized() {
  bool recycled = false;
  return take_block(recycled);
}

void* PageBufferPool::take_block(bool& recycled) {
  uint8_t* block = nullptr;
  recycled = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (with_room_ == nullptr) {
      Chunk* mapped = map_chunk();
      if (mapped == nullptr) return nullptr;
      push_front(mapped);
    }
    Chunk* chunk = with_room_;
    if (chunk->live == 0) --empty_chunks_;
    if (chunk->free != nullptr) {
      FreeBlock* free = chunk->free;
      chunk->free = free->next;
      block = reinterpret_cast<uint8_t*>(free);
      recycled = true;
    } else {
      block = chunk->block(chunk->carved, block_size_);
      ++chunk->carved;
    }
    ++chunk->live;
    if (chunk->free == nullptr && chunk->carved == chunk->capacity) unlink(chunk);
  }
  unpoison(block, block_size_);
  return block;
}

void PageBufferPool::release(void* raw) noexcept {
  auto* chunk = reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(raw) & ~(uintptr_t{CHUNK_SIZE} - 1));
  std::lock_guard<std::mutex> lock(mutex_);
  auto* block = new (raw) FreeBlock{chunk->free};
  poison(reinterpret_cast<uint8_t*>(raw) + sizeof(FreeBlock), block_size_ - sizeof(FreeBlock));
  chunk->free = block;
  --chunk->live;
  if (!chunk->has_room_listed) push_front(chunk);
  if (chunk->live > 0) return;
  if (empty_chunks_ == 0) {
    ++empty_chunks_;
    return;
  }
  unlink(chunk);
  --chunks_;
  // A mapping in small pages is not kept: whoever took it next would fault in every
  // page it never touched, one by one.
  const bool keep = !chunk->small_pages;
  unpoison(chunk, CHUNK_SIZE);
  unmap_huge(reinterpret_cast<uint8_t*>(chunk), 0, CHUNK_SIZE, keep);
}

size_t PageBufferPool::chunks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return chunks_;
}

}  // namespace vorn
