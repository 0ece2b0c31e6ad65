#pragma once
// The ring of recent log lines and its live subscribers (the /logs page).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/line.hpp"

namespace dravon::logging {

// One log line as the ring keeps it: shared and never changed, so that the
// ring, every subscriber's queue and a replay in progress hold the same
// bytes, and taking a copy of the ring copies pointers only.
using Line = std::shared_ptr<const std::string>;

// A subscriber's bounded queue. Push never blocks: a full queue drops the
// line. The consumer is told through `notify` that lines or a close are
// waiting.
class LineQueue {
 public:
  explicit LineQueue(size_t capacity) : capacity_(capacity) {}
  bool tryPush(Line line);  // false when full or closed
  // Moves out everything waiting; sets closed when the queue was closed.
  std::vector<Line> drain(bool& closed);
  void close();
  // Called after a push or a close; set once by the consumer before use.
  void setNotify(std::function<void()> fn);

 private:
  std::mutex mu_;
  size_t capacity_;
  std::deque<Line> lines_;
  bool closed_ = false;
  std::function<void()> notify_;
};

class logStream {
 public:
  static constexpr size_t kMax = 200;
  static constexpr size_t kQueue = 64;

  // The longest line the ring keeps: the longest line the log writes
  // (date, time and a cut message), with room to spare. Longer lines, which
  // only a caller that bypasses the log can hand in, are cut.
  static constexpr size_t kMaxLineBytes = kMaxMessageBytes + 256;

  // Takes one log line; a single trailing line feed is removed. The line is
  // kept as the log writes it: control characters other than LF and TAB
  // escaped, and no longer than kMaxLineBytes and a cut marker.
  size_t Write(std::string_view bytes);
  struct Subscription {
    uint64_t key;
    std::shared_ptr<LineQueue> queue;
  };
  Subscription subscribe();
  void unsubscribe(uint64_t key);
  // The ring's lines, oldest first: shared lines, taken under the lock...
  std::vector<Line> snapshot() const;
  // ...and the same as plain text, copied after the lock is released.
  std::vector<std::string> recentLines() const;
  size_t subscriberCount() const;

 private:
  mutable std::mutex mu_;
  std::deque<Line> buf_;
  std::shared_ptr<std::string> spare_;  // a line that left the ring, to be written over
  uint64_t nextID_ = 0;
  std::map<uint64_t, std::shared_ptr<LineQueue>> subs_;
};

// The one ring of the process.
logStream& theLogStream();

}  // namespace dravon::logging
