#pragma once
// Sales the bridge answered "paid" itself, remembered for a day so that a
// point of sale that restarted (or lost the answer on its own side) can ask
// /api/sale-outcome whether an order was paid or never arrived.
//
// This is not the resend memory: a resend by order number is answered
// without sending only within the sale memory (60 s), because points of
// sale reuse order numbers (table numbers, daily counters). Here an order
// number only answers a question; it never stops a sale.
//
// Bounds: kLife of wall-clock time (a clock set back counts as now, so it
// neither stretches nor shrinks without bound), and the newest kKept
// orders; an order sold again replaces its older sale.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "device/types.hpp"

namespace dravon::device {

// What the terminal's closing "success" says of the printed receipt.
struct saleClosing {
  int64_t receiptNo = 0;
  int64_t zNo = 0;
  int64_t total = 0;  // in kuruş, as the terminal counts
};

// The closing figures a "batch_sale" "success" carries, or none when its
// data is not an object with the three integers.
std::optional<saleClosing> closingOf(std::string_view data);

// The closing figures of the newest "batch_sale" "success" among
// `messages` that carries them, or none.
std::optional<saleClosing> closingOfMessages(const std::vector<wsResponse>& messages);

struct answeredSale {
  std::string orderKey;
  std::string receiptId;
  int64_t payments = 0;
  int64_t paidPayments = 0;
  std::chrono::system_clock::time_point at;  // when the bridge answered it (or the terminal decided it)
  std::optional<saleClosing> closing;
  // A lost sale the terminal later reported paid, kept here once it left
  // the journal: when its answer was lost, and why it was decided.
  std::optional<std::chrono::system_clock::time_point> lostAt;
  std::string detail;
  // Its record in the store file; records ascend with time, so this also
  // orders it against the order's journal entries.
  std::string recordKey;
  // Whether this memory drops the record when it forgets the sale: a keyed
  // sale's record belongs to the key index, which keeps it for its own day.
  bool ownsRecord = false;
};

class answeredSales {
 public:
  static constexpr std::chrono::hours kLife{24};
  static constexpr std::size_t kKept = 1000;

  // Remembers a sale; the answer is the record keys this memory no longer
  // needs (the order's older sale, and what fell out of the bounds).
  std::vector<std::string> add(answeredSale sale, std::chrono::system_clock::time_point now);
  // The order's sale younger than kLife, or none.
  const answeredSale* find(std::string_view orderKey, std::chrono::system_clock::time_point now) const;
  // Notes the closing figures on the newest sale of `receiptId` (empty:
  // the newest sale). The record key to rewrite, or none.
  std::optional<std::string> close(std::string_view receiptId, const saleClosing& closing);
  // Forgets sales past their life; the record keys to drop.
  std::vector<std::string> prune(std::chrono::system_clock::time_point now);
  std::size_t size() const { return byOrder_.size(); }

 private:
  static bool expired(const answeredSale& s, std::chrono::system_clock::time_point now);
  void forget(std::map<std::string, answeredSale, std::less<>>::iterator it, std::vector<std::string>& dropped);

  std::map<std::string, answeredSale, std::less<>> byOrder_;
};

// The sale-outcome answer for an answered sale: the members of the journal
// answer, "lostAt" null when its answer was never lost, "decidedAt" the time
// of its answer, and "closing" with the printed receipt's figures or null.
json::Value answeredSaleJSON(const answeredSale& sale);
// "closing" of an answer: the figures, or null.
json::Value closingJSON(const std::optional<saleClosing>& closing);

}  // namespace dravon::device
