#include "engine/tree_store/btree_base/page_holder.h"

namespace vorn {

PageHolder& PageHolder::operator=(PageHolder&& other) noexcept {
  // The variant cannot be move-assigned (a writable page is not), so the new form is
  // built in place; emplace drops the old one first.
  if (this != &other) {
    std::visit([this](auto& form) { form_.emplace<std::decay_t<decltype(form)>>(std::move(form)); },
               other.form_);
  }
  return *this;
}

std::span<const uint8_t> PageHolder::memory() const {
  struct Memory {
    std::span<const uint8_t> operator()(const Cached& form) const { return form.page.memory(); }
    std::span<const uint8_t> operator()(const Writable& form) const { return form.page.memory(); }
    std::span<const uint8_t> operator()(const Owned& form) const { return form.bytes; }
    std::span<const uint8_t> operator()(const Detached& form) const { return form.buffer.bytes(); }
  };
  return std::visit(Memory{}, form_);
}

void PageHolder::release() {
  if (WritablePage* page = writable_page()) page->release();
}

}  // namespace vorn
