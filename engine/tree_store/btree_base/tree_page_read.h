#pragma once

// Reading a tree page against the checksum its reference (the parent's child slot, the
// table record or the commit slot) holds for it: the page cache checks the bytes when
// they come from storage, so a damaged page is reported as Corrupt instead of being read
// as data, and a page served from the cache costs nothing more. A reference that still
// holds CHECKSUM_PENDING names a page of the running write transaction, whose checksum
// is only computed at commit; its read is not checked.

#include <cstdint>
#include <optional>
#include <span>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/page_store/cache_hint.h"
#include "engine/tree_store/page_store/cached_file.h"
#include "engine/tree_store/page_store/checksum.h"
#include "engine/tree_store/page_store/page_check.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_number.h"
#include "engine/tree_store/page_store/page_ref.h"
#include "engine/tree_store/page_store/writable_page.h"

namespace vorn {

// The PageCheck::Verify of tree pages: check_page_checksum() with the check's context
// as the tree's shape.
Result<void, EngineError> verify_tree_page(const PageCheck& check, std::span<const uint8_t> bytes);

// The check of `page` against `expected` for a tree of `shape`, which must outlive it.
inline PageCheck tree_page_check(PageNumber page, const Checksum& expected, const TreeShape& shape) {
  return PageCheck{&verify_tree_page, &shape, page, expected};
}

// PageManager::read_page() of a page whose reference holds `expected`.
inline Result<PageRef, EngineError> read_tree_page(PageManager& mem, PageNumber page, const Checksum& expected,
                                                   const TreeShape& shape, CacheHint hint) {
  if (expected == CHECKSUM_PENDING) return mem.read_page(page, hint);
  const PageCheck check = tree_page_check(page, expected, shape);
  return mem.read_page(page, hint, &check);
}

// PageManager::visit_page() of a page whose reference holds `expected`.
template <class Visit>
auto visit_tree_page(PageManager& mem, PageNumber page, const Checksum& expected, const TreeShape& shape,
                     CacheHint hint, Visit&& visit) {
  if (expected == CHECKSUM_PENDING) return mem.visit_page(page, hint, nullptr, visit);
  const PageCheck check = tree_page_check(page, expected, shape);
  return mem.visit_page(page, hint, &check, visit);
}

// PageManager::read_or_take_page() of a page whose reference holds `expected`: a page
// taken from the write buffer is the running transaction's and is not checked.
inline Result<void, EngineError> read_or_take_tree_page(PageManager& mem, PageNumber page, const Checksum& expected,
                                                        const TreeShape& shape, TakeIf take_if,
                                                        std::optional<PageRef>& read,
                                                        std::optional<WritablePage>& taken) {
  if (expected == CHECKSUM_PENDING) return mem.read_or_take_page(page, take_if, read, taken);
  const PageCheck check = tree_page_check(page, expected, shape);
  return mem.read_or_take_page(page, take_if, read, taken, &check);
}

}  // namespace vorn
