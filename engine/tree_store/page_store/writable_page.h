#pragma once

// An exclusive handle on a page taken for writing from the CachedFile. While it lives,
// the write buffer holds the page's offset with an empty value and nobody else may read
// or take the page. Its bytes go back to the write buffer when it is released; the page
// stays buffered until it is written out or discarded.
//
// Normal paths call release(); the destructor is the fallback. It never throws: it gives
// the bytes back, also while an internal failure unwinds, and if that fails it marks the
// write buffer damaged so that the next user of the cache reports it.

#include <cstdint>
#include <memory>
#include <span>

#include "engine/tree_store/page_store/page_buffer.h"
#include "engine/tree_store/page_store/page_number.h"
#include "engine/tree_store/page_store/write_buffer.h"

namespace vorn {

class WritablePage {
 public:
  WritablePage(WritablePage&& other) noexcept = default;
  WritablePage& operator=(WritablePage&&) = delete;
  WritablePage(const WritablePage&) = delete;
  WritablePage& operator=(const WritablePage&) = delete;
  // Inline, since every move of a handle leaves one behind holding nothing.
  ~WritablePage() {
    if (buffer_) give_back_on_drop();
  }

  uint64_t offset() const { return offset_; }
  uint64_t length() const { return buffer_.size(); }
  // The page this handle writes, as the page manager tagged it; the header page, which
  // has no page number, keeps the default.
  PageNumber page_number() const { return page_number_; }
  void tag(PageNumber page_number) { page_number_ = page_number; }
  // True until release() (or a move) has given the bytes away.
  bool holds_page() const { return static_cast<bool>(buffer_); }

  // The page's bytes for reading. Empty after release().
  std::span<const uint8_t> memory() const { return buffer_.bytes(); }
  // The page's bytes for writing. InternalFailure when another handle shares the
  // buffer (callers drop every reference to a page before taking it for writing) or
  // after release().
  std::span<uint8_t> memory_mut() { return buffer_.bytes_mut(); }

  // Gives the bytes back to the write buffer. InternalFailure when the write buffer is
  // poisoned or its entry for this page is missing or already filled. The handle holds
  // nothing afterwards, and a second call does nothing.
  void release();

 private:
  friend class CachedFile;
  // The destructor's give-back; see writable_page.cpp.
  void give_back_on_drop() noexcept;

  WritablePage(std::shared_ptr<WriteBuffer> write_buffer, SharedPageBuffer buffer, uint64_t offset)
      : write_buffer_(std::move(write_buffer)), buffer_(std::move(buffer)), offset_(offset) {}

  std::shared_ptr<WriteBuffer> write_buffer_;
  SharedPageBuffer buffer_;
  uint64_t offset_;
  PageNumber page_number_;
};

}  // namespace vorn
