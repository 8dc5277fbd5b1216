#pragma once

// Ordered scans of a collection and the iterator that streams them. A scan owns a read
// snapshot outright: taken when the scan is created, released at the first step that
// finds no further entry or when the iterator goes. It holds the snapshot's
// registration and the range over the collection's tree, not the engine: after the
// database closes, steps served from cached pages still succeed and a step that needs
// the file fails with "Database has been closed".

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "engine/db.h"
#include "module/collection.h"
#include "module/owning_process.h"
#include "module/py_ref.h"
#include "module/py_result.h"

namespace tarvex {

struct SnapshotScan {
  // Declared first so that it goes last: the snapshot stays registered, and the pages
  // under the range's cursors allocated, until the range has let them go.
  std::shared_ptr<vorn::TxnGuard> guard;
  vorn::TreeRange range;
};

// The smallest byte string above every string that begins with `prefix`; none when the
// prefix is empty or all 0xFF.
std::optional<std::vector<uint8_t>> prefix_successor(std::span<const uint8_t> prefix);

// The scans; none when the collection does not exist (the iterator then yields nothing).
PyResult<std::optional<SnapshotScan>> scan_all(const Collection& collection);
// [start, stop), either end open when it is None. A bound too long to be stored (longer
// than `max_length`, which tests make small) is not encoded whole, yet selects exactly
// the keys its whole encoding would.
PyResult<std::optional<SnapshotScan>> scan_range(const Collection& collection, PyObject* start, PyObject* stop,
                                                 uint64_t max_length = vorn::MAX_PART_LENGTH);
// Every key that begins with the prefix: a str or bytes text prefix, or leading tuple
// components (whole ones: the prefix ('a',) does not match 'a\x00'). A prefix longer
// than `max_length` leads no key.
PyResult<std::optional<SnapshotScan>> scan_prefix(const Collection& collection, PyObject* prefix,
                                                  uint64_t max_length = vorn::MAX_PART_LENGTH);

// The state of a CollectionIter. A step holds the mutex throughout, the interpreter lock
// too; a thread that finds the mutex taken waits for it without the interpreter lock, so
// that the holder (whose conversion may let the interpreter switch threads) can finish.
// A step asked for by the step in progress, on its own thread (Python code that the
// conversion of a datetime runs), is refused instead, as a running generator refuses
// one: waiting for itself would never end. The mutex has the scan's rank in the lock
// order (engine/base/lock_rank.h).
class CollectionIter {
 public:
  CollectionIter(std::optional<SnapshotScan> scan, ScanMode mode, bool reverse)
      : scan_(vorn::LockRank::CollectionScan, std::move(scan)), mode_(mode), reverse_(reverse) {}
  CollectionIter(const CollectionIter&) = delete;
  CollectionIter& operator=(const CollectionIter&) = delete;

  // The next entry converted by the mode; a null reference, with no error set, at the
  // end. An engine error keeps the scan open; a conversion error has moved past the
  // entry. ValueError "iterator already executing" inside a step of this iterator.
  // InternalFailure ("iter poisoned...") after a failure unwound through a step. In a
  // child of fork(), the refusal of OwningProcess::check(), before the mutex.
  PyResult<PyRef> next();

  // False in a child of fork(): the object must then be left as it is (owning_process.h).
  bool in_owning_process() const { return owner_.is_current(); }

 private:
  struct StepMark;
  PyResult<PyRef> step(std::optional<SnapshotScan>& scan);

  vorn::Poisonable<std::optional<SnapshotScan>> scan_;
  // The thread whose step holds the mutex; set and cleared under it.
  std::atomic<std::thread::id> stepping_{};
  const ScanMode mode_;
  const bool reverse_;
  // Made with the scan, in the process whose store passed its own check.
  const OwningProcess owner_;
};

}  // namespace tarvex
