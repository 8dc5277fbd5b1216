#pragma once

// Passed with every cached page read: whether the page may sit in the write buffer.

#include <cstdint>

namespace vorn {

// MayBeDirty looks in the write buffer first. KnownClean (and any value other than 0)
// skips it, and may be passed only for pages that cannot be buffered: the trees of a
// read transaction pass it, since a finished commit has left the write buffer before any
// reader can see it; the write transaction, the mutation code, the system tables and
// repair pass MayBeDirty.
enum class CacheHint : uint8_t {
  MayBeDirty = 0,
  KnownClean = 1,
};

}  // namespace vorn
