#pragma once

// What keeps a guarded key or value alive: a cached page, a page held for writing, an
// owned copy, or the buffer of a page already freed. Move-only; moving never copies
// page bytes.
//
// A tagged union rather than a variant: every lookup and scan guard holds a cached page
// and is moved several times on its way out, so that form moves and goes inline, in a
// few word copies, and only the others take the out-of-line path.

#include <cstdint>
#include <new>
#include <span>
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

  PageHolder(Cached cached) : kind_(Kind::Cached) { new (&cached_) Cached(std::move(cached)); }
  PageHolder(Writable writable) : kind_(Kind::Writable) { new (&writable_) Writable(std::move(writable)); }
  PageHolder(Owned owned) : kind_(Kind::Owned) { new (&owned_) Owned(std::move(owned)); }
  PageHolder(Detached detached) : kind_(Kind::Detached) { new (&detached_) Detached(std::move(detached)); }
  // `other` keeps its form, emptied as the form's own move leaves it.
  PageHolder(PageHolder&& other) noexcept : kind_(other.kind_) {
    if (kind_ == Kind::Cached) [[likely]] {
      new (&cached_) Cached(std::move(other.cached_));
    } else {
      move_form_from(std::move(other));
    }
  }
  // Drops what this holder held (a writable page goes back to the write buffer), then
  // takes over `other`'s.
  PageHolder& operator=(PageHolder&& other) noexcept {
    if (this != &other) {
      destroy();
      kind_ = other.kind_;
      if (kind_ == Kind::Cached) [[likely]] {
        new (&cached_) Cached(std::move(other.cached_));
      } else {
        move_form_from(std::move(other));
      }
    }
    return *this;
  }
  PageHolder(const PageHolder&) = delete;
  PageHolder& operator=(const PageHolder&) = delete;
  ~PageHolder() { destroy(); }

  Kind kind() const { return kind_; }
  // The whole buffer held.
  std::span<const uint8_t> memory() const {
    if (kind_ == Kind::Cached) [[likely]]
      return cached_.page.memory();
    return form_memory();
  }
  // The page held for writing; null unless Writable.
  WritablePage* writable_page() { return kind_ == Kind::Writable ? &writable_.page : nullptr; }

  // Gives a writable page back to the write buffer now, where a failure is an internal
  // failure; the other forms keep their bytes until the holder goes.
  void release();

 private:
  void destroy() noexcept {
    if (kind_ == Kind::Cached) [[likely]] {
      cached_.~Cached();
    } else {
      destroy_form();
    }
  }
  // The same for every form, out of line: the inline paths above take Cached first.
  void move_form_from(PageHolder&& other) noexcept;
  void destroy_form() noexcept;
  std::span<const uint8_t> form_memory() const;

  Kind kind_;
  union {
    Cached cached_;
    Writable writable_;
    Owned owned_;
    Detached detached_;
  };
};

}  // namespace vorn
