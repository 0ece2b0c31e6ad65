#include "logging/sink.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace dravon::logging {
void writeFully(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a target that cannot take the line loses it; others go on
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

FdSink::FdSink(int fd, size_t maxPendingBytes) : fd_(fd), max_(maxPendingBytes), th_([this] { run(); }) {}

FdSink::~FdSink() {
  bool drained = flush(std::chrono::milliseconds(500));
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  // A writer stuck in write() on a console nobody reads cannot be joined.
  if (drained)
    th_.join();
  else
    th_.detach();
}

void FdSink::push(std::string_view line) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (pending_.size() + line.size() > max_) {
      ++droppedSinceReport_;
      ++droppedTotal_;
      return;
    }
    if (droppedSinceReport_ > 0 && line.size() > 20) {
      // Same date-and-time prefix as the line that got through.
      pending_.append(line.substr(0, 20));
      pending_.append(fmt::format("Warning: {} log lines were dropped because this output was blocked\n",
                                  droppedSinceReport_));
      droppedSinceReport_ = 0;
    }
    pending_.append(line);
    wake = writerWaiting_;
  }
  if (wake) cv_.notify_one();
}

size_t FdSink::dropped() const {
  std::lock_guard lk(mu_);
  return droppedTotal_;
}

bool FdSink::flush(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.notify_one();
  return drained_.wait_for(lk, limit, [this] { return pending_.empty() && !writing_; });
}

void FdSink::run() {
  std::string batch;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      writerWaiting_ = true;
      cv_.wait(lk, [this] { return stop_ || !pending_.empty(); });
      writerWaiting_ = false;
      if (pending_.empty() && stop_) return;
      batch.swap(pending_);
      pending_.clear();
      writing_ = true;
    }
    writeFully(fd_, batch);
    batch.clear();
    {
      std::lock_guard lk(mu_);
      writing_ = false;
    }
    drained_.notify_all();
    // Under a stream of lines, let a few milliseconds of them gather so each
    // write carries many lines instead of one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace dravon::logging
