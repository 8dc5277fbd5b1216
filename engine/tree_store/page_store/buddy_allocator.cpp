#include "engine/tree_store/page_store/buddy_allocator.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <string>

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"
#include "engine/tree_store/page_store/page_number.h"

namespace vorn {

namespace {

uint64_t block_pages(uint8_t order) { return uint64_t{1} << order; }

// Alignment order of a page offset: its trailing zero bits, 32 for offset 0.
uint32_t alignment_order(uint64_t offset) {
  return offset == 0 ? 32 : static_cast<uint32_t>(std::countr_zero(offset));
}

// Doubles every bit of the low 32 bits of `x`: bit i goes to bits 2i and 2i + 1.
uint64_t spread_bits(uint64_t x) {
  x &= 0xFFFFFFFFu;
  x = (x | x << 16) & 0x0000FFFF0000FFFFull;
  x = (x | x << 8) & 0x00FF00FF00FF00FFull;
  x = (x | x << 4) & 0x0F0F0F0F0F0F0F0Full;
  x = (x | x << 2) & 0x3333333333333333ull;
  x = (x | x << 1) & 0x5555555555555555ull;
  return x | x << 1;
}

Err<EngineError> damaged(const char* what) {
  return Err{EngineError::corrupt(std::string("allocator state: ") + what)};
}

}  // namespace

uint8_t BuddyAllocator::max_order_for(uint32_t capacity) {
  VORN_CHECK(capacity > 0, UNWRAP_TEXT);
  const auto log2 = static_cast<uint8_t>(31 - std::countl_zero(capacity));
  return std::min(log2, MAX_PAGE_ORDER);
}

BuddyAllocator BuddyAllocator::create(uint32_t num_pages, uint32_t capacity) {
  const uint8_t max_order = max_order_for(capacity);
  std::vector<HierarchicalBitmap> free;
  free.reserve(max_order + 1);
  for (uint8_t k = 0; k <= max_order; ++k) {
    free.push_back(HierarchicalBitmap::create(num_pages >> k, num_pages >> k, capacity >> k));
  }
  // The largest aligned blocks from the start, without merging.
  uint64_t start = 0;
  for (int k = max_order; k >= 0; --k) {
    while (start + block_pages(k) <= num_pages) {
      free[k].clear(static_cast<uint32_t>(start >> k));
      start += block_pages(k);
    }
  }
  VORN_CHECK_EQ(start, uint64_t{num_pages});
  return BuddyAllocator(std::move(free), num_pages, max_order);
}

std::optional<uint32_t> BuddyAllocator::alloc(uint8_t order) {
  if (order > max_order_) return std::nullopt;
  uint8_t k = order;
  std::optional<uint32_t> found = free_[k].first_clear_bit();
  while (!found) {
    if (k == max_order_) return std::nullopt;
    ++k;
    found = free_[k].first_clear_bit();
  }
  uint32_t index = *found;
  free_[k].set(index);
  // Split down to the wanted order, keeping the lower half and freeing the upper one.
  while (k > order) {
    --k;
    index *= 2;
    free_[k].clear(index + 1);
  }
  return index;
}

std::optional<std::pair<uint8_t, uint32_t>> BuddyAllocator::free_block_holding(uint32_t page_index,
                                                                               uint8_t order) const {
  if (order > max_order_) return std::nullopt;
  // Free blocks are disjoint, so at most one holds the block.
  uint8_t k = order;
  uint32_t index = page_index;
  while (index >= free_[k].len() || free_[k].get(index)) {
    if (k == max_order_) return std::nullopt;
    ++k;
    index /= 2;
  }
  return std::make_pair(k, index);
}

bool BuddyAllocator::is_free(uint32_t page_index, uint8_t order) const {
  return free_block_holding(page_index, order).has_value();
}

bool BuddyAllocator::take(uint32_t page_index, uint8_t order) {
  const std::optional<std::pair<uint8_t, uint32_t>> holder = free_block_holding(page_index, order);
  if (!holder) return false;
  uint8_t k = holder->first;
  free_[k].set(holder->second);
  while (k > order) {
    --k;
    free_[k].clear((page_index >> (k - order)) ^ 1);
  }
  return true;
}

std::optional<uint32_t> BuddyAllocator::lowest_free_block(uint8_t min_order) const {
  std::optional<uint32_t> lowest;
  for (uint32_t k = min_order; k <= max_order_; ++k) {
    if (const std::optional<uint32_t> index = free_[k].first_clear_bit()) {
      const uint64_t start = uint64_t{*index} << k;
      if (!lowest || start < *lowest) lowest = static_cast<uint32_t>(start);
    }
  }
  return lowest;
}

namespace {

// The chunks of free-page masks a run search or count reads in one stretch.
constexpr size_t STRETCH_CHUNKS = 16;

// Sets bits [begin, end) of the masks, bit p in word p / 64.
void set_bits(std::span<uint64_t> masks, uint64_t begin, uint64_t end) {
  while (begin < end) {
    const uint64_t word = begin / 64;
    const uint64_t in_word = std::min<uint64_t>(end - begin, 64 - begin % 64);
    const uint64_t bits = in_word == 64 ? ~uint64_t{0} : ((uint64_t{1} << in_word) - 1) << (begin % 64);
    masks[word] |= bits;
    begin += in_word;
  }
}

// The low 32 bits of `x`, each doubled: bit i becomes bits 2i and 2i + 1.
uint64_t doubled(uint64_t x) {
  x &= 0xFFFFFFFF;
  x = (x | (x << 16)) & 0x0000FFFF0000FFFF;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FF;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0F;
  x = (x | (x << 2)) & 0x3333333333333333;
  x = (x | (x << 1)) & 0x5555555555555555;
  return x | (x << 1);
}

// Each of the low 64 >> k bits of `blocks` (k < 6) widened to 2^k bits: the pages of
// the blocks. Few blocks of the higher orders are free at once, so those go one by one.
uint64_t widened(uint64_t blocks, uint8_t k) {
  if (k < 3) {
    for (uint8_t step = 0; step < k; ++step) blocks = doubled(blocks);
    return blocks;
  }
  const uint64_t block_pages = (uint64_t{1} << (uint32_t{1} << k)) - 1;
  uint64_t pages = 0;
  while (blocks != 0) {
    pages |= block_pages << (static_cast<uint32_t>(std::countr_zero(blocks)) << k);
    blocks &= blocks - 1;
  }
  return pages;
}

// Bit i set when bits i to i + length - 1 of `x` are all set (so none within length -
// 1 of the top).
uint64_t run_starts(uint64_t x, uint32_t length) {
  uint32_t covered = 1;
  while (covered < length && x != 0) {
    const uint32_t step = std::min(covered, length - covered);
    x &= x >> step;
    covered += step;
  }
  return x;
}

}  // namespace

void BuddyAllocator::free_pages_in_chunks(uint64_t first_chunk, std::span<uint64_t> masks) const {
  std::fill(masks.begin(), masks.end(), 0);
  const uint64_t first_page = first_chunk * 64;
  const uint64_t end_page = std::min<uint64_t>(len_, first_page + 64 * uint64_t{masks.size()});
  if (first_page >= end_page) return;
  const uint64_t end_chunk = (end_page + 63) / 64;
  for (uint8_t k = 0; k <= max_order_; ++k) {
    const HierarchicalBitmap& bitmap = free_[k];
    const std::span<const uint64_t> words = bitmap.get_level(bitmap.get_height() - 1).words();
    // Bits past the length are set, so they never read as free.
    if (k < 6) {
      // A chunk's pages are the 64 >> k bits of its blocks, each widened to 2^k pages.
      const uint32_t per_chunk = 64u >> k;
      for (uint64_t chunk = first_chunk; chunk < end_chunk; ++chunk) {
        const uint64_t first_block = chunk * per_chunk;
        if (first_block / 64 >= words.size()) break;
        uint64_t free_blocks = ~words[first_block / 64] >> (first_block % 64);
        if (per_chunk < 64) free_blocks &= (uint64_t{1} << per_chunk) - 1;
        if (free_blocks != 0) masks[chunk - first_chunk] |= widened(free_blocks, k);
      }
      continue;
    }
    // A block of this order covers whole chunks; there are few of them in a stretch.
    const uint64_t first_block = first_page >> k;
    const uint64_t end_block = ((end_page - 1) >> k) + 1;
    for (uint64_t w = first_block / 64; w * 64 < end_block && w < words.size(); ++w) {
      uint64_t free_blocks = ~words[w];
      if (w == first_block / 64) free_blocks &= ~uint64_t{0} << (first_block % 64);
      if ((w + 1) * 64 > end_block) free_blocks &= (uint64_t{1} << (end_block % 64)) - 1;
      while (free_blocks != 0) {
        const uint64_t block = w * 64 + static_cast<uint64_t>(std::countr_zero(free_blocks));
        free_blocks &= free_blocks - 1;
        const uint64_t begin = std::max(block << k, first_page);
        const uint64_t end = std::min((block + 1) << k, end_page);
        set_bits(masks, begin - first_page, end - first_page);
      }
    }
  }
  // The region may end inside the last chunk.
  const uint64_t in_region = end_page - (end_chunk - 1) * 64;
  if (in_region < 64) masks[end_chunk - 1 - first_chunk] &= (uint64_t{1} << in_region) - 1;
}

std::optional<uint32_t> BuddyAllocator::lowest_free_run(uint32_t min_pages, uint32_t from, uint32_t below) const {
  if (min_pages == 0 || from >= below) return std::nullopt;
  const uint64_t scan_end = std::min<uint64_t>(len_, uint64_t{below} + min_pages);
  // The free pages that end the chunks read so far, and where they start.
  uint64_t run_start = 0;
  uint64_t run_len = 0;
  std::array<uint64_t, STRETCH_CHUNKS> masks;
  for (uint64_t first = from / 64; first * 64 < scan_end; first += STRETCH_CHUNKS) {
    const auto count = static_cast<size_t>(std::min<uint64_t>(STRETCH_CHUNKS, (scan_end - first * 64 + 63) / 64));
    free_pages_in_chunks(first, std::span<uint64_t>(masks).first(count));
    for (size_t i = 0; i < count; ++i) {
      const uint64_t chunk = first + i;
      uint64_t pages = masks[i];
      if (chunk == from / 64) pages &= ~uint64_t{0} << (from % 64);
      // A run carried in from the chunks before comes first.
      if (run_len > 0) {
        const auto ones = static_cast<uint32_t>(std::countr_one(pages));
        if (run_len + ones >= min_pages) return static_cast<uint32_t>(run_start);
        if (ones == 64) {
          run_len += 64;
          continue;
        }
        run_len = 0;
      }
      // Then the lowest run inside this chunk.
      if (const uint64_t starts = run_starts(pages, min_pages); starts != 0) {
        const uint64_t start = chunk * 64 + static_cast<uint64_t>(std::countr_zero(starts));
        if (start >= below) return std::nullopt;
        return static_cast<uint32_t>(start);
      }
      // Then the free pages at its top, which the next chunk may carry on.
      const auto top = static_cast<uint32_t>(std::countl_one(pages));
      if (top > 0) {
        run_start = chunk * 64 + 64 - top;
        if (run_start >= below) return std::nullopt;
        run_len = top;
      }
    }
  }
  return std::nullopt;
}

uint32_t BuddyAllocator::free_pages_below(uint32_t end) const {
  const uint32_t stop = std::min(end, len_);
  uint32_t count = 0;
  std::array<uint64_t, STRETCH_CHUNKS> masks;
  for (uint64_t first = 0; first * 64 < stop; first += STRETCH_CHUNKS) {
    free_pages_in_chunks(first, masks);
    for (size_t i = 0; i < STRETCH_CHUNKS && (first + i) * 64 < stop; ++i) {
      uint64_t pages = masks[i];
      const uint64_t in_range = stop - (first + i) * 64;
      if (in_range < 64) pages &= (uint64_t{1} << in_range) - 1;
      count += static_cast<uint32_t>(std::popcount(pages));
    }
  }
  return count;
}

bool BuddyAllocator::block_in_use(uint32_t page_index, uint8_t order) const {
  if (!free_[order].get(page_index)) return false;
  for (uint8_t up = order + 1; up <= max_order_; ++up) {
    const uint32_t index = page_index >> (up - order);
    // Order k holds len >> k blocks, so a block past the end of one order is past the
    // end of every higher one: a short region's empty high orders are not walked.
    if (index >= free_[up].len()) break;
    if (!free_[up].get(index)) return false;
  }
  for (uint8_t down = 1; down <= order; ++down) {
    const uint64_t begin = uint64_t{page_index} << down;
    const uint64_t end = (uint64_t{page_index} + 1) << down;
    if (!free_[order - down].all_set(static_cast<uint32_t>(begin), static_cast<uint32_t>(end))) return false;
  }
  return true;
}

uint8_t BuddyAllocator::free(uint32_t page_index, uint8_t order) {
  VORN_CHECK(order <= max_order_, "assertion failed: order <= self.max_order");
  if (!block_in_use(page_index, order)) {
    internal_failure("double free: block " + std::to_string(page_index) + " of order " +
                     std::to_string(order) + " is not in use");
  }
  uint32_t index = page_index;
  uint8_t k = order;
  while (k < max_order_) {
    const uint32_t buddy = index ^ 1;
    if (buddy >= free_[k].len() || free_[k].get(buddy)) {
      free_[k].clear(index);
      return k;
    }
    free_[k].set(buddy);
    index /= 2;
    ++k;
  }
  // Blocks of the highest order never merge.
  free_[k].clear(index);
  return k;
}

void BuddyAllocator::mark_used(uint32_t page_index, uint8_t order) {
  VORN_CHECK(order <= max_order_, "assertion failed: order <= self.max_order");
  // The smallest free block that holds the given one.
  uint8_t k = order;
  uint32_t index = page_index;
  while (free_[k].get(index)) {
    if (k == max_order_) {
      const std::string bound = std::to_string(uint32_t{max_order_} + 1);
      internal_failure("index out of bounds: the len is " + bound + " but the index is " + bound);
    }
    ++k;
    index /= 2;
  }
  free_[k].set(index);
  // Split it down, freeing the halves that do not hold the block.
  while (k > order) {
    --k;
    const uint32_t half = page_index >> (k - order);
    free_[k].clear(half ^ 1);
  }
}

uint32_t BuddyAllocator::free_pages_at_end() const {
  if (len_ == 0) return 0;
  uint32_t count = 0;
  uint32_t page = len_ - 1;
  while (true) {
    std::optional<uint8_t> found;
    for (uint8_t k = 0; k <= max_order_; ++k) {
      const uint32_t index = page >> k;
      if (index < free_[k].len() && !free_[k].get(index)) {
        found = k;
        break;
      }
    }
    if (!found) return count;
    // Free blocks are aligned and disjoint, so this one ends at `page`.
    const uint64_t pages = block_pages(*found);
    count += static_cast<uint32_t>(pages);
    if (page < pages) return count;
    page -= static_cast<uint32_t>(pages);
  }
}

std::optional<uint8_t> BuddyAllocator::highest_free_order() const {
  for (int k = max_order_; k >= 0; --k) {
    if (free_[k].first_clear_bit()) return static_cast<uint8_t>(k);
  }
  return std::nullopt;
}

void BuddyAllocator::resize(uint32_t new_len) {
  const uint64_t old_len = len_;
  if (old_len < new_len) {
    for (uint8_t k = 0; k <= max_order_; ++k) free_[k].resize(new_len >> k, true);
    // First fill up to alignment, merging with the free pages before; then the largest
    // aligned blocks that fit.
    uint64_t at = old_len;
    while (true) {
      const uint32_t c = alignment_order(at);
      if (c >= max_order_ || at + block_pages(c) > new_len) break;
      free(static_cast<uint32_t>(at >> c), static_cast<uint8_t>(c));
      at += block_pages(c);
    }
    for (int k = max_order_; k >= 0; --k) {
      while (at + block_pages(k) <= new_len) {
        const auto index = static_cast<uint32_t>(at >> k);
        if (k == max_order_) {
          free_[k].clear(index);
        } else {
          free(index, static_cast<uint8_t>(k));
        }
        at += block_pages(k);
      }
    }
    VORN_CHECK_EQ(at, uint64_t{new_len});
  } else {
    uint64_t at = new_len;
    while (true) {
      const uint32_t d = alignment_order(at);
      if (d >= max_order_ || at + block_pages(d) > old_len) break;
      mark_used(static_cast<uint32_t>(at >> d), static_cast<uint8_t>(d));
      at += block_pages(d);
    }
    for (int k = max_order_; k >= 0; --k) {
      while (at + block_pages(k) <= old_len) {
        mark_used(static_cast<uint32_t>(at >> k), static_cast<uint8_t>(k));
        at += block_pages(k);
      }
    }
    VORN_CHECK_EQ(old_len, at);
    for (uint8_t k = 0; k <= max_order_; ++k) free_[k].resize(new_len >> k, true);
  }
  len_ = new_len;
}

bool BuddyAllocator::fits_capacity(uint32_t capacity) const {
  if (capacity == 0 || max_order_ != max_order_for(capacity) || len_ > capacity) return false;
  for (uint8_t k = 0; k <= max_order_; ++k) {
    if (free_[k].get_height() < HierarchicalBitmap::height_for(capacity >> k)) return false;
  }
  return true;
}

uint32_t BuddyAllocator::stored_len() const {
  uint64_t total = 8 + 4 * uint64_t{free_.size()};
  for (const HierarchicalBitmap& bitmap : free_) total += bitmap.stored_len();
  if (total > std::numeric_limits<uint32_t>::max()) internal_failure(UNWRAP_TEXT);
  return static_cast<uint32_t>(total);
}

std::vector<uint8_t> BuddyAllocator::to_bytes() const {
  std::vector<uint8_t> out(stored_len(), 0);
  out[0] = max_order_;
  store_le<uint32_t>(out.data() + 4, len_);
  uint64_t at = 8 + 4 * uint64_t{free_.size()};
  for (size_t k = 0; k < free_.size(); ++k) {
    const uint32_t length = free_[k].stored_len();
    free_[k].write_to(std::span(out).subspan(at, length));
    at += length;
    store_le<uint32_t>(out.data() + 8 + 4 * k, static_cast<uint32_t>(at));
  }
  return out;
}

Result<BuddyAllocator, EngineError> BuddyAllocator::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return damaged("allocator record is truncated");
  const uint8_t max_order = bytes[0];
  if (max_order > MAX_PAGE_ORDER) return damaged("allocator order above the highest page order");
  const uint32_t len = load_le<uint32_t>(bytes.data() + 4);
  const uint64_t table_end = 8 + 4 * (uint64_t{max_order} + 1);
  if (table_end > bytes.size()) return damaged("allocator offset table is truncated");

  std::vector<HierarchicalBitmap> free;
  free.reserve(max_order + 1);
  uint64_t start = table_end;
  for (uint8_t k = 0; k <= max_order; ++k) {
    const uint64_t end = load_le<uint32_t>(bytes.data() + 8 + 4 * uint64_t{k});
    if (end < start || end > bytes.size()) return damaged("allocator bitmap lies outside its record");
    HierarchicalBitmap bitmap = VORN_TRY(HierarchicalBitmap::from_bytes(bytes.subspan(start, end - start)));
    if (bitmap.len() != (len >> k)) return damaged("allocator bitmap length does not match its pages");
    free.push_back(std::move(bitmap));
    start = end;
  }
  BuddyAllocator allocator(std::move(free), len, max_order);
  if (!allocator.free_blocks_disjoint()) return damaged("allocator free blocks overlap");
  return allocator;
}

bool BuddyAllocator::free_blocks_disjoint() const {
  // Walks down from the highest order, carrying which blocks lie inside a free block of
  // a higher order; a free block there is an overlap.
  std::vector<uint64_t> covered;
  for (int k = max_order_; k >= 0; --k) {
    const HierarchicalBitmap& bitmap = free_[k];
    const std::span<const uint64_t> words = bitmap.get_level(bitmap.get_height() - 1).words();
    const uint64_t stored = bitmap.get_level(bitmap.get_height() - 1).stored_words();
    covered.resize(stored, 0);
    for (uint64_t w = 0; w < stored; ++w) {
      if (covered[w] & ~words[w]) return false;
    }
    if (k == 0) break;
    const uint64_t below = (uint64_t{len_ >> (k - 1)} + 63) / 64;
    std::vector<uint64_t> next(below, 0);
    for (uint64_t w = 0; w < stored; ++w) {
      const uint64_t blocks = covered[w] | ~words[w];
      if (2 * w < below) next[2 * w] = spread_bits(blocks);
      if (2 * w + 1 < below) next[2 * w + 1] = spread_bits(blocks >> 32);
    }
    covered = std::move(next);
  }
  return true;
}

}  // namespace vorn
