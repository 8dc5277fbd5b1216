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
// Thread-safe: any thread may allocate and release. The pool's mutex is taken last,
// after whatever lock the caller holds, and nothing is taken under it.

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vorn {

class PageBufferPool {
 public:
  // Blocks of `block_size` bytes, a multiple of 16 no larger than a sixteenth of a chunk.
  explicit PageBufferPool(size_t block_size);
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

  size_t block_size_;
  size_t blocks_per_chunk_;
  mutable std::mutex mutex_;
  // Chunks with a free or never used block, most recently refilled first.
  Chunk* with_room_ = nullptr;
  size_t chunks_ = 0;
  size_t empty_chunks_ = 0;
};

}  // namespace vorn
