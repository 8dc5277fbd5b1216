#pragma once

// The latest commit as one consistent snapshot: its id and both catalog roots, read in
// one hold of the page manager's state mutex. A reader registers at exactly the commit
// whose roots it reads, so the two must never come from different commits.

#include <optional>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/page_store/transaction_id.h"
#include "engine/tree_store/page_store/tree_root.h"

namespace vorn {

struct CommitSnapshot {
  TransactionId transaction_id;
  std::optional<TreeRoot> data_root;
  std::optional<TreeRoot> system_root;

  friend bool operator==(const CommitSnapshot&, const CommitSnapshot&) = default;
};

// What the transaction tracker asks for when a reader registers (the page manager).
// The latest commit is the pending deferred commit while one exists, else the primary
// commit slot's.
class LatestCommitSource {
 public:
  virtual ~LatestCommitSource() = default;
  // EngineError::PoisonedLock when the source's state lock is poisoned.
  virtual Result<CommitSnapshot, EngineError> latest_commit() const = 0;
};

}  // namespace vorn
