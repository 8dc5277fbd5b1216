/*
 * Turns savepoint records into their stored bytes and back, and opens system tables as handles
 * that report a changed root to the catalog. A handle works on its own tree; closing it, or
 * destroying it outside an unwind, stages the new root and entry count. The savepoint reads at the
 * end go through such handles: find or open the table, copy ids or a record out of guarded page
 * bytes, let the guards go, then close. They run over a catalog whose mutex the caller already
 * holds.
 */
#include "engine/system_tables.h"

#include <exception>
#include <string>
#include <utility>

#include "engine/base/little_endian.h"
#include "engine/tree_store/btree_iters/key_bound.h"
#include "engine/tree_store/btree_iters/tree_range.h"

namespace vorn {

namespace {

// Keys are the raw id in little-endian order, the form list_savepoints decodes: id 258 becomes the
// bytes 2, 1 and six zeros.
std::array<uint8_t, 8> savepoint_key(SavepointId id) {
  std::array<uint8_t, 8> key{};
  store_le<uint64_t>(key.data(), id.raw);
  return key;
}

}  // namespace

// --- Stored savepoints.

Result<PersistentSavepoint, EngineError> SerializedSavepoint::from_bytes(std::span<const uint8_t> bytes,
                                                                       std::shared_ptr<TransactionTracker> tracker) {
  // Only an engine writes these, but they come from the file: a damaged one is reported,
  // not trusted.
  if (bytes.size() != SIZE) {
    return Err{EngineError::corrupt("Savepoint record of " + std::to_string(bytes.size()) + " bytes, expected " +
                                    std::to_string(SIZE))};
  }
  // The length check comes first, so this and the fixed offsets below stay inside the record.
  if (bytes[0] != PersistentSavepoint::VERSION) {
    return Err{EngineError::corrupt("Savepoint record of version " + std::to_string(bytes[0]) + ", expected " +
                                    std::to_string(PersistentSavepoint::VERSION))};
  }
  // The flag follows the version byte and two 8-byte ids, 1 + 8 + 8 = 17, which leaves bytes 18 to
  // 49 for the root.
  const uint8_t not_null = bytes[17];
  // A value such as 2 is refused instead of being read as "present", so damage here cannot bring
  // in a root made of arbitrary bytes.
  if (not_null > 1) {
    return Err{EngineError::corrupt("Savepoint record with data root flag " + std::to_string(not_null))};
  }
  PersistentSavepoint savepoint;
  savepoint.version = bytes[0];
  savepoint.id = SavepointId(load_le<uint64_t>(bytes, 1));
  savepoint.transaction_id = TransactionId(load_le<uint64_t>(bytes, 9));
  if (not_null == 1) savepoint.data_root = TreeRoot::from_bytes(bytes.subspan(18));
  savepoint.tracker = std::move(tracker);
  return savepoint;
}

// Mirrors the offsets of from_bytes, so the two must change together. The array starts zeroed, so
// without a data root its last 32 bytes are written as zeros.
std::array<uint8_t, SerializedSavepoint::SIZE> SerializedSavepoint::to_bytes(const PersistentSavepoint& savepoint) {
  std::array<uint8_t, SIZE> out{};
  out[0] = savepoint.version;
  store_le<uint64_t>(out.data() + 1, savepoint.id.raw);
  store_le<uint64_t>(out.data() + 9, savepoint.transaction_id.raw);
  out[17] = savepoint.data_root.has_value() ? 1 : 0;
  if (savepoint.data_root.has_value()) savepoint.data_root->write_to(std::span<uint8_t>(out).subspan(18));
  return out;
}

// --- System-table handles.

SystemTableHandle::SystemTableHandle(TableCatalog& catalog, const SystemTableDefinition& table,
                                     std::optional<TreeRoot> root)
    : tree_(table.shape, root, catalog.mem(), catalog.transaction_guard(), catalog.freed_pages(),
            make_shared_page_tracker(PageTracker::inactive())),
      name_(table.name),
      opened_root_(root),
      catalog_(&catalog),
      transaction_guard_(catalog.transaction_guard()) {}

// Taking the catalog pointer leaves the source closed: its destructor then stages nothing, and the
// root is staged once, by the new handle.
SystemTableHandle::SystemTableHandle(SystemTableHandle&& other) noexcept
    : tree_(std::move(other.tree_)),
      name_(std::move(other.name_)),
      opened_root_(other.opened_root_),
      catalog_(std::exchange(other.catalog_, nullptr)),
      transaction_guard_(std::move(other.transaction_guard_)) {}

SystemTableHandle::~SystemTableHandle() {
  // While unwinding the transaction is not going to commit, and its tree may be
  // half-changed: nothing is staged.
  if (std::uncaught_exceptions() > 0) return;
  close();
}

// The tree's root is compared with the one it was opened over. A table opened empty that now holds
// three entries stages its root with length 3; one emptied again stages no root and length 0.
void SystemTableHandle::close() {
  if (catalog_ == nullptr) return;
  const std::optional<TreeRoot>& root = tree_.tree_root();
  if (root != opened_root_) catalog_->stage_root(name_, root, root.has_value() ? root->length : 0);
  // Cleared so that the destructor, which also calls close(), does not stage a second time.
  catalog_ = nullptr;
}

Result<SystemTableHandle, EngineError> open_system_table(TableCatalog& system_catalog,
                                                         const SystemTableDefinition& table) {
  Result<TableRecord, TableError> record = system_catalog.get_or_create_system_table(table, TableKind::Normal);
  if (record.is_err()) return Err{record.error().into_engine_error(SYSTEM_TABLE_CORRUPTED)};
  return SystemTableHandle(system_catalog, table, record.value().root);
}

// Keeps three outcomes apart: an error for a record that cannot be read or does not match, an
// empty optional for an absent table, and a handle over the recorded root.
Result<std::optional<SystemTableHandle>, EngineError> find_system_table(TableCatalog& system_catalog,
                                                                       const SystemTableDefinition& table) {
  Result<std::optional<TableRecord>, TableError> record = system_catalog.find_system_table(table, TableKind::Normal);
  if (record.is_err()) return Err{record.error().into_engine_error(SYSTEM_TABLE_CORRUPTED)};
  if (!record.value().has_value()) return std::optional<SystemTableHandle>();
  return std::optional<SystemTableHandle>(SystemTableHandle(system_catalog, table, record.value()->root));
}

// --- The savepoint reads of engine open.

// The savepoint reads only look: an open that created the tables would allocate pages,
// and so grow a file its last close trimmed, only for its aborted transaction to drop
// them again.

Result<std::optional<SavepointId>, EngineError> stored_next_savepoint(TableCatalog& system_catalog) {
  std::optional<SystemTableHandle> handle = VORN_TRY(find_system_table(system_catalog, NEXT_SAVEPOINT_ID));
  std::optional<SavepointId> next;
  if (!handle.has_value()) return next;
  {
    // The table has a single entry under the unit key, which is zero bytes long. The inner scope
    // ends the value guard before the handle closes.
    const std::optional<ValueGuard> stored = VORN_TRY(handle->tree().get(std::span<const uint8_t>()));
    if (stored.has_value()) next = SavepointId(load_le<uint64_t>(stored->bytes(), 0));
  }
  handle->close();
  return next;
}

Result<std::vector<SavepointId>, EngineError> list_savepoints(TableCatalog& system_catalog) {
  std::optional<SystemTableHandle> handle = VORN_TRY(find_system_table(system_catalog, PERSISTENT_SAVEPOINTS));
  std::vector<SavepointId> ids;
  if (!handle.has_value()) return ids;
  {
    const TreeView view = VORN_TRY(handle->tree().view());
    TreeRange range = VORN_TRY(view.range(KeyBound::unbounded(), KeyBound::unbounded()));
    while (true) {
      const std::optional<RangeEntry> entry = VORN_TRY(range.next());
      if (!entry.has_value()) break;
      // The id is decoded into the vector at once, so nothing in the result refers to the entry or
      // its page after the scope ends.
      ids.emplace_back(load_le<uint64_t>(entry->key_bytes(), 0));
    }
  }
  handle->close();
  return ids;
}

Result<PersistentSavepoint, EngineError> load_savepoint(TableCatalog& system_catalog, SavepointId id,
                                                        std::shared_ptr<TransactionTracker> tracker) {
  SystemTableHandle handle = VORN_TRY(open_system_table(system_catalog, PERSISTENT_SAVEPOINTS));
  // Holds the result outside the scope, so that the view and the value guard are gone before
  // close() while the parsed record, or its error, outlives them.
  std::optional<Result<PersistentSavepoint, EngineError>> loaded;
  {
    const TreeView view = VORN_TRY(handle.tree().view());
    const std::array<uint8_t, 8> key = savepoint_key(id);
    const std::optional<ValueGuard> stored = VORN_TRY(view.get(key));
    if (!stored.has_value()) {
      // This return skips the explicit close(); the handle's destructor does the same work.
      return Err{EngineError::corrupt("Savepoint " + std::to_string(id.raw) + " is listed but not stored")};
    }
    loaded.emplace(SerializedSavepoint::from_bytes(stored->bytes(), std::move(tracker)));
  }
  handle.close();
  return std::move(*loaded);
}

}  // namespace vorn
