/*
 * Opens a page store over a given backend, brings it to a writable state with a chosen set of live
 * pages, and makes up tree roots. A failed open is recorded as a non-fatal test failure and gives
 * null, so the caller must check the pointer.
 */
#include "tests/support/page_store_harness.h"

#include <gtest/gtest.h>

#include <utility>

namespace vorn::test_support {

std::shared_ptr<PageManager> open_store(std::unique_ptr<Backend> backend, const StoreOptions& options) {
  Result<std::shared_ptr<PageManager>, OpenError> opened =
      PageManager::open(std::move(backend), true, options.page_size, options.region_size, options.cache_budget);
  if (opened.is_err()) {
    ADD_FAILURE() << "open failed: " << opened.error().display();
    return nullptr;
  }
  return opened.take_value();
}

Result<TransactionId, EngineError> finish_open(PageManager& pages, std::span<const PageNumber> live) {
  const TransactionId id = VORN_TRY(pages.latest_transaction_id()).next();
  pages.start_repair();
  // Live pages are marked while the repair is under way, before the commit that follows it.
  for (const PageNumber& page : live) pages.mark_in_use(page);
  VORN_TRY(pages.finish_repair());
  VORN_TRY(pages.commit(pages.data_root(), pages.system_root(), id, true, TrimMode::Off));
  VORN_TRY(pages.mark_open_for_writing());
  return id;
}

// For n = 10: region 3, index 10, order 0, length 10.
TreeRoot fake_root(uint64_t n) {
  return TreeRoot{PageNumber(static_cast<uint32_t>(n % 7), static_cast<uint32_t>(n), 0),
                  Checksum{n * 0x9E3779B97F4A7C15ull, ~n}, n};
}

}  // namespace vorn::test_support
