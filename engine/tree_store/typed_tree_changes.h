#pragma once

// The typed changes of the engine's own trees. Each only turns its key and value into
// their stored bytes and runs the one generic WritableTree change: the tree kinds differ
// in their TreeShape (tree_instances.h), never in the algorithm.
//
//   table catalog    table names (UTF-8, compare_str_keys), stored TableRecords
//   page list        16-byte TransactionIdWithPagination keys, PageList values
//   allocator state  5-byte AllocatorStateKey keys, allocator state bytes

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree/writable_tree.h"
#include "engine/tree_store/btree_base/allocator_state_key.h"
#include "engine/tree_store/btree_base/transaction_id_with_pagination.h"
#include "engine/tree_store/btree_base/value_guard.h"
#include "engine/tree_store/btree_base/writable_value_guard.h"
#include "engine/tree_store/table_tree_base.h"

namespace vorn {

// Table catalogs. The record is turned into its stored bytes before the tree changes.
Result<std::optional<ValueGuard>, EngineError> insert_table_record(WritableTree& catalog, std::string_view name,
                                                                   const TableRecord& record);
Result<std::optional<ValueGuard>, EngineError> remove_table_record(WritableTree& catalog, std::string_view name);
// The stored record must be at least as long as the new one.
Result<void, EngineError> overwrite_table_record(WritableTree& catalog, std::string_view name,
                                                 const TableRecord& record);

// Page lists: a zero-filled value of `length` bytes for the caller to fill in place.
Result<WritableValueGuard, EngineError> reserve_page_list(WritableTree& page_lists,
                                                          const TransactionIdWithPagination& key, uint64_t length);
Result<std::optional<ValueGuard>, EngineError> remove_page_list(WritableTree& page_lists,
                                                                const TransactionIdWithPagination& key);

// The allocator state.
Result<std::optional<ValueGuard>, EngineError> insert_allocator_state(WritableTree& state, const AllocatorStateKey& key,
                                                                      std::span<const uint8_t> value);
Result<std::optional<ValueGuard>, EngineError> remove_allocator_state(WritableTree& state,
                                                                      const AllocatorStateKey& key);
Result<void, EngineError> overwrite_allocator_state(WritableTree& state, const AllocatorStateKey& key,
                                                    std::span<const uint8_t> value);
Result<std::optional<ValueGuard>, EngineError> get_allocator_state(const WritableTree& state,
                                                                   const AllocatorStateKey& key);

}  // namespace vorn
