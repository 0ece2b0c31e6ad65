#pragma once
// Requests that only look at the bridge (health polls, the pairing's status,
// metrics, the status page) take turns: one of them starts per turn of the
// event loop, after what the loop found ready in that turn. Clients may poll
// as fast as answers come, from hundreds of connections. Served as they
// arrived, a burst of polls ran in one go while the next step of a running
// sale (the terminal's answer, the sale's own request) waited behind all of
// them, once per step. Taking turns, each of a sale's steps waits for about
// one poll's start rather than for every poll that arrived with it; the
// polls still start in the order they came, and none is left behind for
// long, because a turn always starts one.
//
// Requests of clients without the key wait in a lane of their own, and the
// two lanes take turns: a flood of strangers (each of which the server
// refuses) slows a keyed poll by at most one start in two.
//
// One event loop uses it; nothing here locks.
#include <cstddef>
#include <memory>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace dravon::http {

class Turns;

// Where one connection waits for its turn. It waits on a timer of its own,
// which the queue ends early: the event loop owns the wait, so a connection
// torn down while it waits leaves nothing behind.
class TurnPlace {
 public:
  explicit TurnPlace(const boost::asio::any_io_executor& ex) : timer_(ex) {}
  TurnPlace(const TurnPlace&) = delete;
  TurnPlace& operator=(const TurnPlace&) = delete;

 private:
  friend class Turns;
  boost::asio::steady_timer timer_;
  bool queued_ = false;
  int lane_ = 0;
  // The queue's links, kept here: joining it costs no allocation.
  TurnPlace* prev_ = nullptr;
  TurnPlace* next_ = nullptr;
};

class Turns : public std::enable_shared_from_this<Turns> {
 public:
  enum class Lane { keyed, strangers };

  explicit Turns(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Completes at the caller's turn in `lane`. `place` must stay until the
  // wait has completed or leave() was called for it.
  boost::asio::awaitable<std::tuple<boost::system::error_code>> wait(TurnPlace& place, Lane lane);
  // The place's owner is going away while it may still wait.
  void leave(TurnPlace& place);
  // Ends the place's wait at once, out of turn (its connection was closed
  // and has nothing to serve): it must not hold its memory until its turn.
  void dismiss(TurnPlace& place);

  std::size_t waiting() const { return count_; }

 private:
  void schedule();
  void next();

  struct Queue {
    TurnPlace* first = nullptr;  // first come, first served
    TurnPlace* last = nullptr;
  };
  boost::asio::any_io_executor ex_;
  Queue lanes_[2];
  int nextLane_ = 0;  // the lane whose turn is next, when both wait
  std::size_t count_ = 0;
  bool scheduled_ = false;  // a turn's release is queued on the loop
};

}  // namespace dravon::http
