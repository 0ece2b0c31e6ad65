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

namespace dravon::logging {

// A subscriber's bounded queue. Push never blocks: a full queue drops the
// line. The consumer is told through `notify` (called without the stream's
// lock held... see logStream::Write) that lines or a close are waiting.
class LineQueue {
 public:
  explicit LineQueue(size_t capacity) : capacity_(capacity) {}
  bool tryPush(std::string line);  // false when full or closed
  // Moves out everything waiting; sets closed when the queue was closed.
  std::vector<std::string> drain(bool& closed);
  void close();
  // Called after a push or a close; set once by the consumer before use.
  void setNotify(std::function<void()> fn);

 private:
  std::mutex mu_;
  size_t capacity_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  std::function<void()> notify_;
};

class logStream {
 public:
  static constexpr size_t kMax = 200;
  static constexpr size_t kQueue = 64;

  // Takes one log line; a single trailing line feed is removed.
  size_t Write(std::string_view bytes);
  struct Subscription {
    uint64_t key;
    std::shared_ptr<LineQueue> queue;
  };
  Subscription subscribe();
  void unsubscribe(uint64_t key);
  std::vector<std::string> recentLines() const;
  size_t subscriberCount() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> buf_;
  uint64_t nextID_ = 0;
  std::map<uint64_t, std::shared_ptr<LineQueue>> subs_;
};

// The one ring of the process.
logStream& theLogStream();

}  // namespace dravon::logging
