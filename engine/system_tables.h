#pragma once

// The six system tables of the system catalog, their handles, and the persistent
// savepoints read back from them at open.
//
//   "data_pages_unreachable"    (id, chunk) -> PageList  pages of data trees a commit stopped using
//   "data_pages_allocated"      (id, chunk) -> PageList  pages a commit allocated while savepoints existed
//   "system_pages_unreachable"  (id, chunk) -> PageList  pages of system trees given up by a deferred
//                                                        commit or the allocator-state save
//   "allocator_state"           AllocatorStateKey -> bytes, saved by the last commit at close
//   "persistent_savepoints"     SavepointId -> 50-byte SerializedSavepoint
//   "next_savepoint_id"         () -> SavepointId
//
// This engine never creates a persistent savepoint: a file it wrote keeps the last two
// empty or absent, but a file that holds them is read correctly.
//
// A SystemTableHandle is opened, used and dropped while its caller holds the write
// transaction's system-table mutex: it points into the system catalog that mutex guards.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree/tree_instances.h"
#include "engine/tree_store/btree/writable_tree.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/savepoint.h"
#include "engine/tree_store/page_store/transaction_id.h"
#include "engine/tree_store/page_store/tree_root.h"
#include "engine/tree_store/table_tree.h"
#include "engine/tree_store/table_tree_base.h"
#include "engine/tree_store/types.h"

namespace vorn {

class TransactionTracker;

inline constexpr SystemTableDefinition DATA_PAGES_UNREACHABLE{
    "data_pages_unreachable", TRANSACTION_ID_WITH_PAGINATION_TYPE, PAGE_LIST_TYPE, PAGE_LIST_TREE};
inline constexpr SystemTableDefinition DATA_PAGES_ALLOCATED{
    "data_pages_allocated", TRANSACTION_ID_WITH_PAGINATION_TYPE, PAGE_LIST_TYPE, PAGE_LIST_TREE};
inline constexpr SystemTableDefinition SYSTEM_PAGES_UNREACHABLE{
    "system_pages_unreachable", TRANSACTION_ID_WITH_PAGINATION_TYPE, PAGE_LIST_TYPE, PAGE_LIST_TREE};
inline constexpr SystemTableDefinition ALLOCATOR_STATE{"allocator_state", ALLOCATOR_STATE_KEY_TYPE, BYTES_TYPE,
                                                       ALLOCATOR_STATE_TREE};
inline constexpr SystemTableDefinition PERSISTENT_SAVEPOINTS{
    "persistent_savepoints", SAVEPOINT_ID_TYPE, SERIALIZED_SAVEPOINT_TYPE, PERSISTENT_SAVEPOINTS_TREE};
inline constexpr SystemTableDefinition NEXT_SAVEPOINT_ID{"next_savepoint_id", UNIT_TYPE, SAVEPOINT_ID_TYPE,
                                                         NEXT_SAVEPOINT_ID_TREE};

// All six, in the order above.
inline constexpr const SystemTableDefinition* SYSTEM_TABLES[] = {
    &DATA_PAGES_UNREACHABLE, &DATA_PAGES_ALLOCATED, &SYSTEM_PAGES_UNREACHABLE,
    &ALLOCATOR_STATE,        &PERSISTENT_SAVEPOINTS, &NEXT_SAVEPOINT_ID};

// The text a system-table record that fails its check is reported under, as Corrupt.
inline constexpr std::string_view SYSTEM_TABLE_CORRUPTED = "Internal error. System table is corrupted";

// A persistent savepoint read back from "persistent_savepoints". It holds the tracker,
// but releasing it never removes the savepoint's registration there: engine open
// registers it (add_savepoint) and it stays registered while the tracker lives.
struct PersistentSavepoint {
  static constexpr uint8_t VERSION = 3;

  uint8_t version = VERSION;
  SavepointId id;
  // The commit the savepoint keeps.
  TransactionId transaction_id;
  std::optional<TreeRoot> data_root;
  std::shared_ptr<TransactionTracker> tracker;
};

// The 50-byte stored savepoint: version (1, always 3), savepoint id (8), transaction
// id (8), data root present (1: 0 or 1), data root (32, read only when present).
struct SerializedSavepoint {
  static constexpr size_t SIZE = 50;

  // The record comes from the file: another length, version or presence byte is
  // Corrupt.
  static Result<PersistentSavepoint, EngineError> from_bytes(std::span<const uint8_t> bytes,
                                                             std::shared_ptr<TransactionTracker> tracker);
  static std::array<uint8_t, SIZE> to_bytes(const PersistentSavepoint& savepoint);
};

// A write transaction's writable handle on one system table. Its tree shares the system
// catalog's guard, page manager and freed-page list, and has an Inactive tracker of its
// own: pages allocated for system tables are not tracked. Closing it stages its root
// and entry count in the system catalog, which writes it at commit.
class SystemTableHandle {
 public:
  SystemTableHandle(SystemTableHandle&& other) noexcept;
  SystemTableHandle& operator=(SystemTableHandle&&) = delete;
  // Stages the root unless close() did or an internal failure is unwinding.
  ~SystemTableHandle();

  // Stages the root and length in the system catalog when the tree's root differs from
  // the one it was opened over (an unchanged root is what the catalog already answers
  // with); afterwards the handle only releases its parts.
  void close();

  const std::string& name() const { return name_; }
  WritableTree& tree() { return tree_; }
  const WritableTree& tree() const { return tree_; }

 private:
  friend Result<SystemTableHandle, EngineError> open_system_table(TableCatalog&, const SystemTableDefinition&);
  friend Result<std::optional<SystemTableHandle>, EngineError> find_system_table(TableCatalog&,
                                                                                const SystemTableDefinition&);
  SystemTableHandle(TableCatalog& catalog, const SystemTableDefinition& table, std::optional<TreeRoot> root);

  WritableTree tree_;
  std::string name_;
  std::optional<TreeRoot> opened_root_;
  // Null once closed or moved from.
  TableCatalog* catalog_;
  std::shared_ptr<TxnGuard> transaction_guard_;
};

// Opens system table `table` of the system catalog for writing, creating its record
// when absent; a root the transaction staged wins over the stored one. A stored record
// that does not match the definition is Corrupt "Internal error. System table is
// corrupted: {table error}"; storage failures pass through. A failed creation leaves
// the catalog marked changed part-way.
Result<SystemTableHandle, EngineError> open_system_table(TableCatalog& system_catalog,
                                                         const SystemTableDefinition& table);
// open_system_table of a table that is only looked into: none when absent, and nothing
// is created, so that a read allocates no page.
Result<std::optional<SystemTableHandle>, EngineError> find_system_table(TableCatalog& system_catalog,
                                                                       const SystemTableDefinition& table);

// The savepoint reads of engine open, over the system catalog of its write transaction
// (the caller holds that transaction's system-table mutex). Each creates its table when
// absent, as opening it for writing does.

// The stored "next_savepoint_id", if any.
Result<std::optional<SavepointId>, EngineError> stored_next_savepoint(TableCatalog& system_catalog);
// The ids in "persistent_savepoints", ascending.
Result<std::vector<SavepointId>, EngineError> list_savepoints(TableCatalog& system_catalog);
// The stored savepoint `id`, which list_savepoints returned in the same transaction
// (its absence is Corrupt: the table changed under the reader).
Result<PersistentSavepoint, EngineError> load_savepoint(TableCatalog& system_catalog, SavepointId id,
                                                        std::shared_ptr<TransactionTracker> tracker);

}  // namespace vorn
