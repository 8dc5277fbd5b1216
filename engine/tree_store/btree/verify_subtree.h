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

// The leaves a verification found sound, for a later walk of the same commit, which can
// then mark them without reading them again.
using VerifiedLeaves = PageManager::PageSet;

// True when `page` hashes to `expected` and, for a branch, every child verifies against
// the checksum stored for it, depth-first, stopping at the first mismatch. False on a
// mismatch, a page the checksum functions call corrupt, a type byte other than leaf or
// branch, a page number that lies outside the store (refused before any read, so the
// cache is not failed by it and repair can try the other slot). An error only when a
// page read fails. A descent deeper than the depth cap is an internal failure; only
// branches whose checksums chain back onto themselves reach it.
//
// Pages the caches do not hold are read once each into a buffer per tree level and not
// cached: a verification reads the whole tree and keeps none of it. With `leaves`, every
// leaf that verified is added to it, also those of a tree that fails later on.
Result<bool, EngineError> verify_subtree(PageManager& mem, const TreeShape& shape, PageNumber page,
                                         Checksum expected, CacheHint hint, VerifiedLeaves* leaves = nullptr);

// verify_subtree's answer for a reader that verifies whole trees of a file (repair): the
// tree is read level by level, each level in file order, the pages the caches do not
// hold in long reads of the runs they lie in (a read call per run instead of per page),
// and nothing is cached. Pages a mismatch makes unreachable are not read, but pages
// after it in verify_subtree's order may have been. Only verify_subtree reports errors:
// when a long read fails, or a level names one page twice (which no tree this engine
// writes does), the tree is verified again by verify_subtree, so errors, and what the
// depth cap stops, come out exactly as from it.
Result<bool, EngineError> verify_subtree_in_file_order(PageManager& mem, const TreeShape& shape, PageNumber page,
                                                       Checksum expected, CacheHint hint, VerifiedLeaves* leaves);

}  // namespace vorn
