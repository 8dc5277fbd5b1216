#pragma once

// The lock order of the whole system, written once. Every Poisonable and
// PoisonableShared takes one of these ranks, and nested locks are taken in the order
// of this table, top to bottom: a thread may take a lock only when its rank lies below
// every rank it already holds. Locks of one rank are never nested (the read-cache
// stripes: one at a time). Releases may come in any order.
//
//   rank                  mutex                                    guards
//   Store                 the module's Store::db_                  the optional shared Engine
//   CollectionScan        a CollectionIter's scan_                 its range scan, for one step
//   WriteTables           a write transaction's `tables`           its data side: catalog, open tables
//   WriteSystemTables     a write transaction's `system_tables`    its system side: the system catalog
//   WriteSavepoints       (reserved)                               a write transaction's savepoint
//                                                                  bookkeeping, which it does not keep yet
//   TransactionTracker    TransactionTracker::state_               writer, ids, readers, deferred commits
//   FreedPages            a tree's freed-page list                 committed pages the transaction stopped
//                                                                  using; held for a whole insert or remove
//   PageTracker           a write transaction's PageTracker        the pages it allocated
//   PageManagerState      PageManager::state_                      the header and the region allocators
//   UncommittedPages      PageManager::uncommitted_pages_          pages of the running write transaction
//   DeferredPages         PageManager::non_durable_pages_          pages of deferred commits not yet durable
//   WriteBuffer           the CachedFile's WriteBuffer             pages taken for writing, not written out
//   HeldPages             the CachedFile's held_                   pages of deferred commits, not written out
//   ReadCacheStripe       one of the CachedFile's read stripes     the clean pages of that stripe
//   InMemoryBackend       InMemoryBackend::bytes_                  the bytes of the in-memory store
//   KeptSnapshot          the engine's SnapshotCache::kept_        the kept read snapshot of the latest
//                                                                  commit and the tables opened in it;
//                                                                  nothing is taken under it
//
// So a free runs under the caller's PageTracker, then the state mutex, then the page
// sets; a holder of a page-set mutex never takes the state mutex. CachedFile::read()
// releases the write buffer before it takes a stripe and holds no lock while it reads
// from the backend; PageManager::read_page() and write_page() take no page manager lock.
//
// Below every rank come the plain mutexes that live as long as the process and carry no
// rank (process_locks.h), in this order:
//
//   OpenFiles             FileBackend's registry of open backends  their descriptors, for a child of fork()
//   PageBufferPools       each PageBufferPool's mutex              its chunks and free blocks
//   KeptMappings          the kept huge-page mappings' mutex       mappings given back, for reuse
//
// A holder of any lock may take one of them. Under one of them no other is taken, but for
// the kept mappings under a pool, which maps and gives back its chunks through them; no
// two pools are held at once. The fork() handlers take all of them in this order.
//
// When the build sets VORN_LOCK_RANKS (the CMake option of that name; the sanitizer
// builds do), every lock checks the order against a thread-local count of the ranks
// its thread holds, and a lock out of order is an internal failure before it blocks.
// Without it the ranks cost one byte per mutex and nothing per lock.
//
// A new mutex: add its rank in its place below (and a line in the table above, and a
// name in lock_rank_name), then construct it with that rank:
//   Poisonable<TableSet> tables_{LockRank::WriteTables};
//   Poisonable<TableSet> tables_{LockRank::WriteTables, TableSet{...}};
// The reserved rank already stands where the order puts it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/base/internal_failure.h"

#ifndef VORN_LOCK_RANKS
#define VORN_LOCK_RANKS 0
#endif

namespace vorn {

enum class LockRank : uint8_t {
  Store,
  CollectionScan,
  WriteTables,
  WriteSystemTables,
  WriteSavepoints,
  TransactionTracker,
  FreedPages,
  PageTracker,
  PageManagerState,
  UncommittedPages,
  DeferredPages,
  WriteBuffer,
  HeldPages,
  ReadCacheStripe,
  InMemoryBackend,
  KeptSnapshot,
};

inline constexpr size_t LOCK_RANK_COUNT = static_cast<size_t>(LockRank::KeptSnapshot) + 1;

// Whether this build checks the lock order.
inline constexpr bool LOCK_RANKS_CHECKED = VORN_LOCK_RANKS != 0;

constexpr const char* lock_rank_name(LockRank rank) {
  switch (rank) {
    case LockRank::Store: return "store";
    case LockRank::CollectionScan: return "collection scan";
    case LockRank::WriteTables: return "write transaction tables";
    case LockRank::WriteSystemTables: return "write transaction system tables";
    case LockRank::WriteSavepoints: return "write transaction savepoints";
    case LockRank::TransactionTracker: return "transaction tracker";
    case LockRank::FreedPages: return "freed-page list";
    case LockRank::PageTracker: return "page tracker";
    case LockRank::PageManagerState: return "page manager state";
    case LockRank::UncommittedPages: return "uncommitted pages";
    case LockRank::DeferredPages: return "deferred pages";
    case LockRank::WriteBuffer: return "write buffer";
    case LockRank::HeldPages: return "held pages";
    case LockRank::ReadCacheStripe: return "read-cache stripe";
    case LockRank::InMemoryBackend: return "in-memory backend";
    case LockRank::KeptSnapshot: return "kept snapshot";
  }
  return "unknown";
}

namespace detail {

#if VORN_LOCK_RANKS
// How many locks of each rank this thread holds.
inline thread_local std::array<uint32_t, LOCK_RANK_COUNT> held_ranks{};

// One held lock's entry in its thread's record: taken (after the order check) before
// the mutex is locked, given back when the guard goes. A moved-from hold gives back
// nothing. A guard must be released on the thread that took it.
class RankHold {
 public:
  explicit RankHold(LockRank rank) : rank_(static_cast<size_t>(rank)) {
    for (size_t held = rank_; held < LOCK_RANK_COUNT; ++held) {
      if (held_ranks[held] != 0)
        internal_failure(std::string("lock order: taking the ") + lock_rank_name(rank) +
                         " lock while holding the " + lock_rank_name(static_cast<LockRank>(held)) + " lock");
    }
    ++held_ranks[rank_];
  }
  RankHold(RankHold&& other) noexcept : rank_(other.rank_) { other.rank_ = LOCK_RANK_COUNT; }
  RankHold& operator=(RankHold&&) = delete;
  ~RankHold() {
    if (rank_ < LOCK_RANK_COUNT) --held_ranks[rank_];
  }

 private:
  size_t rank_;
};
#else
class RankHold {
 public:
  explicit RankHold(LockRank) noexcept {}
};
#endif

}  // namespace detail

}  // namespace vorn
