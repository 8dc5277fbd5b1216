#pragma once

// Write access to a value just inserted: the leaf that holds it, taken for writing, and
// the value's range in it. The caller fills the value in place and releases the guard
// before the next operation on the same tree; what it wrote is what the commit writes.
// No other handle on the leaf exists meanwhile, and the destructor gives the leaf back
// to the write buffer if release() was not called.

#include <cstdint>
#include <span>

#include "engine/tree_store/page_store/writable_page.h"

namespace vorn {

class WritableValueGuard {
 public:
  // A range past the end of the page (or one that overflows) is an internal failure.
  WritableValueGuard(WritablePage leaf_page, uint64_t offset, uint64_t byte_len);
  WritableValueGuard(WritableValueGuard&&) noexcept = default;
  WritableValueGuard& operator=(WritableValueGuard&&) = delete;

  uint64_t offset() const { return offset_; }
  uint64_t byte_len() const { return byte_len_; }
  PageNumber page_number() const { return leaf_page_.page_number(); }
  // The value's bytes; empty after release().
  std::span<const uint8_t> bytes() const;
  std::span<uint8_t> bytes_mut();

  // Gives the leaf back to the write buffer (WritablePage::release).
  void release() { leaf_page_.release(); }

 private:
  WritablePage leaf_page_;
  uint64_t offset_;
  uint64_t byte_len_;
};

}  // namespace vorn
