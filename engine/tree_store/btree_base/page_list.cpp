/*
 * Decodes stored page lists and fills reserved ones in place. Reading reports bad bytes as
 * Corrupt, while misuse of a Filler is an internal failure.
 */
#include "engine/tree_store/btree_base/page_list.h"

#include <string>

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"

namespace vorn {

Result<std::vector<PageNumber>, EngineError> PageList::read(std::span<const uint8_t> bytes) {
  if (bytes.size() < COUNT_SIZE) {
    return Err{EngineError::corrupt("Page list of " + std::to_string(bytes.size()) + " bytes holds no count")};
  }
  const uint64_t count = load_le<uint16_t>(bytes, 0);
  // A count of 3 needs 2 + 8 * 3 = 26 bytes: 25 are refused, 30 are accepted with 4 left unread.
  // Checking first also bounds the reserve and every load below.
  if (COUNT_SIZE + ENTRY_SIZE * count > bytes.size()) {
    return Err{EngineError::corrupt("Page list of " + std::to_string(bytes.size()) + " bytes claims " +
                                    std::to_string(count) + " pages")};
  }
  std::vector<PageNumber> pages;
  pages.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const PageNumber page = PageNumber::from_packed(load_le<uint64_t>(bytes, COUNT_SIZE + ENTRY_SIZE * i));
    if (!page.has_valid_order()) {
      return Err{EngineError::corrupt("Page list holds page " + page.debug_string() + " of an impossible order")};
    }
    pages.push_back(page);
  }
  return pages;
}

PageList::Filler::Filler(std::span<uint8_t> value) : value_(value) {
  VORN_CHECK(value_.size() >= COUNT_SIZE, "page list value holds no count");
  // Until the first append the value reads as an empty list, whatever bytes were there before.
  store_le<uint16_t>(value_, 0, 0);
}

void PageList::Filler::append(PageNumber page) {
  VORN_CHECK(count_ < capacity(), "page list is full");
  // The entry is stored before the count that covers it, so the count never includes an unwritten
  // slot.
  store_le<uint64_t>(value_, COUNT_SIZE + ENTRY_SIZE * count_, page.to_packed());
  ++count_;
  store_le<uint16_t>(value_, 0, static_cast<uint16_t>(count_));
}

}  // namespace vorn
