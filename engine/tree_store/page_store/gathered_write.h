#pragma once

// Gathered writes to a file descriptor: the pieces land one after another from an
// offset, in as many pwritev() calls as the kernel's limits need, each call carrying on
// from wherever the previous one stopped. The file backend and the in-memory store's
// memory file both write this way.

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/base/io_error.h"
#include "engine/base/result.h"

namespace vorn {

// Linux moves at most about 2 GiB per call anyway; smaller steps keep every count well
// inside ssize_t.
inline constexpr size_t MAX_IO_STEP = size_t{1} << 30;

// How much one pwritev() carries: at most `call_bytes` of pieces no longer than that; a
// longer piece (the page of a large value, which is always written whole) goes in calls
// of its own of at most `long_call_bytes`. Both are capped at MAX_IO_STEP.
struct GatheredCallLimits {
  size_t call_bytes = MAX_IO_STEP;
  size_t long_call_bytes = MAX_IO_STEP;
};

// The next call of a gathered write that has reached `within` bytes into pieces[piece]:
// the pieces it touches and the bytes it carries, at most `max_pieces` pieces (empty
// ones are skipped and not counted). Bytes 0 when nothing is left.
struct GatheredCall {
  size_t pieces;
  size_t bytes;
};
GatheredCall next_gathered_call(std::span<const std::span<const uint8_t>> pieces, size_t piece, size_t within,
                                GatheredCallLimits limits, size_t max_pieces);

// Writes every byte of `pieces`, in order, from `offset` on, in calls cut by `limits`.
// The caller has checked the range is addressable. A call that accepts no bytes ends the
// write with WriteZero.
Result<void, IoError> write_gathered(int fd, uint64_t offset, std::span<const std::span<const uint8_t>> pieces,
                                     GatheredCallLimits limits = {});

}  // namespace vorn
