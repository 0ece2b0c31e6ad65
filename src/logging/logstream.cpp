#include "logging/logstream.hpp"

#include <algorithm>
#include <atomic>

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
  // It is made in the line the ring last let go of, when nobody else held
  // that one: a full ring then takes a line without taking memory.
  std::shared_ptr<std::string> made;
  {
    std::lock_guard lk(mu_);
    made = std::move(spare_);
  }
  if (!made) made = std::make_shared<std::string>();
  made->clear();
  made->reserve(std::min(text.size(), kMaxLineBytes));
  appendTidy(*made, text, kMaxLineBytes);
  Line line = std::move(made);
  Line oldest;  // freed after the lock is released, unless kept as the spare
  {
    std::lock_guard lk(mu_);
    if (buf_.size() >= kMax) {
      oldest = std::move(buf_.front());
      buf_.pop_front();
    }
    buf_.push_back(line);
    // Never waits on a subscriber: a full queue simply misses this line.
    for (auto& [key, q] : subs_) q->tryPush(line);
    // Held by nothing but this function (no subscriber's queue, no
    // snapshot), the oldest line may be written over: the ring made it
    // as a std::string that is not const.
    if (oldest && oldest.use_count() == 1 && oldest->capacity() <= kMaxLineBytes * 2 && !spare_) {
      // use_count() reads relaxed: the fence orders a last reader's release
      // of the line before this thread writes over it.
      std::atomic_thread_fence(std::memory_order_acquire);
      spare_ = std::const_pointer_cast<std::string>(std::move(oldest));
    }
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
