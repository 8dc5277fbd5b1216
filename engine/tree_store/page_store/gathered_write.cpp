#include "engine/tree_store/page_store/gathered_write.h"

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <vector>

namespace vorn {

namespace {

// The most pieces one pwritev() takes (the kernel's UIO_MAXIOV).
constexpr size_t MAX_IOVECS = 1024;
constexpr size_t INLINE_IOVECS = 16;

}  // namespace

GatheredCall next_gathered_call(std::span<const std::span<const uint8_t>> pieces, size_t piece, size_t within,
                                GatheredCallLimits limits, size_t max_pieces) {
  const size_t call_bytes = std::min(limits.call_bytes, MAX_IO_STEP);
  const size_t long_call_bytes = std::min(limits.long_call_bytes, MAX_IO_STEP);
  while (piece < pieces.size() && within == pieces[piece].size()) {
    ++piece;
    within = 0;
  }
  if (piece == pieces.size() || max_pieces == 0) return GatheredCall{0, 0};
  // A long piece travels alone, and a run of short ones stops before the next long one.
  if (pieces[piece].size() > call_bytes)
    return GatheredCall{1, std::min(pieces[piece].size() - within, long_call_bytes)};
  GatheredCall call{0, 0};
  for (size_t p = piece, from = within; p < pieces.size() && call.pieces < max_pieces && call.bytes < call_bytes;
       ++p, from = 0) {
    if (pieces[p].size() > call_bytes) break;
    const size_t length = std::min(pieces[p].size() - from, call_bytes - call.bytes);
    if (length == 0) continue;
    ++call.pieces;
    call.bytes += length;
  }
  return call;
}

Result<void, IoError> write_gathered(int fd, uint64_t offset, std::span<const std::span<const uint8_t>> pieces,
                                     GatheredCallLimits limits) {
  // The position reached: `within` bytes into pieces[piece].
  size_t piece = 0;
  size_t within = 0;
  // A commit writes a few runs of a few pages: those fit on the stack. Longer ones go on
  // the heap, since 16 KiB of stack would be more than a profiler's stack copy holds;
  // without memory for that, the stack's take them in more calls, rather than failing a
  // write whose caller holds the page cache's locks.
  std::array<iovec, INLINE_IOVECS> inline_vectors;
  std::vector<iovec> heap_vectors;
  iovec* vectors = inline_vectors.data();
  size_t capacity = INLINE_IOVECS;
  if (pieces.size() > INLINE_IOVECS) {
    try {
      heap_vectors.resize(std::min(pieces.size(), MAX_IOVECS));
      vectors = heap_vectors.data();
      capacity = heap_vectors.size();
    } catch (const std::bad_alloc&) {
      // Left with the vectors on the stack.
    }
  }
  while (true) {
    const GatheredCall call = next_gathered_call(pieces, piece, within, limits, capacity);
    if (call.bytes == 0) return ok();
    size_t count = 0;
    size_t left = call.bytes;
    for (size_t p = piece, from = within; left > 0; ++p, from = 0) {
      const size_t length = std::min(pieces[p].size() - from, left);
      if (length == 0) continue;
      // pwritev() only reads through iov_base; the type is shared with readv().
      vectors[count++] = iovec{const_cast<uint8_t*>(pieces[p].data() + from), length};
      left -= length;
    }
    const ssize_t written = ::pwritev(fd, vectors, static_cast<int>(count), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::from_os(errno)};
    }
    if (written == 0) {
      return Err{IoError::with_message(IoErrorKind::WriteZero, "The file accepted no bytes of the write.")};
    }
    offset += static_cast<uint64_t>(written);
    left = static_cast<size_t>(written);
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
}

}  // namespace vorn
