#include "module/collection_iter.h"

#include <algorithm>

#include "module/error.h"
#include "module/gil.h"
#include "module/keys.h"

namespace tarvex {

namespace {

// The ends of a scan as the collection's tree takes them, and the bytes they borrow.
struct ScanBounds {
  vorn::KeyBound start = vorn::KeyBound::unbounded();
  vorn::KeyBound end = vorn::KeyBound::unbounded();
};

PyResult<std::optional<SnapshotScan>> open_scan(const std::shared_ptr<const vorn::TableView>& view,
                                                const ScanBounds& bounds) {
  if (!view) return std::optional<SnapshotScan>();
  vorn::TreeRange range = VORN_TRY(raised(view->range(bounds.start, bounds.end)));
  return std::optional<SnapshotScan>(SnapshotScan{view->transaction_guard(), std::move(range)});
}

PyResult<std::optional<LookupKey>> bound_key(PyObject* key, uint64_t max_length) {
  if (key == Py_None) return std::optional<LookupKey>();
  return std::optional<LookupKey>(VORN_TRY(lookup_key(key, max_length)));
}

// Where a key longer than any stored key falls among the stored keys. A stored key is at
// most `max_length` bytes long, so it compares with the long key as it does with the long
// key's first `max_length` bytes, T, except when it equals T: then it is a proper prefix
// of the long key and lies below it. So the stored keys below the long key are exactly
// those up to T, T included, and none equals the long key.
//
// T itself may be gigabytes, but a shorter head of it serves as well once no stored key
// begins with that head: every stored key below the head then lies below T, and every
// other above T. Heads double from 64 bytes until one leads no stored key, so they grow
// long only where a stored key shares that much of the long key; T is made only when it
// leads one, which is then T itself.
struct LongKeyPlace {
  std::vector<uint8_t> head;
  // `head` is T and is stored: the keys below the long key are those up to it, itself
  // included. Otherwise they are the keys below `head`.
  bool head_stored;
};

PyResult<LongKeyPlace> place_long_key(const vorn::TableView& view, const LookupKey& key, uint64_t max_length) {
  uint64_t length = std::min<uint64_t>(64, max_length);
  for (;;) {
    std::vector<uint8_t> head = key.head(length);
    vorn::TreeRange from_head =
        VORN_TRY(raised(view.range(vorn::KeyBound::included(head), vorn::KeyBound::unbounded())));
    const std::optional<vorn::BorrowedEntry> first = VORN_TRY(raised(from_head.next_borrowed()));
    const bool leads = first.has_value() && first->key.size() >= head.size() &&
                       std::equal(head.begin(), head.end(), first->key.begin());
    if (!leads) return LongKeyPlace{std::move(head), false};
    if (length == max_length) return LongKeyPlace{std::move(head), true};
    length = std::min(2 * length, max_length);
  }
}

// The tree's bound for the start (inclusive) or the stop (exclusive) of a range; `place`
// keeps the bytes it borrows for a key too long.
PyResult<vorn::KeyBound> range_bound(const vorn::TableView& view, const std::optional<LookupKey>& key, bool start,
                                     std::optional<LongKeyPlace>& place, uint64_t max_length) {
  if (!key) return vorn::KeyBound::unbounded();
  if (!key->too_long()) return start ? vorn::KeyBound::included(key->bytes()) : vorn::KeyBound::excluded(key->bytes());
  place.emplace(VORN_TRY(place_long_key(view, *key, max_length)));
  // From the long key on are the keys above T when it is stored, else from the head on;
  // below the long key, the keys up to T or below the head.
  const std::span<const uint8_t> head = place->head;
  if (start) return place->head_stored ? vorn::KeyBound::excluded(head) : vorn::KeyBound::included(head);
  return place->head_stored ? vorn::KeyBound::included(head) : vorn::KeyBound::excluded(head);
}

}  // namespace

std::optional<std::vector<uint8_t>> prefix_successor(std::span<const uint8_t> prefix) {
  size_t end = prefix.size();
  while (end > 0 && prefix[end - 1] == 0xFF) --end;
  if (end == 0) return std::nullopt;
  std::vector<uint8_t> successor(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(end));
  ++successor.back();
  return successor;
}

PyResult<std::optional<SnapshotScan>> scan_all(const Collection& collection) {
  return open_scan(VORN_TRY(collection.open_for_read()), ScanBounds{});
}

PyResult<std::optional<SnapshotScan>> scan_range(const Collection& collection, PyObject* start, PyObject* stop,
                                                 uint64_t max_length) {
  const std::optional<LookupKey> low = VORN_TRY(bound_key(start, max_length));
  const std::optional<LookupKey> high = VORN_TRY(bound_key(stop, max_length));
  const std::shared_ptr<const vorn::TableView> view = VORN_TRY(collection.open_for_read());
  if (!view) return std::optional<SnapshotScan>();
  // A long key is placed in the snapshot the scan then reads.
  std::optional<LongKeyPlace> low_place;
  std::optional<LongKeyPlace> high_place;
  ScanBounds bounds;
  bounds.start = VORN_TRY(range_bound(*view, low, true, low_place, max_length));
  bounds.end = VORN_TRY(range_bound(*view, high, false, high_place, max_length));
  return open_scan(view, bounds);
}

PyResult<std::optional<SnapshotScan>> scan_prefix(const Collection& collection, PyObject* prefix,
                                                  uint64_t max_length) {
  const std::optional<std::vector<uint8_t>> encoded = VORN_TRY(encode_prefix(prefix, max_length));
  const std::shared_ptr<const vorn::TableView> view = VORN_TRY(collection.open_for_read());
  // A prefix longer than any stored key leads none.
  if (!encoded) return std::optional<SnapshotScan>();
  std::optional<std::vector<uint8_t>> successor;
  if (PyTuple_Check(prefix) && !encoded->empty()) {
    // Whole components: a key that continues the last one with an escaped NUL (0x00
    // 0xFF) does not share them, and nothing else can follow a component with 0xFF.
    successor = *encoded;
    successor->push_back(0xFF);
  } else {
    successor = prefix_successor(*encoded);
  }
  return open_scan(view, ScanBounds{vorn::KeyBound::included(*encoded),
                                    successor ? vorn::KeyBound::excluded(*successor) : vorn::KeyBound::unbounded()});
}

// Clears the stepping thread when a step ends, however it ends.
struct CollectionIter::StepMark {
  std::atomic<std::thread::id>& stepping;
  ~StepMark() { stepping.store(std::thread::id(), std::memory_order_relaxed); }
};

PyResult<PyRef> CollectionIter::next() {
  constexpr const char* POISONED = "iter poisoned: poisoned lock: another task failed inside";
  VORN_TRY(raised(owner_.check()));
  // Only this thread writes its own id there, and only under the mutex: finding it means
  // this thread holds the mutex, which it must not lock again (a std::mutex locked twice
  // by its owner, even by try_lock, is undefined, and the lock order never nests a rank).
  if (stepping_.load(std::memory_order_relaxed) == std::this_thread::get_id())
    return raise(PyExc_ValueError, "iterator already executing");
  auto tried = scan_.try_lock();
  if (tried.is_err()) vorn::internal_failure(POISONED);
  std::optional<vorn::Poisonable<std::optional<SnapshotScan>>::Guard> guard = tried.take_value();
  if (!guard) {
    GilRelease released;
    auto locked = scan_.lock();
    if (locked.is_err()) vorn::internal_failure(POISONED);
    guard.emplace(locked.take_value());
  }
  // Cleared before the guard unlocks, so no other thread's step ever finds its own id here.
  stepping_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  const StepMark mark{stepping_};
  return step(**guard);
}

PyResult<PyRef> CollectionIter::step(std::optional<SnapshotScan>& scan) {
  if (!scan) return PyRef();
  // Borrowed: the entry is converted before the range steps again, under this step's lock.
  std::optional<vorn::BorrowedEntry> entry =
      VORN_TRY(raised(reverse_ ? scan->range.next_back_borrowed() : scan->range.next_borrowed()));
  if (!entry) {
    // The end: the snapshot is released now, not when the iterator goes.
    scan.reset();
    return PyRef();
  }
  return entry_to_py(mode_, entry->key, entry->value);
}

}  // namespace tarvex
