#pragma once

// The pages the running write transaction has taken for writing and not yet written
// out: a map from file offset to the page's buffer. The value is a handle on nothing
// while a WritablePage holds the page's bytes. Shared between the CachedFile and every
// WritablePage it hands out, since a page may be dropped after the cache that made it.
//
// Its mutex has the WriteBuffer rank (engine/base/lock_rank.h).

#include <atomic>
#include <cstdint>

#include "engine/base/poisonable.h"
#include "engine/tree_store/page_store/lru_cache.h"
#include "engine/tree_store/page_store/page_buffer.h"

namespace vorn {

class WriteBuffer {
 public:
  using Cache = LruCache<SharedPageBuffer>;
  using Guard = Poisonable<Cache>::Guard;

  WriteBuffer() = default;
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;

  // Locks the map. A lock poisoned by a failed holder, or a buffer that a dropped page
  // could not be returned to, fails with InternalFailure.
  Guard lock();

  // Puts the bytes of a page taken for writing back into its entry, which must be
  // present and empty; otherwise InternalFailure.
  void give_back(uint64_t offset, SharedPageBuffer buffer);

  // The same without throwing, for destructors: on any failure the bytes are dropped,
  // the buffer is marked damaged (every later lock() fails) and false is returned.
  bool try_give_back(uint64_t offset, SharedPageBuffer buffer) noexcept;

 private:
  enum class GiveBack : uint8_t { Done, Poisoned, Missing, Occupied };
  GiveBack give_back_into(uint64_t offset, SharedPageBuffer& buffer) noexcept;

  Poisonable<Cache> cache_{LockRank::WriteBuffer};
  std::atomic<bool> damaged_{false};
};

}  // namespace vorn
