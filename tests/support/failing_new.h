#pragma once

// For tests that run the engine out of memory at any allocation, not only at the fallible
// ones of the allocation seam (engine/base/allocation_faults.h): the global operator new
// of a test binary that links failing_new.cpp (CMakeLists.txt names the binaries) counts,
// inside a window armed on one thread, every allocation of that thread, of any kind and
// size, and throws std::bad_alloc at the k-th, once, as if memory ran out there and came
// back at once. The nothrow forms give nullptr instead. Outside a window it costs a
// thread-local load before malloc.

#include <cstdint>

namespace vorn::test_support::failing_new {

// Opens the window on the calling thread: counts its allocations from now on and fails
// the k-th (1 is the next); k = 0 only counts.
void arm(uint64_t k);
// Closes the window; the allocations counted in it.
uint64_t disarm();
// Whether the window's planned failure has happened.
bool fired();

// While one lives, the calling thread's allocations are neither counted nor failed: for
// a test's fakes of what lies outside the engine (a backend standing for the device),
// whose memory is not the engine's.
class Uncounted {
 public:
  Uncounted();
  ~Uncounted();
  Uncounted(const Uncounted&) = delete;
  Uncounted& operator=(const Uncounted&) = delete;
};

}  // namespace vorn::test_support::failing_new
