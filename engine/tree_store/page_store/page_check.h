#pragma once

// What a page read from storage must prove before the read cache trusts it. Only the
// reader knows what the page should be (the checksum its reference holds) and only the
// tree layer knows which of a page's bytes a checksum covers, while only the page cache
// knows whether the bytes it hands out came from the backend just now. So a reader passes
// a check with its read, and the cache runs it when the bytes come from the backend, or
// when it finds a page that an unchecked read brought in; a cache hit on a page that
// passed costs nothing more.
//
// A check is a small value built on the reader's stack for one read; it borrows its
// context, which must outlive the read.

#include <cstdint>
#include <span>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/page_store/checksum.h"
#include "engine/tree_store/page_store/page_number.h"

namespace vorn {

struct PageCheck {
  // Ok when `bytes` are the page as its reference knows it; otherwise the Corrupt error
  // that says why not.
  using Verify = Result<void, EngineError> (*)(const PageCheck& check, std::span<const uint8_t> bytes);

  Verify verify = nullptr;
  // What `verify` needs besides the checksum (the tree layer's page shape); the page
  // cache never looks into it.
  const void* context = nullptr;
  PageNumber page;
  Checksum expected;

  Result<void, EngineError> run(std::span<const uint8_t> bytes) const { return verify(*this, bytes); }
};

}  // namespace vorn
