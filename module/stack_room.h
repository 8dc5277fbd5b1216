#pragma once

// The room left on the calling thread's stack, for the codecs that recurse once per level
// of a document: a thread started with a small stack (threading.stack_size, a C library
// whose threads get little) then refuses a deep document instead of overflowing.

#include <cstddef>

namespace tarvex {

// Whether at least `bytes` of the calling thread's stack lie below the caller's frame.
// The stack's bounds are asked of the system once per thread. True when they cannot be
// told: the system does not say, or the caller runs on a stack of its own making (a
// coroutine's), which lies outside them.
bool stack_has_room(size_t bytes) noexcept;

}  // namespace tarvex
