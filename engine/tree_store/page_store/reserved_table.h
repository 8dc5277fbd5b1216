#pragma once

// An absl open-addressing set or map whose inserts allocate nothing once reserve() has
// made room for them: for the page store's tables that are changed with their mutexes
// held, where a std::bad_alloc would poison them (the page manager's page sets, the held
// pages). The table is never left to grow on its own, since a growth that throws leaves
// it broken; reserve() builds a larger table beside it and copies the entries over, so a
// want of memory leaves the table as it was. Entries must copy without allocating.

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

#include "engine/base/allocation_faults.h"
#include "engine/base/internal_failure.h"

namespace vorn {

template <class Table>
class ReservedTable {
 public:
  using key_type = typename Table::key_type;
  using iterator = typename Table::iterator;
  using const_iterator = typename Table::const_iterator;

  // Room for `count` more entries; false, with the table unchanged, when there is no
  // memory for it (the allocation seam refuses, or the allocation fails).
  bool reserve(size_t count) {
    if (room_ >= count) return true;
    if (allocation_faults::refuse()) return false;
    try {
      // Twice the entries asked for: the room grows geometrically, as the table's own would.
      Table grown(std::max<size_t>(2 * (table_.size() + count), MIN_BUCKETS));
      for (const auto& entry : table_) grown.insert(entry);
      table_.swap(grown);
    } catch (const std::bad_alloc&) {
      return false;
    }
    room_ = room_of(table_.capacity()) - table_.size();
    return true;
  }

  // The table's emplace(); room for a new entry must have been reserved (InternalFailure
  // otherwise).
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    VORN_CHECK(room_ > 0, "assertion failed: room was reserved for the entry");
    std::pair<iterator, bool> placed = table_.emplace(std::forward<Args>(args)...);
    if (placed.second) --room_;
    return placed;
  }
  // emplace() of `key` alone, for a set; true when it was new.
  bool insert(const key_type& key) { return emplace(key).second; }

  size_t erase(const key_type& key) { return table_.erase(key); }
  void erase(const_iterator at) { table_.erase(at); }
  iterator find(const key_type& key) { return table_.find(key); }
  const_iterator find(const key_type& key) const { return table_.find(key); }
  bool contains(const key_type& key) const { return table_.contains(key); }
  bool empty() const { return table_.empty(); }
  size_t size() const { return table_.size(); }
  iterator begin() { return table_.begin(); }
  iterator end() { return table_.end(); }
  const_iterator begin() const { return table_.begin(); }
  const_iterator end() const { return table_.end(); }

  // Empties the table. A small one keeps its storage, so that the next entries do not
  // allocate it and grow it again; a large one gives its storage back.
  void clear() {
    table_.clear();
    room_ = room_of(table_.capacity());
  }

 private:
  static constexpr size_t MIN_BUCKETS = 32;

  // Inserts that a table of `capacity` slots takes without growing: it fills them up to
  // seven eighths. Three quarters is a bound below that whatever the table's group width,
  // and an erase, which may leave a tombstone that the table counts as used, never raises
  // it, so an insert within the room never makes the table grow.
  static size_t room_of(size_t capacity) { return capacity / 4 * 3; }

  Table table_;
  size_t room_ = 0;
};

}  // namespace vorn
