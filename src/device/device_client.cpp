#include "device/device_client.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravon::device {
namespace asio = boost::asio;

namespace {

// Parks the calling coroutine on `timer` until it fires or is cancelled.
// A waiter is woken by setting its flag and cancelling its timer; if the
// timer had already fired, the flag still tells the truth when the
// coroutine resumes.
asio::awaitable<void> park(asio::steady_timer& timer, std::chrono::steady_clock::duration limit) {
  if (limit > std::chrono::steady_clock::duration::zero())
    timer.expires_after(limit);
  else
    timer.expires_at(asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

template <class Q, class W>
void forget(Q& q, const W& w) {
  q.erase(std::remove(q.begin(), q.end(), w), q.end());
}

}  // namespace

struct OpSlot::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool granted = false;
};

asio::awaitable<bool> OpSlot::lock(std::chrono::steady_clock::duration wait) {
  if (!held_) {
    held_ = true;
    co_return true;
  }
  auto w = std::make_shared<Waiter>(ex_);
  waiters_.push_back(w);
  co_await park(w->timer, wait);
  // Granted means unlock() handed the slot over; otherwise the wait ended
  // (time-out or cancellation) and the waiter must not take a later token.
  if (!w->granted) forget(waiters_, w);
  co_return w->granted;
}

bool OpSlot::tryLock() {
  if (held_) return false;
  held_ = true;
  return true;
}

void OpSlot::unlock() {
  if (!waiters_.empty()) {
    auto w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;  // the slot passes straight on: it stays held
    w->timer.cancel();
    return;
  }
  held_ = false;
}

struct WakeSignal::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool signalled = false;
};

void WakeSignal::notify() {
  if (!waiters_.empty()) {
    auto w = waiters_.front();
    waiters_.pop_front();
    w->signalled = true;
    w->timer.cancel();
    return;
  }
  pending_ = true;
}

bool WakeSignal::tryTake() {
  bool was = pending_;
  pending_ = false;
  return was;
}

asio::awaitable<bool> WakeSignal::wait(std::chrono::steady_clock::duration limit) {
  if (tryTake()) co_return true;
  auto w = std::make_shared<Waiter>(ex_);
  waiters_.push_back(w);
  co_await park(w->timer, limit);
  if (!w->signalled) forget(waiters_, w);
  co_return w->signalled;
}

std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace dravon::device
