#pragma once

// Mutexes whose holder may fail. A guard that is released while an InternalFailure
// unwinds past it marks its lock poisoned: the value it guarded may be half-changed, so
// every later lock() reports `Poisoned` instead of handing the value out.
//
// Poisonable<T> is an exclusive mutex; PoisonableShared<T> a reader-writer lock whose
// exclusive guards poison like Poisonable's. A shared guard only reads, so it cannot
// leave the value half-changed and never poisons.
//
// Each lock has a rank, its place in the lock order (lock_rank.h); the sanitizer
// builds check that every thread takes nested locks in that order.

#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/base/lock_rank.h"
#include "engine/base/result.h"

namespace vorn {

// The lock was poisoned by an earlier holder.
struct Poisoned {};

namespace detail {
// The calling thread's exception state, laid out as the Itanium C++ ABI defines it
// (libstdc++ and libc++abi alike); std::uncaught_exceptions() reads the same field.
struct ExceptionGlobals {
  void* caught_exceptions;
  unsigned int uncaught_exceptions;
};

inline const ExceptionGlobals* exception_globals() noexcept {
  return reinterpret_cast<const ExceptionGlobals*>(abi::__cxa_get_globals());
}

// Records how many exceptions were in flight when the guard locked; more at unlock
// means this guard is being destroyed by unwinding. Every lock of the hot paths passes
// here, so the runtime is asked once, at lock, for the thread's exception state, and the
// unlock only reads the count there: a guard unlocks on the thread that locked it.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(std::atomic<bool>* flag)
      : flag_(flag), globals_(exception_globals()), exceptions_at_lock_(globals_->uncaught_exceptions) {}
  void check() noexcept {
    if (flag_ != nullptr && globals_->uncaught_exceptions > exceptions_at_lock_)
      flag_->store(true, std::memory_order_release);
  }
  void poison() noexcept {
    if (flag_ != nullptr) flag_->store(true, std::memory_order_release);
  }
  void disarm() noexcept { flag_ = nullptr; }
  std::atomic<bool>* flag() const { return flag_; }

 private:
  std::atomic<bool>* flag_;
  const ExceptionGlobals* globals_;
  unsigned int exceptions_at_lock_;
};
}  // namespace detail

template <class T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : hold_(std::move(other.hold_)), lock_(std::move(other.lock_)), value_(other.value_), poison_(other.poison_) {
      other.poison_.disarm();
    }
    Guard& operator=(Guard&&) = delete;
    ~Guard() { poison_.check(); }

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

    // For condition variables: waiting releases and retakes this lock.
    std::unique_lock<std::mutex>& native() { return lock_; }

    // Poisons the lock now, as a failure unwinding past this guard would: for noexcept
    // paths that find the guarded value broken and cannot throw.
    void poison() noexcept { poison_.poison(); }

   private:
    friend class Poisonable;
    Guard(detail::RankHold hold, std::unique_lock<std::mutex> lock, T* value, std::atomic<bool>* flag)
        : hold_(std::move(hold)), lock_(std::move(lock)), value_(value), poison_(flag) {}
    // Declared first, so the rank is given back after the mutex is unlocked.
    detail::RankHold hold_;
    std::unique_lock<std::mutex> lock_;
    T* value_;
    detail::PoisonOnUnwind poison_;
  };

  explicit Poisonable(LockRank rank) : rank_(rank) {}
  Poisonable(LockRank rank, T value) : rank_(rank), value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // A lock out of order (when the build checks ranks) fails with InternalFailure.
  Result<Guard, Poisoned> lock() {
    detail::RankHold hold(rank_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return Err{Poisoned{}};
    return Guard(std::move(hold), std::move(lock), &value_, &poisoned_);
  }

  // lock().unwrap() without the Result between them: the guard is built in place rather
  // than moved into and out of a variant, at every lock of the hot paths.
  Guard lock_unwrapped() {
    detail::RankHold hold(rank_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) [[unlikely]]
      internal_failure(UNWRAP_TEXT);
    return Guard(std::move(hold), std::move(lock), &value_, &poisoned_);
  }

  // As lock(), but gives an empty optional at once when another thread holds the mutex,
  // so that the caller can let go of something else before it waits.
  Result<std::optional<Guard>, Poisoned> try_lock() {
    detail::RankHold hold(rank_);
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::optional<Guard>();
    if (poisoned_.load(std::memory_order_acquire)) return Err{Poisoned{}};
    return std::optional<Guard>(Guard(std::move(hold), std::move(lock), &value_, &poisoned_));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  LockRank rank_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

template <class T>
class PoisonableShared {
 public:
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : hold_(std::move(other.hold_)), lock_(std::move(other.lock_)), value_(other.value_), poison_(other.poison_) {
      other.poison_.disarm();
    }
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() { poison_.check(); }

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class PoisonableShared;
    WriteGuard(detail::RankHold hold, std::unique_lock<std::shared_mutex> lock, T* value, std::atomic<bool>* flag)
        : hold_(std::move(hold)), lock_(std::move(lock)), value_(value), poison_(flag) {}
    detail::RankHold hold_;
    std::unique_lock<std::shared_mutex> lock_;
    T* value_;
    detail::PoisonOnUnwind poison_;
  };

  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&&) = delete;

    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class PoisonableShared;
    ReadGuard(detail::RankHold hold, std::shared_lock<std::shared_mutex> lock, const T* value)
        : hold_(std::move(hold)), lock_(std::move(lock)), value_(value) {}
    detail::RankHold hold_;
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };

  explicit PoisonableShared(LockRank rank) : rank_(rank) {}
  PoisonableShared(LockRank rank, T value) : rank_(rank), value_(std::move(value)) {}
  PoisonableShared(const PoisonableShared&) = delete;
  PoisonableShared& operator=(const PoisonableShared&) = delete;

  // Shared and exclusive locks check the order alike.
  Result<ReadGuard, Poisoned> read() const {
    detail::RankHold hold(rank_);
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return Err{Poisoned{}};
    return ReadGuard(std::move(hold), std::move(lock), &value_);
  }

  Result<WriteGuard, Poisoned> write() {
    detail::RankHold hold(rank_);
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return Err{Poisoned{}};
    return WriteGuard(std::move(hold), std::move(lock), &value_, &poisoned_);
  }

  // read().unwrap() and write().unwrap() without the Result, as Poisonable's.
  ReadGuard read_unwrapped() const {
    detail::RankHold hold(rank_);
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) [[unlikely]]
      internal_failure(UNWRAP_TEXT);
    return ReadGuard(std::move(hold), std::move(lock), &value_);
  }
  WriteGuard write_unwrapped() {
    detail::RankHold hold(rank_);
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) [[unlikely]]
      internal_failure(UNWRAP_TEXT);
    return WriteGuard(std::move(hold), std::move(lock), &value_, &poisoned_);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  LockRank rank_;
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// The one way to take a lock whose poisoning the caller cannot report as an error: a
// poisoned lock is then an InternalFailure, with the text of a failed unwrap.
template <class T>
typename Poisonable<T>::Guard lock_or_fail(Poisonable<T>& mutex) {
  return mutex.lock_unwrapped();
}

// The same for a reader-writer lock: the exclusive lock, and the shared one.
template <class T>
typename PoisonableShared<T>::WriteGuard lock_or_fail(PoisonableShared<T>& mutex) {
  return mutex.write_unwrapped();
}

template <class T>
typename PoisonableShared<T>::ReadGuard read_or_fail(const PoisonableShared<T>& mutex) {
  return mutex.read_unwrapped();
}

}  // namespace vorn
