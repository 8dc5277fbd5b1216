#pragma once

// What the engine's close made of the commits it was left with, for whoever lets go of
// the engine and must know when its file is free and whether acknowledged writes died
// with it. The engine fills it in once, as the last step of its close, on the thread
// that released the last reference; any other thread may wait for that.
//
// Deferred commits are acknowledged before they are durable: the final commit of close
// is what makes them so, or, when it fails on its own, the latest deferred commit made
// durable as it stands. When the final commit is skipped (the page cache failed earlier,
// or a failed commit latched writes), or neither can be made, the file reopens at its
// last durable commit and every deferred commit since is gone; lost_deferred_commits()
// then says why. When
// every commit was synced, nothing acknowledged is lost and it stays empty, however the
// close ended: the next open repairs.
//
// Its mutex is a leaf: nothing is taken while it is held.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace vorn {

class CloseOutcome {
 public:
  // Whether the engine's close has ended: its backend is closed and the file unlocked.
  bool ended() const;
  // Blocks until ended().
  void wait() const;
  // Once ended(): the text of why the deferred commits made since the last durable
  // commit could not be made durable; empty when there were none or close made them so.
  std::optional<std::string> lost_deferred_commits() const;
  // Once ended(), with lost_deferred_commits(): a header naming a newer commit went to
  // the file before its sync failed and could not be taken back, so the file may reopen
  // with those commits all the same. Whether it does cannot be known.
  bool loss_in_doubt() const;

  // The engine's close, once, at its end.
  void end(std::optional<std::string> lost_deferred_commits, bool in_doubt = false);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_signal_;
  bool ended_ = false;
  std::optional<std::string> lost_;
  bool in_doubt_ = false;
};

}  // namespace vorn
