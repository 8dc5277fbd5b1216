#pragma once

// The handles through which a transaction uses one table: a writable Table inside a
// write transaction, a read-only TableView inside a read transaction. Both keep their
// transaction registered through its TxnGuard.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree/tree_view.h"
#include "engine/tree_store/btree/writable_tree.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/btree_base/value_guard.h"
#include "engine/tree_store/btree_iters/key_bound.h"
#include "engine/tree_store/btree_iters/tree_range.h"
#include "engine/tree_store/page_store/cache_hint.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/tree_root.h"
#include "engine/tree_store/table_error.h"

namespace vorn {

class TxnGuard;
struct TxnDataSide;

// The entry size limits, tested in this order: a value longer than MAX_PART_LENGTH, a key
// longer than MAX_PART_LENGTH, then both together longer than MAX_ENTRY_LENGTH, each
// refused with TooLarge carrying the length that broke it. A length equal to its limit
// passes.
inline constexpr uint64_t MAX_PART_LENGTH = 0xC0000000;
inline constexpr uint64_t MAX_ENTRY_LENGTH = 0xF0000000;
Result<void, EngineError> check_entry_lengths(uint64_t key_length, uint64_t value_length);

// A collection table opened in a write transaction (WriteTxn::open_table). Its changes
// rewrite only its own root; closing it stages that root and its entry count in the
// transaction's data catalog, which commit writes out. While it is open the transaction
// refuses a second open and a deletion of the same name.
//
// Release every ValueGuard it handed out before the next change, before close and before
// commit: a remove may leave its entry in the leaf until its guard goes. Close every
// table before the transaction commits or aborts; a table left open after that stages
// into a finished transaction, which nothing reads again.
//
// A change that fails after it began to rewrite pages marks the transaction failed, so
// that its commit rolls it back instead of writing half a change; a refusal by the size
// limits changes nothing and marks nothing.
class Table {
 public:
  Table(Table&& other) noexcept;
  Table& operator=(Table&&) = delete;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  // Closes the table unless close() did. While an internal failure unwinds, or when the
  // transaction's table lock is poisoned, nothing is staged: the transaction cannot
  // commit then anyway.
  ~Table();

  const std::string& name() const { return name_; }
  // The number of entries, as the current root holds it.
  uint64_t len() const;
  const std::optional<TreeRoot>& tree_root() const { return tree_.tree_root(); }

  // Inserts or replaces; the guard on the replaced value, none for a new key.
  Result<std::optional<ValueGuard>, EngineError> insert(std::span<const uint8_t> key, std::span<const uint8_t> value);
  // The guard on the removed value, none when the key was absent.
  Result<std::optional<ValueGuard>, EngineError> remove(std::span<const uint8_t> key);
  Result<std::optional<ValueGuard>, EngineError> get(std::span<const uint8_t> key) const;

  // Stages the root in the transaction's catalog and ends the handle; a second call does
  // nothing. InternalFailure when the transaction does not know the table as open or its
  // table lock is poisoned. Without memory for the staged root, the transaction is marked
  // failed (with OutOfMemory), so that its commit rolls back rather than drop the change.
  void close();

 private:
  friend class WriteTxn;
  Table(std::string name, WritableTree tree, std::shared_ptr<TxnDataSide> data_side);

  // Records the failure of a change that may have rewritten pages.
  template <class T>
  Result<T, EngineError> note_failure(Result<T, EngineError> result);

  std::string name_;
  WritableTree tree_;
  // Null once closed or moved from.
  std::shared_ptr<TxnDataSide> data_side_;
};

// A read-only table: a tree view over the table's root as its transaction saw it.
class TableView {
 public:
  // Reads the root page when there is one; a read failure is TableError::Engine, and the
  // guard reference goes with the handle.
  static Result<TableView, TableError> open(std::string name, std::optional<TreeRoot> tree_root,
                                            const TreeShape& shape, CacheHint hint,
                                            std::shared_ptr<TxnGuard> transaction_guard,
                                            std::shared_ptr<PageManager> mem);

  const std::string& name() const { return name_; }
  uint64_t len() const;
  const TreeView& tree() const { return tree_; }
  // The transaction's registration, for a scan that outlives this handle.
  const std::shared_ptr<TxnGuard>& transaction_guard() const { return transaction_guard_; }

  Result<std::optional<ValueGuard>, EngineError> get(std::span<const uint8_t> key) const { return tree_.get(key); }
  Result<std::optional<EntryGuards>, EngineError> first() const { return tree_.first(); }
  Result<std::optional<EntryGuards>, EngineError> last() const { return tree_.last(); }
  Result<TreeRange, EngineError> range(KeyBound start, KeyBound end) const { return tree_.range(start, end); }

 private:
  TableView(std::string name, TreeView tree, std::shared_ptr<TxnGuard> transaction_guard)
      : name_(std::move(name)), tree_(std::move(tree)), transaction_guard_(std::move(transaction_guard)) {}

  std::string name_;
  TreeView tree_;
  std::shared_ptr<TxnGuard> transaction_guard_;
};

}  // namespace vorn
