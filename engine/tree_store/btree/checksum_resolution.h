#pragma once

// The commit-time pass over the pages the running write transaction wrote. Changed
// pages are referenced with CHECKSUM_PENDING while the transaction runs; here their real
// checksums are computed children first and written into their parents in place, so
// the cost follows the change, not the tree: a committed child keeps its stored checksum.
//
// Runs on the writer's thread, after the last change to the tree and with every value
// guard and page handle of it dropped (a page that is still shared cannot be edited and
// ends in an internal failure). At most one page per level is held for writing.

#include <cstdint>
#include <optional>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/page_store/checksum.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_number.h"
#include "engine/tree_store/page_store/tree_root.h"

namespace vorn {

// The checksum of `page` after every uncommitted page below it got its own written into
// its parent. REQUIRES: `page` is uncommitted. Errors: taking a page for writing, and
// Corrupt for a page the checksum functions refuse. A type byte other than leaf or
// branch, and a descent deeper than the depth cap, are internal failures.
Result<Checksum, EngineError> resolve_page_checksums(PageManager& mem, const TreeShape& shape,
                                                     PageNumber page);

// For a multimap table's tree (`shape` its own) whose nested trees have keys of
// `nested_key_width` and values of width 0: resolves every nested tree referenced from
// an uncommitted leaf, reached through uncommitted branches, and rewrites its reference
// in the leaf in place. Nothing for an empty tree or a committed root.
Result<void, EngineError> resolve_nested_tree_checksums(PageManager& mem, const TreeShape& shape,
                                                        const std::optional<TreeRoot>& root,
                                                        std::optional<uint32_t> nested_key_width);

}  // namespace vorn
