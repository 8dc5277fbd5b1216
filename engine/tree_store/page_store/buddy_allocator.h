#pragma once

// The free space of one region: blocks of 2^k data pages (order k, 0 to max_order)
// aligned to their own size. The order-k bitmap has a bit per order-k block (len >> k
// of them); a clear bit is a free block recorded at that order. A free block is
// recorded at exactly one order, and nothing inside it at a lower one.
//
// Page indexes are counted in units of the block's own size, as in PageNumber.
// No locking: the page manager calls it under its state mutex.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/page_store/bitmap.h"

namespace vorn {

class BuddyAllocator {
 public:
  // Pages [0, num_pages) all free; `capacity` is the page count of a full region, which
  // fixes max_order and how far the region may grow. A zero capacity fails with
  // "called `Result::unwrap()` on an `Err` value".
  static BuddyAllocator create(uint32_t num_pages, uint32_t capacity);

  // min(floor(log2(capacity)), MAX_PAGE_ORDER).
  static uint8_t max_order_for(uint32_t capacity);

  uint32_t len() const { return len_; }
  uint8_t max_order() const { return max_order_; }

  // The lowest free block of the smallest order that can serve `order`, split down as
  // needed (a split hands out the lower half). Empty when there is none, and for an
  // order above max_order.
  std::optional<uint32_t> alloc(uint8_t order);

  // Allocates the block at `page_index` (in units of its order) when it is free, split
  // out of the free block that holds it as mark_used() does; false, changing nothing, when
  // any of it is in use or it lies beyond the region.
  bool take(uint32_t page_index, uint8_t order);
  // True when the block (in units of its order) lies inside the region and is free.
  bool is_free(uint32_t page_index, uint8_t order) const;

  // The first page (order-0 index) of the lowest-starting free block of `min_order` or
  // above; empty when there is none, and for an order above max_order.
  std::optional<uint32_t> lowest_free_block(uint8_t min_order) const;

  // The first page of the lowest run of at least `min_pages` free pages (side by side,
  // whatever blocks they are recorded in) that starts in [from, below); empty when there
  // is none. Looks at those pages and the `min_pages` after them, no further.
  std::optional<uint32_t> lowest_free_run(uint32_t min_pages, uint32_t from, uint32_t below) const;
  // The number of free pages below `end`.
  uint32_t free_pages_below(uint32_t end) const;

  // Returns a block, merging it with free buddies; returns the order it ended up at.
  // A block that is free already, lies inside a free block or holds one is a double
  // free and fails with InternalFailure: handing it out twice would let two trees share
  // a page.
  uint8_t free(uint32_t page_index, uint8_t order);

  // Marks a block allocated, splitting the smallest free block that holds it. Fails with
  // "assertion failed: order <= self.max_order", and with InternalFailure when the block
  // is not free.
  void mark_used(uint32_t page_index, uint8_t order);

  // The number of free pages at the end of the region.
  uint32_t free_pages_at_end() const;

  // The highest order with a free block; empty when nothing is free.
  std::optional<uint8_t> highest_free_order() const;

  // Grows the region (new pages free, merged with their free buddies) or shrinks it; a
  // shrink may only drop free pages (at most free_pages_at_end()).
  void resize(uint32_t new_len);

  // True when this allocator could be the one of a region with `capacity` pages: same
  // max_order, no more pages, and bitmaps tall enough to grow to the full region.
  bool fits_capacity(uint32_t capacity) const;

  // Stored form: max_order, three zero bytes, u32 len, one u32 end offset per order,
  // then each order's bitmap stored form, order 0 first.
  std::vector<uint8_t> to_bytes() const;
  // The length of the stored form. Fails with
  // "called `Result::unwrap()` on an `Err` value" beyond u32.
  uint32_t stored_len() const;
  // Returns EngineError::Corrupt for a record this system would not have written:
  // truncated or out-of-range offsets, max_order above MAX_PAGE_ORDER, a bitmap whose
  // length is not len >> k, or free blocks that overlap. Bytes after the last bitmap are
  // ignored (the record may sit in space reserved longer).
  static Result<BuddyAllocator, EngineError> from_bytes(std::span<const uint8_t> bytes);

 private:
  BuddyAllocator(std::vector<HierarchicalBitmap> free, uint32_t len, uint8_t max_order)
      : free_(std::move(free)), len_(len), max_order_(max_order) {}
  // True when every page of the block is allocated: it is not free at its own order,
  // not inside a free block, and holds no free block.
  bool block_in_use(uint32_t page_index, uint8_t order) const;
  // The order and index of the free block that holds the given one, if any.
  std::optional<std::pair<uint8_t, uint32_t>> free_block_holding(uint32_t page_index, uint8_t order) const;
  // For each i, bit j of masks[i] set when page 64 * (first_chunk + i) + j lies inside
  // the region and is free. Each order's bitmap is read once for the whole stretch.
  void free_pages_in_chunks(uint64_t first_chunk, std::span<uint64_t> masks) const;
  // Checks that no two free blocks overlap.
  bool free_blocks_disjoint() const;

  std::vector<HierarchicalBitmap> free_;
  uint32_t len_;
  uint8_t max_order_;
};

}  // namespace vorn
