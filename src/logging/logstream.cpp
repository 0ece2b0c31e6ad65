#include "logging/logstream.hpp"

namespace dravon::logging {

bool LineQueue::tryPush(std::string line) {
  std::function<void()> n;
  {
    std::lock_guard lk(mu_);
    if (closed_ || lines_.size() >= capacity_) return false;
    lines_.push_back(std::move(line));
    n = notify_;
  }
  if (n) n();
  return true;
}

std::vector<std::string> LineQueue::drain(bool& closed) {
  std::lock_guard lk(mu_);
  std::vector<std::string> out(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
  lines_.clear();
  closed = closed_;
  return out;
}

void LineQueue::close() {
  std::function<void()> n;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    n = notify_;
  }
  if (n) n();
}

void LineQueue::setNotify(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  notify_ = std::move(fn);
}

size_t logStream::Write(std::string_view bytes) {
  std::string_view line = bytes;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard lk(mu_);
  if (buf_.size() >= kMax) buf_.pop_front();
  buf_.emplace_back(line);
  // Never waits on a subscriber: a full queue simply misses this line.
  for (auto& [key, q] : subs_) q->tryPush(std::string(line));
  return bytes.size();
}

logStream::Subscription logStream::subscribe() {
  std::lock_guard lk(mu_);
  Subscription s{nextID_++, std::make_shared<LineQueue>(kQueue)};
  subs_.emplace(s.key, s.queue);
  return s;
}

void logStream::unsubscribe(uint64_t key) {
  std::lock_guard lk(mu_);
  auto it = subs_.find(key);
  if (it == subs_.end()) return;
  it->second->close();
  subs_.erase(it);
}

std::vector<std::string> logStream::recentLines() const {
  std::lock_guard lk(mu_);
  return {buf_.begin(), buf_.end()};
}

size_t logStream::subscriberCount() const {
  std::lock_guard lk(mu_);
  return subs_.size();
}

logStream& theLogStream() {
  static logStream* s = new logStream();
  return *s;
}

}  // namespace dravon::logging
