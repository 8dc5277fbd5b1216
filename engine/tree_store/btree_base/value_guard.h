#pragma once

// A stored key or value handed out without copying: a PageHolder that keeps the bytes
// alive and the [offset, offset + byte_len) range of them that is the key or value.
//
// The remove-on-drop form is what a delete returns when it leaves the entry in a leaf of
// the running write transaction: it holds that leaf for writing and removes entry
// `position` from it when it is released. Its owner releases it right after the delete
// returns, before any other operation on the same tree, before the table is closed and
// before commit.
//
// Normal paths call release(), which may end in an internal failure. The destructor is
// the fallback and never throws: while an internal failure unwinds it only lets go of the
// holder; otherwise it does the removal, and if the removal cannot be done it leaves the
// leaf unreadable (type byte 0), so that the next reader or the commit reports the
// damage instead of serving an entry the root no longer counts.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/tree_store/btree_base/page_holder.h"
#include "engine/tree_store/page_store/page_ref.h"
#include "engine/tree_store/page_store/writable_page.h"

namespace vorn {

// The deferred removal of one leaf entry.
struct RemoveEntry {
  // The leaf's widths: the tree's key width and the guarded value type's width.
  std::optional<uint32_t> fixed_key_width;
  std::optional<uint32_t> fixed_value_width;
  uint64_t position = 0;
  friend bool operator==(const RemoveEntry&, const RemoveEntry&) = default;
};

class ValueGuard {
 public:
  // A plain guard on [offset, offset + byte_len) of the holder's bytes; a range past the
  // end of the buffer (or one that overflows) is an internal failure.
  ValueGuard(PageHolder holder, uint64_t offset, uint64_t byte_len);
  // A guard on [offset, offset + byte_len) of a cached page.
  static ValueGuard cached(PageRef page, uint64_t offset, uint64_t byte_len);
  // A guard on a copy of `bytes`.
  static ValueGuard owned_copy(std::span<const uint8_t> bytes);
  // The remove-on-drop form: guards the removed value inside `leaf` and removes the
  // entry from it when released.
  static ValueGuard remove_on_drop(WritablePage leaf, uint64_t offset, uint64_t byte_len,
                                   RemoveEntry action);

  // Inline, as the destructor and bytes(): a lookup's guard is moved several times on its
  // way to the caller, and only the remove-on-drop form has work to do out of line.
  ValueGuard(ValueGuard&& other) noexcept
      : on_drop_(other.on_drop_),
        holder_(std::move(other.holder_)),
        offset_(other.offset_),
        byte_len_(other.byte_len_),
        released_(other.released_) {
    // The moved-from guard owns nothing any more, so its destructor must not act.
    other.on_drop_.reset();
    other.released_ = true;
  }
  // Drops this guard as its destructor would, then takes over `other`.
  ValueGuard& operator=(ValueGuard&& other) noexcept;
  ValueGuard(const ValueGuard&) = delete;
  ValueGuard& operator=(const ValueGuard&) = delete;
  ~ValueGuard() {
    if (on_drop_.has_value()) drop_quietly();
  }

  // The guarded bytes. Empty after release().
  std::span<const uint8_t> bytes() const {
    if (released_) return {};
    return holder_.memory().subspan(offset_, byte_len_);
  }
  uint64_t offset() const { return offset_; }
  uint64_t byte_len() const { return byte_len_; }
  const PageHolder& holder() const { return holder_; }
  const std::optional<RemoveEntry>& on_drop() const { return on_drop_; }

  // Runs the removal, if any, then lets go of the holder (a writable leaf goes back to
  // the write buffer). Internal failures: the leaf buffer is shared, is not a leaf, or
  // the entry cannot be removed (LeafEditor::remove_pair). A second call does nothing.
  void release();

 private:
  ValueGuard(std::optional<RemoveEntry> on_drop, PageHolder holder, uint64_t offset, uint64_t byte_len);
  void drop_quietly() noexcept;

  std::optional<RemoveEntry> on_drop_;
  PageHolder holder_;
  uint64_t offset_;
  uint64_t byte_len_;
  bool released_ = false;
};

}  // namespace vorn
