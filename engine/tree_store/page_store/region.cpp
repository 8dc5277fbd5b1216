/*
 * Hands out and takes back pages across the regions of a file, with one bitmap per page order
 * narrowing down which region to ask. A search takes the lowest region whose bit is clear, asks
 * its buddy allocator, and on failure sets the bit and goes on to the next. Single pages first
 * follow a cursor, then look for a fresh run of free pages, then settle for smaller holes. Freed
 * pages and added space clear bits again, so the bitmaps, the allocators and the cursor have to
 * change together. Stored state is checked against the layout before it is put to use.
 */
#include "engine/tree_store/page_store/region.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"
#include "engine/base/required.h"

namespace vorn {

namespace {

Err<EngineError> damaged(const char* what) {
  return Err{EngineError::corrupt(std::string("allocator state: ") + what)};
}

// Lengths are stored as u32, so a larger one ends in an internal failure rather than being cut to
// its low 32 bits.
uint32_t stored_length(uint64_t length) {
  if (length > std::numeric_limits<uint32_t>::max()) internal_failure(UNWRAP_TEXT);
  return static_cast<uint32_t>(length);
}

}  // namespace

RegionMap RegionMap::create(uint32_t num_regions) {
  // 5 regions still give trackers of 1000 bits, while 1500 regions give 1500. The surplus bits
  // stay set, so no search offers a region that has no allocator.
  const uint32_t len = std::max(MIN_TRACKER_BITS, num_regions);
  std::vector<HierarchicalBitmap> trackers;
  trackers.reserve(NUM_TRACKERS);
  for (uint32_t k = 0; k < NUM_TRACKERS; ++k) {
    trackers.push_back(HierarchicalBitmap::create(len, len, MAX_TRACKER_BITS));
  }
  return RegionMap(std::move(trackers));
}

const HierarchicalBitmap& RegionMap::tracker(uint8_t order) const {
  VORN_CHECK(order < order_trackers_.size(), "assertion failed: order < self.order_trackers.len()");
  return order_trackers_[order];
}

std::optional<uint32_t> RegionMap::find_region(uint8_t order) const { return tracker(order).first_clear_bit(); }

void RegionMap::mark_free_through(uint32_t region, uint8_t highest_order) {
  VORN_CHECK(highest_order < order_trackers_.size(), "assertion failed: order < self.order_trackers.len()");
  // The check above keeps highest_order below the tracker count, so this 8-bit counter passes it
  // and ends the loop without wrapping round.
  for (uint8_t k = 0; k <= highest_order; ++k) order_trackers_[k].clear(region);
}

// Runs upwards because a region without a free block of one order has none of a higher order
// either. Lower orders keep their bits, as smaller blocks may still be free there.
void RegionMap::mark_full_from(uint32_t region, uint8_t lowest_order) {
  VORN_CHECK(lowest_order < order_trackers_.size(), "assertion failed: order < self.order_trackers.len()");
  for (size_t k = lowest_order; k < order_trackers_.size(); ++k) order_trackers_[k].set(region);
}

void RegionMap::grow(uint32_t new_len) {
  // The new bits come in set: a region is offered only after its allocator exists and
  // mark_free_through() has cleared its bits.
  for (auto& tracker : order_trackers_) tracker.resize(new_len, true);
}

std::vector<uint32_t> RegionMap::bitmap_lengths() const {
  std::vector<uint32_t> lengths;
  lengths.reserve(order_trackers_.size());
  for (const auto& tracker : order_trackers_) lengths.push_back(tracker.stored_len());
  return lengths;
}

std::vector<uint8_t> RegionMap::to_bytes() const {
  const std::vector<uint32_t> lengths = bitmap_lengths();
  uint64_t total = 4 + 4 * uint64_t{lengths.size()};
  for (const uint32_t length : lengths) total += length;
  std::vector<uint8_t> out(total, 0);
  store_le<uint32_t>(out.data(), stored_length(lengths.size()));
  // The first tracker follows the count and the length table: with 21 trackers that is 4 + 4 * 21
  // = 88 bytes in. from_bytes() computes the same offset, so the two have to change together.
  uint64_t at = 4 + 4 * uint64_t{lengths.size()};
  for (size_t k = 0; k < lengths.size(); ++k) {
    store_le<uint32_t>(out.data() + 4 + 4 * k, lengths[k]);
    order_trackers_[k].write_to(std::span(out).subspan(at, lengths[k]));
    at += lengths[k];
  }
  return out;
}

Result<RegionMap, EngineError> RegionMap::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return damaged("region map record is truncated");
  const uint32_t count = load_le<uint32_t>(bytes.data());
  // Checked before the table size is worked out and memory is reserved, so a damaged count can't
  // ask for a huge reservation.
  if (count != NUM_TRACKERS) return damaged("region map does not hold one tracker per page order");
  const uint64_t table_end = 4 + 4 * uint64_t{count};
  if (table_end > bytes.size()) return damaged("region map length table is truncated");

  std::vector<HierarchicalBitmap> trackers;
  trackers.reserve(count);
  uint64_t start = table_end;
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t length = load_le<uint32_t>(bytes.data() + 4 + 4 * uint64_t{k});
    // The subtraction can't wrap: start begins at table_end, which was checked against the size,
    // and moves on only by lengths that passed this test.
    if (length > bytes.size() - start) return damaged("region map tracker lies outside its record");
    HierarchicalBitmap tracker = VORN_TRY(HierarchicalBitmap::from_bytes(bytes.subspan(start, length)));
    // len() answers for all trackers from the first one alone, so a map with unequal trackers must
    // not get past this point.
    if (!trackers.empty() && tracker.len() != trackers.front().len()) {
      return damaged("region map trackers differ in length");
    }
    if (tracker.get_height() < HierarchicalBitmap::height_for(MAX_TRACKER_BITS)) {
      return damaged("region map tracker cannot grow to every region");
    }
    trackers.push_back(std::move(tracker));
    start += length;
  }
  return RegionMap(std::move(trackers));
}

RegionAllocators RegionAllocators::create(const FileLayout& layout) {
  const uint32_t num_regions = layout.num_regions();
  const uint32_t capacity = layout.full_region_layout().num_pages();
  RegionMap region_map = RegionMap::create(num_regions);
  std::vector<BuddyAllocator> allocators;
  allocators.reserve(num_regions);
  for (uint32_t r = 0; r < num_regions; ++r) {
    // Each allocator is built for the capacity of a full region, even when the last region is
    // shorter, so that region can be lengthened later. from_stored() demands the same capacity of
    // stored allocators.
    BuddyAllocator allocator = BuddyAllocator::create(layout.region_layout(r).num_pages(), capacity);
    region_map.mark_free_through(r, allocator.max_order());
    allocators.push_back(std::move(allocator));
  }
  return RegionAllocators(std::move(region_map), std::move(allocators));
}

Result<RegionAllocators, EngineError> RegionAllocators::from_stored(RegionMap region_map,
                                                                    std::vector<BuddyAllocator> buddy_allocators,
                                                                    const FileLayout& layout) {
  const uint64_t n_old = buddy_allocators.size();
  const uint32_t n_new = layout.num_regions();
  const uint32_t capacity = layout.full_region_layout().num_pages();
  if (n_old == 0) return damaged("no region allocator is stored");
  if (region_map.len() < n_old) return damaged("region map is shorter than the region count");
  for (uint64_t r = 0; r < n_old; ++r) {
    const BuddyAllocator& allocator = buddy_allocators[r];
    // These checks come before fit_layout(), which treats a misfit as an internal failure; here
    // the same misfit is reported as corruption of the file.
    if (!allocator.fits_capacity(capacity)) return damaged("region allocator was built for another region size");
    if (r + 1 < n_old && allocator.len() != capacity) return damaged("a region before the last is not full");
    if (r >= n_new) {
      // A region the layout drops must be free from end to end, as its allocator is erased along
      // with whatever it records.
      if (allocator.free_pages_at_end() != allocator.len()) return damaged("a dropped region has pages in use");
    } else {
      // Only the region that becomes the last may be cut, and only within its free tail. An
      // allocator of 100 pages cut to 80 loses 20: with 25 free pages at its end it passes, with
      // 15 it is damage. Testing for a shorter region first keeps the subtraction from wrapping.
      const uint32_t pages = layout.region_layout(static_cast<uint32_t>(r)).num_pages();
      if (pages < allocator.len() &&
          (r + 1 != n_new || allocator.len() - pages > allocator.free_pages_at_end())) {
        return damaged("a region the layout shortens has pages in use");
      }
    }
  }
  for (uint8_t k = 0; k < RegionMap::NUM_TRACKERS; ++k) {
    // A clear bit past the last allocator would make a search pick a region without one, and
    // allocator_of() would then fail.
    if (!region_map.tracker(k).all_set(static_cast<uint32_t>(n_old), region_map.len())) {
      return damaged("region map offers a region that does not exist");
    }
  }
  // The map is only a hint, so a bit set over free space is not damage; clearing it keeps
  // the file from growing while a region has room.
  for (uint64_t r = 0; r < n_old; ++r) {
    // A region with no free page has no highest order. Its bits are left as stored, and a clear
    // one is put right by the first search that fails there.
    if (const auto highest = buddy_allocators[r].highest_free_order()) {
      region_map.mark_free_through(static_cast<uint32_t>(r), *highest);
    }
  }
  RegionAllocators allocators(std::move(region_map), std::move(buddy_allocators));
  // Runs last, when the checks above have ruled out a region that can't be cut and the map agrees
  // with the stored allocators.
  allocators.fit_layout(layout);
  return allocators;
}

void RegionAllocators::fit_layout(const FileLayout& layout) { install_fit(prepare_fit(layout)); }

RegionAllocators::PreparedFit RegionAllocators::prepare_fit(const FileLayout& layout) {
  const uint32_t n_old = static_cast<uint32_t>(buddy_allocators_.size());
  const uint32_t n_new = layout.num_regions();
  VORN_CHECK(n_old > 0 && n_new > 0, NONE_UNWRAP_TEXT);
  const uint32_t capacity = layout.full_region_layout().num_pages();
  PreparedFit fit;
  fit.num_regions = n_new;
  // Regions both layouts have: only the last may shrink; any may grow.
  for (uint32_t r = 0; r < std::min(n_old, n_new); ++r) {
    const uint32_t pages = layout.region_layout(r).num_pages();
    const BuddyAllocator& allocator = buddy_allocators_[r];
    if (pages == allocator.len()) continue;
    VORN_CHECK(pages > allocator.len() || r + 1 == n_new,
               "assertion failed: new_region.num_pages() >= allocator.len()");
    // A copy is resized, not the allocator in use, so running out of memory here leaves the
    // current state whole.
    BuddyAllocator resized = allocator;
    resized.resize(pages);
    fit.resized.emplace_back(r, std::move(resized));
  }
  // Regions the layout adds, all free.
  for (uint32_t r = n_old; r < n_new; ++r)
    fit.added.push_back(BuddyAllocator::create(layout.region_layout(r).num_pages(), capacity));
  // Copied only when it is too short. A map longer than the region count is kept, since the bits
  // past the last region are set.
  if (n_new > region_map_.len()) {
    fit.grown_map = region_map_;
    fit.grown_map->grow(n_new);
  }
  // Changes the capacity but not the contents, and it is what lets install_fit() append the added
  // regions without allocating.
  buddy_allocators_.reserve(n_new);
  return fit;
}

void RegionAllocators::install_fit(PreparedFit fit) {
  // Space the layout adds may hold a run, so an earlier failed search no longer counts.
  run_search_failed_ = false;
  const auto n_old = static_cast<uint32_t>(buddy_allocators_.size());
  const uint32_t n_new = fit.num_regions;
  // Comes before any bit is marked: the added regions may have no bit in the old map, and marks
  // made there would be lost when it is replaced.
  if (fit.grown_map.has_value()) region_map_ = std::move(*fit.grown_map);
  // Regions the layout drops: their bits are set, so no search offers them again.
  for (uint32_t r = n_new; r < n_old; ++r) region_map_.mark_full_from(r, 0);
  if (n_new < n_old) buddy_allocators_.erase(buddy_allocators_.begin() + n_new, buddy_allocators_.end());
  for (auto& [r, allocator] : fit.resized) {
    // Compared before the move overwrites the old allocator. Growth adds free pages, so a highest
    // free order is sure to exist below. A shortened region keeps its clear bits, which at worst
    // cost one failed search.
    const bool grew = allocator.len() > buddy_allocators_[r].len();
    buddy_allocators_[r] = std::move(allocator);
    if (grew) region_map_.mark_free_through(r, required(buddy_allocators_[r].highest_free_order()));
  }
  for (BuddyAllocator& allocator : fit.added) {
    // The size before the append is the index of the region being added, so the bits have to be
    // cleared before push_back().
    region_map_.mark_free_through(static_cast<uint32_t>(buddy_allocators_.size()),
                                  required(allocator.highest_free_order()));
    buddy_allocators_.push_back(std::move(allocator));
  }
}

std::optional<PageNumber> RegionAllocators::allocate_page(uint8_t order) {
  VORN_CHECK(order <= MAX_PAGE_ORDER, "assertion failed: order < self.order_trackers.len()");
  if (order != 0) return allocate_lowest(order);
  // With may_grow false the search goes on down to single free pages and doesn't stop to let the
  // file grow.
  return allocate_single(false, false);
}

std::optional<PageNumber> RegionAllocators::allocate_page_or_grow(uint8_t order, bool starts_transaction) {
  VORN_CHECK(order <= MAX_PAGE_ORDER, "assertion failed: order < self.order_trackers.len()");
  if (order != 0) return allocate_lowest(order);
  return allocate_single(starts_transaction, true);
}

std::optional<PageNumber> RegionAllocators::allocate_single(bool starts_transaction, bool may_grow) {
  // A transaction's pages should go out in one run, so a run that would meet a page in
  // use (or the region's end) before as many pages as the last transaction took gives
  // way to a fresh one, when there is one.
  if (starts_transaction) {
    run_search_failed_ = false;
    if (taken_in_transaction_ > 0) {
      // The count still holds what the previous transaction took: 5 pages give a run length of 5,
      // 1 page gives 2 and 40 give 16. A transaction that took none leaves the length as it was.
      run_pages_ = std::clamp(taken_in_transaction_, MIN_RUN_PAGES, MAX_RUN_PAGES);
      taken_in_transaction_ = 0;
    }
    if (!room_ahead()) {
      // If no fresh run turns up and growth isn't called for, control falls through to the cursor,
      // which may still have a few free pages ahead.
      if (std::optional<PageNumber> page = allocate_next_run()) return taken(*page);
      if (may_grow && mostly_in_use()) return std::nullopt;
    }
  }
  // The region is compared with the current count because a smaller layout may have dropped the
  // one the cursor points into. take() both tests and claims the page, so a page in use simply
  // sends the search on.
  if (cursor_.has_value() && cursor_->region < buddy_allocators_.size() &&
      buddy_allocators_[cursor_->region].take(cursor_->next, 0)) {
    return taken(PageNumber(cursor_->region, cursor_->next++, 0));
  }
  // When the search above has already failed in this call, run_search_failed_ makes this one
  // return at once.
  if (std::optional<PageNumber> page = allocate_next_run()) return taken(*page);
  if (may_grow && mostly_in_use()) return std::nullopt;
  std::optional<PageNumber> page = allocate_block_start();
  if (!page) page = allocate_lowest(0);
  if (!page) return std::nullopt;
  // The rest of the hole, if any, is handed out next through the cursor. The run starts at this
  // page, so a later rollback moves the cursor back no further than here.
  cursor_ = Cursor{page->region, page->page_index + 1, page->page_index};
  return taken(*page);
}

PageNumber RegionAllocators::taken(PageNumber page) {
  ++taken_in_transaction_;
  return page;
}

std::optional<PageNumber> RegionAllocators::allocate_next_run() {
  // Holds until free_page() sees a run form, a fit is installed, a transaction starts or the
  // cursor is reset.
  if (run_search_failed_) return std::nullopt;
  std::optional<PageNumber> page = allocate_run_ahead();
  if (!page) page = allocate_run_start();
  if (page) {
    cursor_ = Cursor{page->region, page->page_index + 1, page->page_index};
  } else {
    run_search_failed_ = true;
  }
  return page;
}

std::optional<PageNumber> RegionAllocators::allocate_run_ahead() {
  if (!cursor_.has_value() || cursor_->region >= buddy_allocators_.size()) return std::nullopt;
  BuddyAllocator& allocator = buddy_allocators_[cursor_->region];
  const uint32_t from = cursor_->next;
  // The sum is made in 64 bits so it can't wrap near the top of the u32 range. With next at 5000
  // in a region of 8000 pages, the search ends at 8000, not 9096.
  const auto below = static_cast<uint32_t>(std::min<uint64_t>(allocator.len(), uint64_t{from} + SCAN_PAGES));
  const std::optional<uint32_t> start = allocator.lowest_free_run(run_pages_, from, below);
  if (!start) return std::nullopt;
  VORN_CHECK(allocator.take(*start, 0), "assertion failed: the run's first page is free");
  return PageNumber(cursor_->region, *start, 0);
}

bool RegionAllocators::room_ahead() const {
  if (!cursor_.has_value() || cursor_->region >= buddy_allocators_.size()) return false;
  const BuddyAllocator& allocator = buddy_allocators_[cursor_->region];
  // With a run length of 5 and next at 10, pages 10 to 14 must all be free. One page in use among
  // them is enough to send a new transaction looking for a fresh run.
  for (uint32_t i = 0; i < run_pages_; ++i) {
    if (!allocator.is_free(cursor_->next + i, 0)) return false;
  }
  return true;
}

std::optional<uint32_t> RegionAllocators::short_file_pages_in_use() const {
  if (buddy_allocators_.size() != 1 || buddy_allocators_.front().len() > SCAN_PAGES) return std::nullopt;
  const BuddyAllocator& allocator = buddy_allocators_.front();
  return allocator.len() - allocator.free_pages_below(allocator.len());
}

bool RegionAllocators::mostly_in_use() const {
  const std::optional<uint32_t> in_use = short_file_pages_in_use();
  // Exactly half doesn't count: of 100 pages, 50 in use is not enough and 51 is. Doubling in 64
  // bits avoids overflow.
  return in_use.has_value() && 2 * uint64_t{*in_use} > buddy_allocators_.front().len();
}

std::optional<PageNumber> RegionAllocators::allocate_run_start() {
  // The smallest order whose aligned block is a run, and the largest order of which
  // every run holds an aligned block: no region whose map rules that out holds a run.
  const auto block_order = static_cast<uint8_t>(std::bit_width(run_pages_ - 1));
  // For a run of 5 these are orders 3 and 1: an aligned block of 8 pages is sure to hold the run,
  // and any 5 pages in a row contain an aligned pair, though not always an aligned block of 4. The
  // lower bound of 2 on the run length keeps the subtraction from going below zero.
  const auto holds_order = static_cast<uint8_t>(std::bit_width(run_pages_ + 1) - 2);
  while (const std::optional<uint32_t> region = region_map_.find_region(holds_order)) {
    BuddyAllocator& allocator = allocator_of(*region);
    if (!allocator.lowest_free_block(holds_order)) {
      region_map_.mark_full_from(*region, holds_order);
      continue;
    }
    // An aligned block of a run's size or more is a run; a lower one made of smaller
    // blocks is looked for in the first SCAN_PAGES pages only, which bounds the cost.
    const std::optional<uint32_t> aligned = allocator.lowest_free_block(block_order);
    // Pages beyond the first aligned block needn't be scanned, since that block already serves and
    // only a lower start would be better.
    const uint32_t below = std::min(aligned.value_or(allocator.len()), SCAN_PAGES);
    std::optional<uint32_t> start = allocator.lowest_free_run(run_pages_, 0, below);
    if (!start) start = aligned;
    if (start) {
      VORN_CHECK(allocator.take(*start, 0), "assertion failed: the run's first page is free");
      return PageNumber(*region, *start, 0);
    }
    // Only one region is scanned page by page. The others are then asked just for an aligned block
    // of a run's size, which the bitmaps and allocators find without a scan.
    break;
  }
  // If the loop ended because no region was left, the marks it set cover this order as well, and
  // the call comes back empty at once.
  return take_lowest_block_start(block_order);
}

std::optional<PageNumber> RegionAllocators::allocate_block_start() {
  // Below the smallest aligned block that is a run.
  for (auto order = static_cast<uint8_t>(std::bit_width(run_pages_ - 1) - 1); order >= 1; --order) {
    if (std::optional<PageNumber> page = take_lowest_block_start(order)) return page;
  }
  return std::nullopt;
}

std::optional<PageNumber> RegionAllocators::take_lowest_block_start(uint8_t order) {
  while (const std::optional<uint32_t> region = region_map_.find_region(order)) {
    BuddyAllocator& allocator = allocator_of(*region);
    if (const std::optional<uint32_t> start = allocator.lowest_free_block(order)) {
      // Only the first page is taken out of the block. The rest stays free for the cursor to hand
      // out next, so the caller must put the cursor after this page.
      VORN_CHECK(allocator.take(*start, 0), "assertion failed: the lowest free block is free");
      return PageNumber(*region, *start, 0);
    }
    // Setting the bit also makes the loop end: the next search can't return this region for this
    // order.
    region_map_.mark_full_from(*region, order);
  }
  return std::nullopt;
}

std::optional<PageNumber> RegionAllocators::allocate_lowest(uint8_t order) {
  while (const std::optional<uint32_t> region = region_map_.find_region(order)) {
    // The index counts blocks of this order, not single pages: index 3 at order 2 stands for pages
    // 12 to 15.
    if (const std::optional<uint32_t> index = allocator_of(*region).alloc(order)) {
      return PageNumber(*region, *index, order);
    }
    // No free block of this order means none of a higher one either.
    region_map_.mark_full_from(*region, order);
  }
  return std::nullopt;
}

void RegionAllocators::free_page(PageNumber page) {
  BuddyAllocator& allocator = allocator_of(page.region);
  // The block may have merged with free neighbours into a larger one, so bits are cleared up to
  // the merged order. Clearing only up to the page's own order could hide the larger block from
  // searches.
  const uint8_t merged = allocator.free(page.page_index, page.page_order);
  region_map_.mark_free_through(page.region, merged);
  // Looked at only after a failed search, which spares ordinary frees the walk over neighbouring
  // pages. The shift turns the block index into the number of its first page.
  if (run_search_failed_ &&
      joins_a_run(page.region, page.page_index << page.page_order, uint32_t{1} << page.page_order)) {
    run_search_failed_ = false;
  }
  if (page.page_order == 0 && cursor_.has_value() && cursor_->region == page.region &&
      cursor_->next == page.page_index + 1) {
    // Say pages 10, 11 and 12 were handed out from a run starting at 10, so next is 13. Freeing 11
    // leaves the cursor alone; freeing 12 then moves it to 12 and on to 11, where it stops because
    // 10 is in use. Stopping at run_start keeps it out of free space before the run.
    cursor_->next = page.page_index;
    while (cursor_->next > cursor_->run_start && allocator.is_free(cursor_->next - 1, 0)) --cursor_->next;
  }
}

bool RegionAllocators::joins_a_run(uint32_t region, uint32_t first, uint32_t count) const {
  const BuddyAllocator& allocator = buddy_allocators_[region];
  uint64_t free = count;
  // Walks down and then up from the freed pages, and stops once enough are counted, so the cost is
  // bounded by the run length. For a run of 5, freeing page 20 with 18, 19 and 21 free counts 4
  // and fails; with 22 free too it counts 5.
  for (uint32_t p = first; free < run_pages_ && p > 0 && allocator.is_free(p - 1, 0); --p) ++free;
  for (uint64_t p = uint64_t{first} + count; free < run_pages_ && p < allocator.len() &&
                                             allocator.is_free(static_cast<uint32_t>(p), 0);
       ++p) {
    ++free;
  }
  return free >= run_pages_;
}

void RegionAllocators::mark_used(PageNumber page) {
  // Takes the pages straight from the allocator, without moving the cursor or counting them
  // towards a transaction.
  allocator_of(page.region).mark_used(page.page_index, page.page_order);
}

std::vector<uint32_t> RegionAllocators::serialized_allocator_lengths() const {
  std::vector<uint32_t> lengths;
  lengths.reserve(buddy_allocators_.size());
  for (const auto& allocator : buddy_allocators_) lengths.push_back(allocator.stored_len());
  return lengths;
}

BuddyAllocator& RegionAllocators::allocator_of(uint32_t region) {
  // Region numbers can come from a caller's page number, so one past the end stops here with an
  // internal failure instead of indexing outside the vector.
  if (region >= buddy_allocators_.size()) {
    internal_failure("index out of bounds: the len is " + std::to_string(buddy_allocators_.size()) +
                     " but the index is " + std::to_string(region));
  }
  return buddy_allocators_[region];
}

}  // namespace vorn
