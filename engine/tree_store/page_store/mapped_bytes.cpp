#include "engine/tree_store/page_store/mapped_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace vorn {

namespace {

size_t system_page_size() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

MappedBytes::~MappedBytes() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
}

bool MappedBytes::resize(uint64_t length) {
  const size_t page = system_page_size();
  if (length > std::numeric_limits<size_t>::max() - page) return false;
  const size_t wanted = (static_cast<size_t>(length) + page - 1) / page * page;
  if (wanted != mapped_) {
    void* moved = nullptr;
    if (wanted == 0) {
      ::munmap(data_, mapped_);
    } else if (mapped_ == 0) {
      moved = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (moved == MAP_FAILED) return false;
    } else {
      // Moves page tables, not bytes; pages added at the end come zero-filled, and a
      // shrink unmaps the pages past the new end.
      moved = ::mremap(data_, mapped_, wanted, MREMAP_MAYMOVE);
      if (moved == MAP_FAILED) return false;
    }
    data_ = static_cast<uint8_t*>(moved);
    mapped_ = wanted;
    // Huge pages where the system allows them on request: a store is written out page
    // after page, and one fault per 2 MiB costs far less than one per 4 KiB. Only a
    // hint; a refusal changes nothing.
    if (data_ != nullptr) static_cast<void>(::madvise(data_, mapped_, MADV_HUGEPAGE));
  }
  // The part of the last page past a shrunk length is cleared, so the bytes past the
  // length stay zero for a later growth; a shrink to nothing has unmapped everything.
  if (length < size_ && data_ != nullptr) std::memset(data_ + length, 0, std::min(size_, mapped_) - static_cast<size_t>(length));
  size_ = static_cast<size_t>(length);
  return true;
}

}  // namespace vorn
