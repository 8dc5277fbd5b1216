#include "engine/base/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "engine/base/internal_failure.h"

namespace vorn {

namespace {

constexpr size_t SMALL_PAGE_SIZE = 4096;

uintptr_t round_up(uintptr_t value, uintptr_t step) { return (value + step - 1) / step * step; }

// The small page in front of the huge-page boundary, when a prefix needs one.
size_t head_of(size_t prefix) { return prefix == 0 ? 0 : SMALL_PAGE_SIZE; }

}  // namespace

uint8_t* map_huge(size_t prefix, size_t length) {
  VORN_CHECK(prefix <= SMALL_PAGE_SIZE, "assertion failed: prefix <= SMALL_PAGE_SIZE");
  const size_t head = head_of(prefix);
  const size_t body = round_up(length, SMALL_PAGE_SIZE);
  if (body < length || body > SIZE_MAX - head - HUGE_PAGE_SIZE) throw std::bad_alloc();
  // One huge page more than needed, then trimmed so that the body starts on a boundary.
  const size_t reserved = head + body + HUGE_PAGE_SIZE;
  void* mapped = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t body_start = round_up(start + head, HUGE_PAGE_SIZE);
  const uintptr_t first = body_start - head;
  const uintptr_t end = body_start + body;
  if (first > start) ::munmap(mapped, first - start);
  if (start + reserved > end) ::munmap(reinterpret_cast<void*>(end), start + reserved - end);
  if (body != 0) ::madvise(reinterpret_cast<void*>(body_start), body, MADV_HUGEPAGE);
  return reinterpret_cast<uint8_t*>(body_start - prefix);
}

void unmap_huge(uint8_t* start, size_t prefix, size_t length) noexcept {
  const size_t head = head_of(prefix);
  const uintptr_t body_start = reinterpret_cast<uintptr_t>(start) + prefix;
  ::munmap(reinterpret_cast<void*>(body_start - head), head + round_up(length, SMALL_PAGE_SIZE));
}

void advise_huge_pages(void* start, size_t length) noexcept {
  const auto first = reinterpret_cast<uintptr_t>(start);
  const uintptr_t aligned = round_up(first, HUGE_PAGE_SIZE);
  if (length < aligned - first + HUGE_PAGE_SIZE) return;
  const uintptr_t whole = (length - (aligned - first)) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE;
  ::madvise(reinterpret_cast<void*>(aligned), whole, MADV_HUGEPAGE);
}

}  // namespace vorn
