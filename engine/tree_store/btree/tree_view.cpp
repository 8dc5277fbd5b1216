#include "engine/tree_store/btree/tree_view.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "engine/base/internal_failure.h"
#include "engine/base/required.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "engine/tree_store/btree_base/tree_depth.h"
#include "engine/tree_store/btree_base/tree_page_read.h"

namespace vorn {
namespace {


uint8_t checked_type(std::span<const uint8_t> page) {
  const uint8_t type = page_type_of(page);
  VORN_CHECK(type == PAGE_TYPE_LEAF || type == PAGE_TYPE_BRANCH, UNREACHABLE_TEXT);
  return type;
}

uint8_t checked_type(const PageRef& page) { return checked_type(page.memory()); }

// `page` rebuilt from two whole words, as the calling convention passes it: built field
// by field, it goes to the stack in pieces and comes back as whole words, a load the
// processor cannot forward from those stores and waits for at every level.
PageNumber in_words(PageNumber page) {
  static_assert(sizeof(PageNumber) == 12 && std::is_trivially_copyable_v<PageNumber>);
  static_assert(offsetof(PageNumber, page_index) == 4 && offsetof(PageNumber, page_order) == 8);
  if constexpr (std::endian::native != std::endian::little) return page;
  const uint64_t low = uint64_t{page.region} | (uint64_t{page.page_index} << 32);
  const uint32_t high = page.page_order;
  PageNumber words;
  std::memcpy(static_cast<void*>(&words), &low, sizeof(low));
  std::memcpy(static_cast<char*>(static_cast<void*>(&words)) + sizeof(low), &high, sizeof(high));
  return words;
}

// Where a lookup goes from a page it searched: the child to descend into, or nowhere
// (the page was the leaf).
struct Below {
  bool descend = false;
  PageNumber page;
  Checksum checksum;
};

// One lookup's descent. The pages it visits are searched where the cache holds them, so
// no page is referenced but a found value's leaf, by the result.
class Lookup {
 public:
  // `found` receives the value: the caller's result itself, so that the guard is built
  // where it is returned rather than moved there.
  Lookup(PageManager& mem, const TreeShape& shape, CacheHint hint, std::span<const uint8_t> key,
         std::optional<ValueGuard>& found)
      : mem_(mem), shape_(shape), hint_(hint), key_(key), found_(found) {}

  // Searches one page; `hold()` makes the reference a found value keeps.
  template <class Hold>
  Below search(std::span<const uint8_t> bytes, const Hold& hold) {
    if (checked_type(bytes) == PAGE_TYPE_LEAF) {
      const LeafView leaf(bytes, shape_);
      if (leaf.num_pairs() == 0) return Below{};
      const KeySearch search = leaf.find_key(key_);
      if (search.found) {
        const PageRange value = required(leaf.value_span(search.index));
        found_.emplace(PageHolder(PageHolder::Cached{hold()}), value.start, value.length());
      }
      return Below{};
    }
    const BranchView branch(bytes, shape_);
    const ChildSearch child = branch.find_child(key_);
    return Below{true, in_words(child.page), branch.child_checksum(child.index)};
  }

  // Visits and searches the pages from `below`, at level `depth`, down to the leaf.
  Result<void, EngineError> descend(Below below, size_t depth) {
    for (; below.descend; ++depth) {
      check_tree_depth(depth);
      const PageNumber number = below.page;
      below = VORN_TRY(visit_tree_page(mem_, number, below.checksum, shape_, hint_,
                                       [&](const SharedPageBuffer& buffer, uint64_t offset) {
                                         return search(buffer.bytes(),
                                                       [&] { return PageRef(number, offset, buffer); });
                                       }));
    }
    return ok();
  }

 private:
  PageManager& mem_;
  const TreeShape& shape_;
  CacheHint hint_;
  std::span<const uint8_t> key_;
  std::optional<ValueGuard>& found_;
};

}  // namespace

Result<TreeView, EngineError> TreeView::open(std::optional<TreeRoot> tree_root, CacheHint hint,
                                             std::shared_ptr<TxnGuard> transaction_guard,
                                             std::shared_ptr<PageManager> mem, const TreeShape& shape) {
  std::optional<PageRef> root_page;
  if (tree_root.has_value())
    root_page = VORN_TRY(read_tree_page(*mem, tree_root->root, tree_root->checksum, shape, hint));
  return TreeView(tree_root, std::move(root_page), std::move(mem), std::move(transaction_guard), hint, shape);
}

Result<std::optional<ValueGuard>, EngineError> TreeView::get(std::span<const uint8_t> key) const {
  if (!root_page_.has_value()) return std::optional<ValueGuard>();
  return find_in_page(*root_page_, key);
}

Result<std::optional<EntryGuards>, EngineError> TreeView::first() const {
  if (!root_page_.has_value()) return std::optional<EntryGuards>();
  return std::optional<EntryGuards>(VORN_TRY(lowest_in_page(*root_page_)));
}

Result<std::optional<EntryGuards>, EngineError> TreeView::last() const {
  if (!root_page_.has_value()) return std::optional<EntryGuards>();
  return std::optional<EntryGuards>(VORN_TRY(highest_in_page(*root_page_)));
}

Result<TreeRange, EngineError> TreeView::range(KeyBound start, KeyBound end) const {
  return TreeRange::create(tree_root_, start, end, mem_, hint_, shape_);
}

Result<std::optional<ValueGuard>, EngineError> TreeView::find_in_page(const PageRef& page,
                                                                      std::span<const uint8_t> key) const {
  // The caller's page is searched where it is.
  Result<std::optional<ValueGuard>, EngineError> found{std::nullopt};
  Lookup lookup(*mem_, shape_, hint_, key, found.value());
  check_tree_depth(1);
  const Below below = lookup.search(page.memory(), [&] { return page; });
  VORN_TRY(lookup.descend(below, 2));
  return found;
}

Result<std::optional<ValueGuard>, EngineError> TreeView::lookup(PageManager& mem,
                                                                const std::optional<TreeRoot>& tree_root,
                                                                CacheHint hint, const TreeShape& shape,
                                                                std::span<const uint8_t> key) {
  Result<std::optional<ValueGuard>, EngineError> found{std::nullopt};
  if (!tree_root.has_value()) return found;
  Lookup lookup(mem, shape, hint, key, found.value());
  VORN_TRY(lookup.descend(Below{true, tree_root->root, tree_root->checksum}, 1));
  return found;
}

Result<EntryGuards, EngineError> TreeView::edge_in_page(PageRef page, bool highest) const {
  PageRef current = std::move(page);
  for (size_t depth = 1;; ++depth) {
    check_tree_depth(depth);
    if (checked_type(current) == PAGE_TYPE_LEAF) {
      const LeafView leaf(current.memory(), shape_);
      VORN_CHECK(leaf.num_pairs() > 0, NONE_UNWRAP_TEXT);
      const EntrySpans spans = required(leaf.entry_spans(highest ? leaf.num_pairs() - 1 : 0));
      ValueGuard key = ValueGuard::cached(current, spans.key.start, spans.key.length());
      return EntryGuards{std::move(key),
                         ValueGuard::cached(std::move(current), spans.value.start, spans.value.length())};
    }
    const BranchView branch(current.memory(), shape_);
    const size_t child = highest ? branch.num_keys() : 0;
    current =
        VORN_TRY(read_tree_page(*mem_, required(branch.child_at(child)), branch.child_checksum(child), shape_, hint_));
  }
}

Result<EntryGuards, EngineError> TreeView::lowest_in_page(PageRef page) const {
  return edge_in_page(std::move(page), false);
}

Result<EntryGuards, EngineError> TreeView::highest_in_page(PageRef page) const {
  return edge_in_page(std::move(page), true);
}

}  // namespace vorn
