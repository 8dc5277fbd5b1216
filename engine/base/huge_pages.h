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

// At most this many bytes of mappings that were given back are kept for reuse.
inline constexpr size_t KEPT_HUGE_BYTES = size_t{256} << 20;

// A new zero-filled mapping of `prefix` + `length` bytes whose byte `prefix` starts on a
// huge-page boundary; from there on it is advised as huge pages. The prefix (at most
// 4096 bytes, for a header in front of the bytes) gets a small page of its own. Returns
// the first byte of the prefix, or null when the system has no memory for it (or the
// length cannot be mapped at all): a want of memory is for the caller to report. A
// prefix over 4096 bytes is an InternalFailure.
//
// A mapping of the same shape that was given back is taken again when one is kept, and
// cleared: a fresh mapping costs a fault per huge page, each with the kernel clearing
// 2 MiB (and, on a virtual machine, often the host finding memory for it), which is many
// times what clearing memory already in place costs. With `zeroed` false a kept mapping
// comes back as its last holder left it, for a caller that writes every byte before it
// reads it.
//
// With PageSize::Small the mapping is placed the same way but advised against huge pages,
// for memory of which only a few pages may ever be touched: its first touch then clears
// 4 KiB, not 2 MiB. A kept mapping comes back with the advice it was mapped with.
enum class PageSize { Huge, Small };
uint8_t* map_huge(size_t prefix, size_t length, bool zeroed = true, PageSize pages = PageSize::Huge);

// Gives back what map_huge(prefix, length) returned. With `keep`, a mapping of a huge
// page or more is kept for the next map_huge of its shape while the kept ones stay within
// KEPT_HUGE_BYTES (the oldest go first), its pages marked free for the kernel to take back
// when it needs memory; others are unmapped, their pages free for whatever the process
// allocates next. Builds with AddressSanitizer keep none, so that a use after the
// give-back still faults.
void unmap_huge(uint8_t* start, size_t prefix, size_t length, bool keep = true) noexcept;

// The bytes of given-back mappings kept now; thread-safe.
size_t kept_huge_bytes();

// Advises huge pages for the whole huge pages inside [start, start + length): memory
// another allocator handed out and nobody has touched yet. Advice only: the bytes stay
// as they are, and pages already touched stay small.
void advise_huge_pages(void* start, size_t length) noexcept;

}  // namespace vorn
