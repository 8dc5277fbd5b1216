/*
 * Guards one optional error with its own mutex, apart from the `tables` lock.
 */
#include "engine/txn_sides.h"

namespace vorn {

void TxnDataSide::note_failure(const EngineError& error) {
  const std::lock_guard<std::mutex> lock(failure_mutex_);
  if (!failure_.has_value()) failure_ = error;
}

std::optional<EngineError> TxnDataSide::failure() const {
  const std::lock_guard<std::mutex> lock(failure_mutex_);
  // The copy is made before the lock is released.
  return failure_;
}

}  // namespace vorn
