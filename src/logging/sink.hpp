#pragma once
// A log target that writes to a file descriptor from a thread of its own.
//
// Log lines are produced on the event loop; a console nobody reads (a full
// pipe, a paused terminal) or a slow disk must never stall it. Lines are
// appended to a bounded buffer and written in batches by the sink's thread;
// when the buffer is full the line is dropped and counted, and the count is
// reported in the output once it moves again.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace dravon::logging {

// Writes all of `s` to `fd` (retrying short writes), or as much as the
// descriptor takes before it fails.
void writeFully(int fd, std::string_view s);

class FdSink {
 public:
  FdSink(int fd, size_t maxPendingBytes);
  ~FdSink();  // flushes what it can, then stops the thread (does not close fd)
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  // Never blocks on the descriptor.
  void push(std::string_view line);
  // Waits until everything pushed so far is written, at most `limit`.
  // False when the time ran out (the descriptor is stuck).
  bool flush(std::chrono::milliseconds limit);
  size_t dropped() const;

 private:
  void run();

  int fd_;
  size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // wakes the writer
  std::condition_variable drained_;  // tells flush() a batch was written
  std::string pending_;
  size_t droppedSinceReport_ = 0;
  size_t droppedTotal_ = 0;
  bool writerWaiting_ = false;
  bool writing_ = false;
  bool stop_ = false;
  std::thread th_;
};

}  // namespace dravon::logging
