#include "engine/tree_store/page_store/writable_page.h"

namespace vorn {

// The give-back runs even while an internal failure unwinds: it cannot throw, and the
// unwinding thread never holds the write buffer's mutex here (the cache takes and drops
// it inside its own calls). Keeping the page buffered lets the rollback that follows
// discard it like any other.
void WritablePage::give_back_on_drop() noexcept { write_buffer_->try_give_back(offset_, std::move(buffer_)); }

void WritablePage::release() {
  if (!buffer_) return;
  write_buffer_->give_back(offset_, std::move(buffer_));
}

}  // namespace vorn
