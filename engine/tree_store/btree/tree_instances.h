#pragma once

// The kinds of tree this system keeps, as the shapes every view, builder, scan and
// mutation takes: a key order and the fixed widths of keys and values.

#include "engine/tree_store/btree_base/allocator_state_key.h"
#include "engine/tree_store/btree_base/key_orders.h"
#include "engine/tree_store/btree_base/transaction_id_with_pagination.h"
#include "engine/tree_store/btree_base/tree_shape.h"

namespace vorn {

// Every collection's table: byte-string keys and values.
inline constexpr TreeShape COLLECTION_TREE{compare_bytes, std::nullopt, std::nullopt, true};
// The table catalogs: table names (UTF-8 text) to stored table definitions.
inline constexpr TreeShape TABLE_CATALOG_TREE{compare_str_keys, std::nullopt, std::nullopt};
// "allocator_state": 5-byte AllocatorStateKey keys.
inline constexpr TreeShape ALLOCATOR_STATE_TREE{AllocatorStateKey::compare, 5, std::nullopt};
// "data_pages_unreachable", "data_pages_allocated", "system_pages_unreachable": 16-byte
// TransactionIdWithPagination keys to PageList values.
inline constexpr TreeShape PAGE_LIST_TREE{TransactionIdWithPagination::compare, 16, std::nullopt};
// "persistent_savepoints": 8-byte SavepointId keys to serialised savepoints.
inline constexpr TreeShape PERSISTENT_SAVEPOINTS_TREE{compare_savepoint_ids, 8, std::nullopt};
// "next_savepoint_id": the unit key (no bytes, every two keys equal) to an 8-byte id.
inline constexpr TreeShape NEXT_SAVEPOINT_ID_TREE{compare_unit_keys, 0, 8};

}  // namespace vorn
