#include "api/http_strangers.hpp"

#include "logging/log.hpp"

namespace dravon::http {

void Strangers::admit(Stranger& s) {
  s.place_ = order_.insert(order_.end(), &s);
  s.counted_ = true;
  ++count_;
  makeRoom(&s);
}

void Strangers::leave(Stranger& s) {
  if (!s.counted_) return;
  order_.erase(s.place_);
  s.counted_ = false;
  --count_;
  held_ -= s.held_;
  s.held_ = 0;
}

void Strangers::hold(Stranger& s, std::size_t bytes) {
  if (!s.counted_) return;
  held_ = held_ - s.held_ + bytes;
  s.held_ = bytes;
  makeRoom(&s);
}

// The one that asks for room is never closed for it: alone, a stranger holds
// at most one request's header.
void Strangers::makeRoom(const Stranger* keep) {
  while ((count_ > maxCount_ || held_ > maxBytes_) && !order_.empty() && order_.front() != keep) closeOldest();
}

void Strangers::closeOldest() {
  Stranger& oldest = *order_.front();
  leave(oldest);
  oldest.closeForRoom();
  // Said once, then at most once a minute with the count since: a flood
  // must not flood the log as well.
  ++closedSinceLog_;
  const auto now = std::chrono::steady_clock::now();
  if (lastLog_ != std::chrono::steady_clock::time_point{} && now - lastLog_ < std::chrono::minutes(1)) return;
  logf("Warning: closed {} connection(s) that had not presented the key, to stay within {} such connections and "
       "{} MiB of their requests",
       closedSinceLog_, maxCount_, maxBytes_ >> 20);
  closedSinceLog_ = 0;
  lastLog_ = now;
}

}  // namespace dravon::http
