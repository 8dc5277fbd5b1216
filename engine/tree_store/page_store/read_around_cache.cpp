#include "engine/tree_store/page_store/read_around_cache.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/base/internal_failure.h"

namespace vorn {

namespace {

size_t blocks_in(uint64_t window, uint64_t block) {
  const uint64_t blocks = block == 0 ? 0 : std::min<uint64_t>(window / block, ReadAroundCache::MAX_BLOCKS);
  return blocks < 2 ? 0 : static_cast<size_t>(blocks);
}

}  // namespace

ReadAroundCache::ReadAroundCache(uint64_t window, uint64_t block, uint64_t budget)
    : block_(block), blocks_(blocks_in(window, block)), budget_(budget) {}

uint64_t ReadAroundCache::bytes_of(const Window& window) const {
  uint64_t bytes = 0;
  for (const SharedPageBuffer& block : window.blocks) bytes += block ? block_ : 0;
  return bytes;
}

SharedPageBuffer ReadAroundCache::take(uint64_t offset) {
  if (bytes() == 0) return SharedPageBuffer();
  const uint64_t start = window_start(offset);
  auto windows = lock_or_fail(windows_);
  Window* window = windows->get_mut(start);
  if (window == nullptr) return SharedPageBuffer();
  SharedPageBuffer taken = std::move(window->blocks[(offset - start) / block_]);
  if (!taken) return taken;
  bytes_.fetch_sub(block_, std::memory_order_relaxed);
  // An emptied window goes at once: left behind, the windows of a large file would
  // add up to a record for every window of it.
  if (bytes_of(*window) == 0) static_cast<void>(windows->remove(start));
  return taken;
}

void ReadAroundCache::keep(uint64_t start, Window window, uint64_t generation) {
  VORN_CHECK(blocks_ != 0 && start == window_start(start), "assertion failed: a kept window lies on its boundary");
  const uint64_t length = bytes_of(window);
  auto windows = lock_or_fail(windows_);
  // Compared under the lock that forget() bumps it under: a forget() that this misses
  // comes later and drops the window itself.
  if (generation_.load(std::memory_order_relaxed) != generation) return;
  if (auto replaced = windows->insert(start, std::move(window)))
    bytes_.fetch_sub(bytes_of(*replaced), std::memory_order_relaxed);
  bytes_.fetch_add(length, std::memory_order_relaxed);
  // Marked used, as its page was: otherwise the older windows' second chances would make
  // it the first to go. And it stays, whatever the budget: without it a budget smaller
  // than one window would read windows only to drop them.
  static_cast<void>(windows->get(start));
  while (bytes() > budget_ && windows->size() > 1) {
    auto victim = windows->evict_one();
    if (!victim) break;
    bytes_.fetch_sub(bytes_of(victim->second), std::memory_order_relaxed);
  }
}

void ReadAroundCache::drop(Windows& windows, uint64_t start) {
  if (auto dropped = windows.remove(start)) bytes_.fetch_sub(bytes_of(*dropped), std::memory_order_relaxed);
}

void ReadAroundCache::forget(uint64_t offset, uint64_t length) {
  if (blocks_ == 0 || length == 0) return;
  auto windows = lock_or_fail(windows_);
  // Release: a reader that sees the new generation sees the windows dropped as well.
  generation_.fetch_add(1, std::memory_order_release);
  if (windows->empty()) return;
  const uint64_t window = block_ * blocks_;
  const uint64_t first = window_start(offset);
  const uint64_t spanned = (offset + length - first + window - 1) / window;
  if (spanned <= windows->size()) {
    for (uint64_t i = 0; i < spanned; ++i) drop(*windows, first + i * window);
    return;
  }
  // A long write (a large value's page): fewer windows are kept than it spans.
  std::vector<uint64_t> overlapping;
  windows->for_each([&](uint64_t start, const Window&) {
    if (start < offset + length && start + window > offset) overlapping.push_back(start);
    return true;
  });
  for (const uint64_t start : overlapping) drop(*windows, start);
}

void ReadAroundCache::forget_all() {
  if (blocks_ == 0) return;
  auto windows = lock_or_fail(windows_);
  generation_.fetch_add(1, std::memory_order_release);
  windows->clear();
  bytes_.store(0, std::memory_order_relaxed);
}

}  // namespace vorn
