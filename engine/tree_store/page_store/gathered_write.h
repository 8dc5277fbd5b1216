#pragma once

// Gathered writes to a file descriptor: the pieces land one after another from an
// offset, in as many pwritev() calls as the kernel's limits need, each call carrying on
// from wherever the previous one stopped. The file backend and the in-memory store's
// memory file both write this way.

#include <cstdint>
#include <span>

#include "engine/base/io_error.h"
#include "engine/base/result.h"

namespace vorn {

// Linux moves at most about 2 GiB per call anyway; smaller steps keep every count well
// inside ssize_t.
inline constexpr size_t MAX_IO_STEP = size_t{1} << 30;

// Writes every byte of `pieces`, in order, from `offset` on, at most `call_bytes` (at
// most MAX_IO_STEP) in one pwritev(). The caller has checked the range is addressable. A
// call that accepts no bytes ends the write with WriteZero.
Result<void, IoError> write_gathered(int fd, uint64_t offset, std::span<const std::span<const uint8_t>> pieces,
                                     size_t call_bytes = MAX_IO_STEP);

}  // namespace vorn
