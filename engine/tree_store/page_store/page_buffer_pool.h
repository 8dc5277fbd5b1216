#pragma once

// Memory for page buffers of one size: blocks carved from 2 MiB chunks that the kernel
// may back with huge pages, and handed out again once freed. A writer that splits and
// rebuilds pages takes and frees a stream of equal blocks; from malloc each new one
// costs a page fault on memory never touched before, from a chunk only one fault per
// chunk, and a freed block comes back from its chunk's list in a few instructions.
//
// A chunk goes back to the system when its last block is freed, except one empty chunk
// per pool kept for the next allocation. A chunk mapped while the pool has none is
// advised small pages and hands out only its first 128 KiB; every later one is advised
// huge pages and hands out all of itself.
//
// Thread-safe: any thread may allocate and release. The pool's mutex is taken after
// whatever lock the caller holds, and only the kept mappings' lock (huge_pages.h) is
// taken under it, when a chunk is mapped or given back.

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "engine/base/internal_failure.h"

namespace vorn {

class PageBufferPool {
 public:
  // Blocks of `block_size` bytes, a multiple of 16 no larger than a sixteenth of a chunk.
  // A pool that lives for the whole process is constant-initialized (page_buffer.cpp):
  // it exists before any code runs, needs no guard on first use and is never destroyed.
  explicit constexpr PageBufferPool(size_t block_size);
  PageBufferPool(const PageBufferPool&) = delete;
  PageBufferPool& operator=(const PageBufferPool&) = delete;

  size_t block_size() const { return block_size_; }

  // A zero-filled block, aligned to 16 bytes; null when a new chunk is needed and the
  // system has no memory left for it.
  void* allocate();
  // allocate() without the clearing: the block holds whatever its last holder left (or
  // zeros, when it was never handed out), for a caller that overwrites all of it. Null
  // as allocate() is.
  void* allocate_uninitialized();
  // Gives back a block that allocate() of this pool handed out.
  void release(void* block) noexcept;

  // Chunks mapped, for tests.
  size_t chunks() const;

  // For the fork() handlers of a process-wide pool only (process_locks.h): holds the
  // pool's mutex across a fork(), then gives it back in the parent or the child.
  void hold_across_fork() noexcept { mutex_.lock(); }
  void release_after_fork() noexcept { mutex_.unlock(); }

 private:
  struct Chunk;
  struct FreeBlock {
    FreeBlock* next;
  };

  // A block, and whether it was handed out before (so holds old bytes); null when no
  // chunk could be mapped.
  void* take_block(bool& recycled);
  // A new chunk; null when the system has no memory for one.
  Chunk* map_chunk();
  void unlink(Chunk* chunk);
  void push_front(Chunk* chunk);

  // A chunk of 2 MiB: a huge page, and the alignment that finds a block's chunk.
  static constexpr size_t CHUNK_SIZE = size_t{2} << 20;
  // The chunk's header takes the first bytes; blocks follow.
  static constexpr size_t CHUNK_HEADER_SIZE = 64;

  size_t block_size_;
  size_t blocks_per_chunk_;
  mutable std::mutex mutex_;
  // Chunks with a free or never used block, most recently refilled first.
  Chunk* with_room_ = nullptr;
  size_t chunks_ = 0;
  size_t empty_chunks_ = 0;
};

constexpr PageBufferPool::PageBufferPool(size_t block_size)
    : block_size_(block_size), blocks_per_chunk_((CHUNK_SIZE - CHUNK_HEADER_SIZE) / block_size) {
  VORN_CHECK(block_size % 16 == 0 && block_size >= sizeof(FreeBlock) && block_size <= CHUNK_SIZE / 16,
             "assertion failed: block_size fits a chunk");
}

}  // namespace vorn
