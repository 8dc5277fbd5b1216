#include "engine/tree_store/page_store/mapped_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "engine/tree_store/page_store/gathered_write.h"

namespace vorn {

namespace {

// The mapping grows in steps this large, so that a growing store remaps rarely.
constexpr size_t MAP_STEP = size_t{2} << 20;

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
  const size_t wanted = round_up(static_cast<size_t>(length), MAP_STEP);
  // The mapping is fitted first and the file after, so a failure leaves both as they
  // were; a mapping longer than the file is never read past size_.
  if (wanted > mapped_) {
    void* grown = mapped_ == 0
                      ? ::mmap(nullptr, wanted, PROT_READ, MAP_SHARED | MAP_NORESERVE, file_, 0)
                      : ::mremap(data_, mapped_, wanted, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return false;
    data_ = static_cast<uint8_t*>(grown);
    mapped_ = wanted;
  }
  // Cutting the file discards the bytes past the new length for good, so growing it
  // again reads zeros there.
  if (truncate_file(file_, length) != 0) return false;
  if (wanted < mapped_) {
    ::munmap(data_ + wanted, mapped_ - wanted);
    mapped_ = wanted;
    if (mapped_ == 0) data_ = nullptr;
  }
  size_ = static_cast<size_t>(length);
  return true;
}

Result<void, IoError> MappedBytes::write(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) {
  return write_gathered(file_, offset, pieces);
}

}  // namespace vorn
