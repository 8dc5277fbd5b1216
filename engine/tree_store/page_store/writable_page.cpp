#include "engine/tree_store/page_store/writable_page.h"

#include <exception>

namespace vorn {

WritablePage::~WritablePage() {
  if (!buffer_) return;
  if (std::uncaught_exceptions() > 0) return;
  write_buffer_->try_give_back(offset_, std::move(buffer_));
}

void WritablePage::release() {
  if (!buffer_) return;
  write_buffer_->give_back(offset_, std::move(buffer_));
}

}  // namespace vorn
