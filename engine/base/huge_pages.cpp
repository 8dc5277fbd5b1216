#include "engine/base/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "engine/base/internal_failure.h"
#include "engine/base/process_locks.h"

#if defined(__SANITIZE_ADDRESS__)
#define VORN_KEEPS_NO_MAPPINGS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_KEEPS_NO_MAPPINGS 1
#endif
#endif

namespace vorn {

namespace {

constexpr size_t SMALL_PAGE_SIZE = 4096;
// Enough for a few large values in flight at once (a document's buffer and its leaf),
// few enough that a search is a glance.
constexpr size_t KEPT_MAPPINGS = 8;
#ifdef VORN_KEEPS_NO_MAPPINGS
constexpr bool KEEPS_MAPPINGS = false;
#else
constexpr bool KEEPS_MAPPINGS = true;
#endif

// A given-back mapping: its first byte, its small head page (0 or one) and its body.
struct KeptMapping {
  uint8_t* first;
  size_t head;
  size_t body;
};

// The kept mappings, oldest first. Its mutex is taken last, after whatever lock the
// caller holds, and nothing is taken under it; system calls run outside it.
struct KeptMappings {
  std::mutex mutex;
  std::array<KeptMapping, KEPT_MAPPINGS> kept{};
  size_t count = 0;
  size_t bytes = 0;

  // The newest kept mapping of this shape, taken out; null when there is none.
  uint8_t* take(size_t head, size_t body) {
    const std::lock_guard<std::mutex> guard(mutex);
    for (size_t i = count; i-- > 0;) {
      if (kept[i].head != head || kept[i].body != body) continue;
      uint8_t* first = kept[i].first;
      remove(i);
      return first;
    }
    return nullptr;
  }

  // Keeps `mapping`, first moving out into `evicted` the oldest ones it would not fit
  // beside; returns how many were evicted.
  size_t keep(const KeptMapping& mapping, std::array<KeptMapping, KEPT_MAPPINGS>& evicted) {
    const std::lock_guard<std::mutex> guard(mutex);
    size_t out = 0;
    while (count > 0 && (count == KEPT_MAPPINGS || bytes + mapping.head + mapping.body > KEPT_HUGE_BYTES)) {
      evicted[out++] = kept[0];
      remove(0);
    }
    kept[count++] = mapping;
    bytes += mapping.head + mapping.body;
    return out;
  }

  void remove(size_t i) {
    bytes -= kept[i].head + kept[i].body;
    for (size_t j = i + 1; j < count; ++j) kept[j - 1] = kept[j];
    --count;
  }
};

// Constant-initialized, so that it exists before any code runs, and never destroyed:
// buffers may be given back by static destructors that run at exit.
static_assert(std::is_trivially_destructible_v<KeptMappings>);
constinit KeptMappings kept_mappings;

// A child of fork() keeps the mappings the parent kept: they are its own copies.
void hold_kept_mappings() noexcept { kept_mappings.mutex.lock(); }
void release_kept_mappings() noexcept { kept_mappings.mutex.unlock(); }
[[maybe_unused]] const bool kept_mappings_survive_fork = install_fork_handlers(
    ProcessLock::KeptMappings, {hold_kept_mappings, release_kept_mappings, release_kept_mappings});

uintptr_t round_up(uintptr_t value, uintptr_t step) { return (value + step - 1) / step * step; }

// The small page in front of the huge-page boundary, when a prefix needs one.
size_t head_of(size_t prefix) { return prefix == 0 ? 0 : SMALL_PAGE_SIZE; }

}  // namespace

uint8_t* map_huge(size_t prefix, size_t length, bool zeroed, PageSize pages) {
  VORN_CHECK(prefix <= SMALL_PAGE_SIZE, "assertion failed: prefix <= SMALL_PAGE_SIZE");
  const size_t head = head_of(prefix);
  const size_t body = round_up(length, SMALL_PAGE_SIZE);
  if (body < length || body > SIZE_MAX - head - HUGE_PAGE_SIZE) return nullptr;
  if (KEEPS_MAPPINGS && body >= HUGE_PAGE_SIZE) {
    if (uint8_t* first = kept_mappings.take(head, body)) {
      uint8_t* start = first + head - prefix;
      // What the last holder wrote must not show through, prefix included.
      if (zeroed) std::memset(start, 0, prefix + body);
      return start;
    }
  }
  // One huge page more than needed, then trimmed so that the body starts on a boundary.
  const size_t reserved = head + body + HUGE_PAGE_SIZE;
  void* mapped = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t body_start = round_up(start + head, HUGE_PAGE_SIZE);
  const uintptr_t first = body_start - head;
  const uintptr_t end = body_start + body;
  if (first > start) ::munmap(mapped, first - start);
  if (start + reserved > end) ::munmap(reinterpret_cast<void*>(end), start + reserved - end);
  if (body != 0)
    ::madvise(reinterpret_cast<void*>(body_start), body, pages == PageSize::Huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  return reinterpret_cast<uint8_t*>(body_start - prefix);
}

void unmap_huge(uint8_t* start, size_t prefix, size_t length, bool keep) noexcept {
  const size_t head = head_of(prefix);
  const uintptr_t body_start = reinterpret_cast<uintptr_t>(start) + prefix;
  const size_t body = round_up(length, SMALL_PAGE_SIZE);
  auto* const first = reinterpret_cast<uint8_t*>(body_start - head);
  if (!keep || !KEEPS_MAPPINGS || body < HUGE_PAGE_SIZE || head + body > KEPT_HUGE_BYTES) {
    ::munmap(first, head + body);
    return;
  }
  // Until it is taken again, the kernel may reclaim the pages without writing them
  // anywhere; a page it took reads as zeros, and the next holder clears them anyway.
  ::madvise(first, head + body, MADV_FREE);
  std::array<KeptMapping, KEPT_MAPPINGS> evicted{};
  const size_t count = kept_mappings.keep(KeptMapping{first, head, body}, evicted);
  for (size_t i = 0; i < count; ++i) ::munmap(evicted[i].first, evicted[i].head + evicted[i].body);
}

size_t kept_huge_bytes() {
  const std::lock_guard<std::mutex> guard(kept_mappings.mutex);
  return kept_mappings.bytes;
}

void advise_huge_pages(void* start, size_t length) noexcept {
  const auto first = reinterpret_cast<uintptr_t>(start);
  const uintptr_t aligned = round_up(first, HUGE_PAGE_SIZE);
  if (length < aligned - first + HUGE_PAGE_SIZE) return;
  const uintptr_t whole = (length - (aligned - first)) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE;
  ::madvise(reinterpret_cast<void*>(aligned), whole, MADV_HUGEPAGE);
}

}  // namespace vorn
