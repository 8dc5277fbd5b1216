// WriteTxn's commit (commit, run_commit, release_deferred_pages) and the commit sequence
// it runs, one function of CommitSequence per step, in this order:
//
//  1. decide_two_phase: a commit that saves the allocator state is two-phase.
//  2. finish_data_catalog: the data catalog's staged roots written, its checksums
//     computed; its root, the pages the data side allocated and those it gave up taken.
//  3. release_and_list_freed: what the listed pages of earlier commits no reader can see
//     any more is released (release_synced or release_deferred_lists, by durability),
//     then the data pages given up are listed in "data_pages_unreachable".
//  4. list_allocated: the data pages allocated are listed in "data_pages_allocated",
//     whose entries below the oldest savepoint go; then the pages step 3 released are
//     given back, once what a rollback needs to take them back is made.
//  5. A synced commit (durability exactly Synced) ends with commit_synced, any other
//     with commit_deferred: the system catalog finished, the page manager's commit of
//     both roots, the tracker told.
//  6. check_freed_lists_empty: neither side's freed-page list holds a page.
//  7. The facts the tracker keeps of the last commit are renewed, once, here.
//
// Each error ends the sequence at once and is returned; the locks held then are released
// on the way out, and nothing is rolled back, but for a want of memory before the page
// manager's commit (or in it, before it changed anything): by then the steps have changed
// only the transaction's own catalogs, trees and pages, the marks of the deferred commits
// they processed, the note of a deferred commit and the released pages they gave back,
// and WriteTxn::commit rolls such a commit back as abort() does, all of these included.
//
// Shortcuts. A "saving" may be dropped without changing what the tables hold (where said,
// other pages would hold it); one with "meaning" is relied on.
//
//   shortcut                                   kind     why it is safe
//   an empty page list is not drained or       saving   an empty tree has no entry below any
//   scanned for deferred pages                          bound
//   the deferred release scans nothing when    saving   the range it would scan is empty
//   no unprocessed commit lies below the bound
//   "system_pages_unreachable" is not opened   saving   the catalog is untouched, so it holds
//   when the last commit left it empty                  the last commit's record: opening it
//                                                       finds an empty table and, unchanged,
//                                                       closing stages nothing
//   "data_pages_allocated" is not opened       saving   the same, with nothing to list and
//   when there is nothing to list into the              nothing of this transaction staged for
//   empty table the last commit left                    it: the drain would find no entry
//   "allocator_state" is not removed when      saving   removing an absent table changes
//   the last commit left none                           nothing
//   a deferred commit with no system page      saving   with nothing to list no chunk is
//   left to list skips the listing                      written; the listing would rewrite the
//                                                       same record into copied catalog pages
//   the release runs before the listing of     saving   no bound reaches this commit's own id,
//   step 3                                              so the tables end with the same entries;
//                                                       the earlier commits' chunks leave before
//                                                       this one's arrive, so a small commit does
//                                                       not split a leaf the release would merge
//                                                       again at once (other pages hold them)
//   released pages are held until step 4 ends  meaning  the listings allocate only from pages
//                                                       free before the release, as they would
//                                                       had the release come after them: the
//                                                       file's bytes are the same as in that
//                                                       order
//   a listed page beyond the layout is         meaning  after repair fell back to the commit
//   dropped, not freed                                  before a trim, its lists name pages the
//                                                       trim cut off: they are gone already
//
// The facts behind the third to fifth rows (LastCommitFacts, transaction_tracker.h) come
// from the last commit that succeeded and are renewed only by one. Nothing is known after
// open, and a failed commit latches writes off, so no commit relies on stale facts.

#include "engine/commit.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "engine/allocator_state.h"
#include "engine/base/allocation_faults.h"
#include "engine/base/internal_failure.h"
#include "engine/system_tables.h"
#include "engine/tree_store/btree_base/page_list.h"
#include "engine/tree_store/btree_base/transaction_id_with_pagination.h"
#include "engine/tree_store/btree_iters/draining_range.h"
#include "engine/tree_store/page_store/page_manager.h"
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

// Takes every page out of a freed-page list, leaving it empty.
std::vector<PageNumber> take_all(Poisonable<std::vector<PageNumber>>& list) {
  return std::exchange(*lock_or_fail(list), std::vector<PageNumber>());
}

// The pages a release took out of the page lists, given back in one go. A commit gives
// them back only after it has listed its own pages, so that its listing allocates from
// the same free pages as if it had run before the release. It may still be rolled back
// after that: prepare_take_back() first makes what take_back() needs, which then
// allocates nothing.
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
  // Before give_back(): drops the unreachable pages beyond the layout (see
  // free_unreachable()), notes which of the others are deferred pages, and reserves the
  // room that take_back() fills. OutOfMemory, with nothing given back, without memory.
  Result<void, EngineError> prepare_take_back(PageManager& mem) {
    std::erase_if(unreachable_, [&mem](const PageNumber& page) { return !mem.in_layout(page); });
    return out_of_memory_as_error([&]() -> Result<void, EngineError> {
      if (allocation_faults::refuse()) return Err{EngineError::out_of_memory(std::nullopt)};
      const std::vector<bool> deferred = mem.deferred_among(unreachable_);
      for (size_t i = 0; i < unreachable_.size(); ++i) {
        if (deferred[i]) unreachable_deferred_.push_back(unreachable_[i]);
      }
      if (!mem.reserve_deferred_room(unreachable_deferred_.size() + deferred_.size()))
        return Err{EngineError::out_of_memory(std::nullopt)};
      return ok();
    });
  }
  // Frees every page taken, in the order taken.
  void give_back(PageManager& mem) {
    free_unreachable(mem, unreachable_);
    PageTracker untracked = PageTracker::inactive();
    for (const PageNumber& page : deferred_) VORN_CHECK(mem.free_if_deferred(page, untracked), DEFERRED_PAGE_GONE);
  }
  // For a commit rolled back after give_back(), once its own pages are discarded: every
  // page given back is allocated again, and a deferred page again.
  void take_back(PageManager& mem) const {
    mem.take_back(unreachable_, unreachable_deferred_);
    mem.take_back(deferred_, deferred_);
  }

 private:
  std::vector<PageNumber> unreachable_;
  // Those of unreachable_ that were deferred pages.
  std::vector<PageNumber> unreachable_deferred_;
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
  return drain.release();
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

// One run of the commit sequence over `txn`, which is marked finished: the steps of the
// list at the head of this file, with what they carry from one to the next.
class CommitSequence {
 public:
  explicit CommitSequence(WriteTxn& txn);
  CommitSequence(const CommitSequence&) = delete;
  CommitSequence& operator=(const CommitSequence&) = delete;

  // The steps in order; the first error ends the run.
  Result<void, EngineError> run();
  // Nothing done yet that a rollback would not undo: the page manager's commit not made,
  // or failed for want of memory (which changes nothing). Up to it the steps change only
  // the transaction's own catalogs, trees and pages, the marks of the deferred commits
  // they process, the note of a deferred commit and the released pages given back, and
  // they catch a std::bad_alloc under their locks; so a commit that runs out of memory
  // before it can be rolled back as abort() rolls back, with undo_marks() before the
  // transaction's pages are discarded and take_back() after.
  bool undoable() const { return undoable_ && !mem_.needs_recovery(); }
  // Puts back the marks of the deferred commits processed so far.
  void undo_marks() { tracker_.unmark_processed(processed_); }
  // Allocates again the released pages given back so far.
  void take_back() const {
    if (given_back_) released_.take_back(mem_);
  }

 private:
  // Step 1: sets the transaction's two_phase_commit when it saves the allocator state.
  void decide_two_phase();
  // Step 2, under `tables`: flush_and_finalize of the data catalog into data_.
  Result<void, EngineError> finish_data_catalog();
  // Step 3, under `system_tables`: narrows known_ to what an untouched system catalog
  // keeps, opens both "_unreachable" tables (the system one unless known empty),
  // releases from them into released_, then lists data_.freed_pages (empty afterwards,
  // also after an error) under this commit's id.
  Result<void, EngineError> release_and_list_freed();
  // The synced release: every entry of both lists below the oldest live reader plus one
  // (this id when there is none) is deleted and its pages taken as unreachable.
  // `system_lists` is null when that table was not opened.
  Result<void, EngineError> release_synced(WritableTree& data_lists, WritableTree* system_lists);
  // The deferred release: the pages of unprocessed deferred commits below the bound that
  // never became durable are taken, their chunks rewritten or removed, and those commits
  // marked processed, the data list's first.
  Result<void, EngineError> release_deferred_lists(WritableTree& data_lists, WritableTree* system_lists);
  // Step 4, under `system_tables`: lists data_.allocated_pages (in the set's order) and
  // drains "data_pages_allocated" below the oldest savepoint (every entry without one).
  Result<void, EngineError> list_allocated();
  // Step 5, synced, under `system_tables` throughout: the staged roots written;
  // "allocator_state" removed (a synced commit makes a saved state stale) and, when
  // asked to, saved anew; the system root computed; the page manager's synced commit;
  // every deferred commit settled; the committed system pages given up freed, since
  // readers never read the system trees.
  Result<void, EngineError> commit_synced();
  // Step 5, deferred: finish_system_catalog_deferred, the commit noted with its durable
  // ancestor held as a reader, the page manager's deferred commit, then the pages set
  // aside freed: no durable commit has them and no reader reads them.
  Result<void, EngineError> commit_deferred();
  // Under `system_tables`: the staged roots written; the system pages given up that a
  // deferred commit allocated set aside into `kept_aside`, the others listed in
  // "system_pages_unreachable" and the roots written again; returns the system root.
  Result<std::optional<TreeRoot>, EngineError> finish_system_catalog_deferred(std::vector<PageNumber>& kept_aside);
  // Step 6: both freed-page lists must be empty (InternalFailure otherwise).
  void check_freed_lists_empty();

  WriteTxn& txn_;
  PageManager& mem_;
  TransactionTracker& tracker_;
  const TransactionId id_;
  const bool synced_;
  // What is known of the system tables: the last commit's facts at first, then what
  // each step leaves; step 7 hands it to the tracker.
  LastCommitFacts known_;
  FinishedCatalog data_;
  ReleasedPages released_;
  bool given_back_ = false;
  bool undoable_ = true;
  // The deferred commits this commit marked processed (TransactionTracker::mark_processed).
  std::set<TransactionId> processed_;
};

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

Result<void, CommitFailure> WriteTxn::commit() {
  check_live();
  std::optional<EngineError> failure = data_side_->failure();
  finished_ = true;
  Result<void, EngineError> result = ok();
  {
    const LatchOnUnwind latch(*tracker_);
    bool undone = false;
    if (failure.has_value()) {
      // Half a change must not become a commit: it is undone as abort() undoes it, and the
      // commit fails with the error that interrupted it. A change that ran out of memory
      // is undone whole, and the engine goes on.
      run_abort();
      if (!failure->out_of_memory()) tracker_->refuse_writes();
      result = Err{std::move(*failure)};
    } else {
      result = run_sequence(true, undone);
    }
    if (result.is_ok() || failure.has_value() || undone) {
      // What the catalogs' destructors would check, here where a failure may be reported.
      lock_or_fail(data_side_->tables)->catalog.finish();
      lock_or_fail(*system_tables_)->catalog.finish();
    }
  }
  release_parts();
  if (result.is_err()) return Err{CommitFailure(result.take_error())};
  return ok();
}

Result<void, EngineError> WriteTxn::run_commit() {
  bool undone = false;
  return run_sequence(false, undone);
}

Result<void, EngineError> WriteTxn::run_sequence(bool undo_out_of_memory, bool& undone) {
  VORN_CHECK(data_side_ != nullptr && system_tables_ != nullptr, RELEASED);
  const LatchOnUnwind latch(*tracker_);
  CommitSequence sequence(*this);
  // The page store's locks meet no std::bad_alloc: what throws is the memory of the
  // transaction's own catalogs, trees and lists, whose locks go with the transaction.
  Result<void, EngineError> result = out_of_memory_as_error([&] { return sequence.run(); });
  if (result.is_ok()) return result;
  if (undo_out_of_memory && result.error().out_of_memory() && sequence.undoable()) {
    // As run_abort(), over a data catalog the sequence may have finished.
    sequence.undo_marks();
    lock_or_fail(data_side_->tables)->catalog.abandon_pending();
    mem_->discard_uncommitted_pages();
    sequence.take_back();
    undone = true;
    return result;
  }
  tracker_->refuse_writes();
  return result;
}

CommitSequence::CommitSequence(WriteTxn& txn)
    : txn_(txn),
      mem_(*txn.mem_),
      tracker_(*txn.tracker_),
      id_(txn.transaction_id_),
      synced_(txn.durability_ == Durability::Synced),
      known_(tracker_.last_commit_facts()) {}

Result<void, EngineError> CommitSequence::run() {
  decide_two_phase();
  VORN_TRY(finish_data_catalog());
  VORN_TRY(release_and_list_freed());
  VORN_TRY(list_allocated());
  VORN_TRY(released_.prepare_take_back(mem_));
  released_.give_back(mem_);
  given_back_ = true;
  if (synced_) {
    VORN_TRY(commit_synced());
  } else {
    VORN_TRY(commit_deferred());
  }
  check_freed_lists_empty();
  tracker_.renew_last_commit_facts(known_);
  return ok();
}

void CommitSequence::decide_two_phase() {
  if (txn_.save_allocator_state_) txn_.two_phase_commit_ = true;
}

Result<void, EngineError> CommitSequence::finish_data_catalog() {
  auto tables = lock_or_fail(txn_.data_side_->tables);
  // Caught under the lock, which the rollback takes again (see undoable()).
  return out_of_memory_as_error([&]() -> Result<void, EngineError> {
    data_ = VORN_TRY(tables->catalog.flush_and_finalize());
    return ok();
  });
}

Result<void, EngineError> CommitSequence::release_and_list_freed() {
  auto system = lock_or_fail(*txn_.system_tables_);
  // Caught under the lock, which the rollback takes again (see undoable()).
  return out_of_memory_as_error([&]() -> Result<void, EngineError> {
    // An untouched catalog holds exactly the records the last commit left, so what that
    // commit knew of them still holds; any change of the catalog makes them unknown.
    const bool untouched = system->catalog.untouched();
    known_.allocator_state_absent = known_.allocator_state_absent && untouched;
    known_.system_unreachable_empty = known_.system_unreachable_empty && untouched;

    SystemTableHandle data_unreachable = VORN_TRY(open_system_table(system->catalog, DATA_PAGES_UNREACHABLE));
    std::optional<SystemTableHandle> system_unreachable;
    if (!known_.system_unreachable_empty) {
      system_unreachable.emplace(VORN_TRY(open_system_table(system->catalog, SYSTEM_PAGES_UNREACHABLE)));
    }
    WritableTree* system_lists = system_unreachable.has_value() ? &system_unreachable->tree() : nullptr;
    if (synced_) {
      VORN_TRY(release_synced(data_unreachable.tree(), system_lists));
    } else {
      VORN_TRY(release_deferred_lists(data_unreachable.tree(), system_lists));
    }
    if (system_unreachable.has_value()) {
      known_.system_unreachable_empty = !system_unreachable->tree().tree_root().has_value();
      system_unreachable->close();
    }
    VORN_TRY(store_data_page_chunks(data_unreachable.tree(), id_, data_.freed_pages));
    data_unreachable.close();
    return ok();
  });
}

Result<void, EngineError> CommitSequence::release_synced(WritableTree& data_lists, WritableTree* system_lists) {
  const TransactionId bound = synced_release_bound(tracker_, id_);
  VORN_TRY(drain_page_lists(data_lists, bound, &released_));
  if (system_lists != nullptr) VORN_TRY(drain_page_lists(*system_lists, bound, &released_));
  return ok();
}

Result<void, EngineError> CommitSequence::release_deferred_lists(WritableTree& data_lists,
                                                                 WritableTree* system_lists) {
  const TransactionId bound = deferred_release_bound(tracker_, id_);
  const std::vector<TransactionId> data_processed =
      VORN_TRY(release_deferred(data_lists, bound, tracker_, mem_, released_));
  for (const TransactionId& processed : data_processed) tracker_.mark_processed(processed, processed_);
  if (system_lists == nullptr) return ok();
  const std::vector<TransactionId> system_processed =
      VORN_TRY(release_deferred(*system_lists, bound, tracker_, mem_, released_));
  for (const TransactionId& processed : system_processed) tracker_.mark_processed(processed, processed_);
  return ok();
}

Result<void, EngineError> CommitSequence::list_allocated() {
  std::vector<PageNumber> allocated(data_.allocated_pages.begin(), data_.allocated_pages.end());
  data_.allocated_pages.clear();
  auto system = lock_or_fail(*txn_.system_tables_);
  // Caught under the lock, which the rollback takes again (see undoable()).
  return out_of_memory_as_error([&]() -> Result<void, EngineError> {
    if (allocated.empty() && known_.allocated_list_empty &&
        !system->catalog.pending_table_updates().contains(std::string(DATA_PAGES_ALLOCATED.name)))
      return ok();
    SystemTableHandle handle = VORN_TRY(open_system_table(system->catalog, DATA_PAGES_ALLOCATED));
    VORN_TRY(store_data_page_chunks(handle.tree(), id_, allocated));
    VORN_TRY(drain_page_lists(handle.tree(), allocated_release_bound(tracker_), nullptr));
    known_.allocated_list_empty = !handle.tree().tree_root().has_value();
    handle.close();
    return ok();
  });
}

Result<void, EngineError> CommitSequence::commit_synced() {
  auto system = lock_or_fail(*txn_.system_tables_);
  // Caught under the lock, which the rollback takes again (see undoable()).
  return out_of_memory_as_error([&]() -> Result<void, EngineError> {
    TableCatalog& catalog = system->catalog;
    VORN_TRY(catalog.flush_pending());
    if (!known_.allocator_state_absent) {
      Result<bool, TableError> removed = catalog.remove_table(ALLOCATOR_STATE.name, TableKind::Normal);
      if (removed.is_err()) return Err{removed.error().into_engine_error(UNEXPECTED_TABLE_ERROR)};
    }
    const bool save = txn_.save_allocator_state_;
    if (save) VORN_TRY(write_allocator_state(catalog, id_, system->freed_pages));
    const std::optional<TreeRoot> system_root = VORN_TRY(catalog.tree().resolve_pending_checksums());
    undoable_ = false;
    const Result<void, EngineError> committed =
        mem_.commit(data_.root, system_root, id_, txn_.two_phase_commit_, txn_.trim_mode_);
    if (committed.is_err()) {
      // Without memory for its flush the page manager changed nothing.
      undoable_ = committed.error().out_of_memory();
      return committed;
    }
    tracker_.settle_deferred_commits();
    free_unreachable(mem_, take_all(*system->freed_pages));
    known_.allocator_state_absent = !save;
    // The save lists the system pages it gave up in "system_pages_unreachable".
    if (save) known_.system_unreachable_empty = false;
    return ok();
  });
}

Result<void, EngineError> CommitSequence::commit_deferred() {
  std::vector<PageNumber> kept_aside;
  const std::optional<TreeRoot> system_root = VORN_TRY(finish_system_catalog_deferred(kept_aside));
  // Noted first, where a want of memory for the records still fails a commit that no
  // reader can see; a deferred commit leaves the durable one as it is.
  const TransactionId durable_ancestor = VORN_TRY(mem_.durable_transaction_id());
  VORN_TRY(tracker_.note_deferred_commit(id_, durable_ancestor));
  undoable_ = false;
  const Result<void, EngineError> committed = mem_.deferred_commit(data_.root, system_root, id_);
  if (committed.is_err()) {
    // Without memory the page manager changed nothing, and the note goes again.
    if (committed.error().out_of_memory()) {
      tracker_.forget_deferred_commit(id_);
      undoable_ = true;
    }
    return committed;
  }
  free_unreachable(mem_, kept_aside);
  return ok();
}

Result<std::optional<TreeRoot>, EngineError> CommitSequence::finish_system_catalog_deferred(
    std::vector<PageNumber>& kept_aside) {
  auto system = lock_or_fail(*txn_.system_tables_);
  // Caught under the lock, which the rollback takes again (see undoable()).
  return out_of_memory_as_error([&]() -> Result<std::optional<TreeRoot>, EngineError> {
    TableCatalog& catalog = system->catalog;
    VORN_TRY(catalog.flush_pending());
    bool to_list = false;
    {
      auto freed = lock_or_fail(*system->freed_pages);
      std::vector<PageNumber> listed;
      // Room first, so that the sorting below does not throw with the list's lock held.
      VORN_TRY(reserve_list(listed, freed->size()));
      VORN_TRY(reserve_list(kept_aside, kept_aside.size() + freed->size()));
      for (const PageNumber& page : *freed) (mem_.is_deferred_page(page) ? kept_aside : listed).push_back(page);
      *freed = std::move(listed);
      to_list = !freed->empty();
    }
    if (to_list) {
      known_.system_unreachable_empty = false;
      uint64_t chunk_counter = 0;
      VORN_TRY(catalog.store_system_freed_pages(SYSTEM_PAGES_UNREACHABLE, system->freed_pages, id_, chunk_counter,
                                                &kept_aside));
      VORN_TRY(catalog.flush_pending());
    }
    return catalog.tree().resolve_pending_checksums();
  });
}

void CommitSequence::check_freed_lists_empty() {
  {
    auto system = lock_or_fail(*txn_.system_tables_);
    VORN_CHECK(lock_or_fail(*system->freed_pages)->empty(), SYSTEM_FREED_LEFT);
  }
  auto tables = lock_or_fail(txn_.data_side_->tables);
  VORN_CHECK(lock_or_fail(*tables->freed_pages)->empty(), DATA_FREED_LEFT);
}

Result<std::vector<TransactionId>, EngineError> WriteTxn::release_deferred_pages(TransactionId bound,
                                                                                 const SystemTableDefinition& table) {
  VORN_CHECK(system_tables_ != nullptr, RELEASED);
  auto system = lock_or_fail(*system_tables_);
  SystemTableHandle handle = VORN_TRY(open_system_table(system->catalog, table));
  ReleasedPages released;
  std::vector<TransactionId> processed = VORN_TRY(release_deferred(handle.tree(), bound, *tracker_, *mem_, released));
  handle.close();
  released.give_back(*mem_);
  return processed;
}

}  // namespace vorn
