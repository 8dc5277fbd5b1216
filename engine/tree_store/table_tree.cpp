/*
 * Reads, changes and commits the tree that maps table names to stored records. Read-only lookups
 * and scans work over a tree view; the writable side opens such a view over its current root for
 * each lookup and lays staged roots on top. Writes run the other way: staging only fills a map, a
 * flush resolves checksums and inserts records into the tree, and the final step then computes the
 * catalog tree's own checksums and closes the tracker. Staged updates and records noted by lookups
 * refer to entries by name, so removing a table drops both.
 */
#include "engine/tree_store/table_tree.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/base/required.h"
#include "engine/base/utf8.h"
#include "engine/tree_store/btree/checksum_resolution.h"
#include "engine/tree_store/btree/tree_instances.h"
#include "engine/tree_store/btree/verify_subtree.h"
#include "engine/tree_store/btree_base/page_list.h"
#include "engine/tree_store/btree_base/transaction_id_with_pagination.h"
#include "engine/tree_store/btree_iters/key_bound.h"
#include "engine/tree_store/typed_tree_changes.h"

namespace vorn {

namespace {

constexpr const char* TRACKER_CLOSED_TEXT = "Page tracker is closed";
constexpr const char* TRACKER_NOT_EMPTY_TEXT = "assertion failed: self.allocated_pages.lock().unwrap().is_empty()";

// The span borrows the characters without copying them, so it is valid only as long as the string
// behind `name`.
std::span<const uint8_t> name_bytes(std::string_view name) {
  return {reinterpret_cast<const uint8_t*>(name.data()), name.size()};
}

// Absent stays absent. The check comes before the cast because a plain cast would wrap: 4294967296
// (2^32) would silently become width 0.
std::optional<uint32_t> stored_width(std::optional<uint64_t> width) {
  if (!width.has_value()) return std::nullopt;
  VORN_CHECK(*width <= std::numeric_limits<uint32_t>::max(), "table record width exceeds 32 bits");
  return static_cast<uint32_t>(*width);
}

// A user table's tree as the page code reads it: only its widths, never its key order.
TreeShape shape_of(const TableRecord& record) {
  return TreeShape{nullptr, stored_width(record.fixed_key_width), stored_width(record.fixed_value_width)};
}

// Closes a tracker that must not be closed yet.
PageTracker::PageSet close_tracker(PageTracker& tracker) {
  VORN_CHECK(tracker.state() != PageTracker::State::Closed, TRACKER_CLOSED_TEXT);
  return tracker.close();
}

}  // namespace

// Passes over entries of the other kind until one matches: with records Normal, Multimap, Normal,
// an iterator for Normal yields the first and the third name. The name is copied into a string
// because `entry`, which gives access to the key bytes, ends with this call.
Result<std::optional<std::string>, EngineError> CatalogNameIter::next() {
  while (true) {
    std::optional<RangeEntry> entry = VORN_TRY(range_.next());
    if (!entry.has_value()) return std::optional<std::string>();
    // The kind is tested before the key, so a key that is not UTF-8 fails the scan only when its
    // record is of the wanted kind.
    if (TableRecord::from_bytes(entry->value_bytes()).kind != kind_) continue;
    const std::span<const uint8_t> key = entry->key_bytes();
    VORN_CHECK(is_valid_utf8(key), "catalog key is not valid UTF-8");
    return std::optional<std::string>(std::string(reinterpret_cast<const char*>(key.data()), key.size()));
  }
}

// --- The read-only catalog.

Result<std::optional<TableRecord>, TableError> ReadOnlyTableCatalog::get_record(std::string_view name,
                                                                                TableKind kind) const {
  // An empty catalog has no root, so the answer is known without reading a page.
  if (!tree_.tree_root().has_value()) return std::optional<TableRecord>();
  TableRecord record;
  {
    // The guard ends with this block: the record is decoded while the stored bytes are still held,
    // and the kind check afterwards no longer needs them.
    const std::optional<ValueGuard> found = VORN_TRY(tree_.get(name_bytes(name)));
    if (!found.has_value()) return std::optional<TableRecord>();
    record = TableRecord::from_bytes(found->bytes());
  }
  // A name stored under the other kind is an error and not "none", so a caller cannot take the
  // name for a free one.
  VORN_TRY(record.check_kind(kind, name));
  return std::optional<TableRecord>(std::move(record));
}

Result<std::optional<TableRecord>, TableError> ReadOnlyTableCatalog::get_system_table(
    const SystemTableDefinition& table, TableKind kind) const {
  std::optional<TableRecord> record = VORN_TRY(get_record(table.name, kind));
  if (record.has_value()) VORN_TRY(record->check_types(table, kind, table.name));
  return record;
}

Result<CatalogNameIter, EngineError> ReadOnlyTableCatalog::name_iter(TableKind kind) const {
  // The scan spans the whole catalog for either kind, because keys are ordered by name alone;
  // listing a few multimap tables still passes over every normal one.
  TreeRange range = VORN_TRY(tree_.range(KeyBound::unbounded(), KeyBound::unbounded()));
  return CatalogNameIter(std::move(range), kind);
}

Result<std::vector<std::string>, EngineError> ReadOnlyTableCatalog::list_tables(TableKind kind) const {
  CatalogNameIter names = VORN_TRY(name_iter(kind));
  std::vector<std::string> out;
  while (true) {
    std::optional<std::string> name = VORN_TRY(names.next());
    if (!name.has_value()) return out;
    out.push_back(std::move(*name));
  }
}

Result<void, EngineError> ReadOnlyTableCatalog::for_each_page(const PageVisitor& visitor, const TableTreeOps& ops,
                                                              const PageManager::PageSet* known_leaves) const {
  VORN_TRY(walk_all_pages(tree_, visitor, known_leaves));
  // Every normal table before any multimap table, whatever their names.
  for (const TableKind kind : {TableKind::Normal, TableKind::Multimap}) {
    // The names are gathered in full before any table's pages are visited, and each record is then
    // looked up again by name. Both steps read the same fixed root, which is why a listed name
    // without a record is treated as an internal failure below.
    for (const std::string& name : VORN_TRY(list_tables(kind))) {
      Result<std::optional<TableRecord>, TableError> record = get_record(name, kind);
      if (record.is_err()) return Err{record.error().into_engine_error("Internal corruption")};
      VORN_CHECK(record.value().has_value(), "a listed table has no record");
      VORN_TRY(ops.visit_table_pages(*record.value(), mem_, tree_.hint(), visitor, known_leaves));
    }
  }
  return ok();
}

Result<bool, EngineError> ReadOnlyTableCatalog::check_checksums(const TableTreeOps& ops,
                                                                VerifiedLeaves* leaves) const {
  // A caller that keeps the leaves verifies whole files (repair): it reads them in file order.
  const auto verify = [&](const TreeShape& shape, const TreeRoot& root) {
    return leaves != nullptr ? verify_subtree_in_file_order(*mem_, shape, root.root, root.checksum, tree_.hint(), leaves)
                             : verify_subtree(*mem_, shape, root.root, root.checksum, tree_.hint());
  };
  const std::optional<TreeRoot>& root = tree_.tree_root();
  // The catalog tree is verified before the scan below, so records are decoded, and their roots
  // followed, only from pages whose checksums matched.
  if (root.has_value() && !VORN_TRY(verify(TABLE_CATALOG_TREE, *root))) {
    return false;
  }
  TreeRange range = VORN_TRY(tree_.range(KeyBound::unbounded(), KeyBound::unbounded()));
  while (true) {
    const std::optional<RangeEntry> entry = VORN_TRY(range.next());
    if (!entry.has_value()) return true;
    const TableRecord record = TableRecord::from_bytes(entry->value_bytes());
    // Stays true for a normal table without a root, which has no page to verify. A multimap table
    // goes to its own check even without a root.
    bool sound = true;
    if (record.kind == TableKind::Multimap) {
      sound = VORN_TRY(ops.check_multimap_table(record.root, record.fixed_key_width, record.fixed_value_width,
                                                mem_, tree_.hint()));
    } else if (record.root.has_value()) {
      sound = VORN_TRY(verify(shape_of(record), *record.root));
    }
    if (!sound) return false;
  }
}

// --- The writable catalog.

TableCatalog::TableCatalog(std::optional<TreeRoot> root, std::shared_ptr<TxnGuard> transaction_guard,
                           std::shared_ptr<PageManager> mem, SharedFreedPages freed_pages,
                           SharedPageTracker allocated_pages, const TableTreeOps& ops)
    : tree_(TABLE_CATALOG_TREE, root, mem, transaction_guard, freed_pages, allocated_pages),
      created_root_(root),
      transaction_guard_(std::move(transaction_guard)),
      mem_(std::move(mem)),
      freed_pages_(std::move(freed_pages)),
      allocated_pages_(std::move(allocated_pages)),
      ops_(&ops) {}

TableCatalog TableCatalog::create(std::optional<TreeRoot> root, std::shared_ptr<TxnGuard> transaction_guard,
                                  std::shared_ptr<PageManager> mem, SharedFreedPages freed_pages,
                                  SharedPageTracker allocated_pages, const TableTreeOps& ops) {
  return TableCatalog(root, std::move(transaction_guard), std::move(mem), std::move(freed_pages),
                      std::move(allocated_pages), ops);
}

Result<ReadOnlyTableCatalog, EngineError> TableCatalog::open_read_only(std::optional<TreeRoot> root, CacheHint hint,
                                                                       std::shared_ptr<TxnGuard> transaction_guard,
                                                                       std::shared_ptr<PageManager> mem) {
  TreeView view = VORN_TRY(TreeView::open(root, hint, std::move(transaction_guard), mem, TABLE_CATALOG_TREE));
  return ReadOnlyTableCatalog(std::move(view), std::move(mem));
}

// The source is marked finished because its tracker reference has been moved away: its destructor
// then returns at once instead of trying to lock the tracker. If the source was already finished,
// the new catalog is finished too.
TableCatalog::TableCatalog(TableCatalog&& other) noexcept
    : tree_(std::move(other.tree_)),
      created_root_(other.created_root_),
      pending_table_updates_(std::move(other.pending_table_updates_)),
      read_records_(std::move(other.read_records_)),
      transaction_guard_(std::move(other.transaction_guard_)),
      mem_(std::move(other.mem_)),
      freed_pages_(std::move(other.freed_pages_)),
      allocated_pages_(std::move(other.allocated_pages_)),
      ops_(other.ops_),
      changed_partway_(other.changed_partway_),
      finished_(std::exchange(other.finished_, true)) {}

TableCatalog::~TableCatalog() {
  if (finished_ || std::uncaught_exceptions() > 0) return;
  auto locked = allocated_pages_->lock();
  // A lock that cannot be taken is left as it is, since a destructor has no result through which
  // to report it.
  if (locked.is_err()) return;
  const PageTracker& tracker = *locked.value();
  if (tracker.state() == PageTracker::State::Tracking && !tracker.pages().empty()) locked.value().poison();
}

void TableCatalog::finish() {
  if (finished_) return;
  // Set before the checks, so that a failure raised below does not make the destructor examine the
  // tracker a second time.
  finished_ = true;
  auto tracker = lock_or_fail(*allocated_pages_);
  // The page set matters only in the Tracking state; after a commit or an abort has closed the
  // tracker, this check passes.
  VORN_CHECK(tracker->state() != PageTracker::State::Tracking || tracker->pages().empty(), TRACKER_NOT_EMPTY_TEXT);
}

// A view keeps the root it was opened over, so each lookup opens a new one. A view held across an
// insert or a removal would go on reading from the earlier root.
Result<ReadOnlyTableCatalog, EngineError> TableCatalog::current_view() const {
  return open_read_only(tree_.tree_root(), CacheHint::MayBeDirty, transaction_guard_, mem_);
}

// Only root and length are replaced; kind, widths and type names stay as stored. With length 5
// stored and 7 staged, the result says 7. A staged update never makes an absent table appear,
// because an absent record is returned unchanged.
std::optional<TableRecord> TableCatalog::with_staged(std::string_view name, std::optional<TableRecord> record) const {
  // Nothing staged is the common case of a lookup, and needs no key for the search.
  if (!record.has_value() || pending_table_updates_.empty()) return record;
  const auto staged = pending_table_updates_.find(std::string(name));
  if (staged != pending_table_updates_.end()) {
    record->root = staged->second.root;
    record->length = staged->second.length;
  }
  return record;
}

Result<std::optional<TableRecord>, TableError> TableCatalog::get_table(std::string_view name, TableKind kind) const {
  const ReadOnlyTableCatalog view = VORN_TRY(current_view());
  std::optional<TableRecord> record = VORN_TRY(view.get_record(name, kind));
  // The record is noted as stored, before the staged root is laid over the caller's copy; staged
  // values reach a note only through a flush.
  if (record.has_value()) note_read_record(name, *record);
  return with_staged(name, std::move(record));
}

Result<std::optional<TableRecord>, TableError> TableCatalog::find_system_table(const SystemTableDefinition& table,
                                                                             TableKind kind) {
  const ReadOnlyTableCatalog view = VORN_TRY(current_view());
  std::optional<TableRecord> stored = VORN_TRY(view.get_system_table(table, kind));
  if (!stored.has_value()) return std::optional<TableRecord>();
  note_read_record(table.name, *stored);
  // with_staged returns a record whenever it is given one, so required() always finds a value
  // here.
  return std::optional<TableRecord>(required(with_staged(table.name, std::move(stored))));
}

Result<TableRecord, TableError> TableCatalog::get_or_create_system_table(const SystemTableDefinition& table,
                                                                        TableKind kind) {
  if (std::optional<TableRecord> found = VORN_TRY(find_system_table(table, kind))) return std::move(*found);
  const TableRecord record = TableRecord::for_system_table(table, kind, std::nullopt, 0);
  // Uses `tree_` directly, because the writable tree() would forget the records noted for other
  // tables. The new record is not noted here, so unless a lookup notes it first, a flush reads it
  // from the catalog.
  Result<std::optional<ValueGuard>, EngineError> inserted = insert_table_record(tree_, table.name, record);
  if (inserted.is_err()) {
    changed_partway_ = true;
    return Err{inserted.take_error()};
  }
  if (inserted.value().has_value()) inserted.value()->release();
  return record;
}

void TableCatalog::stage_root(std::string_view name, std::optional<TreeRoot> root, uint64_t length) {
  // Decided at staging and kept with the update: flush_one uses it to choose between writing over
  // a noted record and reading the stored one first. An absent root counts as not uncommitted, so
  // emptying a table takes the path that compares with the stored root.
  const bool root_uncommitted = root.has_value() && mem_->uncommitted(root->root);
  pending_table_updates_.insert_or_assign(std::string(name), StagedTableUpdate{root, length, root_uncommitted});
}

Result<void, EngineError> TableCatalog::flush_pending() {
  while (!pending_table_updates_.empty()) {
    // The entry leaves the map before it is written, so each pass shortens the map whatever
    // flush_one returns. Tables are written in the hash map's order, not by name.
    const auto entry = pending_table_updates_.extract(pending_table_updates_.begin());
    Result<void, EngineError> flushed = flush_one(entry.key(), entry.mapped());
    if (flushed.is_err()) {
      changed_partway_ = true;
      pending_table_updates_.clear();
      return flushed;
    }
  }
  return ok();
}

// Keeps at most one note per name. A name already noted is overwritten in place; with 16 others
// noted, a 17th name empties the list and leaves only itself.
void TableCatalog::note_read_record(std::string_view name, const TableRecord& record) const {
  if (TableRecord* known = read_record(name); known != nullptr) {
    *known = record;
    return;
  }
  // A transaction that looks up many tables starts over rather than search a long list:
  // a flush over a record no longer noted reads it again.
  if (read_records_.size() == MAX_READ_RECORDS) read_records_.clear();
  read_records_.emplace_back(std::string(name), record);
}

// The pointer leads into the vector, so it must not be used after another name is noted, a name is
// forgotten or the list is cleared.
TableRecord* TableCatalog::read_record(std::string_view name) const {
  for (auto& [known_name, record] : read_records_) {
    if (known_name == name) return &record;
  }
  return nullptr;
}

void TableCatalog::forget_read_record(std::string_view name) {
  std::erase_if(read_records_, [name](const auto& known) { return known.first == name; });
}

Result<void, EngineError> TableCatalog::flush_one(const std::string& name, const StagedTableUpdate& update) {
  // A root this transaction allocated is written whatever the stored root is, so the
  // stored record is not needed when a lookup has read the rest of it.
  if (update.root_uncommitted) {
    if (TableRecord* known = read_record(name); known != nullptr) return flush_over_known(name, update, *known);
  }
  TableRecord record;
  {
    const std::optional<ValueGuard> stored = VORN_TRY(tree_.get(name_bytes(name)));
    // stage_root accepts any name without looking it up, so a staged name that has no record is
    // first noticed during the flush.
    VORN_CHECK(stored.has_value(), "a staged table has no record");
    record = TableRecord::from_bytes(stored->bytes());
  }
  // A committed root that did not change keeps the catalog tree as it is; the staged
  // length alone never makes a write.
  bool write = true;
  // With a committed or absent staged root there are four cases: none over none and an equal root
  // are skipped, while a first root over none, and none or a different root over a stored one, are
  // written.
  if (!update.root_uncommitted) {
    if (!record.root.has_value()) {
      write = update.root.has_value();
    } else {
      write = !(update.root.has_value() && *update.root == *record.root);
    }
  }
  if (!write) return ok();
  std::optional<ValueGuard> old = VORN_TRY(write_staged_record(name, update, record));
  if (old.has_value()) old->release();
  return ok();
}

// Checksums are resolved before the insert because the stored record carries the root together
// with its checksum. The staged update stays unchanged, as the work is done on a copy of its root,
// but `record` is modified: when it is a noted record, the note takes on the new root and length.
Result<std::optional<ValueGuard>, EngineError> TableCatalog::write_staged_record(const std::string& name,
                                                                                 const StagedTableUpdate& update,
                                                                                 TableRecord& record) {
  std::optional<TreeRoot> root = update.root;
  if (record.kind == TableKind::Multimap) {
    root = VORN_TRY(ops_->finalize_multimap_checksums(root, record.fixed_key_width, record.fixed_value_width, *mem_));
  } else if (root.has_value() && mem_->uncommitted(root->root)) {
    root->checksum = VORN_TRY(resolve_page_checksums(*mem_, shape_of(record), root->root));
  }
  record.root = root;
  record.length = update.length;
  return insert_table_record(tree_, name, record);
}

// Saves the separate read of the stored record: the insert returns the bytes it replaced, and
// these are compared with the note instead. Both checks therefore run after the tree has been
// written.
Result<void, EngineError> TableCatalog::flush_over_known(const std::string& name, const StagedTableUpdate& update,
                                                         TableRecord& known) {
  std::optional<ValueGuard> old = VORN_TRY(write_staged_record(name, update, known));
  VORN_CHECK(old.has_value(), "a staged table has no record");
  // The record replaced must be the one read, apart from its root and length.
  const bool same = known.has_layout_of(old->bytes());
  old->release();
  VORN_CHECK(same, "a table record changed while its root was staged");
  return ok();
}

Result<FinishedCatalog, EngineError> TableCatalog::flush_and_finalize() {
  Result<void, EngineError> flushed = flush_pending();
  std::optional<Result<std::optional<TreeRoot>, EngineError>> resolved;
  // Inserting records changes pages of the catalog tree, so its own checksums can be computed only
  // once every staged record is in. After a failed flush the step is skipped and `resolved` stays
  // empty.
  if (flushed.is_ok()) resolved.emplace(tree_.resolve_pending_checksums());
  // The flush is tested first, since `resolved` may be dereferenced only when the flush succeeded.
  if (flushed.is_err() || resolved->is_err()) {
    changed_partway_ = true;
    auto tracker = allocated_pages_->lock();
    // A poisoned tracker takes precedence here: its error is returned in place of the one from the
    // flush or the checksums.
    if (tracker.is_err()) return Err{EngineError(tracker.error())};
    close_tracker(*tracker.value());
    return Err{flushed.is_err() ? flushed.take_error() : resolved->take_error()};
  }
  return take_finished(resolved->take_value());
}

Result<FinishedCatalog, EngineError> TableCatalog::take_finished(std::optional<TreeRoot> root) {
  FinishedCatalog finished;
  finished.root = root;
  {
    auto tracker = VORN_TRY(allocated_pages_->lock());
    finished.allocated_pages = close_tracker(*tracker);
  }
  auto freed = VORN_TRY(freed_pages_->lock());
  // The list object stays shared with the catalog's tree, so it is left empty and the same pages
  // cannot be handed over twice.
  finished.freed_pages = std::exchange(*freed, std::vector<PageNumber>());
  return finished;
}

// Drops only what is staged or noted. Records already inserted stay in `tree_`, whose root is not
// set back.
void TableCatalog::clear_pending() {
  pending_table_updates_.clear();
  read_records_.clear();
  auto tracker = lock_or_fail(*allocated_pages_);
  close_tracker(*tracker);
}

void TableCatalog::abandon_pending() {
  pending_table_updates_.clear();
  read_records_.clear();
  auto tracker = lock_or_fail(*allocated_pages_);
  // Does not go through close_tracker, whose check refuses a tracker that is already closed. The
  // returned page set is dropped, as in clear_pending.
  if (tracker->state() != PageTracker::State::Closed) static_cast<void>(tracker->close());
}

Result<bool, TableError> TableCatalog::remove_table(std::string_view name, TableKind kind) {
  // The lookup applies a staged root, so the pages visited below belong to the table's newest tree
  // and not to the one last written to the catalog.
  const std::optional<TableRecord> record = VORN_TRY(get_table(name, kind));
  if (!record.has_value()) return false;

  // All page numbers are collected before one is freed: a failed read part-way through the visit
  // can still return with nothing changed, and the visit never has to read a page that was just
  // given up. The last element of a path is the visited page itself.
  std::vector<PageNumber> pages;
  VORN_TRY(ops_->visit_table_pages(*record, mem_, CacheHint::MayBeDirty,
                                   [&pages](const PagePath& path) { pages.push_back(path.back()); }, nullptr));
  {
    // Both locks end with this block, because the removal from the catalog tree further down works
    // with the same list and tracker.
    auto freed = lock_or_fail(*freed_pages_);
    // Room first: a std::bad_alloc with the list's lock held would poison it.
    VORN_TRY(reserve_list(*freed, freed->size() + pages.size()));
    auto tracker = lock_or_fail(*allocated_pages_);
    // Of three pages, one allocated by this transaction and two committed, the first is freed at
    // once and the other two join the list. The room reserved above covers the case where every
    // page goes to the list.
    for (const PageNumber& page : pages) {
      if (!mem_->free_if_own(page, *tracker)) freed->push_back(page);
    }
  }
  // A staged update left behind would make the next flush fail for want of a record, and a note
  // left behind could be compared with a table created later under the same name but with another
  // layout.
  pending_table_updates_.erase(std::string(name));
  forget_read_record(name);

  Result<std::optional<ValueGuard>, EngineError> removed = remove_table_record(tree_, name);
  if (removed.is_err()) {
    // The table's pages are freed or listed already.
    changed_partway_ = true;
    return Err{TableError(removed.take_error())};
  }
  if (!removed.value().has_value()) return false;
  removed.value()->release();
  return true;
}

Result<std::vector<std::string>, EngineError> TableCatalog::list_tables(TableKind kind) const {
  // Staged updates need not be applied here: they change roots and lengths, not which names exist.
  const ReadOnlyTableCatalog view = VORN_TRY(current_view());
  return view.list_tables(kind);
}

Result<void, EngineError> TableCatalog::store_system_freed_pages(const SystemTableDefinition& table,
                                                                 const SharedFreedPages& freed_pages,
                                                                 TransactionId id, uint64_t& chunk_counter,
                                                                 std::vector<PageNumber>* kept_aside) {
  VORN_CHECK(pending_table_updates_.empty(), "assertion failed: self.pending_table_updates.is_empty()");
  // The inner function can return an error from several places, each possibly after the tree has
  // changed; marking the failure here covers them all.
  Result<void, EngineError> stored = store_freed_chunks(table, freed_pages, id, chunk_counter, kept_aside);
  if (stored.is_err()) changed_partway_ = true;
  return stored;
}

Result<void, EngineError> TableCatalog::store_freed_chunks(const SystemTableDefinition& table,
                                                           const SharedFreedPages& freed_pages, TransactionId id,
                                                           uint64_t& chunk_counter,
                                                           std::vector<PageNumber>* kept_aside) {
  // Rewriting the entry now lets the final record go in place: the overwrite below
  // allocates and frees nothing, so it cannot add to the list being drained.
  forget_read_record(table.name);
  {
    // The empty record creates the entry for a table that is new. For an existing table the insert
    // hands back the record it displaced, which is decoded before its guard is released and then
    // put back with its root.
    std::optional<ValueGuard> previous =
        VORN_TRY(insert_table_record(tree_, table.name, TableRecord::for_system_table(table, TableKind::Normal,
                                                                                      std::nullopt, 0)));
    if (previous.has_value()) {
      const TableRecord kept = TableRecord::from_bytes(previous->bytes());
      previous->release();
      std::optional<ValueGuard> replaced = VORN_TRY(insert_table_record(tree_, table.name, kept));
      if (replaced.has_value()) replaced->release();
    }
  }
  TableRecord record;
  {
    const ValueGuard stored = required(VORN_TRY(tree_.get(name_bytes(table.name))));
    record = TableRecord::from_bytes(stored.bytes());
  }
  VORN_CHECK(record.kind == TableKind::Normal, UNREACHABLE_TEXT);

  WritableTree lists(table.shape, record.root, mem_, transaction_guard_, freed_pages_, allocated_pages_);
  // Every chunk is reserved at full length, including a last one that is only partly filled.
  const uint64_t chunk_length = PageList::stored_length(PageList::SYSTEM_CHUNK_CAPACITY);
  while (true) {
    // The lock is held only for this test, since the reservation below may itself add pages to the
    // list.
    if (lock_or_fail(*freed_pages)->empty()) break;
    // The reservation may copy committed pages of the list tree and give them up onto
    // this same list; a later pass drains them.
    WritableValueGuard value =
        VORN_TRY(reserve_page_list(lists, TransactionIdWithPagination{id.raw, chunk_counter}, chunk_length));
    auto list = lock_or_fail(*freed_pages);
    PageList::Filler chunk(value.bytes_mut());
    // The size is read after the reservation, so pages added by it are counted. Chunks are cut
    // from the end of the list, which lets the resize below shorten it without moving elements:
    // with 450 pages and none added, the passes take indexes 250 to 449, then 50 to 249, then 0 to
    // 49.
    const size_t take = std::min<size_t>(list->size(), PageList::SYSTEM_CHUNK_CAPACITY);
    for (size_t i = list->size() - take; i < list->size(); ++i) {
      const PageNumber page = (*list)[i];
      // Pages kept aside still count towards `take` and leave the list, so the chunk ends up
      // shorter: with 3 of 200 set aside it holds 197.
      if (kept_aside != nullptr && mem_->is_deferred_page(page)) {
        kept_aside->push_back(page);
      } else {
        chunk.append(page);
      }
    }
    list->resize(list->size() - take);
    value.release();
    // Advances the caller's own counter, so chunks under one id get distinct keys: starting at 7,
    // three chunks use 7, 8 and 9 and leave 10 for the next call.
    ++chunk_counter;
  }
  // Resolved only after the last chunk is in, as each reservation changes the tree. The root is
  // absent when the table held nothing and there was nothing to move, and the length is then 0.
  const std::optional<TreeRoot> root = VORN_TRY(lists.resolve_pending_checksums());
  const TableRecord finished =
      TableRecord::for_system_table(table, TableKind::Normal, root, root.has_value() ? root->length : 0);
  return overwrite_table_record(tree_, table.name, finished);
}

}  // namespace vorn
