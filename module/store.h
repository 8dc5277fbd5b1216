#pragma once

// The module's one handle on an open engine, shared by a Database object and every
// Collection made from it. It opens the engine over a file or over memory, hands out
// read and write transactions, commits, lists the collections and closes.
//
// Every operation is called with the interpreter lock held and returns with it held; it
// is released while a write transaction is begun (which waits for the running writer)
// and while one commits. A write path may release it around its own engine work too
// (put_many's inserts), holding its frame throughout. The store's mutex is held only to
// clone or take the engine handle, never while Python code runs; it comes before every
// engine lock.
//
// The engine closes when its last handle goes. A write path holds its own clone of the
// handle (a WriteFrame) until its transaction has committed or been dropped, and lets it
// go with the interpreter lock held: so the engine's final close never waits for the
// calling thread's own writer, and runs holding the interpreter lock. close() lets go of
// the store's handle and then waits, with the interpreter lock released, for the
// engine's close to end wherever it runs: when it returns, the file is unlocked. No
// Python object is made while a frame lives (Store::write), so no Python code can run
// on a thread inside its own write; the stores still open at interpreter exit are
// closed as close() closes them (exit_close.h).
//
// With durable=False, writes are acknowledged before they are durable, and the engine's
// final commit is what keeps them. When that commit is skipped or fails, close() raises
// the module's `Error` saying so (LOST_WRITES, or WRITES_IN_DOUBT when a failed flush
// leaves it unknown which commit the file holds), after it has closed all the same; a store
// freed with its last object reports the same through sys.unraisablehook. When every
// commit was synced nothing acknowledged is lost, and close stays quiet: the next open
// repairs. Most of what that commit would write is the pages of the deferred commits:
// close() writes them out first, while the database is still open, so that a want of
// memory for it is a MemoryError that loses nothing.
//
// A store belongs to the process that opened it: in a child of fork() every operation
// is refused before it touches the mutex (a thread of the parent may have held it at
// the fork), and the objects that hold it leak it when they are freed there, so that
// the engine's final close never runs (owning_process.h).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/db.h"
#include "module/error.h"
#include "module/owning_process.h"

namespace tarvex {

// A write transaction together with the engine handle it was begun from. While it lives,
// its thread is marked as holding a write of that engine: the writer slot and the
// engine's close both wait for it, so that thread must not wait for either.
class WriteFrame {
 public:
  WriteFrame(std::shared_ptr<vorn::Engine> engine, std::unique_ptr<vorn::WriteTxn> txn);
  WriteFrame(WriteFrame&& other) noexcept;
  WriteFrame& operator=(WriteFrame&&) = delete;
  // An uncommitted transaction is rolled back first; the engine handle goes after it.
  ~WriteFrame();

  vorn::WriteTxn& txn() { return *txn_; }
  // Commits with the interpreter lock released. The transaction is consumed either way;
  // a failed commit rolls nothing back.
  Pending<void> commit();

  // Whether the calling thread holds a frame on `engine`.
  static bool held_on_this_thread(const vorn::Engine* engine);

 private:
  std::shared_ptr<vorn::Engine> engine_;
  std::unique_ptr<vorn::WriteTxn> txn_;
  // The engine this frame marks its thread with; null once moved from.
  const vorn::Engine* marked_;
};

class Store {
 public:
  // Opens (creating, never truncating) the file at `path` and the engine over it.
  static Pending<std::shared_ptr<Store>> open_file(const std::string& path, bool durable);
  // A new, separate database over an empty in-memory byte store.
  static Pending<std::shared_ptr<Store>> open_memory(bool durable);

  Store(std::shared_ptr<vorn::Engine> engine, bool durable)
      : closing_(engine->close_outcome()),
        engine_identity_(engine.get()),
        db_(vorn::LockRank::Store, std::move(engine)),
        durable_(durable) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Freed with its last Database or Collection object, with the interpreter lock held:
  // closes as close() does. A loss of acknowledged writes is left raised, for the
  // object being freed to report as unraisable.
  ~Store();

  bool durable() const { return durable_; }
  const OwningProcess& owner() const { return owner_; }

  // A clone of the engine handle; "database is closed" once closed, the refusal of
  // OwningProcess::check() in another process. InternalFailure ("db poisoned...") when a
  // failure unwound through a holder of the mutex.
  Pending<std::shared_ptr<vorn::Engine>> db();
  // A read snapshot of the latest commit, shared with the other reads while no writer
  // begins (Engine::latest_read). Never releases the interpreter lock.
  Pending<std::shared_ptr<const vorn::ReadTxn>> latest_read();
  // Collection table `name` of that snapshot (Engine::latest_table); null when absent.
  Pending<std::shared_ptr<const vorn::TableView>> latest_table(std::string_view name);
  // db(), then begin_write_txn().
  Pending<WriteFrame> begin_write();
  // Runs `body` on a new write transaction, which it commits when `body` gives true and
  // rolls back when it gives false or fails; tells which. The whole frame, engine handle
  // included, is gone when this returns: only then may the caller make Python objects
  // (raise), as making one may run collections whose callbacks and finalizers run Python
  // code on this thread, which could wait for this very write, or close the database and
  // wait for its engine.
  template <class Body>
  Pending<bool> write(Body&& body) {
    WriteFrame frame = VORN_TRY(begin_write());
    if (!VORN_TRY(std::forward<Body>(body)(frame.txn()))) return false;
    VORN_TRY(frame.commit());
    return true;
  }
  // The names of every collection of one snapshot, ascending by their UTF-8 bytes.
  Pending<std::vector<std::string>> collection_names();
  // First writes out the pages held for deferred commits (waiting, with the interpreter
  // lock released, for a write running on another thread): without memory for that it
  // raises MemoryError and leaves the database open, every write kept, for a later call
  // to close. Then takes the handle out and releases it under the mutex: when it was the
  // last one, the engine's final close runs here; else a write call in flight on another
  // thread holds the engine, and this waits, with the interpreter lock released, until
  // that call has let go of it and the engine has closed. Then raises LOST_WRITES when
  // deferred commits died with the close. A second call raises nothing and only waits
  // the same; a call in another process is refused and closes nothing. A call on a
  // thread that holds a write of this engine (a finalizer run inside it) does not wait:
  // the engine then closes when that write ends.
  Pending<void> close();

  // Every store of this process not yet freed, oldest first. The list is kept under the
  // interpreter lock.
  static std::vector<std::shared_ptr<Store>> live();

 private:
  // The engine's handle, taken out; null when already closed.
  std::shared_ptr<vorn::Engine> take_engine();
  // close()'s first step, while the engine is still the store's: the pages held for
  // deferred commits written out (Engine::write_out_deferred) with the interpreter lock
  // released. MemoryError when there is no memory for that; then nothing has changed.
  // Skipped on a thread that holds a write of this engine, and once closed.
  Pending<void> write_out_deferred();
  // The failure of close() once the engine's close has ended: LOST_WRITES or
  // WRITES_IN_DOUBT, or none.
  Pending<void> close_outcome() const;

  const std::shared_ptr<const vorn::CloseOutcome> closing_;
  // The engine this store opened, known after its handle is gone; never dereferenced.
  const vorn::Engine* const engine_identity_;
  vorn::Poisonable<std::shared_ptr<vorn::Engine>> db_;
  const bool durable_;
  const OwningProcess owner_;
};

// Begins a write transaction on `engine` with the interpreter lock released (waiting
// while another writer is live), deferred when `durable` is false. Refused at once on a
// thread that already holds a write of that engine: that write could never end.
Pending<WriteFrame> begin_write_txn(std::shared_ptr<vorn::Engine> engine, bool durable);

}  // namespace tarvex
