#pragma once

// Multimap tables, as far as this engine keeps them sound: it never creates one, but a
// file may hold them, so their pages are visited when the allocators are rebuilt and when
// a table is deleted, their checksums are verified after a crash and finished when a
// transaction changed them. A multimap value is either inline (tag 1, no pages) or refers
// to a nested tree (tag 3, subtree_value.h) whose keys are the table's values (with the
// record's fixed value width) and whose values have width 0.

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree_iters/tree_page_walk.h"
#include "engine/tree_store/page_store/cache_hint.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/tree_root.h"
#include "engine/tree_store/table_tree.h"
#include "engine/tree_store/table_tree_base.h"

namespace vorn {

// Every page of one table of either kind, parents first, each with its path from the
// walked tree's root: a normal table's tree, or a multimap table's with the nested trees
// of each leaf right after it. Nothing without a root. A failed read ends the visit.
// Pages in `known_leaves` are visited without being read (see PageWalkContext).
Result<void, EngineError> visit_table_pages(const TableRecord& record, const std::shared_ptr<PageManager>& mem,
                                            CacheHint hint, const PageVisitor& visitor,
                                            const PageManager::PageSet* known_leaves = nullptr);
// The multimap branch of visit_table_pages.
Result<void, EngineError> visit_multimap_pages(const TableRecord& record, const std::shared_ptr<PageManager>& mem,
                                               CacheHint hint, const PageVisitor& visitor,
                                               const PageManager::PageSet* known_leaves = nullptr);

// True when the table's tree verifies against its root's checksum and every nested tree
// against the checksum its leaf holds; false at the first mismatch. Errors: page reads.
Result<bool, EngineError> check_multimap_table(const std::optional<TreeRoot>& root,
                                               std::optional<uint64_t> fixed_key_width,
                                               std::optional<uint64_t> fixed_value_width,
                                               const std::shared_ptr<PageManager>& mem, CacheHint hint);

// Computes the checksums the running transaction left pending: first the nested trees it
// changed (their references rewritten in place), then the table's own pages when its
// root is uncommitted. Returns the root with its final checksum. Allocates and frees no
// page.
Result<std::optional<TreeRoot>, EngineError> finalize_multimap_checksums(const std::optional<TreeRoot>& root,
                                                                         std::optional<uint64_t> fixed_key_width,
                                                                         std::optional<uint64_t> fixed_value_width,
                                                                         PageManager& mem);

// The catalog's view of the above.
const TableTreeOps& table_tree_ops();

}  // namespace vorn
