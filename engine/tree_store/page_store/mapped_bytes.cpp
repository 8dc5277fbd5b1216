#include "engine/tree_store/page_store/mapped_bytes.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

namespace vorn {

namespace {

// The mapping grows in steps this large, so that a growing store remaps rarely.
constexpr size_t MAP_STEP = size_t{2} << 20;

// The most pieces one pwritev() takes (the kernel's UIO_MAXIOV).
constexpr size_t MAX_IOVECS = 1024;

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
  // The position reached: `within` bytes into pieces[piece].
  size_t piece = 0;
  size_t within = 0;
  std::vector<iovec> vectors;
  vectors.reserve(std::min(pieces.size(), MAX_IOVECS));
  while (piece < pieces.size()) {
    vectors.clear();
    for (size_t p = piece, from = within; p < pieces.size() && vectors.size() < MAX_IOVECS; ++p, from = 0) {
      if (pieces[p].size() == from) continue;
      // pwritev() only reads through iov_base; the type is shared with readv().
      vectors.push_back(iovec{const_cast<uint8_t*>(pieces[p].data() + from), pieces[p].size() - from});
    }
    if (vectors.empty()) break;
    const ssize_t written = ::pwritev(file_, vectors.data(), static_cast<int>(vectors.size()), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::from_os(errno)};
    }
    if (written == 0) return Err{IoError::from_os(ENOMEM)};
    offset += static_cast<uint64_t>(written);
    size_t left = static_cast<size_t>(written);
    while (left > 0) {
      const size_t rest = pieces[piece].size() - within;
      if (left < rest) {
        within += left;
        left = 0;
      } else {
        left -= rest;
        ++piece;
        within = 0;
      }
    }
  }
  return ok();
}

}  // namespace vorn
