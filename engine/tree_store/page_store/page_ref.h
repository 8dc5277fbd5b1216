#pragma once

// A shared read-only handle on a cached page: the page's file offset and its buffer.
// Cheap to copy (one atomic increment); the bytes stay alive while any copy does. Drop
// every PageRef of a page before taking that page for writing.

#include <cstdint>
#include <span>

#include "engine/tree_store/page_store/page_buffer.h"

namespace vorn {

class PageRef {
 public:
  PageRef(uint64_t offset, SharedPageBuffer buffer) : buffer_(std::move(buffer)), offset_(offset) {}

  uint64_t offset() const { return offset_; }
  uint64_t length() const { return buffer_.size(); }
  std::span<const uint8_t> memory() const { return buffer_.bytes(); }
  const SharedPageBuffer& buffer() const { return buffer_; }

 private:
  SharedPageBuffer buffer_;
  uint64_t offset_;
};

}  // namespace vorn
