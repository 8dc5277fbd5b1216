#include "module/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "module/collection.h"
#include "tests/support/embedded_python.h"

namespace tarvex {
namespace {

using vorn::test_support::py_eval;
using vorn::test_support::take_raised;

// Events one thread announces and another waits for. A wait has a deadline, so that an
// event that never comes fails the test instead of hanging it.
class Events {
 public:
  enum Event : unsigned { SLOT_HELD = 1, WRITER_HOLDS_GIL = 2, PYTHON_RAN = 4, RELEASE_SLOT = 8 };
  static constexpr std::chrono::seconds DEADLINE{30};

  void announce(Event event) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      happened_ |= event;
    }
    changed_.notify_all();
  }
  bool wait_for(Event event, std::chrono::seconds deadline = DEADLINE) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return (happened_ & event) != 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned happened_ = 0;
};

// One thread holds the writer slot through the engine; a second begins a put, which
// must wait for the slot; a third takes the interpreter lock and runs Python code while
// the put still waits. Were the interpreter lock held through the wait, the third thread
// could not run until the slot came free, which happens only after it ran (or after the
// deadline, which fails the test).
TEST(Store, AWriteWaitingForTheWriterSlotLetsOtherThreadsRunPython) {
  auto opened = Store::open_memory(true);
  ASSERT_TRUE(opened.is_ok());
  std::shared_ptr<Store> store = opened.take_value();
  std::shared_ptr<vorn::Engine> engine = store->db().unwrap();
  const Collection collection("c", store);
  PyRef key(PyLong_FromLong(7));
  PyRef document = py_eval("{'from': 'the waiting writer'}");

  Events events;
  bool slot_taken = false;
  std::atomic<bool> slot_released{false};
  bool put_succeeded = false;
  bool python_ran_while_put_waited = false;

  PyThreadState* main_thread = PyEval_SaveThread();
  std::thread holder([&] {
    auto txn = engine->begin_write();
    slot_taken = txn.is_ok();
    events.announce(Events::SLOT_HELD);
    // The main thread announces the release on every road; the longer deadline only
    // keeps a broken test from waiting for ever.
    events.wait_for(Events::RELEASE_SLOT, 10 * Events::DEADLINE);
    if (txn.is_ok()) txn.value().reset();
    slot_released = true;
  });
  const bool slot_held = events.wait_for(Events::SLOT_HELD);
  std::thread writer([&] {
    const PyGILState_STATE gil = PyGILState_Ensure();
    events.announce(Events::WRITER_HOLDS_GIL);
    // Its key and document run no Python code: the interpreter lock stays with this
    // thread until the put itself lets it go.
    auto put = collection.put(key.get(), document.get());
    put_succeeded = put.is_ok();
    if (!put_succeeded) ADD_FAILURE() << take_raised();
    PyGILState_Release(gil);
  });
  const bool writer_started = events.wait_for(Events::WRITER_HOLDS_GIL);
  std::thread runner([&] {
    const PyGILState_STATE gil = PyGILState_Ensure();
    PyRef sum = py_eval("sum(range(10))");
    // With the slot still held, the put can only be waiting for it.
    python_ran_while_put_waited = sum && PyLong_AsLong(sum.get()) == 45 && !slot_released;
    PyGILState_Release(gil);
    events.announce(Events::PYTHON_RAN);
  });
  const bool python_ran = events.wait_for(Events::PYTHON_RAN);
  // On every road, so that every thread ends.
  events.announce(Events::RELEASE_SLOT);
  runner.join();
  writer.join();
  holder.join();
  PyEval_RestoreThread(main_thread);

  EXPECT_TRUE(slot_held && slot_taken);
  EXPECT_TRUE(writer_started);
  EXPECT_TRUE(python_ran) << "no other thread ran Python code while the put waited for the writer slot";
  EXPECT_TRUE(python_ran_while_put_waited);
  ASSERT_TRUE(put_succeeded);
  auto stored = collection.get(key.get());
  ASSERT_TRUE(stored.is_ok()) << take_raised();
  EXPECT_EQ(PyObject_RichCompareBool(stored.value().get(), document.get(), Py_EQ), 1);
  engine.reset();
}

// A write begun, or a close called, on the thread that holds a write of the same engine
// (as a finalizer run inside that write would be) must not wait for that write, which
// could never end. The close takes effect when the write ends: the file is then unlocked.
TEST(Store, AThreadHoldingAWriteNeverWaitsForIt) {
  const std::string path = ::testing::TempDir() + "/own_write.db";
  std::remove(path.c_str());
  auto opened = Store::open_file(path, true);
  ASSERT_TRUE(opened.is_ok()) << opened.error().text();
  std::shared_ptr<Store> store = opened.take_value();
  {
    auto begun = store->begin_write();
    ASSERT_TRUE(begun.is_ok()) << begun.error().text();
    WriteFrame frame = begun.take_value();
    auto again = store->begin_write();
    ASSERT_TRUE(again.is_err());
    EXPECT_EQ(again.error().text(),
              "a write is already running on this thread; a write begun inside it would wait for itself");
    EXPECT_TRUE(store->close().is_ok());
    EXPECT_TRUE(store->db().is_err());
    // The file stays locked by the engine that the write holds.
    EXPECT_TRUE(Store::open_file(path, true).is_err());
    EXPECT_TRUE(frame.commit().is_ok());
  }
  EXPECT_TRUE(store->close().is_ok());
  auto reopened = Store::open_file(path, true);
  EXPECT_TRUE(reopened.is_ok()) << reopened.error().text();
}

}  // namespace
}  // namespace tarvex
