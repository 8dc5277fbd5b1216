#pragma once

// A seam for tests that run the engine out of memory on purpose: the engine's fallible
// allocations (page buffers, the write-out's lists), which fail as OutOfMemory values
// rather than abort, ask refuse() first, and a test can make the n-th of them fail, once
// or from then on, as if the system had no memory left. Off, refuse() costs one relaxed
// load.
//
// Process-wide: a test that plans a failure runs nothing else that allocates through the
// engine meanwhile.

#include <cstdint>

namespace vorn::allocation_faults {

// Counts the fallible allocations from now on and fails the n-th (1 is the next), and
// with `lasting` every later one too. n = 0 only counts.
void plan(uint64_t n, bool lasting);
// Stops counting and failing.
void clear();
// The fallible allocations counted since the last plan().
uint64_t counted();
// Of them, the ones refused: a test checks that what it planned did fail.
uint64_t refused();

namespace detail {
bool refuse_planned();
extern bool armed;
}  // namespace detail

// Asked by each fallible allocation before it allocates: true when it is to fail.
inline bool refuse() {
  if (!__atomic_load_n(&detail::armed, __ATOMIC_RELAXED)) [[likely]]
    return false;
  return detail::refuse_planned();
}

}  // namespace vorn::allocation_faults
