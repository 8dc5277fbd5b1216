/*
 * Forwards each typed change or lookup to a single WritableTree call and returns that call's
 * result unchanged, so errors and value guards come straight from the tree. No state is kept
 * between calls. Every kind of tree is passed as the same C++ type, so the caller must supply the
 * tree that belongs to the function.
 */
#include "engine/tree_store/typed_tree_changes.h"

#include <span>
#include <vector>

namespace vorn {

namespace {

// The span borrows the characters of `text` and must not outlive them. No terminator is included.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<std::optional<ValueGuard>, EngineError> insert_table_record(WritableTree& catalog, std::string_view name,
                                                                   const TableRecord& record) {
  const std::vector<uint8_t> stored = record.to_bytes();
  return catalog.insert(bytes_of(name), stored);
}

Result<std::optional<ValueGuard>, EngineError> remove_table_record(WritableTree& catalog, std::string_view name) {
  return catalog.remove(bytes_of(name));
}

Result<void, EngineError> overwrite_table_record(WritableTree& catalog, std::string_view name,
                                                 const TableRecord& record) {
  // The root and entry count lie in the record's fixed part, so changing them leaves the stored
  // size as it was. Only different type names can make the new record longer than the old one.
  const std::vector<uint8_t> stored = record.to_bytes();
  return catalog.overwrite_in_place(bytes_of(name), stored);
}

Result<WritableValueGuard, EngineError> reserve_page_list(WritableTree& page_lists,
                                                          const TransactionIdWithPagination& key, uint64_t length) {
  return page_lists.reserve_value(key.to_bytes(), length);
}

Result<std::optional<ValueGuard>, EngineError> remove_page_list(WritableTree& page_lists,
                                                                const TransactionIdWithPagination& key) {
  return page_lists.remove(key.to_bytes());
}

// `value` is passed on as it is, so it must already be in stored form. Insert, remove, overwrite
// and get all build the key with the same to_bytes, so they address the same entry.
Result<std::optional<ValueGuard>, EngineError> insert_allocator_state(WritableTree& state, const AllocatorStateKey& key,
                                                                      std::span<const uint8_t> value) {
  return state.insert(key.to_bytes(), value);
}

Result<std::optional<ValueGuard>, EngineError> remove_allocator_state(WritableTree& state,
                                                                      const AllocatorStateKey& key) {
  return state.remove(key.to_bytes());
}

Result<void, EngineError> overwrite_allocator_state(WritableTree& state, const AllocatorStateKey& key,
                                                    std::span<const uint8_t> value) {
  return state.overwrite_in_place(key.to_bytes(), value);
}

Result<std::optional<ValueGuard>, EngineError> get_allocator_state(const WritableTree& state,
                                                                   const AllocatorStateKey& key) {
  return state.get(key.to_bytes());
}

}  // namespace vorn
