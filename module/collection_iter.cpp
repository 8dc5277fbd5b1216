#include "module/collection_iter.h"

#include "module/error.h"
#include "module/gil.h"
#include "module/keys.h"

namespace tarvex {

namespace {

PyResult<std::optional<SnapshotScan>> open_scan(const Collection& collection, vorn::KeyBound start,
                                                vorn::KeyBound end) {
  const std::shared_ptr<const vorn::TableView> view = VORN_TRY(collection.open_for_read());
  if (!view) return std::optional<SnapshotScan>();
  vorn::TreeRange range = VORN_TRY(raised(view->range(start, end)));
  return std::optional<SnapshotScan>(SnapshotScan{view->transaction_guard(), std::move(range)});
}

PyResult<std::optional<std::vector<uint8_t>>> bound_key(PyObject* key) {
  if (key == Py_None) return std::optional<std::vector<uint8_t>>();
  return std::optional<std::vector<uint8_t>>(encode_key(VORN_TRY(key_components(key))));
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
  return open_scan(collection, vorn::KeyBound::unbounded(), vorn::KeyBound::unbounded());
}

PyResult<std::optional<SnapshotScan>> scan_range(const Collection& collection, PyObject* start, PyObject* stop) {
  const std::optional<std::vector<uint8_t>> low = VORN_TRY(bound_key(start));
  const std::optional<std::vector<uint8_t>> high = VORN_TRY(bound_key(stop));
  return open_scan(collection, low ? vorn::KeyBound::included(*low) : vorn::KeyBound::unbounded(),
                   high ? vorn::KeyBound::excluded(*high) : vorn::KeyBound::unbounded());
}

PyResult<std::optional<SnapshotScan>> scan_prefix(const Collection& collection, PyObject* prefix) {
  const std::vector<uint8_t> encoded = VORN_TRY(encode_prefix(prefix));
  std::optional<std::vector<uint8_t>> successor;
  if (PyTuple_Check(prefix) && !encoded.empty()) {
    // Whole components: a key that continues the last one with an escaped NUL (0x00
    // 0xFF) does not share them, and nothing else can follow a component with 0xFF.
    successor = encoded;
    successor->push_back(0xFF);
  } else {
    successor = prefix_successor(encoded);
  }
  return open_scan(collection, vorn::KeyBound::included(encoded),
                   successor ? vorn::KeyBound::excluded(*successor) : vorn::KeyBound::unbounded());
}

// Clears the stepping thread when a step ends, however it ends.
struct CollectionIter::StepMark {
  std::atomic<std::thread::id>& stepping;
  ~StepMark() { stepping.store(std::thread::id(), std::memory_order_relaxed); }
};

PyResult<PyRef> CollectionIter::next() {
  constexpr const char* POISONED = "iter poisoned: poisoned lock: another task failed inside";
  VORN_TRY(raised(owner_.check()));
  auto tried = scan_.try_lock();
  if (tried.is_err()) vorn::internal_failure(POISONED);
  std::optional<vorn::Poisonable<std::optional<SnapshotScan>>::Guard> guard = tried.take_value();
  if (!guard) {
    if (stepping_.load(std::memory_order_relaxed) == std::this_thread::get_id())
      return raise(PyExc_ValueError, "iterator already executing");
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
