#pragma once

// A read-only B-tree over one TreeRoot: point lookups, the first and last entry, and the
// starting point of range scans. The root page is read once when the view opens; each
// lookup then visits one page per level below it in the page cache, taking no reference
// on the pages it passes through, and copies no key or value byte: results are guards
// sharing the leaf's buffer. Every page that comes
// from storage is checked against the checksum its reference holds (the parent's child
// slot, or the tree root's for the root page): a damaged page is a Corrupt error, never
// data. Pages of the running transaction, still referenced with CHECKSUM_PENDING, are
// not checked; damage the check cannot see (in such a page, or a descent deeper than the
// depth cap) is an internal failure. A failed page read comes back as the page manager's
// error with the view still usable.
//
// A view is used by one thread at a time and holds no lock between calls. It keeps its
// transaction registered through the TxnGuard it holds.

#include <memory>
#include <optional>
#include <span>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/btree_base/value_guard.h"
#include "engine/tree_store/btree_iters/key_bound.h"
#include "engine/tree_store/btree_iters/tree_range.h"
#include "engine/tree_store/page_store/cache_hint.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_ref.h"
#include "engine/tree_store/page_store/tree_root.h"

namespace vorn {

// Held only as an opaque shared reference: the tree keeps its transaction registered.
class TxnGuard;

// The key and value of one entry, both sharing its leaf.
struct EntryGuards {
  ValueGuard key;
  ValueGuard value;
};

class TreeView {
 public:
  // Reads the root page when there is a root; a read error gives the handles back and is
  // returned.
  static Result<TreeView, EngineError> open(std::optional<TreeRoot> tree_root, CacheHint hint,
                                            std::shared_ptr<TxnGuard> transaction_guard,
                                            std::shared_ptr<PageManager> mem, const TreeShape& shape);

  // The value stored under `key` (in its stored form), if any.
  Result<std::optional<ValueGuard>, EngineError> get(std::span<const uint8_t> key) const;
  // The entry with the lowest (highest) key, if the tree has one.
  Result<std::optional<EntryGuards>, EngineError> first() const;
  Result<std::optional<EntryGuards>, EngineError> last() const;
  // A scan over this tree with the view's page manager and hint.
  Result<TreeRange, EngineError> range(KeyBound start, KeyBound end) const;

  // get() over the tree at `tree_root` without a view, for a caller that looks up once:
  // the root page is visited as the pages below it are, and nothing is referenced but a
  // found value's leaf.
  static Result<std::optional<ValueGuard>, EngineError> lookup(PageManager& mem,
                                                               const std::optional<TreeRoot>& tree_root,
                                                               CacheHint hint, const TreeShape& shape,
                                                               std::span<const uint8_t> key);

  // The lookup below `page`, which the caller keeps.
  Result<std::optional<ValueGuard>, EngineError> find_in_page(const PageRef& page,
                                                              std::span<const uint8_t> key) const;
  // The lowest (highest) entry below `page`, taking over the caller's reference.
  Result<EntryGuards, EngineError> lowest_in_page(PageRef page) const;
  Result<EntryGuards, EngineError> highest_in_page(PageRef page) const;

  const std::optional<TreeRoot>& tree_root() const { return tree_root_; }
  const std::optional<PageRef>& root_page() const { return root_page_; }
  const std::shared_ptr<PageManager>& mem() const { return mem_; }
  CacheHint hint() const { return hint_; }
  const TreeShape& shape() const { return shape_; }

 private:
  TreeView(std::optional<TreeRoot> tree_root, std::optional<PageRef> root_page, std::shared_ptr<PageManager> mem,
           std::shared_ptr<TxnGuard> transaction_guard, CacheHint hint, const TreeShape& shape)
      : tree_root_(tree_root),
        root_page_(std::move(root_page)),
        mem_(std::move(mem)),
        transaction_guard_(std::move(transaction_guard)),
        hint_(hint),
        shape_(shape) {}

  Result<EntryGuards, EngineError> edge_in_page(PageRef page, bool highest) const;

  std::optional<TreeRoot> tree_root_;
  std::optional<PageRef> root_page_;
  std::shared_ptr<PageManager> mem_;
  std::shared_ptr<TxnGuard> transaction_guard_;
  CacheHint hint_;
  TreeShape shape_;
};

}  // namespace vorn
