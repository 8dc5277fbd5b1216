#pragma once

// The read snapshot of the latest commit, kept by the engine between commits so that
// point reads need not register a reader and read the catalog each time, together with
// the tables opened in it by name.
//
// What a reader gets is always a snapshot of the latest commit at the moment its call
// began, or of a later one. The kept snapshot is reused only while the tracker's writer
// epoch (transaction_tracker.h) still has the even value read before that snapshot was
// begun and again after: every change of the latest commit happens while a writer holds
// the slot, which moves the epoch. A snapshot begun while a writer holds the slot is
// handed out but not kept.
//
// The kept snapshot is a registered reader, which keeps the pages it sees from reuse.
// Engine::begin_write forgets it once the new writer holds the slot (no snapshot can be
// kept from then until the writer has gone), so a kept snapshot never holds back what a
// commit may give back, and an idle one cannot make the file grow.
//
// Handed-out snapshots and tables are shared: readers use them only through const calls,
// which read their fields and never change them. They carry the lifetime of a ReadTxn: a
// holder keeps its registration after the cache has let go of it, and after close.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/base/poisonable.h"
#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/read_txn.h"
#include "engine/table_handle.h"
#include "engine/transaction_tracker.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/table_error.h"

namespace vorn {

class SnapshotCache {
 public:
  SnapshotCache(std::shared_ptr<PageManager> mem, std::shared_ptr<TransactionTracker> tracker);
  SnapshotCache(const SnapshotCache&) = delete;
  SnapshotCache& operator=(const SnapshotCache&) = delete;

  // A snapshot of the latest commit. Errors: those of ReadTxn::begin.
  Result<std::shared_ptr<const ReadTxn>, EngineError> latest();
  // Collection table `name` (non-empty) of latest(); null when that snapshot has no such
  // table. The table, or its absence, is kept with the snapshot for later readers; an
  // error is not. Errors: those of latest() and of ReadTxn::open_table but Missing.
  Result<std::shared_ptr<const TableView>, TableError> latest_table(std::string_view name);

  // Lets go of the kept snapshot, and so of its registration unless a reader still holds
  // it. For a writer that holds the slot, and for close.
  void forget();

 private:
  struct Snapshot;

  // The kept snapshot while it was begun at `epoch`, else a new one, kept when `epoch`
  // is even and still the writer epoch once the snapshot has been begun.
  Result<std::shared_ptr<Snapshot>, EngineError> current(uint64_t epoch);
  // `entry` of `snapshot`'s tables as a handle that keeps the snapshot; null for an absent table.
  static std::shared_ptr<const TableView> shared_entry(const std::shared_ptr<Snapshot>& snapshot,
                                                       const std::optional<TableView>& entry);

  const std::shared_ptr<PageManager> mem_;
  const std::shared_ptr<TransactionTracker> tracker_;
  // Guards the kept snapshot and the tables of every snapshot, kept or not.
  Poisonable<std::shared_ptr<Snapshot>> kept_;
};

}  // namespace vorn
