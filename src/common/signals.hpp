#pragma once
// Waiting on the one event loop: a coroutine parks until another wakes it or
// its time is up. Everything here runs on the loop's one thread and takes no
// thread lock; a waiter never blocks the thread.
//
//   Wakeup      one waiter's wake-up with a deadline: the primitive that the
//               others (and the link's message queue) are built on
//   TimedLock   an asynchronous lock whose waiters give up after a time; the
//               operation slot, the link's connMu and its write lock
//   WakeSignal  a one-slot signal: a signal sent while one is pending is
//               dropped; the keep-alive's wake-up, the live log's, the scan's
//
// Broadcasts (the journal's change signal) keep their own list of Wakeups.
//
// Usage of the primitive:
//   auto w = std::make_shared<Wakeup>(ex);            // one per wait
//   waiters.push_back(w);                              // where a waker finds it
//   bool woken = co_await w->waitUntil(deadline);      // false: the time passed
//   ...
//   w->wake();                                         // the waker, on the loop
#include <chrono>
#include <deque>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace dravon {

// A timer parked at the waiter's deadline is the time limit, and the waker
// cancels it. A flag, not the timer's result, says whether the waiter was
// woken: the deadline may pass in the same turn of the loop as the wake-up,
// and the wake-up must then still count (a lock handed over must be taken).
// A wake-up before the wait is kept: the wait returns at once. A cancelled
// wait (the losing side of `a || b`) returns at once, true only if woken.
class Wakeup {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Wakeup(const boost::asio::any_io_executor& ex) : timer_(ex) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Waits until wake() or `deadline` (Clock::time_point::max(): no limit).
  // True when woken.
  boost::asio::awaitable<bool> waitUntil(Clock::time_point deadline);
  void wake();
  bool woken() const { return woken_; }

  // Now plus `limit`, at most Clock::time_point::max().
  static Clock::time_point deadlineAfter(Clock::duration limit);

 private:
  boost::asio::steady_timer timer_;
  bool woken_ = false;
};

// An asynchronous lock: holding it means holding its one token. unlock()
// hands the token straight to the longest waiter (callers may not rely on
// any order), so a waiter that timed out never takes a later token.
class TimedLock {
 public:
  explicit TimedLock(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  TimedLock(const TimedLock&) = delete;
  TimedLock& operator=(const TimedLock&) = delete;

  // Takes the lock, waiting at most `wait` (zero or less: without limit).
  // True when taken; false when the wait passed or the wait was cancelled.
  boost::asio::awaitable<bool> lock(std::chrono::steady_clock::duration wait);
  // Takes the lock only if it is free right now.
  bool tryLock();
  // Releases the lock (only the holder calls this).
  void unlock();
  bool held() const { return held_; }

 private:
  boost::asio::any_io_executor ex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Wakeup>> waiters_;
};

// Releases a held TimedLock on every way out of a scope, an exception
// included: a lock left held would stop every later holder for good.
//   co_await mu.lock(0s);
//   LockRelease held{mu};
struct LockRelease {
  TimedLock& lock;
  ~LockRelease() { lock.unlock(); }
};

// A one-slot signal: a signal sent while none is pending is kept until taken
// (or handed straight to a waiter); one sent while one is pending is dropped.
class WakeSignal {
 public:
  explicit WakeSignal(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Never waits.
  void notify();
  // Takes a pending signal; false when none is pending.
  bool tryTake();
  // Waits up to `limit` (zero or less: without limit) for a signal and takes
  // it. False when the limit passed or the wait was cancelled.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit);
  bool pending() const { return pending_; }

 private:
  boost::asio::any_io_executor ex_;
  bool pending_ = false;
  std::deque<std::shared_ptr<Wakeup>> waiters_;
};

}  // namespace dravon
