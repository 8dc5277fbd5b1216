/*
 * Keeps a value's bytes alive as a range inside a PageHolder and can remove the leaf entry behind
 * them when the guard ends. A guard ends once: through release(), which lets failures reach the
 * caller, or through drop_quietly(), which swallows an InternalFailure from the removal. Both test
 * and set released_, so whichever runs second does nothing.
 */
#include "engine/tree_store/btree_base/value_guard.h"

#include <exception>

#include "engine/base/internal_failure.h"
#include "engine/tree_store/btree_base/leaf_editor.h"
#include "engine/tree_store/btree_base/page_bytes.h"
#include "engine/tree_store/btree_base/page_type.h"

namespace vorn {
namespace {

void remove_entry(WritablePage& leaf, const RemoveEntry& action) {
  const std::span<uint8_t> bytes = leaf.memory_mut();
  VORN_CHECK(!bytes.empty() && bytes[0] == PAGE_TYPE_LEAF, UNREACHABLE_TEXT);
  // Removal goes by position, so the shape needs the column widths but no key order.
  LeafEditor editor(bytes, TreeShape{nullptr, action.fixed_key_width, action.fixed_value_width});
  editor.remove_pair(action.position);
}

PageHolder empty_holder() { return PageHolder(PageHolder::Owned{}); }

}  // namespace

ValueGuard::ValueGuard(std::optional<RemoveEntry> on_drop, PageHolder holder, uint64_t offset,
                       uint64_t byte_len)
    : on_drop_(on_drop), holder_(std::move(holder)), offset_(offset), byte_len_(byte_len) {
  // Read from the member, because the `holder` parameter has already been moved from.
  const uint64_t length = holder_.memory().size();
  // Comparing against length - offset avoids a wrapping sum: offset 10 with a byte_len of 2^64 - 1
  // would add up to 9 and seem to fit.
  VORN_CHECK(offset <= length && byte_len <= length - offset, "range end index out of range for slice");
  VORN_CHECK(!on_drop_.has_value() || holder_.kind() == PageHolder::Kind::Writable,
             UNREACHABLE_TEXT);
}

ValueGuard::ValueGuard(PageHolder holder, uint64_t offset, uint64_t byte_len)
    : ValueGuard(std::nullopt, std::move(holder), offset, byte_len) {}

ValueGuard ValueGuard::cached(PageRef page, uint64_t offset, uint64_t byte_len) {
  return ValueGuard(PageHolder(PageHolder::Cached{std::move(page)}), offset, byte_len);
}

ValueGuard ValueGuard::owned_copy(std::span<const uint8_t> bytes) {
  return ValueGuard(PageHolder(PageHolder::Owned{std::vector<uint8_t>(bytes.begin(), bytes.end())}), 0,
                    bytes.size());
}

ValueGuard ValueGuard::remove_on_drop(WritablePage leaf, uint64_t offset, uint64_t byte_len,
                                      RemoveEntry action) {
  return ValueGuard(action, PageHolder(PageHolder::Writable{std::move(leaf)}), offset, byte_len);
}

ValueGuard& ValueGuard::operator=(ValueGuard&& other) noexcept {
  if (this != &other) {
    // Must come first: the old guard's pending removal needs its own page and action, which the
    // lines below overwrite.
    drop_quietly();
    on_drop_ = other.on_drop_;
    holder_ = std::move(other.holder_);
    offset_ = other.offset_;
    byte_len_ = other.byte_len_;
    released_ = other.released_;
    other.on_drop_.reset();
    // Its holder has been emptied, so `other` must not try to remove or release anything later.
    other.released_ = true;
  }
  return *this;
}

void ValueGuard::release() {
  if (released_) return;
  // Set before the work, so a removal that fails here is not attempted again when the guard is
  // dropped.
  released_ = true;
  if (on_drop_.has_value()) {
    const RemoveEntry action = *on_drop_;
    on_drop_.reset();
    // The entry has to go while the page is still held, because the next step gives its bytes back
    // to the write buffer.
    remove_entry(*holder_.writable_page(), action);
  }
  holder_.release();
  // PageHolder::release() acts only on a writable page; replacing the holder is what frees a
  // cached reference, a copy or a detached buffer now.
  holder_ = empty_holder();
}

void ValueGuard::drop_quietly() noexcept {
  if (released_) return;
  released_ = true;
  if (!on_drop_.has_value()) return;
  const RemoveEntry action = *on_drop_;
  on_drop_.reset();
  // While unwinding the transaction is about to be rolled back; the leaf is left as it is.
  if (std::uncaught_exceptions() > 0) return;
  WritablePage& leaf = *holder_.writable_page();
  // An exception leaving this noexcept function would end the process.
  try {
    remove_entry(leaf, action);
  } catch (const InternalFailure&) {
    // The failed removal may have left the leaf half edited. Type byte 0 is neither leaf nor
    // branch, so check_page_checksum() reports such a page as corrupt.
    if (leaf.holds_page() && !leaf.memory().empty()) {
      try {
        leaf.memory_mut()[0] = 0;
      } catch (const InternalFailure&) {
        // A shared buffer cannot be marked; nobody can share a page held for writing.
      }
    }
  }
}

}  // namespace vorn
