#pragma once
// The bridge's own counters for GET /metrics (Prometheus text format 0.0.4).
//
// Counting never blocks and never allocates on the counting path once a
// series exists: every value is a relaxed atomic, so the event loop, the log
// writer and the store may all count. A series is made on its first use
// under a short lock and is never removed; each family holds at most
// kMaxSeries of them and counts everything past that under "other", so no
// value from outside can grow memory without bound.
//
//   metrics::registry().httpRequests.at({"/api/sale", "200"}).inc();
//   metrics::registry().storeCommit.observe(elapsed);
//   std::string text = metrics::registry().render();   // the families, in order
//
// Values that are state rather than counts (the link, the pairing, the
// lost-sale journal) are read when a scrape asks, by the /metrics handler.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravon::metrics {

inline constexpr std::size_t kMaxSeries = 64;

class Counter {
 public:
  void inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Upper bounds in seconds, from a loopback round trip to a sale that waits
// for a card: a sale may take 135 s on the terminal, and its request more
// (its receipt check, its wait for a turn), so the top finite bounds lie
// beyond that.
inline constexpr std::array<double, 19> kLatencyBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                        0.1,    0.25,  0.5,    1,     2.5,  5,     10,
                                                        30,     60,    120,    150,   300};

class Histogram {
 public:
  void observe(std::chrono::steady_clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    const double s = static_cast<double>(ns) / 1e9;
    std::size_t i = 0;
    while (i < kLatencyBuckets.size() && s > kLatencyBuckets[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);  // the last one is +Inf only
    sumNs_.fetch_add(static_cast<uint64_t>(ns < 0 ? 0 : ns), std::memory_order_relaxed);
  }
  // Cumulative counts per bound, then +Inf; the sum in seconds.
  std::array<uint64_t, kLatencyBuckets.size() + 1> cumulative() const;
  double sumSeconds() const { return static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9; }

 private:
  std::array<std::atomic<uint64_t>, kLatencyBuckets.size() + 1> buckets_{};
  std::atomic<uint64_t> sumNs_{0};
};

// Series of one metric by the values of its labels (at most two), at most
// N of them.
template <class T, std::size_t L, std::size_t N = kMaxSeries>
class Family {
 public:
  using Labels = std::array<std::string_view, L>;
  Family(std::string_view name, std::string_view help, std::array<std::string_view, L> labelNames)
      : name_(name), help_(help), labelNames_(labelNames) {}

  // The series for these label values, made on first use.
  T& at(const Labels& values) {
    const std::size_t n = used_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i)
      if (slots_[i].matches(values)) return slots_[i].value;
    std::lock_guard lk(mu_);
    const std::size_t m = used_.load(std::memory_order_relaxed);
    for (std::size_t i = n; i < m; ++i)
      if (slots_[i].matches(values)) return slots_[i].value;
    if (m == N) return overflow();
    for (std::size_t j = 0; j < L; ++j) slots_[m].labels[j] = std::string(values[j].substr(0, 64));
    used_.store(m + 1, std::memory_order_release);
    return slots_[m].value;
  }

  std::string_view name() const { return name_; }
  std::string_view help() const { return help_; }
  const std::array<std::string_view, L>& labelNames() const { return labelNames_; }
  // Calls f(labels, value) for every series made so far.
  template <class F>
  void each(F f) const {
    const std::size_t n = used_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) f(slots_[i].labels, slots_[i].value);
    if (overflowUsed_.load(std::memory_order_acquire)) f(overflowSlot_.labels, overflowSlot_.value);
  }

 private:
  struct Slot {
    std::array<std::string, L> labels;
    T value;
    bool matches(const Labels& v) const {
      for (std::size_t j = 0; j < L; ++j)
        if (labels[j] != v[j].substr(0, 64)) return false;
      return true;
    }
  };
  T& overflow() {
    if (!overflowUsed_.load(std::memory_order_relaxed)) {
      for (auto& l : overflowSlot_.labels) l = "other";
      overflowUsed_.store(true, std::memory_order_release);
    }
    return overflowSlot_.value;
  }

  std::string_view name_, help_;
  std::array<std::string_view, L> labelNames_;
  std::mutex mu_;
  std::atomic<std::size_t> used_{0};
  std::array<Slot, N> slots_{};
  std::atomic<bool> overflowUsed_{false};
  Slot overflowSlot_{};
};

// The newest terminal operations, for the status page.
struct RecentOp {
  std::string operation;
  std::string result;
  std::chrono::system_clock::time_point at;  // when it ended
  double seconds = 0;
};
class RecentOps {
 public:
  static constexpr std::size_t kKept = 20;
  void add(RecentOp op) {
    std::lock_guard lk(mu_);
    if (ops_.size() == kKept) ops_.pop_front();
    ops_.push_back(std::move(op));
  }
  // Newest first.
  std::vector<RecentOp> newestFirst() const {
    std::lock_guard lk(mu_);
    return {ops_.rbegin(), ops_.rend()};
  }

 private:
  mutable std::mutex mu_;
  std::deque<RecentOp> ops_;
};

// What answered a sale sent again under an order number the bridge knows.
enum class Resend { FromMemory, FromJournal, RefusedPending };

// The operations the bridge runs on the terminal, and how each may end
// (device/op_meter.hpp). Both sets are closed: their series exist from the
// start, at 0, so that an alert on the first timeout sees it rise from 0.
inline constexpr std::array<std::string_view, 8> kTerminalOperations{
    "batch_sale", "receipt_status", "cancel_receipt", "get_vats", "get_departments", "get_bank_list",
    "x_report",   "z_report"};
inline constexpr std::array<std::string_view, 5> kOperationResults{"success", "failed", "timeout", "error",
                                                                   "not_sent"};

struct Registry {
  // Every series of a closed label set exists from the start, at 0.
  Registry() {
    for (auto answer : kResendAnswers) saleResends.at({answer});
    for (auto op : kTerminalOperations) {
      terminalDuration.at({op});
      for (auto result : kOperationResults) terminalOps.at({op, result});
    }
  }
  static constexpr std::array<std::string_view, 3> kResendAnswers{"memory", "journal", "refused_pending"};

  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  const std::chrono::system_clock::time_point startedWall = std::chrono::system_clock::now();

  Family<Counter, 2> httpRequests{"dravon_http_requests_total", "HTTP requests answered, by route and status.",
                                  {"route", "status"}};
  Family<Histogram, 1> httpDuration{
      "dravon_http_request_duration_seconds",
      "Time from the arrival of a request's head to its answer, its wait for a turn included, by route.",
      {"route"}};
  Family<Counter, 2> terminalOps{"dravon_terminal_operations_total",
                                 "Operations sent to the terminal, by operation and result.", {"operation", "result"}};
  Family<Histogram, 1> terminalDuration{"dravon_terminal_operation_duration_seconds",
                                        "Time of an operation on the terminal, from the link to its final message.",
                                        {"operation"}};
  // Failed answers by the error code they carried: the operations times
  // the closed table of codes (api/metrics_api.cpp makes them all at start).
  Family<Counter, 2, 256> terminalFailures{
      "dravon_terminal_failures_total",
      "Failed operation answers, by operation and the answer's error code (\"unclassified\": none).",
      {"operation", "code"}};
  Family<Counter, 1> saleResends{"dravon_sale_resends_total",
                                 "Sales sent again under a known order, by how the bridge answered.", {"answer"}};
  Counter linkConnections;  // operating links opened
  Counter logLinesDropped;  // log lines a full writer buffer dropped
  Histogram storeCommit;    // one store write transaction's commit, syncs included
  RecentOps recentOps;      // not exported: the status page shows them

  void resend(Resend r);
  // Every family and counter above, with build information and uptime.
  std::string render() const;
};

// The process's one registry (made on first use; lives until the end).
inline Registry& registry() {
  static Registry r;
  return r;
}

// Times a scope into a histogram.
struct ScopeTimer {
  Histogram& h;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ~ScopeTimer() { h.observe(std::chrono::steady_clock::now() - start); }
};

// Prometheus text-format helpers for values read at scrape time.
void writeHelp(std::string& out, std::string_view name, std::string_view type, std::string_view help);
// `name{label="value",...} value`; label values escaped.
void writeSample(std::string& out, std::string_view name,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> labels, double value);

}  // namespace dravon::metrics
