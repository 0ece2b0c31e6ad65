#pragma once
// The message queue of one operating link: a bounded first-in first-out
// queue of received messages between the link's read loop (the only writer)
// and the running operation or a journal drain (the readers).
//
// Everything runs on the one event-loop thread; nothing here locks. The
// writer never waits: a full queue refuses the message, so the read loop
// keeps reading the network (and answering the terminal's pings) however
// slow the readers are.
//
// Usage:
//   auto q = std::make_shared<MessageQueue>(ex);     // one per connection
//   q->tryPush(msg);                                  // read loop; false: dropped
//   auto r = co_await q->pop(75s);                    // operation
//   if (r.message) ... else if (r.closed) ... else /* r.timedOut */ ...
//   q->close();                                       // read loop, at its end
//
// Lifetime: hold the queue by shared_ptr. A pop in progress keeps a queue
// that is owned by a shared_ptr alive until it returns; a queue not owned by
// one must outlive every pop in progress. Destroying it while nobody waits
// is always safe.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "device/types.hpp"

namespace dravon {
class Wakeup;  // common/signals.hpp
}  // namespace dravon

namespace dravon::device {

// What a timed pop found: exactly one of the three is set.
struct PopResult {
  std::optional<wsResponse> message;
  bool timedOut = false;  // the wait passed with nothing queued (or the wait was cancelled)
  bool closed = false;    // closed, and every queued message already taken
};

class MessageQueue : public std::enable_shared_from_this<MessageQueue> {
 public:
  static constexpr std::size_t kCapacity = 64;
  // What the queued messages may hold together: a terminal that sends large
  // messages nobody takes (between operations, say) would otherwise hold 64
  // of the largest a link reads. One message is always taken when the queue
  // is empty, whatever its size: the link bounds a single message.
  static constexpr std::size_t kCapacityBytes = 16u << 20;

  // `ex` runs the timers of waiting readers: the link's event loop.
  explicit MessageQueue(boost::asio::any_io_executor ex, std::size_t capacity = kCapacity,
                        std::size_t capacityBytes = kCapacityBytes);
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Queues `m` without waiting and wakes the waiting readers. False (and `m`
  // dropped) when the queue holds `capacity` messages, when `m` would take
  // it past `capacityBytes`, or when it is closed.
  bool tryPush(wsResponse m);
  // The oldest queued message, or nullopt when none is queued.
  std::optional<wsResponse> tryPop();
  // No more messages will come; waiting readers wake. Messages already
  // queued can still be taken. Closing twice is harmless.
  void close();
  bool closed() const { return closed_; }
  std::size_t size() const { return items_.size(); }

  // Takes the oldest message, waiting at most `wait` for one to arrive
  // (zero or less: does not wait). "closed" only once nothing is queued.
  // A cancelled wait (for example the losing side of `a || b`) answers
  // "timedOut" at once.
  boost::asio::awaitable<PopResult> pop(std::chrono::steady_clock::duration wait);

 private:
  void wakeAll();

  boost::asio::any_io_executor ex_;
  std::size_t capacity_;
  std::size_t capacityBytes_;
  std::size_t bytes_ = 0;  // what the queued messages hold
  bool closed_ = false;
  std::deque<wsResponse> items_;
  std::deque<std::shared_ptr<Wakeup>> waiters_;  // readers waiting in pop()
};

}  // namespace dravon::device
