#include "logging/sink.hpp"

#include <algorithm>
#include <atomic>

#include "common/metrics.hpp"

#include <fmt/format.h>

namespace dravon::logging {
namespace {
std::atomic<std::uint64_t>& linesLostCounter() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}
}  // namespace

std::uint64_t linesLostToFailedWrites() { return linesLostCounter().load(std::memory_order_relaxed); }

SinkOutput SinkOutput::plain(LogOutput out) {
  return {[out](std::string_view lines) { return out.writeAll(lines); }, [out] { return out.truncate(); }};
}

Sink::Sink(SinkOutput out, std::string what, size_t maxPendingBytes, bool held, ProblemFn onProblem)
    : out_(std::move(out)),
      what_(std::move(what)),
      max_(maxPendingBytes),
      onProblem_(std::move(onProblem)),
      held_(held),
      th_([this] { run(); }) {}

Sink::~Sink() {
  bool drained = flush(std::chrono::milliseconds(500));
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  // A writer stuck in write() on a console nobody reads cannot be joined.
  if (drained || gone())
    th_.join();
  else
    th_.detach();
}

void Sink::push(std::string_view line) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (gone_) return;
    if (pending_.size() + line.size() > max_) {
      ++droppedSinceReport_;
      ++droppedTotal_;
      metrics::registry().logLinesDropped.inc();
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
    wake = writerWaiting_ && !held_;
  }
  if (wake) cv_.notify_one();
}

void Sink::release(bool startAfresh) {
  {
    std::lock_guard lk(mu_);
    if (!held_) return;
    held_ = false;
    truncateFirst_ = startAfresh;
  }
  cv_.notify_one();
}

size_t Sink::dropped() const {
  std::lock_guard lk(mu_);
  return droppedTotal_;
}

size_t Sink::lost() const {
  std::lock_guard lk(mu_);
  return lostTotal_;
}

bool Sink::gone() const {
  std::lock_guard lk(mu_);
  return gone_;
}

bool Sink::flush(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (held_) return pending_.empty();
  cv_.notify_one();
  return drained_.wait_for(lk, limit, [this] { return (pending_.empty() || gone_) && !writing_; });
}

void Sink::report(const LogOutput::WriteResult& r) {
  // Called by the writer thread only, without mu_.
  std::string warning;
  {
    std::lock_guard lk(mu_);
    if (r.kind == LogOutput::WriteResult::Ok) {
      failing_ = false;
      return;
    }
    if (r.kind == LogOutput::WriteResult::Gone) {
      gone_ = true;
      pending_.clear();
      pending_.shrink_to_fit();
      warning = fmt::format("Warning: could not write {}: {}; it gets no more log lines", what_, r.error);
    } else if (!failing_) {
      failing_ = true;
      warning = fmt::format("Warning: could not write {}: {}", what_, r.error);
    }
  }
  if (!warning.empty() && onProblem_) onProblem_(warning);
}

LogOutput::WriteResult Sink::writeBatch(const std::string& batch) {
  size_t lostBefore;
  std::string reason;
  {
    std::lock_guard lk(mu_);
    lostBefore = lostSinceReport_;
    reason = lastFailure_;
  }
  LogOutput::WriteResult r;
  if (lostBefore > 0 && batch.size() > 20) {
    // Before the first lines that get through again, with their date and
    // time: how many were lost, and why.
    r = out_.write(fmt::format("{}Warning: {} log lines were lost because writing {} failed ({})\n",
                               std::string_view(batch).substr(0, 20), lostBefore, what_, reason));
  }
  if (r.kind == LogOutput::WriteResult::Ok) r = out_.write(batch);
  std::lock_guard lk(mu_);
  if (r.kind == LogOutput::WriteResult::Ok) {
    lostSinceReport_ -= lostBefore;
  } else if (r.kind == LogOutput::WriteResult::Failed) {
    size_t lines = static_cast<size_t>(std::count(batch.begin(), batch.end(), '\n'));
    lostSinceReport_ += lines;
    lostTotal_ += lines;
    lastFailure_ = r.error;
    linesLostCounter().fetch_add(lines, std::memory_order_relaxed);
  }
  return r;
}

void Sink::run() {
  std::string batch;
  for (;;) {
    bool truncate = false;
    {
      std::unique_lock lk(mu_);
      writerWaiting_ = true;
      cv_.wait(lk, [this] { return stop_ || (!held_ && (!pending_.empty() || truncateFirst_)); });
      writerWaiting_ = false;
      if (stop_ && (pending_.empty() || held_ || gone_)) return;
      batch.swap(pending_);
      pending_.clear();
      truncate = truncateFirst_;
      truncateFirst_ = false;
      writing_ = true;
    }
    if (truncate) {
      if (auto st = out_.startAfresh(); !st && onProblem_)
        onProblem_(fmt::format("Warning: could not start {} afresh: {}", what_, st.error().text()));
    }
    LogOutput::WriteResult r;
    if (!batch.empty()) r = writeBatch(batch);
    batch.clear();
    {
      std::lock_guard lk(mu_);
      writing_ = false;
    }
    report(r);
    drained_.notify_all();
    if (r.kind == LogOutput::WriteResult::Gone) return;
    // Under a stream of lines, let a few milliseconds of them gather so each
    // write carries many lines instead of one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace dravon::logging
