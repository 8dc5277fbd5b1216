/*
 * Numbers the fallible allocations from 1 and decides which to refuse, with plan() zeroing both
 * counts before it sets the flag that refuse() reads, and clear() dropping only that flag, so the
 * counts can still be read afterwards.
 */
#include "engine/base/allocation_faults.h"

#include <atomic>

namespace vorn::allocation_faults {

namespace detail {
bool armed = false;
}  // namespace detail

namespace {
std::atomic<uint64_t> seen{0};
std::atomic<uint64_t> refusals{0};
std::atomic<uint64_t> failing_at{0};
std::atomic<bool> failing_from_then_on{false};
}  // namespace

void plan(uint64_t n, bool lasting) {
  seen.store(0, std::memory_order_relaxed);
  refusals.store(0, std::memory_order_relaxed);
  failing_at.store(n, std::memory_order_relaxed);
  failing_from_then_on.store(lasting, std::memory_order_relaxed);
  __atomic_store_n(&detail::armed, true, __ATOMIC_RELEASE);
}

void clear() { __atomic_store_n(&detail::armed, false, __ATOMIC_RELEASE); }

uint64_t counted() { return seen.load(std::memory_order_relaxed); }

uint64_t refused() { return refusals.load(std::memory_order_relaxed); }

bool detail::refuse_planned() {
  const uint64_t number = seen.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t at = failing_at.load(std::memory_order_relaxed);
  // With n = 3, calls 1 and 2 pass, call 3 is refused, and call 4 only under a lasting plan.
  if (at == 0 || number < at) return false;
  if (number != at && !failing_from_then_on.load(std::memory_order_relaxed)) return false;
  refusals.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace vorn::allocation_faults
