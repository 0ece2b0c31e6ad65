#include "common/signals.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravon {
namespace asio = boost::asio;
using Clock = Wakeup::Clock;

namespace {

Clock::time_point deadlineOrNever(Clock::duration wait) {
  return wait > Clock::duration::zero() ? Wakeup::deadlineAfter(wait) : Clock::time_point::max();
}

template <class Q, class W>
void forget(Q& q, const W& w) {
  q.erase(std::remove(q.begin(), q.end(), w), q.end());
}

}  // namespace

// ------------------------------------------------------------ Wakeup

asio::awaitable<bool> Wakeup::waitUntil(Clock::time_point deadline) {
  if (woken_) co_return true;
  timer_.expires_at(deadline);
  boost::system::error_code ec;  // fired, cancelled by wake(), or the wait cancelled: the flag tells
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return woken_;
}

void Wakeup::wake() {
  woken_ = true;
  timer_.cancel();
}

Clock::time_point Wakeup::deadlineAfter(Clock::duration limit) {
  const auto now = Clock::now();
  if (limit >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + limit;
}

// ------------------------------------------------------------ TimedLock

asio::awaitable<bool> TimedLock::lock(Clock::duration wait) {
  if (!held_) {
    held_ = true;
    co_return true;
  }
  auto w = std::make_shared<Wakeup>(ex_);
  waiters_.push_back(w);
  // Woken means unlock() handed the lock over; otherwise the wait ended
  // (time-out or cancellation) and the waiter must not take a later token.
  bool granted = co_await w->waitUntil(deadlineOrNever(wait));
  if (!granted) forget(waiters_, w);
  co_return granted;
}

bool TimedLock::tryLock() {
  if (held_) return false;
  held_ = true;
  return true;
}

void TimedLock::unlock() {
  if (!waiters_.empty()) {
    auto w = waiters_.front();
    waiters_.pop_front();
    w->wake();  // the lock passes straight on: it stays held
    return;
  }
  held_ = false;
}

// ------------------------------------------------------------ WakeSignal

void WakeSignal::notify() {
  if (!waiters_.empty()) {
    auto w = waiters_.front();
    waiters_.pop_front();
    w->wake();
    return;
  }
  pending_ = true;
}

bool WakeSignal::tryTake() {
  bool was = pending_;
  pending_ = false;
  return was;
}

asio::awaitable<bool> WakeSignal::wait(Clock::duration limit) {
  if (tryTake()) co_return true;
  auto w = std::make_shared<Wakeup>(ex_);
  waiters_.push_back(w);
  bool signalled = co_await w->waitUntil(deadlineOrNever(limit));
  if (!signalled) forget(waiters_, w);
  co_return signalled;
}

}  // namespace dravon
