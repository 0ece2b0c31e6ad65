#include "api/http_turns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravon::http {
namespace asio = boost::asio;

asio::awaitable<std::tuple<boost::system::error_code>> Turns::wait(TurnPlace& place) {
  place.timer_.expires_at(asio::steady_timer::time_point::max());
  place.prev_ = last_;
  place.next_ = nullptr;
  (last_ ? last_->next_ : first_) = &place;
  last_ = &place;
  place.queued_ = true;
  ++count_;
  schedule();
  // Not a coroutine of its own: the caller awaits the timer directly.
  return place.timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Turns::leave(TurnPlace& place) {
  if (!place.queued_) return;
  (place.prev_ ? place.prev_->next_ : first_) = place.next_;
  (place.next_ ? place.next_->prev_ : last_) = place.prev_;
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
// the loop next looked for ready sockets and ran what it found.
void Turns::schedule() {
  if (scheduled_ || !first_) return;
  scheduled_ = true;
  asio::post(ex_, [self = shared_from_this()] { self->next(); });
}

// Releases the first waiter. Its timer's completion is itself posted, so the
// waiter runs one turn later still, again behind what that turn found ready.
void Turns::next() {
  scheduled_ = false;
  if (TurnPlace* p = first_) {
    leave(*p);
    p->timer_.cancel();
  }
  schedule();
}

}  // namespace dravon::http
