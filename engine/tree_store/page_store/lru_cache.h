#pragma once

// A map from a u64 key (a file offset) to a value, with second-chance eviction: each
// entry has an accessed flag and every key inserted as new joins a first-in first-out
// queue. A hit only sets the flag; it never reorders anything, so readers can record hits
// under a shared lock.
//
// Keys of removed entries stay in the queue as stale items until they reach its front or
// the compaction in remove() drops them. Each queue item carries the generation its entry
// got when it was inserted, so a key that is removed and inserted again has exactly one
// live item in the queue; its old item is stale even though the key is present again.
//
// Not synchronised: the caller's lock guards it, except for the accessed flags, which
// get() sets atomically through a const reference.
//
// Memory. Only an insert of a new key allocates (the map or the queue growing), and an
// owner that must not meet a std::bad_alloc while it holds its lock asks reserve_one()
// first. A removal or an eviction that moves a key to the back of the queue allocates
// nothing: there is room behind the item it took from the front.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "engine/base/allocation_faults.h"
#include "engine/tree_store/page_store/offset_map.h"

namespace vorn {

template <class V>
class LruCache {
 public:
  LruCache() = default;
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Queue items, stale ones included.
  size_t queue_len() const { return queue_.size() - queue_head_; }

  // The value of `key`, or null; marks the entry accessed.
  const V* get(uint64_t key) const {
    const Entry* entry = entries_.find(key);
    if (entry == nullptr) return nullptr;
    entry->mark_accessed();
    return &entry->value;
  }
  V* get_mut(uint64_t key) {
    Entry* entry = entries_.find(key);
    if (entry == nullptr) return nullptr;
    entry->mark_accessed();
    return &entry->value;
  }

  // Room for one new key, so that the next insert() allocates nothing; false, with the
  // cache unchanged, when there is no memory for it (the allocation seam refuses, or the
  // allocation fails).
  bool reserve_one() {
    if (!entries_.reserve(1)) return false;
    if (queue_.size() < queue_.capacity() || grow_queue()) return true;
    if (queue_head_ == 0) return false;
    compact_queue();
    return true;
  }

  // A present key gets the new value and a clear flag and keeps its place in the queue;
  // its old value is returned. A new key is added with a clear flag at the back. Without
  // reserve_one() before it, a new key may throw std::bad_alloc, leaving the cache as it
  // was.
  std::optional<V> insert(uint64_t key, V value) {
    auto [entry, inserted] = entries_.try_emplace(key, std::move(value), next_generation_);
    // try_emplace left `value` untouched when the key was present.
    if (!inserted) return replace(*entry, std::move(value));
    try {
      queue_.push_back(QueueItem{key, next_generation_});
    } catch (const std::bad_alloc&) {
      entries_.erase(key);
      throw;
    }
    ++next_generation_;
    return std::nullopt;
  }

  // insert() of the key that evict_one() has just returned, for an owner that takes it
  // back: allocates nothing, since the eviction left its room in the map and room behind
  // the queue's head.
  std::optional<V> put_back(uint64_t key, V value) {
    auto [entry, inserted] = entries_.try_emplace(key, std::move(value), next_generation_);
    if (!inserted) return replace(*entry, std::move(value));
    requeue(QueueItem{key, next_generation_});
    ++next_generation_;
    return std::nullopt;
  }

  // Removes `key` and returns its value. When the queue then holds more than twice as
  // many items as there are entries, up to two items leave its front: stale ones are
  // dropped, live ones lose their flag and go to the back.
  std::optional<V> remove(uint64_t key) {
    Entry* entry = entries_.find(key);
    if (entry == nullptr) return std::nullopt;
    V value = std::move(entry->value);
    entries_.erase(key);
    if (queue_len() > 2 * entries_.size()) {
      for (int step = 0; step < 2 && queue_len() > 0; ++step) {
        const QueueItem item = pop_front();
        if (Entry* entry = live_entry(item)) {
          entry->accessed.store(false, std::memory_order_relaxed);
          requeue(item);
        }
      }
    }
    return value;
  }

  // Removes and returns the first entry in second-chance order: items leave the front
  // of the queue; stale ones are dropped, an accessed entry loses its flag and goes to
  // the back, the first entry without the flag is the one. Nothing when empty (the
  // queue is then cleared of its stale items).
  std::optional<std::pair<uint64_t, V>> evict_one() {
    if (entries_.empty()) {
      clear_queue();
      return std::nullopt;
    }
    while (queue_len() > 0) {
      const QueueItem item = pop_front();
      Entry* entry = live_entry(item);
      if (entry == nullptr) continue;
      if (entry->accessed.load(std::memory_order_relaxed)) {
        entry->accessed.store(false, std::memory_order_relaxed);
        requeue(item);
        continue;
      }
      std::pair<uint64_t, V> evicted(item.key, std::move(entry->value));
      entries_.erase(item.key);
      return evicted;
    }
    return std::nullopt;
  }

  // Calls f(key, value) for every entry in the map's own order while it returns true.
  template <class F>
  void for_each(F&& f) const {
    entries_.for_each([&](uint64_t key, const Entry& entry) { return f(key, entry.value); });
  }

  // Hands every entry's value to f(key, V&&) in the map's own order, then empties the
  // map and the queue.
  template <class F>
  void drain(F&& f) {
    entries_.for_each([&](uint64_t key, Entry& entry) {
      f(key, std::move(entry.value));
      return true;
    });
    clear();
  }

  void clear() {
    entries_.clear();
    clear_queue();
  }

 private:
  struct Entry {
    Entry(V v, uint64_t g) : value(std::move(v)), generation(g) {}
    // Moved only when the map rearranges its slots, under the owner's exclusive lock.
    Entry(Entry&& other) noexcept
        : value(std::move(other.value)),
          accessed(other.accessed.load(std::memory_order_relaxed)),
          generation(other.generation) {}
    Entry& operator=(Entry&& other) noexcept {
      value = std::move(other.value);
      accessed.store(other.accessed.load(std::memory_order_relaxed), std::memory_order_relaxed);
      generation = other.generation;
      return *this;
    }
    // A relaxed check first keeps repeated hits from writing the shared cache line.
    void mark_accessed() const {
      if (!accessed.load(std::memory_order_relaxed)) accessed.store(true, std::memory_order_relaxed);
    }
    V value;
    mutable std::atomic<bool> accessed{false};
    uint64_t generation;
  };
  struct QueueItem {
    uint64_t key;
    uint64_t generation;
  };

  std::optional<V> replace(Entry& entry, V value) {
    V old = std::exchange(entry.value, std::move(value));
    entry.accessed.store(false, std::memory_order_relaxed);
    return old;
  }

  // The queue is queue_[queue_head_..]: items leave the front by moving the head, and the
  // vector drops the items before it once they outnumber the rest, which keeps each pop
  // constant time on average. Unlike a deque, an empty queue allocates nothing, and a
  // cache has READ_CACHE_STRIPES of them.
  QueueItem pop_front() {
    const QueueItem item = queue_[queue_head_++];
    if (queue_head_ == queue_.size()) {
      clear_queue();
    } else if (queue_head_ >= 64 && 2 * queue_head_ >= queue_.size()) {
      compact_queue();
    }
    return item;
  }
  void compact_queue() {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queue_head_));
    queue_head_ = 0;
  }
  // Doubles the queue's room; false, changing nothing, without memory for it.
  bool grow_queue() noexcept {
    if (allocation_faults::refuse()) return false;
    try {
      queue_.reserve(queue_.empty() ? 16 : 2 * queue_.size());
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  // Puts an item that pop_front() just took back at the end. The queue grows as usual
  // while it can; without memory the items before the head make the room, which the pop
  // left there.
  void requeue(const QueueItem& item) noexcept {
    if (queue_.size() == queue_.capacity() && !grow_queue()) compact_queue();
    queue_.push_back(item);
  }
  void clear_queue() {
    queue_.clear();
    queue_head_ = 0;
  }

  Entry* live_entry(const QueueItem& item) {
    Entry* entry = entries_.find(item.key);
    if (entry == nullptr || entry->generation != item.generation) return nullptr;
    return entry;
  }

  OffsetMap<Entry> entries_;
  std::vector<QueueItem> queue_;
  size_t queue_head_ = 0;
  uint64_t next_generation_ = 0;
};

}  // namespace vorn
