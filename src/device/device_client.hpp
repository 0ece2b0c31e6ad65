#pragma once
// DeviceClient: the one object that owns the bridge's relation to the
// terminal. This header holds the record and the operation slot that lets
// one terminal operation run at a time; the operations themselves (pairing,
// the request engine, sales, the journal drain, moves) are added by their own
// modules.
//
// Everything here runs on the one event-loop thread: the slot and the wake
// signal are plain state plus timers on that loop, not thread locks.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace dravon {

class Store;

namespace device {

// A one-token semaphore: holding the slot means holding the one token.
// Waiters are served in arrival order (callers may not rely on any order).
class OpSlot {
 public:
  explicit OpSlot(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  OpSlot(const OpSlot&) = delete;
  OpSlot& operator=(const OpSlot&) = delete;

  // Takes the slot, waiting at most `wait` (zero or less: without limit).
  // True when taken; false when the wait passed or the wait was cancelled.
  boost::asio::awaitable<bool> lock(std::chrono::steady_clock::duration wait);
  // Takes the slot only if it is free right now.
  bool tryLock();
  // Releases the slot (only the holder calls this); the next waiter, if
  // any, gets it directly.
  void unlock();
  bool held() const { return held_; }

 private:
  struct Waiter;
  boost::asio::any_io_executor ex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A one-slot signal: a signal sent while none is pending is kept until
// taken (or handed straight to a waiter); one sent while one is pending is
// dropped.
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
  struct Waiter;
  boost::asio::any_io_executor ex_;
  bool pending_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace device

// Created once at start-up with the open store; lives until the process
// ends and is never copied.
class DeviceClient {
 public:
  DeviceClient(boost::asio::any_io_executor ex, Store* store) : store(store), sem(ex), wake(ex) {}
  DeviceClient(const DeviceClient&) = delete;
  DeviceClient& operator=(const DeviceClient&) = delete;

  // The operation slot. Callers wait 5 s (API operations), 1 s (health
  // probe, keep-alive and locate steps) or without limit (unpairing); the
  // journal drain only tries.
  boost::asio::awaitable<bool> lock(std::chrono::steady_clock::duration wait) { return sem.lock(wait); }
  bool tryLock() { return sem.tryLock(); }
  void unlock() { sem.unlock(); }

  // The paired-device store. Its calls block the loop for a commit's two
  // fdatasyncs (a few ms for one small record); see store.hpp.
  Store* store;
  device::OpSlot sem;
  // Number of requests written so far; guarded by the slot.
  int64_t opSeq = 0;
  // connMu, conn, msgs, lastErr, awaitHomeUntil: the operating link.
  // Wakes the keep-alive loop early.
  device::WakeSignal wake;
  // late: the lost-sale journal.
  // cancelledReceipts, saleGuard, recentSales: the sale guards (slot).
  // offlineSince, nextLocate, locateWait: locate state (keep-alive task).
};

}  // namespace dravon
