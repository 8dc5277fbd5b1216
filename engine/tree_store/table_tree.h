#pragma once

// The table catalog: the B-tree from each table's name to its stored TableRecord. Every
// commit has two, the data catalog (user tables) and the system catalog (system tables).
//
// The writable form (TableCatalog) belongs to one side of a write transaction. Table
// handles do not rewrite it when they close: they stage their root and length in
// `pending_table_updates` (the last staging wins), lookups apply a staged root over the
// stored record, commit writes the staged roots with their checksums and abort forgets
// them. The read-only form (ReadOnlyTableCatalog) serves read transactions, and engine
// open and repair, which also walk and verify every page of it.
//
// The catalog sits below the engine: it takes the transaction's guard (opaque), page
// manager, freed-page list and page tracker, the system-table definitions and the
// page operations of multimap tables as arguments, and includes nothing of the engine
// but its errors.
//
// Locks: the side's freed-page list, then its PageTracker (remove_table holds both in
// that order; flush_and_finalize takes the tracker and lets it go before the list).
// A writable catalog is used only on its write transaction's thread, under that
// transaction's table (data side) or system-table (system side) mutex.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree/tree_view.h"
#include "engine/tree_store/btree/verify_subtree.h"
#include "engine/tree_store/btree/writable_tree.h"
#include "engine/tree_store/btree_iters/tree_page_walk.h"
#include "engine/tree_store/btree_iters/tree_range.h"
#include "engine/tree_store/page_store/cache_hint.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_number.h"
#include "engine/tree_store/page_store/page_tracker.h"
#include "engine/tree_store/page_store/transaction_id.h"
#include "engine/tree_store/page_store/tree_root.h"
#include "engine/tree_store/table_error.h"
#include "engine/tree_store/table_tree_base.h"

namespace vorn {

// Held only as an opaque shared reference: the catalog keeps its transaction registered.
class TxnGuard;

// What the catalog needs of the table trees it lists but does not define: the page
// visit of a table of either kind, and the verification and checksum finishing of a
// multimap table (its tree and the nested trees on its leaves). The engine's are
// table_tree_ops() in engine/multimap_table.h.
struct TableTreeOps {
  // Every page of the table's tree (and nested trees), parents first; nothing without
  // a root.
  // Pages in `known_leaves` (when not null) are visited without being read.
  Result<void, EngineError> (*visit_table_pages)(const TableRecord& record, const std::shared_ptr<PageManager>& mem,
                                                 CacheHint hint, const PageVisitor& visitor,
                                                 const PageManager::PageSet* known_leaves);
  // True when every checksum of the multimap table matches.
  Result<bool, EngineError> (*check_multimap_table)(const std::optional<TreeRoot>& root,
                                                    std::optional<uint64_t> fixed_key_width,
                                                    std::optional<uint64_t> fixed_value_width,
                                                    const std::shared_ptr<PageManager>& mem, CacheHint hint);
  // The multimap table's root with every checksum this transaction left pending
  // computed.
  Result<std::optional<TreeRoot>, EngineError> (*finalize_multimap_checksums)(
      const std::optional<TreeRoot>& root, std::optional<uint64_t> fixed_key_width,
      std::optional<uint64_t> fixed_value_width, PageManager& mem);
};

// A table's root and length as its handle left them, waiting for commit.
struct StagedTableUpdate {
  // Absent for an empty table.
  std::optional<TreeRoot> root;
  // The entry count held in the root (0 without one); becomes the record's length.
  uint64_t length = 0;
  // The root page was allocated by the running write transaction when it was staged.
  bool root_uncommitted = false;

  friend bool operator==(const StagedTableUpdate&, const StagedTableUpdate&) = default;
};

// The names of one kind of table in catalog order (byte order of their UTF-8 text).
// A catalog key that is not UTF-8 is an internal failure.
class CatalogNameIter {
 public:
  CatalogNameIter(TreeRange range, TableKind kind) : range_(std::move(range)), kind_(kind) {}

  // The next name of the wanted kind; none at the end; the scan's error.
  Result<std::optional<std::string>, EngineError> next();

 private:
  TreeRange range_;
  TableKind kind_;
};

// What commit takes over from the data catalog.
struct FinishedCatalog {
  // The catalog tree's root with its checksums computed; absent for an empty catalog.
  std::optional<TreeRoot> root;
  // The pages the side's trees allocated in this transaction (empty unless Tracking).
  PageTracker::PageSet allocated_pages;
  // The committed pages the side's trees stopped using.
  std::vector<PageNumber> freed_pages;
};

class ReadOnlyTableCatalog;

// The writable catalog of one side of a write transaction.
class TableCatalog {
 public:
  using PendingUpdates = std::unordered_map<std::string, StagedTableUpdate>;

  // Over `root` (the side's root in the commit the transaction starts from); reads no
  // page. The catalog's tree shares the guard, page manager, freed-page list and tracker.
  static TableCatalog create(std::optional<TreeRoot> root, std::shared_ptr<TxnGuard> transaction_guard,
                             std::shared_ptr<PageManager> mem, SharedFreedPages freed_pages,
                             SharedPageTracker allocated_pages, const TableTreeOps& ops);

  // A read-only catalog over `root`; the root page is read once.
  static Result<ReadOnlyTableCatalog, EngineError> open_read_only(std::optional<TreeRoot> root, CacheHint hint,
                                                                  std::shared_ptr<TxnGuard> transaction_guard,
                                                                  std::shared_ptr<PageManager> mem);

  TableCatalog(TableCatalog&& other) noexcept;
  TableCatalog& operator=(TableCatalog&&) = delete;
  // The fallback of finish(): skipped while unwinding; a tracker still holding pages
  // poisons the tracker's lock instead of throwing.
  ~TableCatalog();

  // The record of table `name` of `kind`, with a staged root and length applied over the
  // stored ones; none when the table does not exist. Errors: IsMultimap, NotMultimap and
  // LayoutMismatch of the stored record; Engine for a failed page read.
  Result<std::optional<TableRecord>, TableError> get_table(std::string_view name, TableKind kind) const;

  // The record of a system table as get_or_create_system_table checks it, or none when
  // absent; nothing is created.
  Result<std::optional<TableRecord>, TableError> find_system_table(const SystemTableDefinition& table,
                                                                   TableKind kind);
  // The record of a system table, created (normal, no root, length 0) when absent; the
  // stored record is checked against `table` before any staged root is applied. Nothing
  // is staged. A failed insert marks the catalog changed part-way.
  Result<TableRecord, TableError> get_or_create_system_table(const SystemTableDefinition& table, TableKind kind);

  // Stages the table's root and length; the last staging of a name wins.
  void stage_root(std::string_view name, std::optional<TreeRoot> root, uint64_t length);

  // Writes every staged root that changed into the catalog tree, with the checksums of
  // the pages this transaction wrote; leaves `pending_table_updates` empty, also when it
  // fails (the staged updates not yet written are lost then). A failure marks the
  // catalog changed part-way.
  Result<void, EngineError> flush_pending();

  // The data catalog's end at commit: flush_pending, the catalog tree's own checksums,
  // then the tracker is closed and its set and the freed-page list are handed over.
  // After a failure the tracker is closed as well. PoisonedLock for a poisoned tracker
  // or freed-page list.
  Result<FinishedCatalog, EngineError> flush_and_finalize();

  // Abort: forgets every staged update and closes the tracker (its pages are the page
  // manager's rollback's to give back). InternalFailure on a poisoned or closed tracker.
  void clear_pending();
  // clear_pending() for a commit rolled back after it began finishing the catalog, which
  // may have closed the tracker already.
  void abandon_pending();

  // Removes table `name` of `kind` and frees its pages: at once those this transaction
  // allocated, the others onto the freed-page list. False, changing nothing, when the
  // table does not exist. Errors of the lookup and of reading the table's pages change
  // nothing; a failure of the catalog tree's removal comes after the pages were freed
  // and marks the catalog changed part-way. Whether the table is open is the caller's
  // to check beforehand.
  Result<bool, TableError> remove_table(std::string_view name, TableKind kind);

  // The names of the tables of `kind`, as this transaction's catalog tree holds them.
  Result<std::vector<std::string>, EngineError> list_tables(TableKind kind) const;

  // Moves the freed-page list into chunks of the page-list table `table` (normally
  // "system_pages_unreachable") under (`id`, `*chunk_counter`...), 200 page numbers to a
  // 1602-byte chunk, until the list is empty, raising the counter per chunk. Pages that
  // `kept_aside` is given for and that a deferred commit allocated go there instead.
  // The table's record is rewritten with the finished root. Nothing may be staged
  // (InternalFailure). A failure marks the catalog changed part-way.
  Result<void, EngineError> store_system_freed_pages(const SystemTableDefinition& table,
                                                     const SharedFreedPages& freed_pages, TransactionId id,
                                                     uint64_t& chunk_counter,
                                                     std::vector<PageNumber>* kept_aside);

  // Checks what the destructor would: the tracker must hold no page (a Tracking tracker
  // with pages is "assertion failed: self.allocated_pages.lock().unwrap().is_empty()").
  // InternalFailure on a poisoned tracker. Afterwards the destructor checks nothing.
  void finish();

  // True while nothing has changed the catalog tree or staged a root since the catalog
  // was created: it still holds exactly the records of the commit it was created over.
  bool untouched() const { return tree_.tree_root() == created_root_ && pending_table_updates_.empty(); }

  // True once a change of this catalog failed after it had begun changing the catalog
  // tree or freeing pages: the transaction holding it can no longer commit as if that
  // change had not happened. Failures that changed nothing leave it false.
  bool changed_partway() const { return changed_partway_; }

  // The catalog tree, for its owner's own reads, inserts and in-place overwrites of
  // catalog entries. The writable form forgets every record the catalog's lookups read:
  // the owner may change any of them.
  WritableTree& tree() {
    read_records_.clear();
    return tree_;
  }
  const WritableTree& tree() const { return tree_; }
  const PendingUpdates& pending_table_updates() const { return pending_table_updates_; }
  const std::shared_ptr<TxnGuard>& transaction_guard() const { return transaction_guard_; }
  const std::shared_ptr<PageManager>& mem() const { return mem_; }
  const SharedFreedPages& freed_pages() const { return freed_pages_; }
  const SharedPageTracker& allocated_pages() const { return allocated_pages_; }
  const TableTreeOps& ops() const { return *ops_; }

 private:
  TableCatalog(std::optional<TreeRoot> root, std::shared_ptr<TxnGuard> transaction_guard,
               std::shared_ptr<PageManager> mem, SharedFreedPages freed_pages, SharedPageTracker allocated_pages,
               const TableTreeOps& ops);

  // A read-only catalog over the tree's current root, seeing this transaction's changes.
  Result<ReadOnlyTableCatalog, EngineError> current_view() const;
  // Applies a staged update of `name` over a found record.
  std::optional<TableRecord> with_staged(std::string_view name, std::optional<TableRecord> record) const;
  Result<void, EngineError> flush_one(const std::string& name, const StagedTableUpdate& update);
  // Writes `record` with the staged root (its checksums resolved) and length; the record
  // it replaced, if any.
  Result<std::optional<ValueGuard>, EngineError> write_staged_record(const std::string& name,
                                                                     const StagedTableUpdate& update,
                                                                     TableRecord& record);
  // flush_one of a root this transaction allocated, over `known`, the record as a lookup
  // of this transaction read it.
  Result<void, EngineError> flush_over_known(const std::string& name, const StagedTableUpdate& update,
                                             TableRecord& known);
  // Notes the record a lookup of `name` found; the record read of `name`, null when none
  // is noted.
  void note_read_record(std::string_view name, const TableRecord& record) const;
  TableRecord* read_record(std::string_view name) const;
  void forget_read_record(std::string_view name);
  Result<FinishedCatalog, EngineError> take_finished(std::optional<TreeRoot> root);
  Result<void, EngineError> store_freed_chunks(const SystemTableDefinition& table, const SharedFreedPages& freed_pages,
                                               TransactionId id, uint64_t& chunk_counter,
                                               std::vector<PageNumber>* kept_aside);

  WritableTree tree_;
  // The root the catalog was created over.
  std::optional<TreeRoot> created_root_;
  PendingUpdates pending_table_updates_;
  // The records this transaction's lookups read, by name. While a record exists only its
  // root and length ever change (by a flush); the rest (kind, widths, alignments, type
  // names) is what a flush needs, so a flush of a changed root takes it from here instead
  // of reading the record again. A removal, a rewrite of the whole record and any use of
  // the writable tree() forget what was read. Noted by const lookups: what the catalog
  // answers does not change by it.
  mutable std::vector<std::pair<std::string, TableRecord>> read_records_;
  static constexpr size_t MAX_READ_RECORDS = 16;
  std::shared_ptr<TxnGuard> transaction_guard_;
  std::shared_ptr<PageManager> mem_;
  SharedFreedPages freed_pages_;
  SharedPageTracker allocated_pages_;
  const TableTreeOps* ops_;
  bool changed_partway_ = false;
  bool finished_ = false;
};

// A catalog of one commit, read only: a read transaction's data catalog, or the
// catalogs engine open and repair read before any transaction exists. Holds no lock.
class ReadOnlyTableCatalog {
 public:
  // The record of table `name` of `kind` as stored; none when absent. Errors:
  // IsMultimap, NotMultimap and LayoutMismatch of the stored record (carrying `name`);
  // Engine for a failed page read.
  Result<std::optional<TableRecord>, TableError> get_record(std::string_view name, TableKind kind) const;
  // get_record, then the record is checked against `table` (StoredTypesDiffer,
  // LayoutMismatch). Absent is none, not Missing.
  Result<std::optional<TableRecord>, TableError> get_system_table(const SystemTableDefinition& table,
                                                                  TableKind kind) const;

  // Errors: the page reads of the scan's first descent.
  Result<CatalogNameIter, EngineError> name_iter(TableKind kind) const;
  // The names of the tables of `kind` in catalog order.
  Result<std::vector<std::string>, EngineError> list_tables(TableKind kind) const;

  // Visits every page reachable from the catalog: the catalog tree's own pages, then
  // every normal table's, then every multimap table's (with their nested trees), each
  // tree in pre-order, tables in catalog order. A record the kind and layout check
  // refuses is Corrupt "Internal corruption: {table error}". Pages in `known_leaves`
  // (leaves a verification of this commit passed) are visited without being read.
  Result<void, EngineError> for_each_page(const PageVisitor& visitor, const TableTreeOps& ops,
                                          const PageManager::PageSet* known_leaves = nullptr) const;
  // True when the catalog tree and every table tree verify against their stored
  // checksums; false at the first mismatch (nothing after it is read). Errors: page reads.
  // With `leaves`, the trees are read as a whole-file check reads them
  // (verify_subtree_in_file_order), and the leaves of the catalog tree and of the normal
  // tables that verified are added to it.
  Result<bool, EngineError> check_checksums(const TableTreeOps& ops, VerifiedLeaves* leaves = nullptr) const;

  const TreeView& tree() const { return tree_; }
  const std::optional<TreeRoot>& root() const { return tree_.tree_root(); }
  const std::shared_ptr<PageManager>& mem() const { return mem_; }

 private:
  friend class TableCatalog;
  ReadOnlyTableCatalog(TreeView tree, std::shared_ptr<PageManager> mem)
      : tree_(std::move(tree)), mem_(std::move(mem)) {}

  TreeView tree_;
  std::shared_ptr<PageManager> mem_;
};

}  // namespace vorn
