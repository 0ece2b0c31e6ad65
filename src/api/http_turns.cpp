#include "api/http_turns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravon::http {
namespace asio = boost::asio;

asio::awaitable<std::tuple<boost::system::error_code>> Turns::wait(TurnPlace& place, Lane lane) {
  place.timer_.expires_at(asio::steady_timer::time_point::max());
  place.lane_ = lane == Lane::keyed ? 0 : 1;
  Queue& q = lanes_[place.lane_];
  place.prev_ = q.last;
  place.next_ = nullptr;
  (q.last ? q.last->next_ : q.first) = &place;
  q.last = &place;
  place.queued_ = true;
  ++count_;
  schedule();
  // Not a coroutine of its own: the caller awaits the timer directly.
  return place.timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Turns::leave(TurnPlace& place) {
  if (!place.queued_) return;
  Queue& q = lanes_[place.lane_];
  (place.prev_ ? place.prev_->next_ : q.first) = place.next_;
  (place.next_ ? place.next_->prev_ : q.last) = place.prev_;
  place.prev_ = place.next_ = nullptr;
  place.queued_ = false;
  --count_;
}

void Turns::dismiss(TurnPlace& place) {
  if (!place.queued_) return;
  leave(place);
  place.timer_.cancel();
}

// The release is posted: it runs after the handlers queued now, and after
// the loop next looked for ready sockets and ran what it found. The flag is
// set once the post went: a post that failed (memory) must not leave the
// queue thinking a release is on its way.
void Turns::schedule() {
  if (scheduled_ || count_ == 0) return;
  asio::post(ex_, [self = shared_from_this()] { self->next(); });
  scheduled_ = true;
}

// Releases the first waiter of the lane whose turn it is (or of the other,
// when that one is empty). Its timer's completion is itself posted, so the
// waiter runs one turn later still, again behind what that turn found ready.
void Turns::next() {
  scheduled_ = false;
  int lane = lanes_[nextLane_].first ? nextLane_ : 1 - nextLane_;
  if (TurnPlace* p = lanes_[lane].first) {
    leave(*p);
    p->timer_.cancel();
    nextLane_ = 1 - lane;
  }
  schedule();
}

}  // namespace dravon::http
