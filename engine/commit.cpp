#include "engine/commit.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "engine/allocator_state.h"
#include "engine/base/internal_failure.h"
#include "engine/system_tables.h"
#include "engine/tree_store/btree_base/page_list.h"
#include "engine/tree_store/btree_base/transaction_id_with_pagination.h"
#include "engine/tree_store/btree_iters/draining_range.h"
#include "engine/tree_store/page_store/page_tracker.h"
#include "engine/tree_store/table_tree.h"
#include "engine/tree_store/table_tree_base.h"
#include "engine/tree_store/typed_tree_changes.h"
#include "engine/write_txn.h"

namespace vorn {

namespace {

constexpr const char* SYSTEM_FREED_LEFT =
    "assertion failed: self.system_tables.lock().unwrap().system_freed_pages().lock().unwrap().is_empty()";
constexpr const char* DATA_FREED_LEFT =
    "assertion failed: self.tables.lock().unwrap().freed_pages.lock().unwrap().is_empty()";
constexpr const char* RELEASED = "assertion failed: the transaction's parts are released";
constexpr std::string_view UNEXPECTED_TABLE_ERROR = "Unexpected TableError";
constexpr const char* DEFERRED_PAGE_GONE = "assertion failed: a released deferred page is still deferred";

TransactionIdWithPagination first_chunk_of(TransactionId id) { return {id.raw, 0}; }

// Sets the write latch when an internal failure unwinds out of a commit: whatever it had
// done by then stays done, and nothing may be committed over it.
class LatchOnUnwind {
 public:
  explicit LatchOnUnwind(TransactionTracker& tracker)
      : tracker_(tracker), exceptions_at_start_(std::uncaught_exceptions()) {}
  LatchOnUnwind(const LatchOnUnwind&) = delete;
  LatchOnUnwind& operator=(const LatchOnUnwind&) = delete;
  ~LatchOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_at_start_) tracker_.refuse_writes();
  }

 private:
  TransactionTracker& tracker_;
  int exceptions_at_start_;
};

// Gives pages back that neither a commit nor a reader can reach any more. They belong to
// no side's record of allocations, hence the untracked tracker. A listed page may lie
// beyond the layout: when repair fell back to the commit before a trim, that commit's
// lists still name pages the trim released and cut off. Such a page is gone already, so
// it is dropped from the list without a free.
void free_unreachable(PageManager& mem, std::span<const PageNumber> pages) {
  PageTracker untracked = PageTracker::inactive();
  if (std::all_of(pages.begin(), pages.end(), [&mem](const PageNumber& page) { return mem.in_layout(page); })) {
    mem.free_all(pages, untracked);
    return;
  }
  std::vector<PageNumber> in_layout;
  std::copy_if(pages.begin(), pages.end(), std::back_inserter(in_layout),
               [&mem](const PageNumber& page) { return mem.in_layout(page); });
  mem.free_all(in_layout, untracked);
}

// The pages a release took out of the page lists, given back in one go. A commit gives
// them back only after it has listed its own pages, so that its listing allocates from
// the same free pages as if it had run before the release.
class ReleasedPages {
 public:
  // A page listed by a commit that no reader can see any more.
  void add_unreachable(PageNumber page) { unreachable_.push_back(page); }
  // Takes `page` when a deferred commit not yet durable allocated it and it was not
  // taken already: as freeing it at once would, which leaves a second listing of the
  // same page alone.
  bool take_deferred(PageManager& mem, PageNumber page) {
    if (!mem.is_deferred_page(page) || !deferred_taken_.insert(page).second) return false;
    deferred_.push_back(page);
    return true;
  }
  // Frees every page taken, in the order taken; afterwards nothing is held.
  void give_back(PageManager& mem) {
    free_unreachable(mem, unreachable_);
    PageTracker untracked = PageTracker::inactive();
    for (const PageNumber& page : deferred_) VORN_CHECK(mem.free_if_deferred(page, untracked), DEFERRED_PAGE_GONE);
    unreachable_.clear();
    deferred_.clear();
    deferred_taken_.clear();
  }

 private:
  std::vector<PageNumber> unreachable_;
  std::vector<PageNumber> deferred_;
  std::unordered_set<PageNumber, PageNumberHash> deferred_taken_;
};

// Deletes every entry of page list `page_lists` below (bound, 0); when `released` is
// given, the pages each entry lists are taken into it as unreachable.
Result<void, EngineError> drain_page_lists(WritableTree& page_lists, TransactionId bound, ReleasedPages* released) {
  // An empty list has nothing to drain; most commits meet two of them.
  if (!page_lists.tree_root().has_value()) return ok();
  DrainingRange drain = VORN_TRY(DrainingRange::create(page_lists, first_chunk_of(bound)));
  while (true) {
    const std::optional<RangeEntry> entry = VORN_TRY(drain.next());
    if (!entry.has_value()) break;
    if (released == nullptr) continue;
    for (const PageNumber& page : VORN_TRY(PageList::read(entry->value_bytes()))) released->add_unreachable(page);
  }
  drain.release();
  return ok();
}

// The ids of the unprocessed deferred commits whose entries of `page_lists` lie in
// [(start, 0), (bound, 0)), one per entry, in key order.
Result<std::vector<TransactionId>, EngineError> unprocessed_in_range(const WritableTree& page_lists,
                                                                     TransactionId start, TransactionId bound,
                                                                     const TransactionTracker& tracker) {
  std::vector<TransactionId> ids;
  TreeRange range = VORN_TRY(page_lists.range(first_chunk_of(start), first_chunk_of(bound)));
  while (true) {
    const std::optional<RangeEntry> entry = VORN_TRY(range.next());
    if (!entry.has_value()) break;
    const TransactionId id(TransactionIdWithPagination::from_bytes(entry->key_bytes()).transaction_id);
    if (tracker.is_unprocessed(id)) ids.push_back(id);
  }
  return ids;
}

// Takes the deferred pages of chunk `key` into `released` and rewrites the chunk with
// the pages left, or removes it when none is left; leaves it alone when it took nothing.
// False when the chunk does not exist.
Result<bool, EngineError> release_deferred_chunk(WritableTree& page_lists, const TransactionIdWithPagination& key,
                                                 PageManager& mem, ReleasedPages& released) {
  std::optional<ValueGuard> value = VORN_TRY(page_lists.get(key.to_bytes()));
  if (!value.has_value()) return false;
  Result<std::vector<PageNumber>, EngineError> listed = PageList::read(value->bytes());
  // The leaf must be free of other handles before the chunk is rewritten in it.
  value->release();
  const std::vector<PageNumber> pages = VORN_TRY(std::move(listed));

  std::vector<PageNumber> left;
  for (const PageNumber& page : pages) {
    if (!released.take_deferred(mem, page)) left.push_back(page);
  }
  if (left.size() == pages.size()) return true;
  if (left.empty()) {
    std::optional<ValueGuard> removed = VORN_TRY(remove_page_list(page_lists, key));
    if (removed.has_value()) removed->release();
    return true;
  }
  WritableValueGuard rewritten = VORN_TRY(reserve_page_list(page_lists, key, PageList::stored_length(left.size())));
  PageList::Filler filler(rewritten.bytes_mut());
  for (const PageNumber& page : left) filler.append(page);
  rewritten.release();
  return true;
}

// The deferred release from one page list, taking the pages into `released`; the ids
// processed, one per chunk met in the scan.
Result<std::vector<TransactionId>, EngineError> release_deferred(WritableTree& page_lists, TransactionId bound,
                                                                 const TransactionTracker& tracker, PageManager& mem,
                                                                 ReleasedPages& released) {
  // Nothing unprocessed, or nothing listed: there is nothing to scan.
  const TransactionId start = tracker.oldest_unprocessed().value_or(bound);
  if (start >= bound || !page_lists.tree_root().has_value()) return std::vector<TransactionId>();
  // Collected first: the scan must be gone before its tree changes.
  const std::vector<TransactionId> candidates = VORN_TRY(unprocessed_in_range(page_lists, start, bound, tracker));
  std::vector<TransactionId> processed;
  for (const TransactionId& id : candidates) {
    for (uint64_t chunk = 0;; ++chunk) {
      if (!VORN_TRY(release_deferred_chunk(page_lists, {id.raw, chunk}, mem, released))) break;
    }
    processed.push_back(id);
  }
  return processed;
}

}  // namespace

Result<void, EngineError> store_data_page_chunks(WritableTree& page_lists, TransactionId id,
                                                 std::vector<PageNumber>& pages) {
  for (uint64_t chunk = 0; !pages.empty(); ++chunk) {
    const size_t take = std::min<size_t>(pages.size(), PageList::DATA_CHUNK_CAPACITY);
    const size_t first = pages.size() - take;
    Result<WritableValueGuard, EngineError> reserved = reserve_page_list(
        page_lists, {id.raw, chunk}, PageList::stored_length(PageList::DATA_CHUNK_CAPACITY));
    if (reserved.is_err()) {
      pages.clear();
      return Err{reserved.take_error()};
    }
    WritableValueGuard value = reserved.take_value();
    PageList::Filler filler(value.bytes_mut());
    for (size_t i = first; i < pages.size(); ++i) filler.append(pages[i]);
    pages.resize(first);
    value.release();
  }
  return ok();
}

TransactionId synced_release_bound(const TransactionTracker& tracker, TransactionId own) {
  const std::optional<TransactionId> oldest = tracker.oldest_reader();
  return oldest.has_value() ? oldest->next() : own;
}

TransactionId deferred_release_bound(const TransactionTracker& tracker, TransactionId own) {
  const std::optional<TransactionId> oldest = tracker.oldest_deferred_reader();
  const TransactionId bound = oldest.has_value() ? oldest->next() : own;
  const std::optional<std::pair<SavepointId, TransactionId>> savepoint = tracker.oldest_savepoint();
  return savepoint.has_value() ? std::min(bound, savepoint->second) : bound;
}

TransactionId allocated_release_bound(const TransactionTracker& tracker) {
  const std::optional<std::pair<SavepointId, TransactionId>> savepoint = tracker.oldest_savepoint();
  return savepoint.has_value() ? savepoint->second : TransactionId(std::numeric_limits<uint64_t>::max());
}

Result<void, EngineError> check_writes_allowed(PageManager& mem, const TransactionTracker& tracker) {
  const CachedFile& storage = mem.storage();
  if (storage.io_failed()) return Err{storage.closed() ? EngineError::closed() : EngineError::earlier_io_failure()};
  if (tracker.writes_refused()) return Err{EngineError::earlier_io_failure()};
  return ok();
}

Result<void, CommitFailure> WriteTxn::commit() {
  check_live();
  std::optional<EngineError> failure = data_side_->failure();
  finished_ = true;
  Result<void, EngineError> result = ok();
  {
    const LatchOnUnwind latch(*tracker_);
    if (failure.has_value()) {
      // Half a change must not become a commit: it is undone as abort() undoes it, and the
      // commit fails with the error that interrupted it.
      run_abort();
      tracker_->refuse_writes();
      result = Err{std::move(*failure)};
    } else {
      result = run_commit();
    }
    if (result.is_ok() || failure.has_value()) {
      // What the catalogs' destructors would check, here where a failure may be reported.
      data_side_->tables.lock().unwrap()->catalog.finish();
      system_tables_->lock().unwrap()->catalog.finish();
    }
  }
  release_parts();
  if (result.is_err()) return Err{CommitFailure(result.take_error())};
  return ok();
}

Result<void, EngineError> WriteTxn::run_commit() {
  VORN_CHECK(data_side_ != nullptr && system_tables_ != nullptr, RELEASED);
  const LatchOnUnwind latch(*tracker_);
  Result<void, EngineError> result = run_commit_steps();
  if (result.is_err()) tracker_->refuse_writes();
  return result;
}

// The commit sequence. Each error ends it at once and is returned; the locks held then
// are released on the way out, and nothing is rolled back.
//
//  1. A commit that saves the allocator state is two-phase.
//  2. Data catalog (under `tables`): write the staged roots with their checksums, compute
//     the catalog's own, and take over its finished root, the pages the data side
//     allocated (none once recording stopped) and the committed pages it gave up.
//  3. Synced durability (exactly Synced) releases as S1 and S2 say, any other as D1 and
//     D2, holding the pages released; then the data pages given up are listed in
//     "data_pages_unreachable" under (id, 0), (id, 1), ... Released first, listed
//     after: the entries of earlier commits leave the tree before this one's arrive, so
//     a small commit's chunk does not split a leaf that the release would merge again at
//     once. No release bound reaches this transaction's own id, so the tables hold the
//     same entries afterwards either way.
//  4. List the data pages allocated in "data_pages_allocated" the same way, then delete
//     its entries below the oldest savepoint (all of them without one). Then free the
//     pages step 3 released: the listings allocated only from pages that were free
//     before the release, as they would had they run first.
//  5. A synced commit goes on at S3, any other at D3.
//
//  S1. The bound: the oldest live reader plus one, or this transaction's id.
//  S2. Release every page listed below the bound in "data_pages_unreachable", then in
//      "system_pages_unreachable", deleting the entries.
//  S3. System catalog, under `system_tables` throughout:
//      1. write the roots the page-list handles staged;
//      2. delete "allocator_state" (a synced commit makes any saved state stale), unless
//         the last commit left none and this transaction made none;
//      3. when asked to, save the allocator state anew;
//      4. compute the system catalog's checksums, giving the system root;
//      5. the page manager's synced commit of both roots and the id;
//      6. settle the deferred commits: every one of them is durable now;
//      7. free the committed system pages given up: readers never read system trees.
//
//  D1. The bound: the oldest reader of a commit not yet durable plus one, or this
//      transaction's id; never above the oldest savepoint's commit.
//  D2. Release what unprocessed deferred commits below the bound listed in
//      "data_pages_unreachable", then in "system_pages_unreachable", that never became
//      durable, and mark those commits processed.
//  D3. System catalog, under `system_tables`: write the staged roots; set aside the
//      system pages given up that a deferred commit allocated; list the others, if any,
//      in "system_pages_unreachable" under (id, c) and write the staged roots again;
//      compute the system root.
//  D4. The page manager's deferred commit of both roots and the id.
//  D5. Note the commit in the tracker, holding its durable ancestor as a reader.
//  D6. Free the pages set aside: no durable commit has them, and no reader reads them.
//
//  6. The system side's freed-page list must be empty,
//  7. and so must the data side's: the commit has succeeded.
Result<void, EngineError> WriteTxn::run_commit_steps() {
  PageManager& mem = *mem_;
  TransactionTracker& tracker = *tracker_;
  const TransactionId id = transaction_id_;
  const bool synced = durability_ == Durability::Synced;

  // 1.
  if (save_allocator_state_) two_phase_commit_ = true;

  // 2.
  FinishedCatalog data;
  {
    auto tables = data_side_->tables.lock().unwrap();
    data = VORN_TRY(tables->catalog.flush_and_finalize());
  }

  // 3. Both "_unreachable" tables are drained before the listing, with the data one's
  // handle kept for it. A transaction that left the system catalog untouched finds it
  // as the last commit noted it: an empty "system_pages_unreachable" has nothing to
  // release, and its record exists, so it is not opened.
  ReleasedPages released;
  bool system_catalog_untouched = false;
  bool system_unreachable_empty = true;
  {
    auto system = system_tables_->lock().unwrap();
    system_catalog_untouched = system->catalog.untouched();
    SystemTableHandle unreachable = VORN_TRY(open_system_table(system->catalog, DATA_PAGES_UNREACHABLE));
    std::optional<SystemTableHandle> system_unreachable;
    if (!system_catalog_untouched || !tracker.system_unreachable_empty()) {
      system_unreachable.emplace(VORN_TRY(open_system_table(system->catalog, SYSTEM_PAGES_UNREACHABLE)));
    }
    if (synced) {
      // S1.
      const TransactionId bound = synced_release_bound(tracker, id);
      // S2.
      VORN_TRY(drain_page_lists(unreachable.tree(), bound, &released));
      if (system_unreachable.has_value()) VORN_TRY(drain_page_lists(system_unreachable->tree(), bound, &released));
    } else {
      // D1.
      const TransactionId bound = deferred_release_bound(tracker, id);
      // D2.
      const std::vector<TransactionId> data_processed =
          VORN_TRY(release_deferred(unreachable.tree(), bound, tracker, mem, released));
      for (const TransactionId& processed : data_processed) tracker.mark_processed(processed);
      if (system_unreachable.has_value()) {
        const std::vector<TransactionId> system_processed =
            VORN_TRY(release_deferred(system_unreachable->tree(), bound, tracker, mem, released));
        for (const TransactionId& processed : system_processed) tracker.mark_processed(processed);
      }
    }
    if (system_unreachable.has_value()) {
      system_unreachable_empty = !system_unreachable->tree().tree_root().has_value();
      system_unreachable->close();
    }
    VORN_TRY(store_data_page_chunks(unreachable.tree(), id, data.freed_pages));
    unreachable.close();
  }

  // 4. Skipped when it would change nothing: nothing to list, the table left empty by an
  // earlier commit, and nothing of this transaction staged for it.
  bool allocated_list_empty = true;
  {
    std::vector<PageNumber> allocated(data.allocated_pages.begin(), data.allocated_pages.end());
    data.allocated_pages.clear();
    auto system = system_tables_->lock().unwrap();
    const bool unchanged = allocated.empty() && tracker.allocated_list_empty() &&
                           !system->catalog.pending_table_updates().contains(std::string(DATA_PAGES_ALLOCATED.name));
    if (!unchanged) {
      SystemTableHandle handle = VORN_TRY(open_system_table(system->catalog, DATA_PAGES_ALLOCATED));
      VORN_TRY(store_data_page_chunks(handle.tree(), id, allocated));
      VORN_TRY(drain_page_lists(handle.tree(), allocated_release_bound(tracker), nullptr));
      allocated_list_empty = !handle.tree().tree_root().has_value();
      handle.close();
    }
  }
  // 4, the pages released.
  released.give_back(mem);

  // 5.
  bool allocator_state_absent = system_catalog_untouched && tracker.allocator_state_absent();
  if (synced) {
    // S3.
    auto system = system_tables_->lock().unwrap();
    TableCatalog& catalog = system->catalog;
    VORN_TRY(catalog.flush_pending());
    // Nothing to remove where the last commit left none and this transaction made none.
    if (!system_catalog_untouched || !tracker.allocator_state_absent()) {
      Result<bool, TableError> removed = catalog.remove_table(ALLOCATOR_STATE.name, TableKind::Normal);
      if (removed.is_err()) return Err{removed.error().into_engine_error(UNEXPECTED_TABLE_ERROR)};
    }
    if (save_allocator_state_) VORN_TRY(write_allocator_state(catalog, id, system->freed_pages));
    const std::optional<TreeRoot> system_root = VORN_TRY(catalog.tree().resolve_pending_checksums());
    VORN_TRY(mem.commit(data.root, system_root, id, two_phase_commit_, trim_mode_));
    tracker.settle_deferred_commits();
    std::vector<PageNumber> given_up;
    {
      auto freed = system->freed_pages->lock().unwrap();
      given_up.swap(*freed);
    }
    free_unreachable(mem, given_up);
    allocator_state_absent = !save_allocator_state_;
    // The save lists the system pages it gave up there.
    if (save_allocator_state_) system_unreachable_empty = false;
  } else {
    // D3.
    std::vector<PageNumber> kept_aside;
    std::optional<TreeRoot> system_root;
    {
      auto system = system_tables_->lock().unwrap();
      TableCatalog& catalog = system->catalog;
      VORN_TRY(catalog.flush_pending());
      bool to_list = false;
      {
        auto freed = system->freed_pages->lock().unwrap();
        std::vector<PageNumber> listed;
        for (const PageNumber& page : *freed) (mem.is_deferred_page(page) ? kept_aside : listed).push_back(page);
        *freed = std::move(listed);
        to_list = !freed->empty();
      }
      // With nothing left to list the table is not touched: in a run of deferred commits
      // every system page given up was allocated by the one before and is set aside.
      if (to_list) {
        system_unreachable_empty = false;
        uint64_t chunk_counter = 0;
        VORN_TRY(catalog.store_system_freed_pages(SYSTEM_PAGES_UNREACHABLE, system->freed_pages, id, chunk_counter,
                                                  &kept_aside));
        VORN_TRY(catalog.flush_pending());
      }
      system_root = VORN_TRY(catalog.tree().resolve_pending_checksums());
    }

    // D4.
    VORN_TRY(mem.deferred_commit(data.root, system_root, id));

    // D5.
    const TransactionId durable_ancestor = VORN_TRY(mem.durable_transaction_id());
    tracker.note_deferred_commit(id, durable_ancestor);

    // D6.
    free_unreachable(mem, kept_aside);
  }

  // 6.
  {
    auto system = system_tables_->lock().unwrap();
    VORN_CHECK(system->freed_pages->lock().unwrap()->empty(), SYSTEM_FREED_LEFT);
  }
  // 7.
  {
    auto tables = data_side_->tables.lock().unwrap();
    VORN_CHECK(tables->freed_pages->lock().unwrap()->empty(), DATA_FREED_LEFT);
  }
  tracker.note_allocated_list_empty(allocated_list_empty);
  tracker.note_system_catalog_state(allocator_state_absent, system_unreachable_empty);
  return ok();
}

Result<std::vector<TransactionId>, EngineError> WriteTxn::release_deferred_pages(TransactionId bound,
                                                                                 const SystemTableDefinition& table) {
  VORN_CHECK(system_tables_ != nullptr, RELEASED);
  auto system = system_tables_->lock().unwrap();
  SystemTableHandle handle = VORN_TRY(open_system_table(system->catalog, table));
  ReleasedPages released;
  std::vector<TransactionId> processed = VORN_TRY(release_deferred(handle.tree(), bound, *tracker_, *mem_, released));
  handle.close();
  released.give_back(*mem_);
  return processed;
}

}  // namespace vorn
