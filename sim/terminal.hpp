#pragma once
// The simulated terminal's fiscal side: the one receipt it may hold open,
// its receipt and Z counters and the day's totals. Amounts are in kuruş
// (1/100 TL), as the sale lines carry them. Not thread-safe: the simulator
// holds its lock around every call.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "sim/scenario.hpp"

namespace dravon::sim {

using Clock = std::chrono::steady_clock;

class Terminal {
 public:
  struct Line {
    std::string name;
    int64_t price = 0;     // per unit
    double quantity = 1;
    int vatRate = 20;      // percent, included in the price
    int64_t total() const;
    int64_t vat() const;
  };
  struct Payment {
    int64_t type = 1;
    int64_t amount = 0;
    std::string acquireId;
  };
  struct Receipt {
    std::string id;
    std::vector<Line> lines;
    std::vector<Payment> payments;
    std::string error = "NONE";  // printing error; "NONE" when there is none
    int reopen = 0;              // times it still comes back after a cancel
    std::optional<Clock::time_point> closeAt;  // completed by the terminal itself then
    int64_t total() const;
    int64_t vat() const;
  };
  struct DayTotals {
    int64_t zNo = 0;       // the Z report this day will get
    int64_t receipts = 0;  // receipts completed since the last Z report
    int64_t total = 0;
    int64_t vat = 0;
  };

  // Applies what happened by itself up to `now`: a paid receipt the terminal
  // completed, a cancelled receipt that came back.
  void refresh(Clock::time_point now);
  const std::optional<Receipt>& receipt() const { return open_; }
  void setup(const ReceiptSetup& setup, Clock::time_point now);

  // The id a new receipt gets next.
  std::string nextReceiptId() const;
  // The open receipt, opened under `id` when none is.
  Receipt& ensureOpen(const std::string& id);
  // Completes the open receipt into the day's totals; its receipt number.
  int64_t complete();
  // Cancels the open receipt (false when none is); one set to come back
  // does so `reopenAfter` later.
  bool cancel(Clock::time_point now, Millis reopenAfter);
  // Prints a Z report: the day's totals, then a new day.
  DayTotals closeDay();
  const DayTotals& day() const { return day_; }

  int64_t pairings = 0;  // pairings accepted
  // 0: receipt ids only rise. N: after N receipts the ids start again at
  // the first one, as on a replaced or reset terminal or a new fiscal day.
  int64_t receiptCycle = 0;

 private:
  std::optional<Receipt> open_;
  std::optional<Receipt> cancelled_;
  std::optional<Clock::time_point> reopenAt_;
  int64_t receiptSeq_ = 1001;
  DayTotals day_{42, 0, 0, 0};
};

// "1.234,50": kuruş as Turkish lira text, thousands with dots.
std::string formatTL(int64_t kurus);

// The "data" of a "receipt_status" answer for the current state.
json::Value receiptStateData(const std::optional<Terminal::Receipt>& r);
// The "fiscal" member of report answers.
json::Value fiscalData(const Terminal::DayTotals& d);

}  // namespace dravon::sim
