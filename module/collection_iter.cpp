#include "module/collection_iter.h"

#include <exception>

#include "module/error.h"
#include "module/gil.h"
#include "module/keys.h"

namespace tarvex {

namespace {

PyResult<std::optional<SnapshotScan>> open_scan(const Collection& collection, vorn::KeyBound start,
                                                vorn::KeyBound end) {
  std::optional<vorn::TableView> view = VORN_TRY(collection.open_for_read());
  if (!view) return std::optional<SnapshotScan>();
  auto range = view->range(start, end);
  if (range.is_err()) return engine_error_to_py(range.take_error()).raise();
  return std::optional<SnapshotScan>(SnapshotScan{view->transaction_guard(), range.take_value()});
}

PyResult<std::optional<std::vector<uint8_t>>> bound_key(PyObject* key) {
  if (key == Py_None) return std::optional<std::vector<uint8_t>>();
  return std::optional<std::vector<uint8_t>>(encode_key(VORN_TRY(key_components(key))));
}

// Marks the mutex poisoned when a failure unwinds through the step holding it.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(std::atomic<bool>& flag) : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) flag_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool>& flag_;
  int exceptions_;
};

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

PyResult<PyRef> CollectionIter::next() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    GilRelease released;
    lock.lock();
  }
  if (poisoned_.load(std::memory_order_acquire)) {
    vorn::internal_failure("iter poisoned: poisoned lock: another task failed inside");
  }
  PoisonOnUnwind poison(poisoned_);
  return step();
}

PyResult<PyRef> CollectionIter::step() {
  if (!scan_) return PyRef();
  auto stepped = reverse_ ? scan_->range.next_back() : scan_->range.next();
  if (stepped.is_err()) return engine_error_to_py(stepped.take_error()).raise();
  std::optional<vorn::RangeEntry> entry = stepped.take_value();
  if (!entry) {
    // The end: the snapshot is released now, not when the iterator goes.
    scan_.reset();
    return PyRef();
  }
  return entry_to_py(mode_, entry->key_bytes(), entry->value_bytes());
}

}  // namespace tarvex
