#include "engine/tree_store/page_store/mapped_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "engine/tree_store/page_store/gathered_write.h"

namespace vorn {

namespace {

// The mapping covers whole steps of this size.
constexpr size_t MAP_STEP = size_t{2} << 20;

// The file is mapped with room to spare, in address space that at least doubles each time
// it runs out (from 1 GiB): growing the store is then a change of the file's length
// alone. Moving a mapping (mremap) rewrites its page tables, which on a virtual machine
// took a fifth of a 1 MiB put in memory, the store growing for its page. Address space
// is cheap; only the file's pages take memory, and a cut file leaves none behind in it.
constexpr size_t FIRST_MAPPING = size_t{1} << 30;

constexpr uint64_t MAX_LENGTH = static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - 2 * MAP_STEP;

size_t round_up(size_t value, size_t step) { return (value + step - 1) / step * step; }

int truncate_file(int file, uint64_t length) {
  int rc;
  do {
    rc = ::ftruncate(file, static_cast<off_t>(length));
  } while (rc == -1 && errno == EINTR);
  return rc;
}

}  // namespace

MappedBytes::~MappedBytes() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
  if (file_ >= 0) ::close(file_);
}

bool MappedBytes::resize(uint64_t length) {
  if (length > MAX_LENGTH) return false;
  if (file_ < 0) {
    if (length == 0) return true;
    file_ = ::memfd_create("vorn in-memory store", MFD_CLOEXEC);
    if (file_ < 0) return false;
  }
  // The mapping is fitted first and the file after, so a failure leaves both as they
  // were; a mapping longer than the file is never read past size_.
  if (!fit_mapping(round_up(static_cast<size_t>(length), MAP_STEP))) return false;
  // Cutting the file discards the bytes past the new length for good, so growing it
  // again reads zeros there.
  if (truncate_file(file_, length) != 0) return false;
  size_ = static_cast<size_t>(length);
  return true;
}

bool MappedBytes::fit_mapping(size_t needed) {
  if (needed <= mapped_) return true;
  const size_t roomy = std::max({needed, FIRST_MAPPING, 2 * mapped_});
  // Where the address space cannot give the room, the mapping takes what it needs.
  for (const size_t length : {roomy, needed}) {
    void* grown = mapped_ == 0 ? ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_NORESERVE, file_, 0)
                               : ::mremap(data_, mapped_, length, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) continue;
    data_ = static_cast<uint8_t*>(grown);
    mapped_ = length;
    return true;
  }
  return false;
}

Result<void, IoError> MappedBytes::write(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) {
  return write_gathered(file_, offset, pieces);
}

}  // namespace vorn
