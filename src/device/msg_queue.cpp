#include "device/msg_queue.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "common/signals.hpp"

namespace dravon::device {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
std::size_t heldBy(const wsResponse& m) { return m.Type.size() + m.Status.size() + m.Message.size() + m.Data.size(); }
}  // namespace

MessageQueue::MessageQueue(asio::any_io_executor ex, std::size_t capacity, std::size_t capacityBytes)
    : ex_(std::move(ex)), capacity_(capacity), capacityBytes_(capacityBytes) {}

MessageQueue::~MessageQueue() = default;

bool MessageQueue::tryPush(wsResponse m) {
  if (closed_ || items_.size() >= capacity_) return false;
  const std::size_t size = heldBy(m);
  if (!items_.empty() && size > capacityBytes_ - std::min(bytes_, capacityBytes_)) return false;
  bytes_ += size;
  items_.push_back(std::move(m));
  wakeAll();
  return true;
}

std::optional<wsResponse> MessageQueue::tryPop() {
  if (items_.empty()) return std::nullopt;
  wsResponse m = std::move(items_.front());
  items_.pop_front();
  bytes_ -= std::min(bytes_, heldBy(m));
  return m;
}

void MessageQueue::close() {
  closed_ = true;
  wakeAll();
}

// Every waiter wakes and looks again: waking only one could hand the wake-up
// to a reader that is leaving on its own deadline at that moment, leaving the
// message unseen by the others until their deadlines. Readers are few (one
// at a time, as a rule), so waking all costs nothing.
void MessageQueue::wakeAll() {
  auto woken = std::move(waiters_);
  waiters_.clear();
  for (auto& w : woken) w->wake();
}

asio::awaitable<PopResult> MessageQueue::pop(Clock::duration wait) {
  // A queue owned by a shared_ptr stays alive while this reader waits, even
  // if its owner lets go meanwhile.
  auto keepAlive = weak_from_this().lock();
  const auto deadline = wait <= Clock::duration::zero() ? Clock::now() : Wakeup::deadlineAfter(wait);
  for (;;) {
    if (auto m = tryPop()) co_return PopResult{std::move(m), false, false};
    if (closed_) co_return PopResult{std::nullopt, false, true};
    if (Clock::now() >= deadline) co_return PopResult{std::nullopt, true, false};

    // Woken by a push or the close, or the deadline passed: look again.
    auto w = std::make_shared<Wakeup>(ex_);
    waiters_.push_back(w);
    co_await w->waitUntil(deadline);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
    // A cancelled reader takes nothing: its caller has gone and would lose
    // the message.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return PopResult{std::nullopt, true, false};
  }
}

}  // namespace dravon::device
