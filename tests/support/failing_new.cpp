/*
 * Replaces the global operator new and delete of the program it is linked into, so that a test can
 * make one chosen allocation fail. The forms of new go through allow(), which counts the calling
 * thread's allocations while its window is armed and refuses the one whose number was given to
 * arm(). Memory comes from malloc or posix_memalign, and both kinds go back through free.
 */
#include "tests/support/failing_new.h"

#include <cstdlib>
#include <new>

namespace vorn::test_support::failing_new {

namespace {

// Plain data, so that its thread-local instance needs no initialisation call and can be
// read from inside operator new.
struct Window {
  bool armed;
  bool fired;
  // A depth, not a flag, so that Uncounted scopes can nest: counting resumes when the last one
  // ends.
  uint32_t uncounted;
  uint64_t counted;
  uint64_t fail_at;
};

// One for each thread, so allocations on other threads are neither counted nor refused by a window
// armed here.
thread_local Window window{};

// False for the allocation to fail.
bool allow() noexcept {
  Window& w = window;
  if (!w.armed || w.uncounted != 0) [[likely]]
    return true;
  // Counting starts at 1 and a single allocation fails. After arm(3), the first two succeed, the
  // third is refused, and the fourth succeeds again because 4 is not 3.
  if (++w.counted != w.fail_at) return true;
  w.fired = true;
  return false;
}

void* allocate(std::size_t size) noexcept {
  if (!allow()) return nullptr;
  // malloc(0) may return null, which the callers would take for a failed allocation, so an empty
  // request asks for one byte.
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (!allow()) return nullptr;
  const auto align = static_cast<std::size_t>(alignment);
  void* memory = nullptr;
  // posix_memalign refuses alignments smaller than a pointer, so a request for 4 is raised to 8
  // where pointers have 8 bytes.
  if (::posix_memalign(&memory, align < sizeof(void*) ? sizeof(void*) : align, size == 0 ? 1 : size) != 0)
    return nullptr;
  return memory;
}

void* or_throw(void* memory) {
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

// The depth is carried over so that arming inside an Uncounted scope works. Reset to 0, it would
// wrap round when that scope's destructor takes one away.
void arm(uint64_t k) { window = Window{true, false, window.uncounted, 0, k}; }

uint64_t disarm() {
  // Only the armed flag is cleared, so fired() still answers for this window until the next arm().
  window.armed = false;
  return window.counted;
}

bool fired() { return window.fired; }

Uncounted::Uncounted() { ++window.uncounted; }
Uncounted::~Uncounted() { --window.uncounted; }

}  // namespace vorn::test_support::failing_new

using vorn::test_support::failing_new::allocate;
using vorn::test_support::failing_new::allocate_aligned;
using vorn::test_support::failing_new::or_throw;

void* operator new(std::size_t size) { return or_throw(allocate(size)); }
void* operator new[](std::size_t size) { return or_throw(allocate(size)); }
// The nothrow forms hand the null straight back, where the plain ones turn it into bad_alloc.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return or_throw(allocate_aligned(size, alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return or_throw(allocate_aligned(size, alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, alignment);
}

// Size and alignment can be ignored in all the forms below, since free takes blocks from either
// allocator, and null as well.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
