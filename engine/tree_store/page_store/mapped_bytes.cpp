#include "engine/tree_store/page_store/mapped_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace vorn {

namespace {

// The mapping grows in whole huge pages, on huge-page boundaries: only a range aligned
// so can take a 2 MiB page, and in a virtual machine every 4 KiB fault costs about as
// much as a 2 MiB one.
constexpr size_t HUGE_PAGE = size_t{2} << 20;
// Smaller stores keep 4 KiB pages: a huge page would cost a small store 2 MiB of memory
// and of clearing on its first write.
constexpr size_t HUGE_PAGES_FROM = 4 * HUGE_PAGE;

size_t system_page_size() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

size_t round_up(size_t value, size_t step) { return (value + step - 1) / step * step; }

// `length` (a multiple of HUGE_PAGE) fresh zero bytes starting on a huge-page
// boundary, or null. The kernel aligns no mapping for us, so a huge page more is
// mapped and the ends cut off.
uint8_t* map_aligned(size_t length) {
  const size_t mapped = length + HUGE_PAGE;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = round_up(start, HUGE_PAGE);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + mapped;
  if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  return reinterpret_cast<uint8_t*>(aligned);
}

}  // namespace

MappedBytes::~MappedBytes() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
}

bool MappedBytes::resize(uint64_t length) {
  if (length > std::numeric_limits<size_t>::max() - 2 * HUGE_PAGE) return false;
  const size_t wanted = round_up(static_cast<size_t>(length), HUGE_PAGE);
  if (wanted > mapped_) {
    uint8_t* grown = map_aligned(wanted);
    if (grown == nullptr) return false;
    // Moves page tables, not bytes, over the start of the new range; the rest of it is
    // fresh zero pages.
    if (mapped_ > 0 &&
        ::mremap(data_, mapped_, mapped_, MREMAP_MAYMOVE | MREMAP_FIXED, grown) == MAP_FAILED) {
      ::munmap(grown, wanted);
      return false;
    }
    data_ = grown;
    mapped_ = wanted;
    // Over the moved pages too, which kept the flags of their old mapping. Only a hint;
    // a refusal changes nothing.
    if (mapped_ >= HUGE_PAGES_FROM) static_cast<void>(::madvise(data_, mapped_, MADV_HUGEPAGE));
  } else if (wanted < mapped_) {
    ::munmap(data_ + wanted, mapped_ - wanted);
    mapped_ = wanted;
    if (mapped_ == 0) data_ = nullptr;
  }
  // The bytes between a shrunk length and the old one are cleared, so growth reads back
  // zeros later: the rest of the length's own system page by hand, whole pages past it
  // given back to the kernel, which reads them back as zeros.
  const size_t old_end = std::min(size_, mapped_);
  if (length < old_end) {
    const size_t page_end = std::min(round_up(static_cast<size_t>(length), system_page_size()), old_end);
    std::memset(data_ + length, 0, page_end - static_cast<size_t>(length));
    if (old_end > page_end && ::madvise(data_ + page_end, old_end - page_end, MADV_DONTNEED) != 0)
      std::memset(data_ + page_end, 0, old_end - page_end);
  }
  size_ = static_cast<size_t>(length);
  return true;
}

}  // namespace vorn
