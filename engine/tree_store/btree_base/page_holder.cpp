/*
 * Handles the forms a PageHolder can take beyond the inline Cached path, choosing the live union
 * member by its tag. The tag is the only record of which member exists, so it must be right before
 * any of these functions run.
 */
#include "engine/tree_store/btree_base/page_holder.h"

namespace vorn {

// The caller has already copied other's tag and left this union without a live member, because
// placement new destroys nothing. `other` stays constructed, and its own destructor still runs.
void PageHolder::move_form_from(PageHolder&& other) noexcept {
  switch (kind_) {
    case Kind::Cached: new (&cached_) Cached(std::move(other.cached_)); return;
    case Kind::Writable: new (&writable_) Writable(std::move(other.writable_)); return;
    case Kind::Owned: new (&owned_) Owned(std::move(other.owned_)); return;
    case Kind::Detached: new (&detached_) Detached(std::move(other.detached_)); return;
  }
}

void PageHolder::destroy_form() noexcept {
  switch (kind_) {
    case Kind::Cached: cached_.~Cached(); return;
    case Kind::Writable: writable_.~Writable(); return;
    case Kind::Owned: owned_.~Owned(); return;
    case Kind::Detached: detached_.~Detached(); return;
  }
}

std::span<const uint8_t> PageHolder::form_memory() const {
  switch (kind_) {
    case Kind::Cached: return cached_.page.memory();
    case Kind::Writable: return writable_.page.memory();
    case Kind::Owned: return owned_.bytes;
    case Kind::Detached: return detached_.buffer.bytes();
  }
  return {};
}

void PageHolder::release() {
  if (WritablePage* page = writable_page()) page->release();
}

}  // namespace vorn
