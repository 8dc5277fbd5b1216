#pragma once

// The pages of the file read around missed ones. On a file, what a read-cache miss costs
// is the call, not the copy: a miss of a page of the smallest size therefore reads the
// whole aligned window that holds it in one call, into a buffer per page-sized block,
// and keeps the blocks it did not ask for here. A later miss of one of them takes its
// buffer over as the page's own: nothing is copied, and no memory is used twice.
//
// A block holds the backend's bytes as they were when it was read, so the writer calls
// forget() on every span it is about to change, before it changes it. A reader takes
// generation() before it reads a window and hands it to keep(), which drops the window
// when a forget() came in between: a window whose read may have met a write is never
// kept. The page a reader itself asked for is safe either way: a page of a live snapshot
// is not rewritten while that snapshot lives.
//
// The blocks' bytes stay within `budget`, but for the window last kept; past it the
// least recently used windows go.
//
// Threads: any reader calls take(), generation(), keep() and forget() (a page that
// failed its check); the writer calls forget() and forget_all() too. One mutex, taken
// alone or under the write buffer's.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/base/poisonable.h"
#include "engine/tree_store/page_store/lru_cache.h"
#include "engine/tree_store/page_store/page_buffer.h"

namespace vorn {

class ReadAroundCache {
 public:
  // Past this many blocks a window saves little more: its call already costs twice the
  // call of one page.
  static constexpr size_t MAX_BLOCKS = 16;

  // The blocks of one window, in file order; a block not read (past the end of the
  // backend) or already taken is empty.
  struct Window {
    std::array<SharedPageBuffer, MAX_BLOCKS> blocks;
  };

  // Reads around pages of `block` bytes (a power of two) in windows of `window` bytes, at
  // most MAX_BLOCKS blocks; nothing is read around when `window` is 0 or holds fewer than
  // two blocks. `budget` bounds the bytes of the blocks kept.
  ReadAroundCache(uint64_t window, uint64_t block, uint64_t budget);

  // Whether a page of `length` bytes is read around: one of the block length.
  bool reads_around(uint64_t length) const { return blocks_ != 0 && length == block_; }
  // The blocks of a window, and the offset of the window that holds `offset`.
  size_t blocks_per_window() const { return blocks_; }
  uint64_t block() const { return block_; }
  uint64_t window_start(uint64_t offset) const { return offset - offset % (block_ * blocks_); }

  // The block at `offset` (a multiple of the block length), taken out of its kept window,
  // or an empty handle when no kept window has it.
  SharedPageBuffer take(uint64_t offset);

  // Taken before a window is read, and handed to keep() with it.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Keeps the blocks of `window`, read at `start` (a window start), in place of any kept
  // before, unless a forget() came since `generation` was taken.
  void keep(uint64_t start, Window window, uint64_t generation);

  // Drops every window that overlaps [offset, offset + length): the writer is about to
  // write there, or a page there failed its check.
  void forget(uint64_t offset, uint64_t length);
  // Drops every window: the backend's length is about to change.
  void forget_all();

  // Bytes of the blocks kept.
  uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  using Windows = LruCache<Window>;

  // The bytes of a window's blocks.
  uint64_t bytes_of(const Window& window) const;
  // Drops the window at `start`, if kept.
  void drop(Windows& windows, uint64_t start);

  const uint64_t block_;
  const size_t blocks_;
  const uint64_t budget_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> bytes_{0};
  Poisonable<Windows> windows_{LockRank::ReadAround};
};

}  // namespace vorn
