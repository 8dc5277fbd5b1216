#pragma once

// What keeps a guarded key or value alive: a cached page, a page held for writing, an
// owned copy, or the buffer of a page already freed. Move-only; moving never copies
// page bytes.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "engine/tree_store/page_store/page_buffer.h"
#include "engine/tree_store/page_store/page_ref.h"
#include "engine/tree_store/page_store/writable_page.h"

namespace vorn {

class PageHolder {
 public:
  // A shared, read-only reference to a cached page.
  struct Cached {
    PageRef page;
  };
  // A page taken for writing; its bytes go back to the write buffer on release.
  struct Writable {
    WritablePage page;
  };
  // A copy of the bytes.
  struct Owned {
    std::vector<uint8_t> bytes;
  };
  // The buffer of a page already freed: its number may be in use again, its bytes live
  // as long as this reference.
  struct Detached {
    SharedPageBuffer buffer;
  };
  enum class Kind : uint8_t { Cached, Writable, Owned, Detached };

  PageHolder(Cached cached) : form_(std::move(cached)) {}
  PageHolder(Writable writable) : form_(std::move(writable)) {}
  PageHolder(Owned owned) : form_(std::move(owned)) {}
  PageHolder(Detached detached) : form_(std::move(detached)) {}
  PageHolder(PageHolder&&) noexcept = default;
  // Drops what this holder held (a writable page goes back to the write buffer), then
  // takes over `other`'s.
  PageHolder& operator=(PageHolder&& other) noexcept;
  PageHolder(const PageHolder&) = delete;
  PageHolder& operator=(const PageHolder&) = delete;

  Kind kind() const { return static_cast<Kind>(form_.index()); }
  // The whole buffer held.
  std::span<const uint8_t> memory() const;
  // The page held for writing; null unless Writable.
  WritablePage* writable_page() { return std::get_if<Writable>(&form_) ? &std::get<Writable>(form_).page : nullptr; }

  // Gives a writable page back to the write buffer now, where a failure is an internal
  // failure; the other forms keep their bytes until the holder goes.
  void release();

 private:
  std::variant<Cached, Writable, Owned, Detached> form_;
};

}  // namespace vorn
