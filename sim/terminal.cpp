/*
 * Keeps one receipt slot and turns what happens to it into day totals and JSON answers. A receipt
 * enters the slot through setup or ensureOpen and leaves it through complete, which books it into
 * the day, or cancel, which books nothing but may park it for a return. Time moves only when
 * refresh is called with a clock value, so a caller refreshes before it reads or changes the
 * receipt.
 */
#include "sim/terminal.hpp"

#include <cmath>
#include <map>

#include <fmt/format.h>

namespace dravon::sim {

int64_t Terminal::Line::total() const { return std::llround(static_cast<double>(price) * quantity); }

int64_t Terminal::Line::vat() const {
  // The price includes the tax, so 12000 at 20 percent holds 12000 * 20 / 120 = 2000.
  return std::llround(static_cast<double>(total()) * vatRate / (100.0 + vatRate));
}

int64_t Terminal::Receipt::total() const {
  int64_t sum = 0;
  for (const auto& l : lines) sum += l.total();
  return sum;
}

// VAT is taken from each rate's total, not line by line, so that rounding
// does not add up over many lines.
int64_t Terminal::Receipt::vat() const {
  std::map<int, int64_t> byRate;
  for (const auto& l : lines) byRate[l.vatRate] += l.total();
  int64_t sum = 0;
  // Three lines of 100 at 20 percent give 300 * 20 / 120 = 50; rounded singly they would give 17
  // each, 51 in all.
  for (const auto& [rate, total] : byRate) sum += std::llround(static_cast<double>(total) * rate / (100.0 + rate));
  return sum;
}

void Terminal::refresh(Clock::time_point now) {
  // Runs first, so that a slot freed here can take a returning receipt in the same call. While
  // another receipt is open, a due one stays parked.
  if (open_ && open_->closeAt && now >= *open_->closeAt) complete();
  if (!open_ && cancelled_ && reopenAt_ && now >= *reopenAt_) {
    open_ = std::move(*cancelled_);
    open_->reopen -= 1;
    // A moved-from optional still holds a value, so it has to be emptied explicitly.
    cancelled_.reset();
    reopenAt_.reset();
  }
}

void Terminal::setup(const ReceiptSetup& s, Clock::time_point now) {
  open_.reset();
  cancelled_.reset();
  reopenAt_.reset();
  if (s.kind == ReceiptKind::None) return;
  Receipt r;
  r.id = s.receiptId.empty() ? nextReceiptId() : s.receiptId;
  // Only a generated id uses up a number; the day's totals and the sequence survive a setup.
  if (s.receiptId.empty()) ++receiptSeq_;
  for (int i = 1; i <= s.items; ++i) r.lines.push_back(Line{fmt::format("Ürün {}", i), 1000L * i, 1, 20});
  const int payments = s.payments >= 0 ? s.payments : (s.kind == ReceiptKind::Unpaid ? 0 : 1);
  // With zero payments the loop body never runs, so nothing is divided by zero.
  for (int i = 0; i < payments; ++i) r.payments.push_back(Payment{1, r.total() / payments, ""});
  if (s.kind == ReceiptKind::Unprintable) r.error = s.error.empty() ? "Yazıcıda kâğıt yok" : s.error;
  r.reopen = s.reopen;
  if (s.closeAfter) r.closeAt = now + *s.closeAfter;
  open_ = std::move(r);
}

std::string Terminal::nextReceiptId() const {
  constexpr int64_t kFirst = 1001;
  // With a cycle of 3, sequence 1004 gives 1001 + 3 % 3, so R001001 again.
  if (receiptCycle > 0) return fmt::format("R{:06d}", kFirst + (receiptSeq_ - kFirst) % receiptCycle);
  return fmt::format("R{:06d}", receiptSeq_);
}

Terminal::Receipt& Terminal::ensureOpen(const std::string& id) {
  if (!open_) {
    open_.emplace();
    open_->id = id;
    // An id that isn't the next one leaves the sequence alone.
    if (id == nextReceiptId()) ++receiptSeq_;
  }
  return *open_;
}

int64_t Terminal::complete() {
  if (!open_) return day_.receipts;
  day_.receipts += 1;
  // Both sums are read before the reset destroys the receipt.
  day_.total += open_->total();
  day_.vat += open_->vat();
  open_.reset();
  return day_.receipts;
}

bool Terminal::cancel(Clock::time_point now, Millis reopenAfter) {
  if (!open_) return false;
  if (open_->reopen > 0) {
    cancelled_ = std::move(*open_);
    reopenAt_ = now + reopenAfter;
  }
  open_.reset();
  return true;
}

Terminal::DayTotals Terminal::closeDay() {
  DayTotals printed = day_;
  day_ = DayTotals{printed.zNo + 1, 0, 0, 0};
  return printed;
}

std::string formatTL(int64_t kurus) {
  const bool negative = kurus < 0;
  // Negating as unsigned keeps the smallest int64_t from overflowing.
  const uint64_t abs = negative ? 0 - static_cast<uint64_t>(kurus) : static_cast<uint64_t>(kurus);
  std::string whole = std::to_string(abs / 100);
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // For "1234567" dots fall before indexes 1 and 4: 1.234.567.
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += '.';
    grouped += whole[i];
  }
  return fmt::format("{}{},{:02d}", negative ? "-" : "", grouped, abs % 100);
}

json::Value receiptStateData(const std::optional<Terminal::Receipt>& r) {
  if (!r) {
    return json::record({{"status", "IDLE"},
                         {"receiptId", ""},
                         {"receiptError", "NONE"},
                         {"items", json::Array{}},
                         {"payments", json::Array{}},
                         {"total", 0}});
  }
  json::Array items;
  for (const auto& l : r->lines) {
    items.push_back(json::record({{"name", l.name},
                                  {"price", l.price},
                                  {"quantity", l.quantity},
                                  {"vatRate", l.vatRate},
                                  {"total", l.total()}}));
  }
  json::Array payments;
  for (const auto& p : r->payments) {
    payments.push_back(json::record({{"type", p.type}, {"amount", p.amount}, {"acquireId", p.acquireId}}));
  }
  return json::record({{"status", "OPEN"},
                       {"receiptId", r->id},
                       {"receiptError", r->error},
                       {"items", std::move(items)},
                       {"payments", std::move(payments)},
                       {"total", r->total()}});
}

json::Value fiscalData(const Terminal::DayTotals& d) {
  return json::record({{"total", d.total}, {"totalFmt", formatTL(d.total)}, {"vat", d.vat}, {"vatFmt", formatTL(d.vat)}});
}

}  // namespace dravon::sim
