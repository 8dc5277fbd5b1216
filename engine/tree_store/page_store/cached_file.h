#pragma once

// The page cache: the only path between the engine and its Backend. Two caches of page
// buffers share one byte budget: a read cache of clean pages in READ_CACHE_STRIPES
// independently locked stripes (the stripe of an offset is offset % READ_CACHE_STRIPES),
// and a write buffer of pages taken for writing by the running write transaction, which
// reach the backend when the buffer is written out (commit, open, close) or early, when
// taking a new page lifts the write buffer above half of the budget.
//
// A deferred commit need not reach the backend before the next flush, so its pages are
// held instead (hold_buffer()): kept as read-cache entries and also in a map of held
// pages, unwritten, which every miss of the read cache looks in before the backend. The
// next write-out writes them with the pages buffered then; a held page freed before it
// (forget_cached_page()) is dropped unwritten. Held pages count against the budget, and
// once they pass a quarter of it the hold writes them out at once.
//
// Room on the disk. The backend grows sparse, and a page takes its blocks when it is
// first written: a synced commit that finds the disk full fails at its own write. A held
// page is written only later, when its commit has long been acknowledged, so the hold
// reserves its blocks first (Backend::reserve()) and a full disk fails the deferred
// commit instead. The cache remembers how far the store has its blocks (written or
// reserved, and only a cut gives them back): a hold whose pages all lie below that mark
// reserves nothing, and one that reaches past it reserves from the mark to its last
// page's end, in one call.
//
// A reader that knows what a page must hash to passes a PageCheck (page_check.h): bytes
// from the backend are checked before they are cached, so a damaged page is never kept
// as good, and a page that passed (or that this process wrote) is served to later
// checked reads as it is.
//
// The first failed backend call (or close) marks the cache failed for good. From then on
// every operation that needs the backend fails at once, with EarlierIoFailure, or Closed
// once closed, while cache hits and pages taken from or given back to the write buffer
// keep working. A page buffer that the system has no memory for is not such a failure:
// the read or the writable page that needed it fails with OutOfMemory, leaving the
// caches as they were, and the next call tries again. So does a write-out without memory
// for its lists of the pages to write: it writes nothing. And so does a backend call
// that the backend reports OutOfMemory for, having changed nothing (see Backend): a
// growth of a store in memory. The caches' own entries ask for memory before anything
// changes, under the locks, where a std::bad_alloc would poison them: a page taken for
// writing or a hold without room fails with OutOfMemory, and a page read or written
// without room for its read-cache entry is only not cached.
//
// Threads: any thread may call read(); only the single writer calls writable_page(),
// write_out_buffer(), hold_buffer(), flush(), resize(), restore_length(),
// discard_buffered_write(), forget_cached_page() and drop_read_cache(); close() runs once,
// when no writer is left.
//
// Locks: the write buffer's mutex, the held pages' mutex and the stripes, in the order of
// engine/base/lock_rank.h (one stripe at a time); only the writer changes the held pages.
// The byte counters are atomics changed in and outside the locks, so the budget holds
// only approximately under concurrency.
//
// Misuse is an InternalFailure, never a returned error: reading or taking a page that is
// taken for writing, writing out while a WritablePage lives, a writable-page offset that
// is not a multiple of the page size, and a cached buffer whose length differs from the
// one asked for.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/base/internal_failure.h"
#include "engine/base/poisonable.h"
#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/page_store/backend.h"
#include "engine/tree_store/page_store/cache_hint.h"
#include "engine/tree_store/page_store/layout.h"
#include "engine/tree_store/page_store/lru_cache.h"
#include "engine/tree_store/page_store/page_buffer.h"
#include "engine/tree_store/page_store/page_check.h"
#include "engine/tree_store/page_store/reserved_table.h"
#include "engine/tree_store/page_store/writable_page.h"
#include "engine/tree_store/page_store/write_buffer.h"

namespace vorn {

inline constexpr size_t READ_CACHE_STRIPES = 131;

// Decides from a buffered page's bytes whether the writer takes it for writing at once.
using TakeIf = bool (*)(std::span<const uint8_t> bytes);

class CachedFile {
 public:
  // Empty caches, counters at 0, healthy. `cache_budget` limits the bytes of both caches
  // together; `page_size` is what writable-page offsets must be multiples of.
  CachedFile(std::unique_ptr<Backend> backend, uint64_t page_size, uint64_t cache_budget);
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;

  // The backend's size.
  Result<uint64_t, EngineError> raw_file_len();

  // Reads [offset, offset + length) into a new buffer owned by the caller, touching
  // neither cache (for the header at open).
  Result<std::vector<uint8_t>, EngineError> read_bypassing_cache(uint64_t offset, uint64_t length);

  // The page at `offset`: from the write buffer (MayBeDirty only), else the read cache,
  // else the backend, after which it is cached. A hit copies nothing and allocates
  // nothing. InternalFailure when the page is taken for writing, or when the cached
  // buffer's length is not `length`.
  //
  // With a `check`, bytes from the backend must pass it before they are cached or handed
  // out, and so must a cached page that an unchecked read brought in; a page that passed
  // is marked and served to later checked reads as it is. A page that fails is not kept:
  // the check's Corrupt error comes back, and the next read fetches and checks it anew.
  // Pages of the write buffer are the running transaction's own and are never checked.
  Result<SharedPageBuffer, EngineError> read(uint64_t offset, uint64_t length, CacheHint hint,
                                             const PageCheck* check = nullptr);

  // read() for a reader that needs only what it finds in the page, not the page: runs
  // `visit(buffer, offset)` on the page's buffer and returns what it returns. A read-cache
  // hit runs it under the stripe's shared lock, which keeps the buffer from eviction
  // meanwhile, so it takes no reference on the buffer: a descent that keeps only a
  // child's number costs no count per level. `visit` copies the buffer when it keeps it,
  // and takes no lock. Any other page, one of the write buffer included (whose lock a
  // failing visit would poison), is read as read() reads it, with the same checks and
  // failures, and visited outside the locks.
  template <class Visit>
  auto visit(uint64_t offset, uint64_t length, CacheHint hint, const PageCheck* check, Visit&& visit)
      -> Result<std::invoke_result_t<Visit&, const SharedPageBuffer&, uint64_t>, EngineError>;
  // For a reader that looks at each page once and keeps none (repair's verification of
  // every tree): read() without a check and without caching a miss. A page in the write
  // buffer (MayBeDirty only) or the read cache comes back as read() gives it; any other
  // is read from the backend into `scratch`, which is reused when it alone holds a
  // buffer of `length` bytes (a new one replaces it otherwise), and comes back as a
  // second handle on it. Drop that handle before the next read into the same `scratch`,
  // or that read takes a new buffer. Fails as read() does.
  Result<SharedPageBuffer, EngineError> read_uncached(uint64_t offset, uint64_t length, CacheHint hint,
                                                      SharedPageBuffer& scratch);
  // The page at `offset` when the write buffer (MayBeDirty only) or the read cache holds
  // it, as read() would give it; a handle on nothing otherwise. Never calls the backend.
  SharedPageBuffer cached(uint64_t offset, uint64_t length, CacheHint hint);
  // Fills `bytes` from the backend at `offset`, for a reader that reads many pages in
  // one call and, when this fails, reads them again one by one through read_uncached(),
  // which then reports whatever fails. So false, for a failed cache or a failed call,
  // is all it says: the failure is not remembered and the cache is not marked failed.
  bool read_ahead(uint64_t offset, std::span<uint8_t> bytes);

  // For the writer about to edit a page it owns: a page in the write buffer whose bytes
  // satisfy `take_if` is taken for writing, as writable_page() would hand it out, in the
  // one visit to the write buffer that the read makes anyway, and left in `taken`. Any
  // other page is left in `shared` as read() with MayBeDirty and `check` gives it, with
  // the same failures. Out-parameters, since this runs at every level of every insert
  // and a returned pair of handles costs a move and a destruction of each.
  Result<void, EngineError> read_or_take(uint64_t offset, uint64_t length, TakeIf take_if, SharedPageBuffer& shared,
                                         std::optional<WritablePage>& taken, const PageCheck* check = nullptr);

  // Takes the page at `offset` for writing. A page already buffered comes back as it
  // is; a new one starts from its read-cache copy, else from zeros with `overwrite`,
  // else from the backend, and is charged to the write buffer, which may first write
  // pages out early. A failed write-out or read, or a new page's buffer or entry that the
  // system has no memory for (OutOfMemory), leaves the write buffer as it was, apart from
  // pages written out early, and hands no page out.
  Result<WritablePage, EngineError> writable_page(uint64_t offset, uint64_t length, bool overwrite);

  // Drops `offset` from the read cache (a freed page). A cached copy must be `length`
  // bytes long.
  void forget_cached_page(uint64_t offset, uint64_t length);

  // Drops `offset` from the write buffer without writing it (a freed page of the running
  // transaction, rollback). Nothing happens when it is not buffered; a page still taken
  // for writing is an InternalFailure.
  void discard_buffered_write(uint64_t offset);

  // For each i < count, in order: the page at range_of(i) (a ByteRange) is dropped from
  // the read cache and from the write buffer as forget_cached_page() and
  // discard_buffered_write() drop it, with the write buffer's mutex taken once for all.
  // range_of runs under that mutex.
  template <class RangeOf>
  void forget_freed_pages(size_t count, RangeOf&& range_of);

  // Writes every buffered and every held page to the backend, then moves the buffered
  // ones into the read cache, marked checked (they are what this process wrote), while the
  // budget allows, empties the write buffer and lets the held pages go. On failure every
  // page stays buffered or held (some may have reached the backend).
  Result<void, EngineError> write_out_buffer();

  // For a deferred commit: reserves the blocks of the buffered pages (see the head of
  // this file), then moves every buffered page into the read cache as write_out_buffer()
  // does, marked checked, and holds it there unwritten until the next write-out. A
  // reservation the backend refuses fails the cache, and nothing is held or moved; so
  // does a want of memory for the held pages' entries (OutOfMemory), but for the cache.
  // Writes every held page out when they then pass a quarter of the budget, failing as
  // write_out_buffer() fails; the pages stay held then, and without memory for that
  // write-out's lists they stay held and the hold succeeds. So OutOfMemory means that
  // nothing was held. The same misuse is an InternalFailure: a page still taken for
  // writing.
  Result<void, EngineError> hold_buffer();

  // Room for the next flush with one more page buffered (a header page written before
  // it): the write buffer's entry and the write-out's lists, so that the flush needs no
  // memory but the new page's own. OutOfMemory, with nothing changed, without it.
  Result<void, EngineError> reserve_flush();

  // write_out_buffer(), then the backend's sync, which is skipped when nothing was
  // written or resized since the last sync that succeeded: it would make nothing durable.
  // The header page (offset 0) is written after every other page.
  Result<void, EngineError> flush();

  // For a flush that failed: drops the buffered header page and writes `header` (the
  // header bytes the last successful flush made durable) back at offset 0, then syncs,
  // so that a header whose pages may not all have reached the file does not stay there.
  // Made also once the cache has failed, and it does not unfail it; Closed once closed.
  Result<void, EngineError> put_back_header(std::span<const uint8_t> header);
  // For a close whose final commit failed after the deferred commits were acknowledged:
  // writes every held page (their room was reserved when they were held), then `header`
  // at offset 0, then syncs. Made also once the cache has failed: the write that failed it
  // was of pages no commit names. The buffered pages stay unwritten; the held ones are let
  // go once written. Closed once closed.
  Result<void, EngineError> write_held_with_header(std::span<const uint8_t> header);

  // Drops the cached pages that reach past `length`, then sets the backend's size. The
  // pages below it keep their bytes through a cut or a growth, so they stay cached:
  // later reads, and a scan that outlives a closed engine, still find them. A growth the
  // store has no memory for fails with OutOfMemory and leaves the cache sound.
  Result<void, EngineError> resize(uint64_t length);
  // Cuts the backend back to `length`, also once the cache has failed (Closed once
  // closed), dropping the cached pages past it as resize() does: for a store that keeps
  // what a failed call added to it part way, a growth or the layout of a new store. The
  // backend's error, if any, fails the cache; one that failed before keeps its first
  // failure.
  Result<void, EngineError> restore_length(uint64_t length);

  // Empties the read cache.
  void drop_read_cache();

  // Marks the cache closed (and failed), then closes the backend; its error comes back
  // as IoFailure. Called once, last.
  Result<void, EngineError> close();

  bool io_failed() const { return io_failed_.load(std::memory_order_acquire); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // A sync of the backend has failed. On Linux the kernel may then have dropped the
  // pages that sync covered and marked them clean, and a later sync reports success
  // without writing them: a page written before it is durable only if written again
  // and synced after it.
  bool sync_failed() const { return sync_failed_.load(std::memory_order_acquire); }
  // The header page went to the backend after the last successful sync: the file may
  // hold it, or part of it, whatever that sync's failure said.
  bool header_unsynced() const { return header_unsynced_; }
  // The text of the backend failure that failed the cache ("I/O error: ..."); empty
  // while none has (close alone fails it without one).
  std::optional<std::string> first_failure() const;
  uint64_t page_size() const { return page_size_; }
  uint64_t cache_budget() const { return cache_budget_; }
  // Bytes held by the read cache, and charged to the write buffer.
  uint64_t read_bytes() const { return read_bytes_.load(std::memory_order_relaxed); }
  uint64_t write_bytes() const { return write_bytes_.load(std::memory_order_relaxed); }
  // Bytes of the held pages.
  uint64_t held_bytes() const { return held_bytes_.load(std::memory_order_relaxed); }

 private:
  // discard_buffered_write() with the write buffer locked.
  void discard_from(WriteBuffer::Cache& buffered, uint64_t offset);
  // Removes the read-cache entries that reach past `length`.
  void forget_cached_past(uint64_t length);

  using Stripe = PoisonableShared<LruCache<SharedPageBuffer>>;
  // Own cache lines, so readers on neighbouring stripes do not contend.
  struct alignas(64) PaddedStripe {
    Stripe lock{LockRank::ReadCacheStripe};
  };

  Stripe& stripe_of(uint64_t offset) { return read_cache_[offset % READ_CACHE_STRIPES].lock; }
  Stripe::WriteGuard write_stripe(size_t index);

  // A look for the page at `offset` in the read cache, under its stripe's shared lock,
  // which it holds while it lives: a copy found cannot be evicted meanwhile. A copy's
  // length is checked as every hit's is. Inline, since every read that gets past the
  // write buffer starts here.
  class ReadCacheLookup {
   public:
    ReadCacheLookup(CachedFile& file, uint64_t offset, uint64_t length)
        : stripe_(read_or_fail(file.stripe_of(offset))), page_(stripe_->get(offset)) {
      if (page_ != nullptr) check_cached_length(*page_, length, offset);
    }
    // The cached copy; nullptr when the read cache does not hold the page.
    const SharedPageBuffer* page() const { return page_; }
    // There is a copy, and it may be handed to a reader with `check`: none is asked for,
    // or a checked read has vouched for the copy already.
    bool serves(const PageCheck* check) const {
      return page_ != nullptr && (check == nullptr || page_->checked());
    }

   private:
    Stripe::ReadGuard stripe_;
    const SharedPageBuffer* page_;
  };

  // Ok unless the cache failed: then Closed once closed, else EarlierIoFailure.
  Result<void, EngineError> gate() const;
  // Marks the cache failed and turns the backend's error into IoFailure.
  EngineError backend_failed(IoError error);
  // What call_backend() returns for a `call` whose backend Result holds a T: a T, or the
  // cache's error.
  template <class Call>
  using BackendResult = Result<typename std::invoke_result_t<Call&, Backend&>::value_type, EngineError>;
  // Every backend call but those of read_ahead(), restore_length() and close() goes
  // through here: refused by the gate once the cache failed, else `call(backend)` runs,
  // and its error fails the cache (backend_failed()), but for OutOfMemory, which fails
  // the call alone. So nothing but the backend's own failure may come out of `call`: a
  // read's buffer is taken before, past the gate, where a want of memory fails only that
  // read.
  template <class Call>
  auto call_backend(Call&& call) -> BackendResult<Call>;
  // call_backend() for a call that changes the file (a write, a resize): past the gate it
  // marks the file unsynced, so that the next flush syncs it.
  template <class Call>
  auto change_backend(Call&& call) -> BackendResult<Call>;
  // The miss path: the held page at `offset` when there is one, else gate, then a new
  // buffer (OutOfMemory when there is no memory for it) filled from the backend.
  Result<SharedPageBuffer, EngineError> read_from_backend(uint64_t offset, uint64_t length);
  // The held page at `offset`, or a handle on nothing; its length must be `length`.
  SharedPageBuffer held_page(uint64_t offset, uint64_t length);
  // Drops `offset` from the held pages, unwritten.
  void forget_held_page(uint64_t offset);
  // A cached buffer of another length than asked for means two callers disagree about
  // the page at this offset; handing a short buffer to a page view would only move the
  // fault. Inline, since every hit passes here; the failure is out of line.
  static void check_cached_length(const SharedPageBuffer& buffer, uint64_t length, uint64_t offset) {
    if (buffer.size() != length) [[unlikely]]
      cache_inconsistency(length, buffer.size(), offset);
  }
  [[noreturn]] static void cache_inconsistency(uint64_t length, uint64_t cached, uint64_t offset);
  // The write buffer's copy of the page at `offset` for a MayBeDirty reader; a handle on
  // nothing for a KnownClean one or a page not buffered.
  SharedPageBuffer buffered_page(uint64_t offset, uint64_t length, CacheHint hint);
  // read() past the write buffer: the read cache, else the backend.
  Result<SharedPageBuffer, EngineError> read_clean(uint64_t offset, uint64_t length, const PageCheck* check);
  // read() after a miss in both caches: from the backend, checked when asked, then cached.
  Result<SharedPageBuffer, EngineError> read_missed(uint64_t offset, uint64_t length, const PageCheck* check);
  // Runs `check` on a cached page that no checked read has vouched for yet: marks it on
  // success, else drops it from the read cache (if it is still there) and returns the
  // check's error.
  Result<void, EngineError> check_cached(uint64_t offset, const SharedPageBuffer& page, const PageCheck& check);
  // Reserves the blocks of the buffered pages that lie past reserved_end_, with the write
  // buffer locked.
  Result<void, EngineError> reserve_buffered(WriteBuffer::Cache& buffered);
  // Writes buffered pages out until `excess` bytes are freed or only pages held for
  // writing are left. Returns the bytes freed.
  Result<uint64_t, EngineError> write_out_early(WriteBuffer::Cache& buffered, uint64_t excess);
  // Evicts about `excess` bytes from the read cache, starting at the eviction cursor.
  void evict_for_write(uint64_t excess);
  // Charges a new page of `length` bytes to the write buffer, writing out early above
  // half the budget and evicting clean pages above the whole; a failed write-out leaves
  // nothing charged.
  Result<void, EngineError> charge_for_write(WriteBuffer::Cache& buffered, uint64_t length);
  // The backend's sync behind the gate; a failure is remembered in sync_failed_.
  Result<void, EngineError> sync_backend();
  // Writes `header` at offset 0 and syncs, past the gate; a failure fails the cache
  // (keeping its first failure).
  Result<void, EngineError> write_header_and_sync(std::span<const uint8_t> header);
  // write_out_buffer()'s two halves: every buffered and held page written, in offset
  // order and adjoining pages gathered into one write (into write_out_pages_), which
  // returns the bytes of the buffered ones; then the buffered pages kept as clean
  // read-cache entries while the budget allows (`total` bytes of them), the buffer left
  // empty.
  Result<uint64_t, EngineError> write_buffered_runs(WriteBuffer::Cache& buffered);
  void keep_written_pages(WriteBuffer::Cache& buffered, uint64_t total);

  std::array<PaddedStripe, READ_CACHE_STRIPES> read_cache_;
  // write_out_buffer()'s lists of the pages and of one run, kept between its calls (which
  // hold the write buffer's lock) so that a commit's write-out allocates nothing.
  std::vector<std::pair<uint64_t, std::span<const uint8_t>>> write_out_pages_;
  std::vector<std::span<const uint8_t>> write_out_run_;
  std::unique_ptr<Backend> backend_;
  std::atomic<bool> io_failed_{false};
  std::atomic<bool> closed_{false};
  // The first backend failure's text: written once by the thread that claims it, read
  // once recorded.
  std::atomic<bool> failure_claimed_{false};
  std::atomic<bool> failure_recorded_{false};
  std::string first_failure_;
  // Whether a write or resize reached the backend after its last successful sync. Only
  // the writer's calls touch it.
  bool unsynced_ = true;
  // Whether the header page was handed to the backend after its last successful sync.
  // Only the writer's calls touch it.
  bool header_unsynced_ = false;
  // Set by the first sync that failed; never cleared.
  std::atomic<bool> sync_failed_{false};
  // Every byte of the store below it has its blocks on the disk (see the head of this
  // file). Starts at 0, since open cannot tell where an existing file has holes. Only the
  // writer's calls touch it.
  uint64_t reserved_end_ = 0;
  std::shared_ptr<WriteBuffer> write_buffer_;
  // The held pages by offset, each also counted in held_bytes_; hold_buffer() makes room
  // for them before it takes any.
  Poisonable<ReservedTable<absl::flat_hash_map<uint64_t, SharedPageBuffer>>> held_{LockRank::HeldPages};
  uint64_t page_size_;
  std::atomic<uint64_t> read_bytes_{0};
  std::atomic<uint64_t> write_bytes_{0};
  std::atomic<uint64_t> held_bytes_{0};
  uint64_t cache_budget_;
  std::atomic<uint64_t> eviction_cursor_{0};
};

template <class Visit>
auto CachedFile::visit(uint64_t offset, uint64_t length, CacheHint hint, const PageCheck* check, Visit&& visit)
    -> Result<std::invoke_result_t<Visit&, const SharedPageBuffer&, uint64_t>, EngineError> {
  using Found = std::invoke_result_t<Visit&, const SharedPageBuffer&, uint64_t>;
  if (hint == CacheHint::MayBeDirty) {
    SharedPageBuffer dirty;
    {
      auto buffered = write_buffer_->lock();
      if (const SharedPageBuffer* page = buffered->get(offset)) {
        VORN_CHECK(static_cast<bool>(*page), NONE_UNWRAP_TEXT);
        check_cached_length(*page, length, offset);
        dirty = *page;
      }
    }
    if (dirty) return Found(visit(dirty, offset));
  }
  {
    const ReadCacheLookup clean(*this, offset, length);
    if (clean.serves(check)) [[likely]]
      return Found(visit(*clean.page(), offset));
  }
  const SharedPageBuffer page = VORN_TRY(read_clean(offset, length, check));
  return Found(visit(page, offset));
}

template <class RangeOf>
void CachedFile::forget_freed_pages(size_t count, RangeOf&& range_of) {
  auto guard = write_buffer_->lock();
  for (size_t i = 0; i < count; ++i) {
    const ByteRange range = range_of(i);
    forget_cached_page(range.offset, range.length);
    discard_from(*guard, range.offset);
  }
}

}  // namespace vorn
