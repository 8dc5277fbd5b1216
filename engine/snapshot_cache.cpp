#include "engine/snapshot_cache.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace vorn {

namespace {

// The most tables, present or absent, one snapshot keeps by name. A reader of more names
// between two commits opens the others each time instead of growing the map.
constexpr size_t KEPT_TABLES = 64;

}  // namespace

struct SnapshotCache::Snapshot {
  Snapshot(ReadTxn txn_in, uint64_t epoch_in) : txn(std::move(txn_in)), epoch(epoch_in) {}

  ReadTxn txn;
  // The writer epoch read before the snapshot was begun.
  uint64_t epoch;
  // Under the cache's mutex. Entries are never removed or replaced, so an entry handed
  // out stays in place for as long as its snapshot lives.
  std::map<std::string, std::optional<TableView>, std::less<>> tables;
};

std::shared_ptr<const TableView> SnapshotCache::shared_entry(const std::shared_ptr<Snapshot>& snapshot,
                                                             const std::optional<TableView>& entry) {
  if (!entry.has_value()) return nullptr;
  return std::shared_ptr<const TableView>(snapshot, &*entry);
}

SnapshotCache::SnapshotCache(std::shared_ptr<PageManager> mem, std::shared_ptr<TransactionTracker> tracker)
    : mem_(std::move(mem)), tracker_(std::move(tracker)), kept_(LockRank::KeptSnapshot) {}

Result<std::shared_ptr<SnapshotCache::Snapshot>, EngineError> SnapshotCache::current(uint64_t epoch) {
  {
    auto kept = lock_or_fail(kept_);
    if (*kept != nullptr && (*kept)->epoch == epoch) return *kept;
  }
  auto fresh = std::make_shared<Snapshot>(VORN_TRY(ReadTxn::begin(tracker_, mem_)), epoch);
  // A writer that took the slot after `epoch` was read may have committed before the
  // snapshot began: only one begun between two readings of the same even value is known
  // to be of the latest commit. The one it replaces goes after the unlock, since its
  // registration ends under the tracker's mutex.
  std::shared_ptr<Snapshot> replaced;
  auto kept = lock_or_fail(kept_);
  if (epoch % 2 == 0 && tracker_->writer_epoch() == epoch) replaced = std::exchange(*kept, fresh);
  return fresh;
}

Result<std::shared_ptr<const ReadTxn>, EngineError> SnapshotCache::latest() {
  std::shared_ptr<Snapshot> snapshot = VORN_TRY(current(tracker_->writer_epoch()));
  const ReadTxn* txn = &snapshot->txn;
  return std::shared_ptr<const ReadTxn>(std::move(snapshot), txn);
}

Result<std::shared_ptr<const TableView>, TableError> SnapshotCache::latest_table(std::string_view name) {
  const uint64_t epoch = tracker_->writer_epoch();
  {
    auto kept = lock_or_fail(kept_);
    if (*kept != nullptr && (*kept)->epoch == epoch) {
      const auto found = (*kept)->tables.find(name);
      if (found != (*kept)->tables.end()) return shared_entry(*kept, found->second);
    }
  }
  std::shared_ptr<Snapshot> snapshot = VORN_TRY(current(epoch));
  // Opened without the lock: the catalog's pages may have to come from storage.
  std::optional<TableView> opened;
  {
    Result<TableView, TableError> table = snapshot->txn.open_table(name);
    if (table.is_ok()) {
      opened = table.take_value();
    } else if (table.error().kind() != TableError::Kind::Missing) {
      return Err{table.take_error()};
    }
  }
  auto kept = lock_or_fail(kept_);
  auto found = snapshot->tables.find(name);
  if (found == snapshot->tables.end()) {
    if (snapshot->tables.size() >= KEPT_TABLES) {
      if (!opened.has_value()) return std::shared_ptr<const TableView>();
      return std::make_shared<const TableView>(std::move(*opened));
    }
    found = snapshot->tables.emplace(std::string(name), std::move(opened)).first;
  }
  // A table another reader opened meanwhile is the same table; this one goes after the
  // unlock with the rest.
  return shared_entry(snapshot, found->second);
}

void SnapshotCache::forget() {
  std::shared_ptr<Snapshot> gone;
  auto kept = lock_or_fail(kept_);
  gone = std::move(*kept);
}

}  // namespace vorn
