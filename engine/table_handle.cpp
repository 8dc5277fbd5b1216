#include "engine/table_handle.h"

#include <exception>
#include <new>
#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/txn_sides.h"

namespace vorn {

namespace {

constexpr const char* TABLE_CLOSED = "assertion failed: table handle is open";
constexpr const char* NOT_OPEN = "assertion failed: self.open_tables.remove(name).is_some()";

uint64_t root_length(const std::optional<TreeRoot>& root) { return root.has_value() ? root->length : 0; }

}  // namespace

Result<void, EngineError> check_entry_lengths(uint64_t key_length, uint64_t value_length) {
  if (value_length > MAX_PART_LENGTH) return Err{EngineError::too_large(value_length)};
  if (key_length > MAX_PART_LENGTH) return Err{EngineError::too_large(key_length)};
  // Both are at most MAX_PART_LENGTH here, so the sum cannot overflow.
  if (key_length + value_length > MAX_ENTRY_LENGTH) return Err{EngineError::too_large(key_length + value_length)};
  return ok();
}

Table::Table(std::string name, WritableTree tree, std::shared_ptr<TxnDataSide> data_side)
    : name_(std::move(name)), tree_(std::move(tree)), data_side_(std::move(data_side)) {}

Table::Table(Table&& other) noexcept
    : name_(std::move(other.name_)), tree_(std::move(other.tree_)), data_side_(std::move(other.data_side_)) {}

Table::~Table() {
  if (data_side_ == nullptr || std::uncaught_exceptions() > 0) return;
  auto locked = data_side_->tables.lock();
  if (locked.is_err()) return;
  auto tables = locked.take_value();
  if (tables->open_tables.erase(name_) != 1) {
    tables.poison();
    return;
  }
  // Staging reads the page manager's page set; a failure below that cannot leave a
  // destructor, so it is recorded as the poisoned table lock for the next user to report.
  // A want of memory for the staged root is no such failure, but the root is not staged:
  // the transaction is marked failed, so that its commit does not drop the change.
  try {
    tables->catalog.stage_root(name_, tree_.tree_root(), root_length(tree_.tree_root()));
  } catch (const InternalFailure&) {
    tables.poison();
  } catch (const std::bad_alloc&) {
    data_side_->note_failure(EngineError::out_of_memory(std::nullopt));
  }
}

uint64_t Table::len() const { return root_length(tree_.tree_root()); }

template <class T>
Result<T, EngineError> Table::note_failure(Result<T, EngineError> result) {
  if (result.is_err()) data_side_->note_failure(result.error());
  return result;
}

Result<std::optional<ValueGuard>, EngineError> Table::insert(std::span<const uint8_t> key,
                                                             std::span<const uint8_t> value) {
  VORN_CHECK(data_side_ != nullptr, TABLE_CLOSED);
  VORN_TRY(check_entry_lengths(key.size(), value.size()));
  return note_failure(tree_.insert(key, value));
}

Result<std::optional<ValueGuard>, EngineError> Table::remove(std::span<const uint8_t> key) {
  VORN_CHECK(data_side_ != nullptr, TABLE_CLOSED);
  return note_failure(tree_.remove(key));
}

Result<std::optional<ValueGuard>, EngineError> Table::get(std::span<const uint8_t> key) const {
  VORN_CHECK(data_side_ != nullptr, TABLE_CLOSED);
  return tree_.get(key);
}

void Table::close() {
  if (data_side_ == nullptr) return;
  const std::shared_ptr<TxnDataSide> data_side = std::move(data_side_);
  auto tables = lock_or_fail(data_side->tables);
  VORN_CHECK(tables->open_tables.erase(name_) == 1, NOT_OPEN);
  // As in the destructor, a root left unstaged for want of memory fails the transaction.
  try {
    tables->catalog.stage_root(name_, tree_.tree_root(), root_length(tree_.tree_root()));
  } catch (const std::bad_alloc&) {
    data_side->note_failure(EngineError::out_of_memory(std::nullopt));
  }
}

Result<TableView, TableError> TableView::open(std::string name, std::optional<TreeRoot> tree_root,
                                              const TreeShape& shape, CacheHint hint,
                                              std::shared_ptr<TxnGuard> transaction_guard,
                                              std::shared_ptr<PageManager> mem) {
  TreeView tree = VORN_TRY(TreeView::open(tree_root, hint, transaction_guard, std::move(mem), shape));
  return TableView(std::move(name), std::move(tree), std::move(transaction_guard));
}

uint64_t TableView::len() const { return root_length(tree_.tree_root()); }

}  // namespace vorn
