#pragma once

// The page store object everything above the page cache works through. It owns the
// CachedFile and, under one state mutex, the in-memory FileHeader and the region
// allocators. It opens or creates the file (recovering it after a crash), turns page
// numbers into byte ranges, hands out pages for reading and writing, allocates and frees
// pages, remembers the pages of the running write transaction and of deferred commits
// not yet made durable, commits, defers, rolls back, and closes. One exists per open
// database; the engine, every transaction, tree and range scan share it, so it can
// outlive the engine's close.
//
// Durability. A synced commit writes the new roots into the secondary commit slot,
// flips the primary bit and writes the header with every buffered page, and every page
// the deferred commits since the last one held, before one sync (a two-phase commit syncs
// before the flip as well), so a commit lands whole or not at all. The header is written
// last, and a commit whose write-out or sync fails puts the header of the commit before
// it back, so a commit that failed is not found at the next open while the process goes
// on. After a crash open re-chooses the primary slot and rebuilds the layout from the
// file's length; the file reopens at its last durable commit.
//
// States. needs_recovery(), the header's in-memory recovery_required and the cache's
// failed and closed marks tell them apart.
//
//                                  open()
//                 +------------------+-------------------+
//   closed cleanly, length agrees,         not closed cleanly, length differs
//   primary slot sound                     or primary slot damaged
//                 v                                      v
//            OpenedClean                          RecoveryRequired --- install_allocator_state ---+
//                 |                                      | start_repair                           |
//                 |                                      v                                        |
//                 |                                  Repairing --- finish_repair ---> OpenedClean <+
//                 | mark_open_for_writing
//                 v
//           OpenForWriting --- an I/O error (a failed commit, growth or cut) ---> Failed
//
//   close(), from any state ---> Closed
//
// - OpenedClean (needs_recovery() clear, recovery_required clear): page reads, the latest
//   commit, allocation, freeing and commits (repair's own commit runs here), and
//   mark_open_for_writing, which sets recovery_required on disk.
// - RecoveryRequired (needs_recovery() set): page reads and the latest commit, for the
//   verification of the trees; swap_primary_slot, last_commit_two_phase, start_repair,
//   install_allocator_state. Commits, deferred commits and mark_open_for_writing are
//   internal failures; a rollback does nothing.
// - Repairing (after start_repair, every data page free): mark_in_use, page reads,
//   finish_repair, which clears recovery_required on disk and needs_recovery.
// - OpenForWriting (recovery_required set on disk): everything of OpenedClean but
//   mark_open_for_writing; the single writer allocates, frees, commits, defers and rolls
//   back; lock_state() for the allocator-state save.
// - Failed (the cache failed; a failed commit, growth or cut also sets needs_recovery()):
//   cache hits still read; every call that needs the backend fails with
//   EarlierIoFailure, commits are internal failures, a rollback does nothing, and close()
//   skips its final flushes, so the next open recovers.
// - Closed: every call that needs the backend fails with Closed.
//
// Engine open drives the recovery, one of two ways:
//   1. Repair.
//        verify the trees of the primary slot; if that fails and the last commit was not
//        two-phase (last_commit_two_phase()): swap_primary_slot(), then
//        storage().drop_read_cache()
//        start_repair()
//        mark_in_use(page) for every page of every live tree and page list
//        finish_repair(), then storage().drop_read_cache()
//        commit(..., two_phase = true, TrimMode::Off)
//        mark_open_for_writing()
//   2. Allocator-state load, which replaces the repair when the engine finds a stored
//      allocator state that belongs to the latest commit:
//        install_allocator_state(region_map, buddy_allocators)
//        mark_open_for_writing()
//   A clean open goes straight to mark_open_for_writing().
//
// Locks: the state mutex and the two page-set mutexes, in the order of
// engine/base/lock_rank.h; read_page() and write_page() take none of them.
//
// Threads: the single writer allocates, frees, writes, commits and rolls back; any
// thread reads pages, asks uncommitted() and is_deferred_page(), and reads the roots and
// ids of the latest commit. close() runs when no writer is left.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/base/poisonable.h"
#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/page_store/backend.h"
#include "engine/tree_store/page_store/buddy_allocator.h"
#include "engine/tree_store/page_store/cache_hint.h"
#include "engine/tree_store/page_store/cached_file.h"
#include "engine/tree_store/page_store/header.h"
#include "engine/tree_store/page_store/latest_commit.h"
#include "engine/tree_store/page_store/layout.h"
#include "engine/tree_store/page_store/page_check.h"
#include "engine/tree_store/page_store/page_number.h"
#include "engine/tree_store/page_store/page_ref.h"
#include "engine/tree_store/page_store/page_tracker.h"
#include "engine/tree_store/page_store/region.h"
#include "engine/tree_store/page_store/reserved_table.h"
#include "engine/tree_store/page_store/transaction_id.h"
#include "engine/tree_store/page_store/tree_root.h"
#include "engine/tree_store/page_store/writable_page.h"

namespace vorn {

// How a synced commit gives back the free pages at the end of the last region.
enum class TrimMode : uint8_t {
  // Nothing while fewer than half of the region's pages are free at its end; otherwise
  // the whole region when it is entirely free and not the only one, else half of those
  // free pages, rounded down.
  Partial = 0,
  // The whole region when it is entirely free and not the only one, else every free page
  // at its end but at least one page of the region stays.
  Full = 1,
  // Nothing.
  Off = 2,
};

// What the state mutex guards.
struct PageManagerState {
  FileHeader header;
  RegionAllocators allocators;

  // Allocators for the header's layout with every data page free.
  static PageManagerState create(FileHeader header);
};

class PageManager final : public LatestCommitSource {
 public:
  // Open addressing: uncommitted() runs at every page an insert or delete edits, and a
  // probe of one flat array beats the standard set's bucket and node.
  using PageSet = absl::flat_hash_set<PageNumber, PageNumberHash>;

  // Opens the store in `backend`, creating a new database when `allow_initialize` is set
  // and the store is empty, or holds only what a crash inside such a creation can leave
  // before the magic was durable (the first layout's length, or the header's when the
  // growth was lost; no byte but zeros and the fresh header's own): that store is laid
  // out anew, and created() holds. `page_size` must be a power of two of at least 320
  // bytes, and the region size (the smaller of `region_size`, 4 GiB when unset, and
  // page_size << 20) a power of two no smaller than the page size (InternalFailure
  // otherwise).
  // An existing store is checked and, when it was not closed cleanly, its length differs
  // from its layout or its primary slot is damaged, recovered: the layout is rebuilt
  // from the store's length, a partial page at the end is cut, the primary slot
  // re-chosen and the header rewritten; needs_recovery() then holds. Everything that can
  // refuse the store is checked before anything is written to it.
  //
  // Errors: OpenError::needs_upgrade from the header; IoFailure "invalid data" for a store
  // of 1 to 8 bytes, an empty or unfinished one without `allow_initialize`, or any other
  // without the magic, left as it was;
  // the header's Corrupt errors; Corrupt for a store to recover that is too short to
  // hold a single region; any I/O error. A store that fails to be laid out is cut back
  // to empty before the error comes back.
  static Result<std::shared_ptr<PageManager>, OpenError> open(std::unique_ptr<Backend> backend,
                                                              bool allow_initialize, uint32_t page_size,
                                                              std::optional<uint64_t> region_size,
                                                              uint64_t cache_budget);

  PageManager(const PageManager&) = delete;
  PageManager& operator=(const PageManager&) = delete;
  ~PageManager() override;

  // --- Page access: no page manager lock; a page outside the layout (order above 20,
  // region or index past the end) is refused as Corrupt before any I/O.

  // The page's bytes (page_size << order of them), shared with the cache. With a
  // `check`, bytes that come from storage must pass it (see CachedFile::read); its
  // Corrupt error comes back otherwise.
  Result<PageRef, EngineError> read_page(PageNumber page, CacheHint hint, const PageCheck* check = nullptr);
  // read_page() for a reader that needs only what it finds in the page: runs
  // `visit(buffer, offset)` on the page's buffer as CachedFile::visit does and returns
  // what it returns; a hit takes no reference on the buffer.
  template <class Visit>
  auto visit_page(PageNumber page, CacheHint hint, const PageCheck* check, Visit&& visit)
      -> Result<std::invoke_result_t<Visit&, const SharedPageBuffer&, uint64_t>, EngineError> {
    const std::optional<ByteRange> range = range_in_layout(page);
    if (!range.has_value()) [[unlikely]]
      return Err{outside_layout(page)};
    return storage_->visit(range->offset, range->length, hint, check, visit);
  }
  // read_page() without a check, through CachedFile::read_uncached: a page no cache
  // holds is read into `scratch` and not cached.
  Result<PageRef, EngineError> read_page_uncached(PageNumber page, CacheHint hint, SharedPageBuffer& scratch);
  // The page taken for writing with its current bytes. Whoever allocated the page is not
  // checked.
  Result<WritablePage, EngineError> write_page(PageNumber page);
  // read_page() with MayBeDirty for a writer that edits the page when it owns it: a
  // buffered page whose bytes satisfy `take_if` is taken for writing (as write_page()
  // hands it out) in the same visit to the write buffer and left in `taken`; any other
  // is left in `read` (see CachedFile::read_or_take), checked as read_page() checks.
  Result<void, EngineError> read_or_take_page(PageNumber page, TakeIf take_if, std::optional<PageRef>& read,
                                              std::optional<WritablePage>& taken, const PageCheck* check = nullptr);

  // --- Allocation and freeing, on the writer's thread.

  // A new page of the smallest order that holds `bytes`, zero-filled and not read from
  // the file, recorded as the running transaction's. Grows the file when no region has
  // room, or when a short file mostly in use has only small holes left for an order-0
  // page (RegionAllocators::allocate_page_or_grow); a failed growth sets needs_recovery,
  // cuts the store back to the length it had and changes nothing else. A growth the
  // store has no memory for (a store in memory) is no such failure: a hole the growth
  // was preferred to serves the page, else the call fails with OutOfMemory, having
  // changed nothing at all. When taking the page for writing fails (OutOfMemory among
  // its failures, for a page larger than the memory left), the page stays allocated
  // until the rollback frees it.
  Result<WritablePage, EngineError> allocate(uint64_t bytes);
  // Frees a page of the running transaction (or one of an earlier commit that no reader
  // can see any more), dropping its cached copy and its buffered write.
  void free(PageNumber page, PageTracker& tracker);
  // free() of each of `pages`, in order, taking each mutex once for all of them.
  void free_all(std::span<const PageNumber> pages, PageTracker& tracker);
  // Frees the page only when the running transaction allocated it; true when it did.
  bool free_if_own(PageNumber page, PageTracker& tracker);
  // Frees the page only when a deferred commit not yet durable allocated it.
  bool free_if_deferred(PageNumber page, PageTracker& tracker);
  // The running write transaction allocated the page and has not freed it.
  bool uncommitted(PageNumber page);
  // uncommitted() of each of `pages`, in one hold of the set's mutex: entry i of the
  // result is set when pages[i] is uncommitted.
  std::vector<bool> uncommitted_among(std::span<const PageNumber> pages);
  // A deferred commit not yet made durable allocated the page.
  bool is_deferred_page(PageNumber page);
  // is_deferred_page() of each of `pages`, in one hold of the set's mutex, as
  // uncommitted_among() answers.
  std::vector<bool> deferred_among(std::span<const PageNumber> pages);

  // For a commit that gives pages back (free_all(), free_if_deferred()) and may still be
  // rolled back. reserve_deferred_room(): room in the set of deferred pages for `count`
  // more, false without memory for it. take_back(): after discard_uncommitted_pages(),
  // `pages` allocated again, as they were before they were given back, and those of
  // `deferred` (room for which was reserved) deferred pages again. Neither allocates
  // otherwise, and neither writes the file.
  bool reserve_deferred_room(size_t count);
  void take_back(std::span<const PageNumber> pages, std::span<const PageNumber> deferred);

  // --- The latest commit (a pending deferred commit's, else the primary slot's).

  std::optional<TreeRoot> data_root();
  std::optional<TreeRoot> system_root();
  // The primary slot's id: the latest durable commit. PoisonedLock when the state mutex
  // is poisoned, as for the next two.
  Result<TransactionId, EngineError> durable_transaction_id();
  Result<TransactionId, EngineError> latest_transaction_id();
  // The latest commit is a deferred one, not yet durable. Takes no lock, so it answers
  // also when an internal failure has poisoned the state mutex.
  bool has_pending_deferred_commit() const { return use_secondary_slot_.load(std::memory_order_relaxed); }
  // The latest commit's id and roots, read in one hold of the state mutex, so a reader
  // registers at exactly the commit whose roots it reads.
  Result<CommitSnapshot, EngineError> latest_commit() const override;
  uint32_t page_size_of() const { return page_size_; }

  // --- Ending a write transaction. Each asserts needs_recovery() clear first.

  // A synced commit: optionally trims free pages at the end of the file, writes the
  // roots and `id` into the secondary slot, flushes first when `two_phase`, flips the
  // primary slot, writes the header with every buffered page and flushes; the file is
  // cut only after that last flush. Room for the flush is made first
  // (CachedFile::reserve_flush): without it the commit fails with OutOfMemory before
  // anything changed, needs_recovery clear. On any other failure needs_recovery is set
  // and the error returned; the cache has failed by then, so nothing more is committed.
  // A failure of the final cut comes after the commit became durable: the new state is
  // installed before the error is returned.
  Result<void, EngineError> commit(std::optional<TreeRoot> data_root, std::optional<TreeRoot> system_root,
                                   TransactionId id, bool two_phase, TrimMode trim);
  // Makes the roots visible without making them durable: holds the buffered pages in the
  // cache unwritten until the next flush (CachedFile::hold_buffer) and keeps the roots and
  // id in the in-memory secondary slot; the running transaction's pages become deferred
  // pages. OutOfMemory (of the page sets' room or of the hold) leaves all as it was.
  Result<void, EngineError> deferred_commit(std::optional<TreeRoot> data_root,
                                            std::optional<TreeRoot> system_root, TransactionId id);
  // Frees every page the running transaction allocated. Does nothing once
  // needs_recovery() holds: the store is to be reopened, and nothing is rolled back.
  void discard_uncommitted_pages();

  // The header make_deferred_durable() writes: the in-memory one with the pending
  // deferred commit's slot as the primary, two_phase_commit clear and recovery_required
  // set. Taken before the final commit of a close runs, whose failure may poison the
  // state mutex; none when it is poisoned already. InternalFailure when no deferred
  // commit is pending.
  std::optional<FileHeader> deferred_durable_header() const;
  // For a close whose final commit failed while a deferred commit is pending: makes that
  // commit durable as it stands, without the allocator state the final commit would
  // have saved. Writes the held pages and then `header` (deferred_durable_header(), taken
  // before the final commit), and syncs, also once the cache has failed (what failed was
  // a write of the final commit's own pages, which nothing names). recovery_required
  // stays set and needs_recovery() holds afterwards, so the close leaves the header as
  // this wrote it and the next open repairs. It takes no lock that the failure of the
  // final commit may have poisoned but the held pages', which that commit only reads.
  // Refused (EarlierIoFailure), writing nothing, once a sync has failed
  // (CachedFile::sync_failed): the pages written before it cannot be counted on.
  // InternalFailure when no deferred commit is pending.
  Result<void, EngineError> make_deferred_durable(const FileHeader& header);
  // A flush of a header failed, and the file may reopen at a newer commit than its
  // durable primary: the header of the failed flush went to the backend and could not be
  // taken back, or the durable header itself has a newer secondary slot that the next
  // open may take (the first half of a two-phase commit). Takes no lock.
  bool commit_in_doubt() const { return commit_in_doubt_.load(std::memory_order_acquire); }

  // Unless recovery is needed or an internal failure is unwinding: flushes, clears
  // recovery_required on disk and flushes again (a failing first flush leaves the header
  // as it is and goes on). Then closes the cache and the backend. Called once.
  Result<void, EngineError> close();

  // --- Repair support, on the thread of engine open.

  // Every data page free again.
  void start_repair();
  // Marks a page of a reachable tree or page list in use.
  void mark_in_use(PageNumber page);
  // Makes the other commit slot primary in memory; nothing is written.
  void swap_primary_slot();
  // The index (0 or 1) of the primary commit slot in memory.
  uint8_t primary_slot();
  // Whether slot `slot` (0 or 1) failed its checksum when open read the header. Open may
  // switch the primary to the other slot, so repair asks by index, not by role: a slot
  // that failed is never a commit to fall back to.
  bool slot_checksum_failed(uint8_t slot) const;
  // The page lies inside the current layout: reading it would not be refused as Corrupt.
  bool in_layout(PageNumber page) const { return range_in_layout(page).has_value(); }
  // The page's byte range, or none when it lies outside the published layout.
  std::optional<ByteRange> range_in_layout(PageNumber page) const;
  // The last durable commit flushed its slot before flipping the primary bit.
  bool last_commit_two_phase();
  // Clears recovery_required, writes the header, flushes and clears needs_recovery.
  Result<void, EngineError> finish_repair();
  // Sets recovery_required on disk for as long as the database is open and resets the
  // order-0 allocation cursor. Runs once per open (InternalFailure when
  // recovery_required is already set in memory).
  Result<void, EngineError> mark_open_for_writing();

  // --- For the allocator-state save and load of the tables layer.

  // The state mutex, for the save, which writes the stored forms of the allocators
  // while holding it. InternalFailure when poisoned.
  Poisonable<PageManagerState>::Guard lock_state();
  // The load: installs allocators decoded from their stored forms, fitted to the
  // header's layout, clears recovery_required in memory and then needs_recovery. A
  // Corrupt error when they cannot belong to this file; nothing changes then.
  Result<void, EngineError> install_allocator_state(RegionMap region_map,
                                                    std::vector<BuddyAllocator> buddy_allocators);

  bool needs_recovery() const { return needs_recovery_.load(std::memory_order_acquire); }
  // This open found the store empty, or left by an unfinished first layout, and laid it
  // out.
  bool created() const { return created_; }
  // For an engine open that fails after laying out a new store: cuts it back to empty, so
  // that the next open lays it out anew instead of refusing a store it half made. Only
  // for a created() store (InternalFailure otherwise), which nothing is to use after.
  Result<void, EngineError> abandon_new_store();
  // The page cache, for the trees' direct reads and repair's drop_read_cache().
  CachedFile& storage() { return *storage_; }

 private:
  PageManager(std::unique_ptr<CachedFile> storage, FileHeader header, bool needs_recovery,
              std::array<bool, 2> slot_checksum_failed, bool created);

  // What open learns of the store before the page manager is built.
  struct OpenedStore {
    FileHeader header;
    bool needs_recovery;
    std::array<bool, 2> slot_checksum_failed;
  };
  // open() past the building of the cache: lays out a new store to `initial` when
  // `create` is set, or checks the existing one of `length` bytes, reads its header and
  // recovers it.
  static Result<OpenedStore, OpenError> open_store(CachedFile& storage, uint64_t length, bool create,
                                                   uint32_t page_size, const FileLayout& initial);

  // The region count and the trailing region's pages in one word, so that page access
  // can check a page against the layout without the state mutex.
  static uint64_t summarize(const FileLayout& layout);
  void publish_layout(const FileLayout& layout);
  // The Corrupt error for a page outside the layout.
  static EngineError outside_layout(PageNumber page);
  // The byte range of a page known to be sound (one of ours); InternalFailure otherwise.
  ByteRange range_of(PageNumber page) const;
  // The slot of `header` that holds the latest commit: the secondary while a deferred
  // commit is pending, else the primary.
  const CommitSlot& latest_slot(const FileHeader& header) const;

  // free() past the page sets: the page leaves the tracker and is released.
  void free_inner(PageNumber page, PageTracker& tracker);
  // The page manager's own sets, whose room is made before a page goes in
  // (reserved_table.h).
  using ReservedPageSet = ReservedTable<PageSet>;
  // free_inner() when `set` holds the page, which leaves it; true when it did.
  bool free_if_in(Poisonable<ReservedPageSet>& set, PageNumber page, PageTracker& tracker);
  // Gives `page`, at `range`, back to the allocators of `state` (held) and drops its
  // cached copy and its buffered write. free_all() does the same for many pages at once,
  // taking the write buffer's lock once for them (CachedFile::forget_freed_pages).
  void release_page(PageManagerState& state, PageNumber page, const ByteRange& range);
  // Writes `header` with the magic into the header page through the write buffer.
  Result<void, EngineError> write_header(const FileHeader& header);
  // write_header(), then a flush, which writes the header after every other page. A
  // failed flush puts the header it last made durable back in its place.
  Result<void, EngineError> flush_header(const FileHeader& header);
  // Remembers `header` as the one the file holds durably.
  void note_durable_header(const FileHeader& header);
  // Grows the file so that a page of `order` fits, with the state mutex held.
  Result<void, EngineError> grow(PageManagerState& state, uint8_t order);
  // Trims by `mode` with the state mutex held; true when the layout shrank.
  bool trim(PageManagerState& state, TrimMode mode);

  // Built before the header can be read, hence held by pointer.
  std::unique_ptr<CachedFile> storage_;
  mutable Poisonable<PageManagerState> state_;
  Poisonable<ReservedPageSet> uncommitted_pages_{LockRank::UncommittedPages};
  Poisonable<ReservedPageSet> non_durable_pages_{LockRank::DeferredPages};
  // Fixed at open, from the header's words.
  uint64_t region_size_;
  uint64_t region_header_size_;
  uint32_t page_size_;
  uint32_t region_max_data_pages_;
  std::atomic<uint64_t> layout_summary_;
  std::atomic<bool> needs_recovery_{false};
  std::atomic<bool> use_secondary_slot_{false};
  // The header bytes the last successful flush_header() made durable, put back when a
  // later one fails; none until the first. Only the writer's calls touch it.
  std::optional<std::array<uint8_t, DB_HEADER_SIZE>> durable_header_;
  // The primary slot's commit in durable_header_, and whether the next open may take its
  // secondary slot instead (a newer commit whose flip never became durable).
  std::optional<TransactionId> durable_primary_;
  bool durable_secondary_may_be_chosen_ = false;
  // See commit_in_doubt().
  std::atomic<bool> commit_in_doubt_{false};
  // By slot index, as open found the slots.
  std::array<bool, 2> slot_checksum_failed_;
  const bool created_;
};

}  // namespace vorn
