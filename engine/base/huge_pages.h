#pragma once

// Memory for large buffers, backed by 2 MiB pages where the system allows. Each first
// touch of a 4 KiB page traps into the kernel, and on some machines (virtual ones above
// all) a trap costs far more than copying the page: filling 64 MiB of fresh memory then
// takes 16,384 of them, where 2 MiB pages need 32. Without transparent huge pages the
// advice does nothing and the memory is plain.

#include <cstddef>
#include <cstdint>

namespace vorn {

inline constexpr size_t HUGE_PAGE_SIZE = size_t{2} << 20;

// A new zero-filled mapping of `prefix` + `length` bytes whose byte `prefix` starts on a
// huge-page boundary; from there on it is advised as huge pages. The prefix (at most
// 4096 bytes, for a header in front of the bytes) gets a small page of its own. Returns
// the first byte of the prefix. Throws std::bad_alloc when the system has no memory.
uint8_t* map_huge(size_t prefix, size_t length);

// Gives back what map_huge(prefix, length) returned.
void unmap_huge(uint8_t* start, size_t prefix, size_t length) noexcept;

// Advises huge pages for the whole huge pages inside [start, start + length): memory
// another allocator handed out and nobody has touched yet. Advice only: the bytes stay
// as they are, and pages already touched stay small.
void advise_huge_pages(void* start, size_t length) noexcept;

}  // namespace vorn
