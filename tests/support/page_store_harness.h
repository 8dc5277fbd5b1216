#pragma once

// What page-store tests share: opening a store with chosen options, and the page-level
// part of engine open for a store that holds no trees yet.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/tree_store/page_store/backend.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/tree_root.h"

namespace vorn::test_support {

struct StoreOptions {
  uint32_t page_size = 4096;
  std::optional<uint64_t> region_size;
  uint64_t cache_budget = uint64_t{1} << 30;
};

// Opens the store, allowing initialization; on an error records a test failure with its
// text and returns null.
std::shared_ptr<PageManager> open_store(std::unique_ptr<Backend> backend, const StoreOptions& options = {});

// Engine open at the page level: a repair that marks `live` in use (the pages of the
// commit reopened at, none for a store without trees), its two-phase commit of the
// latest roots as the next transaction with TrimMode::Off, and mark_open_for_writing.
// Returns the id of that commit.
Result<TransactionId, EngineError> finish_open(PageManager& pages, std::span<const PageNumber> live = {});

// A root no other commit uses: `n` names the commit it belongs to.
TreeRoot fake_root(uint64_t n);

}  // namespace vorn::test_support
