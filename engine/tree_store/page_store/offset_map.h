#pragma once

// An open-addressing hash map from a u64 key (a file offset) to a value: one flat array
// of slots probed linearly from the key's mixed hash, at most three quarters full, with
// erasure by backward shift, so a lookup touches one or two cache lines and never
// divides. Pointers to values stay valid until the next insert or erase.
//
// Not synchronised: the owner's lock guards it. Lookups do not change it, so readers may
// share the owner's lock.
//
// Growth allocates the new array before it touches the old one, so a std::bad_alloc
// leaves the map as it was. An owner that must not meet one while it holds its lock asks
// reserve() first: the inserts it made room for then allocate nothing.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "engine/base/allocation_faults.h"

namespace vorn {

// File offsets are multiples of the page size and a stripe holds one residue modulo its
// stripe count, so the low bits say little: mix them before picking a slot.
struct OffsetHash {
  size_t operator()(uint64_t key) const noexcept {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return static_cast<size_t>(key);
  }
};

template <class V>
class OffsetMap {
 public:
  OffsetMap() = default;
  OffsetMap(const OffsetMap&) = delete;
  OffsetMap& operator=(const OffsetMap&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  V* find(uint64_t key) {
    const size_t slot = find_slot(key);
    return slot == NONE ? nullptr : &slots_[slot]->value;
  }
  const V* find(uint64_t key) const {
    const size_t slot = find_slot(key);
    return slot == NONE ? nullptr : &slots_[slot]->value;
  }

  // Room for `count` more keys, so that inserting them allocates nothing; false, with
  // the map unchanged, when there is no memory for it (the allocation seam refuses, or
  // the allocation fails).
  bool reserve(size_t count) {
    size_t capacity = slots_.empty() ? MIN_SLOTS : slots_.size();
    while (4 * (size_ + count) > 3 * capacity) capacity *= 2;
    if (capacity == slots_.size()) return true;
    if (allocation_faults::refuse()) return false;
    try {
      grow_to(capacity);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // The value of `key`, made from `args` when the key is new; true when it was new.
  template <class... Args>
  std::pair<V*, bool> try_emplace(uint64_t key, Args&&... args) {
    if (const size_t slot = find_slot(key); slot != NONE) return {&slots_[slot]->value, false};
    if (4 * (size_ + 1) > 3 * slots_.size()) grow_to(slots_.empty() ? MIN_SLOTS : 2 * slots_.size());
    size_t slot = home(key);
    while (slots_[slot].has_value()) slot = (slot + 1) & mask_;
    slots_[slot].emplace(key, std::forward<Args>(args)...);
    ++size_;
    return {&slots_[slot]->value, true};
  }

  // Removes `key`; false when it was absent.
  bool erase(uint64_t key) {
    size_t hole = find_slot(key);
    if (hole == NONE) return false;
    // Backward shift: every later slot of the probe run whose home does not lie in
    // (hole, slot] moves into the hole, so no lookup meets a gap before its key.
    for (size_t slot = (hole + 1) & mask_; slots_[slot].has_value(); slot = (slot + 1) & mask_) {
      const size_t want = home(slots_[slot]->key);
      if (((slot - want) & mask_) >= ((slot - hole) & mask_)) {
        slots_[hole] = std::move(slots_[slot]);
        hole = slot;
      }
    }
    slots_[hole].reset();
    --size_;
    return true;
  }

  // Calls f(key, value) for every entry in slot order while it returns true.
  template <class F>
  void for_each(F&& f) {
    for (auto& slot : slots_)
      if (slot.has_value() && !f(slot->key, slot->value)) return;
  }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& slot : slots_)
      if (slot.has_value() && !f(slot->key, slot->value)) return;
  }

  void clear() {
    slots_.clear();
    mask_ = 0;
    size_ = 0;
  }

 private:
  static constexpr size_t NONE = ~size_t{0};
  static constexpr size_t MIN_SLOTS = 16;

  struct Slot {
    template <class... Args>
    explicit Slot(uint64_t k, Args&&... args) : key(k), value(std::forward<Args>(args)...) {}
    uint64_t key;
    V value;
  };

  size_t home(uint64_t key) const { return OffsetHash{}(key) & mask_; }

  size_t find_slot(uint64_t key) const {
    if (size_ == 0) return NONE;
    for (size_t slot = home(key);; slot = (slot + 1) & mask_) {
      const std::optional<Slot>& at = slots_[slot];
      if (!at.has_value()) return NONE;
      if (at->key == key) return slot;
    }
  }

  // `capacity` is a power of two. Only the allocation of the new array can throw.
  void grow_to(size_t capacity) {
    std::vector<std::optional<Slot>> grown(capacity);
    std::swap(grown, slots_);
    mask_ = capacity - 1;
    for (std::optional<Slot>& slot : grown) {
      if (!slot.has_value()) continue;
      size_t at = home(slot->key);
      while (slots_[at].has_value()) at = (at + 1) & mask_;
      slots_[at] = std::move(slot);
    }
  }

  std::vector<std::optional<Slot>> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace vorn
