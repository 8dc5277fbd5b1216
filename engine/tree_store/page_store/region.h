#pragma once

// The allocators of the whole file: one BuddyAllocator per region, and a RegionMap
// that says per page order which regions may still hold a free block of that order, so
// an allocation searches one bitmap instead of asking every region.
//
// The map errs on the safe side: a clear bit may be wrong (the region is asked, fails,
// and the bit is set), a set bit never hides a free block. Hence every free clears the
// region's bit up to the order the freed block merged to, and every growth up to the
// region's highest free order.
//
// No locking: the page manager calls these under its state mutex.

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/page_store/bitmap.h"
#include "engine/tree_store/page_store/buddy_allocator.h"
#include "engine/tree_store/page_store/layout.h"
#include "engine/tree_store/page_store/page_number.h"

namespace vorn {

// One tracker per page order 0 to MAX_PAGE_ORDER. Bit r of tracker k clear: region r
// may hold a free block of order k. Bit r set: it holds none, or does not exist. All
// trackers have the same length, at least the region count; they grow, never shrink.
class RegionMap {
 public:
  static constexpr uint32_t NUM_TRACKERS = MAX_PAGE_ORDER + 1;
  // Trackers start this long, so the first thousand regions need no growth...
  static constexpr uint32_t MIN_TRACKER_BITS = 1000;
  // ...and are built tall enough to grow to a bit for every possible region.
  static constexpr uint32_t MAX_TRACKER_BITS = 1u << 20;

  // Trackers of max(1000, num_regions) bits, all set.
  static RegionMap create(uint32_t num_regions);

  // The tracker length, which every tracker shares.
  uint32_t len() const { return order_trackers_.front().len(); }
  const HierarchicalBitmap& tracker(uint8_t order) const;

  // The lowest region whose bit is clear in the order's tracker.
  std::optional<uint32_t> find_region(uint8_t order) const;
  // Region `region` may hold free blocks of every order up to `highest_order`.
  void mark_free_through(uint32_t region, uint8_t highest_order);
  // Region `region` holds no free block of `lowest_order` or above.
  void mark_full_from(uint32_t region, uint8_t lowest_order);
  // Lengthens every tracker to `new_len` bits, the new ones set.
  void grow(uint32_t new_len);

  // The stored byte length of each tracker, order 0 first.
  std::vector<uint32_t> bitmap_lengths() const;
  // Stored form: u32 tracker count, the u32 stored length of each tracker, then each
  // tracker's stored form, order 0 first.
  std::vector<uint8_t> to_bytes() const;
  // Returns EngineError::Corrupt unless the record holds exactly 21 sound trackers of
  // one length, each able to grow to a bit per possible region; bytes after the last
  // tracker are ignored.
  static Result<RegionMap, EngineError> from_bytes(std::span<const uint8_t> bytes);

 private:
  explicit RegionMap(std::vector<HierarchicalBitmap> trackers) : order_trackers_(std::move(trackers)) {}
  std::vector<HierarchicalBitmap> order_trackers_;
};

// Every region's BuddyAllocator with the RegionMap over them. Between calls, there is
// one allocator per region of the current layout, each as long as its region, and a
// region with a free block of order k has its bit clear in tracker k.
class RegionAllocators {
 public:
  // A run of order-0 pages starts only where as many pages are free side by side as the
  // last transaction took (a single-entry commit writes four to six), within these
  // bounds; RUN_PAGES until the allocators have seen a transaction end.
  static constexpr uint32_t MIN_RUN_PAGES = 2;
  static constexpr uint32_t MAX_RUN_PAGES = 16;
  static constexpr uint32_t RUN_PAGES = 4;
  // How far a search for a run made of smaller blocks looks (from a region's start, or
  // from the cursor); past that only aligned blocks of a run's size are found. A file of
  // one region of at most this many data pages may grow rather than split a commit (see
  // allocate_page_or_grow).
  static constexpr uint32_t SCAN_PAGES = 4096;

  // Every data page of every region free.
  static RegionAllocators create(const FileLayout& layout);

  // Assembles allocators decoded from their stored forms and fits them to `layout`, the
  // layout the header records. Returns EngineError::Corrupt when they cannot belong to
  // this file: no allocator, one built for another region capacity, a region other than
  // the last one not full, a region the layout shortens or drops that still has pages
  // in use, or a map too short for the regions or marking a region that does not exist.
  static Result<RegionAllocators, EngineError> from_stored(RegionMap region_map,
                                                           std::vector<BuddyAllocator> buddy_allocators,
                                                           const FileLayout& layout);

  // Adapts the allocators to a new layout of the same file: grown (new pages free),
  // shrunk (the pages cut must be free), or equal (nothing to do).
  void fit_layout(const FileLayout& layout);

  // fit_layout() in two halves, for a caller that must not be left with half a fit:
  // prepare_fit() makes beside the allocators what the fit allocates (the allocators of
  // the regions it adds or resizes, a longer map), so that a std::bad_alloc out of it
  // leaves them as they were; install_fit() then fits them without allocating. Nothing
  // may change the allocators in between.
  struct PreparedFit {
    uint32_t num_regions = 0;
    std::vector<std::pair<uint32_t, BuddyAllocator>> resized;
    std::vector<BuddyAllocator> added;
    std::optional<RegionMap> grown_map;
  };
  PreparedFit prepare_fit(const FileLayout& layout);
  void install_fit(PreparedFit fit);

  // A free block of `order`; empty when no region can serve it without growing the file.
  // An order above MAX_PAGE_ORDER fails with InternalFailure.
  //
  // A block above order 0 comes from the lowest region that can serve it. Order-0 pages
  // are handed out one after another, so the pages a commit writes lie side by side and
  // go out in one write: the page after the last one handed out while it is free (up to
  // the region's end); else the first page of a run (of the length above), the lowest
  // one after the cursor in its region, else the lowest one of all (the lowest region's
  // first SCAN_PAGES pages, else the lowest aligned block of a run's size); else of the
  // lowest free block of the highest order below that which has one, down to two pages;
  // else (only single pages are left) the page the higher orders' rule picks. Holes too
  // small for a run wait while a run is left, and the pages freed behind the cursor join
  // into runs again, which it comes back to when it reaches the region's end.
  std::optional<PageNumber> allocate_page(uint8_t order);
  // allocate_page for the page manager's allocations, with two more rules for order 0:
  // - `starts_transaction` (the first allocation since the last commit, deferred commit
  //   or rollback): when fewer pages than a run's length are free from the cursor on,
  //   the transaction starts a fresh run if there is one, so its pages go out in one
  //   write.
  // - Empty, so that the file grows first, where the page would otherwise come from a
  //   hole too small for a run, or a new transaction from a run too short, while more
  //   than half the data pages of a file of one region of at most SCAN_PAGES pages are
  //   in use: such a file would otherwise keep splitting every commit's pages among its
  //   holes. Growth doubles such a file; allocate_page, which the page manager asks
  //   after it, never answers empty while a page is free.
  std::optional<PageNumber> allocate_page_or_grow(uint8_t order, bool starts_transaction);

  // Order-0 allocation starts afresh from the lowest run of RUN_PAGES free pages. The
  // cursor and the run length are not part of the stored form, so everything that
  // installs allocators (open, a load, a repair) starts without them, and a load and a
  // repair of one commit hand out the same pages.
  void reset_cursor() {
    cursor_.reset();
    run_pages_ = RUN_PAGES;
    taken_in_transaction_ = 0;
    run_search_failed_ = false;
  }

  // Returns a page to its region and clears the region's bit in every tracker up to the
  // order the page merged to. Every free path of the page manager goes through here. A
  // page of no region, or one not in use, fails with InternalFailure. The last order-0
  // page handed out, given back, moves the cursor back over it and the free pages of its
  // run just before it, so a rollback leaves no hole in the run.
  void free_page(PageNumber page);

  // Marks a page in use while repair rebuilds the allocators; the map is left alone
  // (its bits are clear from `create`, and the search corrects them on first use).
  void mark_used(PageNumber page);

  // The stored byte length of each region's allocator, in region order.
  std::vector<uint32_t> serialized_allocator_lengths() const;

  const RegionMap& region_map() const { return region_map_; }
  const std::vector<BuddyAllocator>& buddy_allocators() const { return buddy_allocators_; }

 private:
  RegionAllocators(RegionMap region_map, std::vector<BuddyAllocator> buddy_allocators)
      : region_map_(std::move(region_map)), buddy_allocators_(std::move(buddy_allocators)) {}
  BuddyAllocator& allocator_of(uint32_t region);

  // The lowest region's lowest free block of `order` (the rule for every order but 0).
  std::optional<PageNumber> allocate_lowest(uint8_t order);
  // Counts `page` as the running transaction's.
  PageNumber taken(PageNumber page);
  // An order-0 page by the cursor's rules (see allocate_page); `starts_transaction` and
  // `may_grow` as for allocate_page_or_grow.
  std::optional<PageNumber> allocate_single(bool starts_transaction, bool may_grow);
  // A fresh run: the lowest one after the cursor in its region (up to SCAN_PAGES on),
  // else the lowest one; its first page taken and the cursor put after it.
  std::optional<PageNumber> allocate_next_run();
  // The first page of the lowest run after the cursor in its region, within SCAN_PAGES
  // of it, taken.
  std::optional<PageNumber> allocate_run_ahead();
  // The pages [first, first + count) of `region`, just given back, lie in a run of
  // run_pages_ free pages. Since a failed search only pages given back can make a run.
  bool joins_a_run(uint32_t region, uint32_t first, uint32_t count) const;
  // A run's length of pages from the cursor on are free.
  bool room_ahead() const;
  // The pages in use of a file of one region of at most SCAN_PAGES data pages; empty
  // for any other file.
  std::optional<uint32_t> short_file_pages_in_use() const;
  // A short file (as above) of which more than half the pages are in use.
  bool mostly_in_use() const;
  // The first page of the lowest run of all, taken.
  std::optional<PageNumber> allocate_run_start();
  // The first page of the lowest-starting free block of the highest order below a run's,
  // down to 1, that has one, taken.
  std::optional<PageNumber> allocate_block_start();
  // The first page of the lowest-starting free block of `order` or above in the lowest
  // region that has one, taken as an order-0 page.
  std::optional<PageNumber> take_lowest_block_start(uint8_t order);

  RegionMap region_map_;
  std::vector<BuddyAllocator> buddy_allocators_;
  // Where order-0 allocation goes on: the page to try next in region `region`, and the
  // first page of the run it is in. Transient, never stored.
  struct Cursor {
    uint32_t region;
    uint32_t next;
    uint32_t run_start;
  };
  std::optional<Cursor> cursor_;
  // The run length a transaction looks for, and the order-0 pages the running one took.
  // Transient, like the cursor.
  uint32_t run_pages_ = RUN_PAGES;
  uint32_t taken_in_transaction_ = 0;
  // The last search for a fresh run found none. Taking pages makes no run appear, so the
  // search waits for pages given back that join into a run, a new layout or the next
  // transaction: in a file with no run left, a large transaction would otherwise scan
  // for one at nearly every page.
  bool run_search_failed_ = false;
};

}  // namespace vorn
