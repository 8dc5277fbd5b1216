#pragma once

// Checks a stored tree against the checksum its parent (or its root) holds for it, as
// engine open does after an unclean shutdown and as repair does before choosing a
// commit slot.

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/page_store/cache_hint.h"
#include "engine/tree_store/page_store/checksum.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_number.h"

namespace vorn {

// True when `page` hashes to `expected` and, for a branch, every child verifies against
// the checksum stored for it, depth-first, stopping at the first mismatch. False on a
// mismatch, a page the checksum functions call corrupt, a type byte other than leaf or
// branch, a page number that lies outside the store (refused before any read, so the
// cache is not failed by it and repair can try the other slot). An error only when a
// page read fails. A descent deeper than the depth cap is an internal failure; only
// branches whose checksums chain back onto themselves reach it.
Result<bool, EngineError> verify_subtree(PageManager& mem, const TreeShape& shape, PageNumber page,
                                         Checksum expected, CacheHint hint);

}  // namespace vorn
