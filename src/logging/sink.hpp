#pragma once
// A log target that writes to an output (the log file, the console) from a
// thread of its own.
//
// Log lines are produced on the event loop; a console nobody reads (a full
// pipe, a paused terminal) or a slow disk must never stall it. Lines are
// appended to a bounded buffer and written in batches by the sink's thread;
// when the buffer is full the line is dropped and counted, and the count is
// reported in the output once it moves again. A write that fails (a full
// disk) loses its lines: they are counted, and the count is written before
// the first lines that get through again. An output whose reader went away
// (a closed pipe) is dropped for good: its sink takes no more lines.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "logging/logfile.hpp"

namespace dravon::logging {

// Where a sink's batches of whole lines go: a plain output, or the log
// folder, which rolls its file over.
struct SinkOutput {
  std::function<LogOutput::WriteResult(std::string_view lines)> write;
  // Called once before the held lines are written (release(true)).
  std::function<Status()> startAfresh;

  // Writes to `out`; starting afresh empties it.
  static SinkOutput plain(LogOutput out);
};

// Log lines that every sink of the process lost to failed writes (the
// /metrics figure dravon_log_lines_lost_total).
std::uint64_t linesLostToFailedWrites();

class Sink {
 public:
  // Told (from the sink's thread, with no lock held) when the output stops
  // taking lines: gone for good, or the first failure after it worked. The
  // text is a finished "Warning: ..." message.
  using ProblemFn = std::function<void(const std::string& warning)>;

  // `what` names the output in warnings ("log file", "console"). A sink
  // created `held` keeps its lines in memory until release().
  Sink(SinkOutput out, std::string what, size_t maxPendingBytes, bool held = false, ProblemFn onProblem = {});
  Sink(LogOutput out, std::string what, size_t maxPendingBytes, bool held = false, ProblemFn onProblem = {})
      : Sink(SinkOutput::plain(out), std::move(what), maxPendingBytes, held, std::move(onProblem)) {}
  ~Sink();  // flushes what it can, then stops the thread
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Never blocks on the output.
  void push(std::string_view line);
  // Lets a held sink write: with `startAfresh` the output is emptied first,
  // then the held lines follow in order. Does nothing when not held.
  void release(bool startAfresh);
  // Waits until everything pushed so far is written, at most `limit`.
  // False when the time ran out (the output is stuck) or the sink is held.
  bool flush(std::chrono::milliseconds limit);
  // Lines dropped because the buffer was full, and lines lost to failed
  // writes.
  size_t dropped() const;
  size_t lost() const;
  bool gone() const;

 private:
  void run();
  void report(const LogOutput::WriteResult& r);
  LogOutput::WriteResult writeBatch(const std::string& batch);

  SinkOutput out_;
  std::string what_;
  size_t max_;
  ProblemFn onProblem_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // wakes the writer
  std::condition_variable drained_;  // tells flush() a batch was written
  std::string pending_;
  size_t droppedSinceReport_ = 0;
  size_t droppedTotal_ = 0;
  size_t lostSinceReport_ = 0;  // by failed writes, not yet told in the output
  size_t lostTotal_ = 0;
  std::string lastFailure_;     // the reason of the last failed write
  bool held_ = false;
  bool truncateFirst_ = false;
  bool gone_ = false;
  bool failing_ = false;  // the last write failed; warned once
  bool writerWaiting_ = false;
  bool writing_ = false;
  bool stop_ = false;
  std::thread th_;
};

}  // namespace dravon::logging
