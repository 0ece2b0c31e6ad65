#include "logging/logstream.hpp"

#include <algorithm>

namespace dravon::logging {

bool LineQueue::tryPush(Line line) {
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

std::vector<Line> LineQueue::drain(bool& closed) {
  std::lock_guard lk(mu_);
  std::vector<Line> out(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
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
  std::string_view text = bytes;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // The line is made before the lock is taken; under it only pointers move.
  std::string made;
  made.reserve(std::min(text.size(), kMaxLineBytes));
  appendTidy(made, text, kMaxLineBytes);
  auto line = std::make_shared<const std::string>(std::move(made));
  Line oldest;  // freed after the lock is released
  {
    std::lock_guard lk(mu_);
    if (buf_.size() >= kMax) {
      oldest = std::move(buf_.front());
      buf_.pop_front();
    }
    buf_.push_back(line);
    // Never waits on a subscriber: a full queue simply misses this line.
    for (auto& [key, q] : subs_) q->tryPush(line);
  }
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

std::vector<Line> logStream::snapshot() const {
  std::lock_guard lk(mu_);
  return {buf_.begin(), buf_.end()};
}

std::vector<std::string> logStream::recentLines() const {
  std::vector<std::string> out;
  for (const auto& l : snapshot()) out.push_back(*l);
  return out;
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
