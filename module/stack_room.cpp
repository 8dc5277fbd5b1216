#include "module/stack_room.h"

#include <pthread.h>

#include <cstdint>

namespace tarvex {

namespace {

struct StackBounds {
  bool asked = false;
  // Empty (low == high) when the system did not say.
  uintptr_t low = 0;
  uintptr_t high = 0;
};

// Constant-initialized, so reading it costs no initialization check.
thread_local StackBounds this_thread;

StackBounds asked_bounds() {
  StackBounds bounds;
  bounds.asked = true;
  // For the main thread the C library works the bounds out from the stack's mapping and
  // its size limit, which costs a read of /proc/self/maps: once per thread is cheap.
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return bounds;
  void* lowest = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attributes, &lowest, &size) == 0) {
    bounds.low = reinterpret_cast<uintptr_t>(lowest);
    bounds.high = bounds.low + size;
  }
  pthread_attr_destroy(&attributes);
  return bounds;
}

}  // namespace

bool stack_has_room(size_t bytes) noexcept {
  // One read of the thread's bounds: each is a call into the C library's TLS lookup.
  StackBounds bounds = this_thread;
  if (!bounds.asked) this_thread = bounds = asked_bounds();
  // The frame itself, not a local's address: AddressSanitizer may keep locals elsewhere.
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (here < bounds.low || here >= bounds.high) return true;
  return here - bounds.low >= bytes;
}

}  // namespace tarvex
