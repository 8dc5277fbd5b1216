#pragma once

// A shared read-only handle on a cached page: the page's number, its file offset and
// its buffer.
// Cheap to copy (one atomic increment); the bytes stay alive while any copy does. Drop
// every PageRef of a page before taking that page for writing.

#include <cstdint>
#include <span>

#include "engine/tree_store/page_store/page_buffer.h"
#include "engine/tree_store/page_store/page_number.h"

namespace vorn {

class PageRef {
 public:
  PageRef(PageNumber page_number, uint64_t offset, SharedPageBuffer buffer)
      : buffer_(std::move(buffer)), offset_(offset), page_number_(page_number) {}

  PageNumber page_number() const { return page_number_; }
  uint64_t offset() const { return offset_; }
  uint64_t length() const { return buffer_.size(); }
  std::span<const uint8_t> memory() const { return buffer_.bytes(); }
  const SharedPageBuffer& buffer() const { return buffer_; }

 private:
  SharedPageBuffer buffer_;
  uint64_t offset_;
  PageNumber page_number_;
};

// Lets go of the handle here rather than at the end of the scope: a page's handles go
// before it is taken for writing or freed.
inline void drop_now(PageRef&& page) { const PageRef dropped = std::move(page); }

}  // namespace vorn
