#include "device/journal.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "common/signals.hpp"
#include "common/text.hpp"
#include "device/messages.hpp"
#include "device/sale_text.hpp"
#include "logging/log.hpp"

namespace dravon {
namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::string_view kPending = "pending";
constexpr std::string_view kPaidSaleDetail = "cihaz geç gelen sonucu bildirdi: satış tamamlandı";
constexpr std::string_view kPaidPaymentDetail = "cihaz geç gelen sonucu bildirdi: ödeme alındı";
constexpr std::string_view kCancelledDetail = "ödeme alınmamış bekleyen fiş yeni siparişten önce iptal edildi";

bool isFailureStatus(std::string_view s) {
  return s == "error" || s == "itemError" || s == "jsonError" || s == "receiptError" || s == "subTotalError";
}

// Whether raw data says false. It is one JSON value as the terminal sent it,
// so the only white space around it can be JSON's own, and the only spelling
// of false that decodes is the lower-case one; both are tolerated anyway.
bool dataSaysFalse(std::string_view data) {
  constexpr std::string_view ws = " \t\r\n";
  auto b = data.find_first_not_of(ws);
  if (b == std::string_view::npos) return false;
  data = data.substr(b, data.find_last_not_of(ws) - b + 1);
  constexpr std::string_view f = "false";
  if (data.size() != f.size()) return false;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = data[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != f[i]) return false;
  }
  return true;
}

size_t keptBytes(const lostSale& e) {
  size_t n = 0;
  for (const auto& m : e.Messages) n += m.Type.size() + m.Status.size() + m.Message.size() + m.Data.size();
  return n;
}

Steady::time_point deadlineAfter(Steady::duration wait) {
  auto now = Steady::now();
  if (wait <= Steady::duration::zero()) return now;
  if (wait >= Steady::time_point::max() - now) return Steady::time_point::max();
  return now + wait;
}

}  // namespace

// ------------------------------------------------------------------ lostSale

bool lostSale::decide(std::string outcome, std::string detail, std::chrono::system_clock::time_point now) {
  if (Outcome != kPending) return false;
  Outcome = std::move(outcome);
  Detail = std::move(detail);
  DecidedAt = now;
  logf("[LATE] sale {} → {} ({})", text::quote(OrderNo), Outcome, logging::sanitize(Detail));
  return true;
}

// -------------------------------------------------------------- changeSignal

changeSignal::~changeSignal() = default;

void changeSignal::fire() {
  fired_ = true;
  auto waiting = std::move(waiters_);
  waiters_.clear();
  for (auto& weak : waiting)
    if (auto w = weak.lock()) w->wake();
}

asio::awaitable<bool> changeSignal::wait(Steady::duration limit) {
  if (fired_ || limit <= Steady::duration::zero()) co_return fired_;
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return fired_;
  auto keepAlive = weak_from_this().lock();
  auto w = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
  // Waiters that left on their own time limit are only weakly listed; drop
  // them here so that the list stays as short as the live waiters.
  std::erase_if(waiters_, [](const std::weak_ptr<Wakeup>& x) { return x.expired(); });
  waiters_.push_back(w);
  co_await w->waitUntil(Wakeup::deadlineAfter(limit));
  co_return fired_;
}

// --------------------------------------------------------------- lateJournal

lateJournal::lateJournal(Clock now) : now_(std::move(now)), testClock_(static_cast<bool>(now_)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

Steady::time_point lateJournal::ticks() const {
  if (testClock_) return Steady::time_point(std::chrono::duration_cast<Steady::duration>(now_().time_since_epoch()));
  return Steady::now();
}

lostSale lateJournal::lostEntry(std::string orderKey, int64_t payments, const std::vector<wsResponse>& collected) const {
  lostSale e;
  e.OrderNo = std::move(orderKey);
  e.ReceiptID = receiptIDOf(collected);
  e.Payments = payments;
  e.Outcome = kPending;
  e.LostAt = now_();
  e.Since = ticks();
  for (const auto& m : collected) {
    if (m.Type != "batch_sale" || m.Status != "paymentSuccess") continue;
    // A payment index the terminal repeats is one payment, not two.
    if (auto index = paymentIndexOfMsg(m.Data)) {
      if (std::find(e.PaidIndexes.begin(), e.PaidIndexes.end(), *index) != e.PaidIndexes.end()) continue;
      e.PaidIndexes.push_back(*index);
    }
    ++e.Paid;
  }
  return e;
}

std::vector<std::string> lateJournal::remember(lostSale e) {
  auto dropped = prune();
  e.SavedAt = ticks();  // the caller writes its record
  sales_.push_back(std::move(e));
  const lostSale& added = sales_.back();
  logf("[LATE] sale {} lost its answer (receipt {}, {}/{} payment(s) seen) — watching for the late result",
       text::quote(added.OrderNo), logging::sanitize(added.ReceiptID), added.Paid, added.Payments);
  // A new entry changes no outcome that anybody waits for: no signal.
  return dropped;
}

void lateJournal::remember(std::string orderKey, int64_t payments, const std::vector<wsResponse>& collected) {
  auto dropped = remember(lostEntry(std::move(orderKey), payments, collected));
  if (store_ && !dropped.empty()) store_->drop(dropped);
}

void lateJournal::restore(lostSale e, Steady::duration age) {
  e.Since = ticks() - std::max(age, Steady::duration::zero());
  e.SavedAt = ticks();
  e.Dirty = false;
  sales_.push_back(std::move(e));
}

std::vector<std::string> lateJournal::prune() {
  const auto now = ticks();
  std::vector<std::string> dropped;
  auto drop = [&](const lostSale& e) {
    if (!e.RecordKey.empty()) dropped.push_back(e.RecordKey);
    return true;
  };
  std::erase_if(sales_, [&](const lostSale& e) {
    const auto limit = e.Outcome == kPending ? Steady::duration(kMaxPendingAge) : Steady::duration(kMaxAge);
    return !(now - e.Since < limit) && drop(e);
  });
  // The count bounds decided entries only: a pending one blocks resends of
  // its order, and forgetting it would let the order be charged again.
  size_t decided = std::count_if(sales_.begin(), sales_.end(), [](const lostSale& e) { return e.Outcome != kPending; });
  for (auto it = sales_.begin(); decided > kKeep && it != sales_.end();) {
    if (it->Outcome != kPending) {
      drop(*it);
      it = sales_.erase(it);
      --decided;
    } else {
      ++it;
    }
  }
  return dropped;
}

bool lateJournal::hasPending() const {
  return std::any_of(sales_.begin(), sales_.end(), [](const lostSale& e) { return e.Outcome == kPending; });
}

bool lateJournal::pendingWithoutReceipt() const {
  return std::any_of(sales_.begin(), sales_.end(),
                     [](const lostSale& e) { return e.Outcome == kPending && e.ReceiptID.empty(); });
}

bool lateJournal::ownedReceipt(std::string_view receiptID) const {
  if (receiptID.empty()) return false;
  for (const auto& e : sales_)
    if (e.ReceiptID == receiptID) return true;
  return std::find(settled_.begin(), settled_.end(), receiptID) != settled_.end();
}

void lateJournal::expectClosing(std::string receiptID) { closing_ = std::move(receiptID); }

bool lateJournal::takeClosing(const wsResponse& m) {
  if (!closing_ || m.Type != "batch_sale" || m.Status != "success") return false;
  const std::string id = receiptIDOfMsg(m.Type, m.Status, m.Message, m.Data);
  if (!id.empty() && id != *closing_) return false;
  closing_.reset();
  return true;
}

void lateJournal::saveEntry(lostSale& e, bool urgent) {
  const auto now = ticks();
  if (!urgent && e.SavedAt && now - *e.SavedAt < kSaveGap) {
    e.Dirty = true;
    return;
  }
  e.SavedAt = now;
  e.Dirty = false;
  if (store_) store_->save(e);
}

void lateJournal::flushDirty() {
  for (auto& e : sales_)
    if (e.Dirty) saveEntry(e, false);
}

lostSale* lateJournal::newestWithReceipt(std::string_view receiptID) {
  for (auto it = sales_.rbegin(); it != sales_.rend(); ++it)
    if (it->ReceiptID == receiptID) return &*it;
  return nullptr;
}

lostSale* lateJournal::newestPending() {
  for (auto it = sales_.rbegin(); it != sales_.rend(); ++it)
    if (it->Outcome == kPending) return &*it;
  return nullptr;
}

void lateJournal::record(lostSale& e, std::string_view type, std::string_view status, std::string_view message,
                         std::string_view data) {
  const size_t size = type.size() + status.size() + message.size() + data.size();
  if (e.Messages.size() < kMaxMessages && keptBytes(e) + size <= kMaxMessageBytes)
    e.Messages.push_back(wsResponse{std::string(type), std::string(status), std::string(message), std::string(data)});
  if (e.ReceiptID.empty()) e.ReceiptID = receiptIDOfMsg(type, status, message, data);
}

void lateJournal::observe(std::string_view type, std::string_view status, std::string_view message,
                          std::string_view data) {
  logf("[WSS] late {} {}: {}", logging::sanitize(type), logging::sanitize(status),
       logging::sanitizeHead(message, 80));
  if (type != "batch_sale" && type != "payment") return;
  if (takeClosing(wsResponse{std::string(type), std::string(status), {}, std::string(data)})) return;

  const std::string id = receiptIDOfMsg(type, status, message, data);
  lostSale* e = id.empty() ? nullptr : newestWithReceipt(id);
  if (!e) {
    // The rest of a sale the bridge answered itself is no late result; and
    // a message that names its receipt is not the result of a sale known to
    // be on another one: it could only decide that sale falsely.
    if (!id.empty() && std::find(settled_.begin(), settled_.end(), id) != settled_.end()) return;
    lostSale* pending = newestPending();
    if (pending && (id.empty() || pending->ReceiptID.empty())) e = pending;
  }
  if (!e) return;  // belongs to no sale we know of: logged above, nothing more
  record(*e, type, status, message, data);
  if (type != "batch_sale") {  // "payment" messages are kept, never decide
    saveEntry(*e, false);
    return;
  }
  decideBySale(*e, status, message, data);
  notifyLocked();
}

void lateJournal::decideBySale(lostSale& e, std::string_view status, std::string_view message, std::string_view data) {
  const bool wasPending = e.Outcome == kPending;
  bool urgent = false;
  if (isFailureStatus(status) || status == "paymentError") {
    std::string why = status == "paymentError" ? cardErrorMessage(message) : std::string(message);
    if (wasPending && e.Paid > 0) {
      // Money was taken before the error: "failed" would let the order be
      // sent (and that payment taken) again. It stays pending until the
      // terminal or an operator settles the receipt.
      e.Detail = fmt::format("{}/{} ödeme alındı, ardından cihaz hata bildirdi: {} — ödemeyi cihazdan kontrol edin",
                             e.Paid, e.Payments, why);
      logf("[LATE] sale {} stays pending: {}", text::quote(e.OrderNo), logging::sanitize(e.Detail));
      urgent = true;
    } else {
      urgent = e.decide("failed", std::move(why), now_());
    }
  } else if (status == "success") {
    if (!dataSaysFalse(data)) urgent = e.decide("paid", std::string(kPaidSaleDetail), now_());
  } else if (status == "paymentSuccess") {
    auto index = paymentIndexOfMsg(data);
    const bool repeated =
        index && std::find(e.PaidIndexes.begin(), e.PaidIndexes.end(), *index) != e.PaidIndexes.end();
    if (!repeated) {
      if (index) e.PaidIndexes.push_back(*index);
      ++e.Paid;
      if (e.Paid >= e.Payments) urgent = e.decide("paid", std::string(kPaidPaymentDetail), now_());
    }
  }
  saveEntry(e, urgent);
}

void lateJournal::receiptSettled(std::string_view receiptID) {
  if (receiptID.empty()) return;
  settled_.emplace_back(receiptID);
  if (settled_.size() > kSettledKept) settled_.pop_front();
}

void lateJournal::receiptCancelled(std::string_view receiptID) {
  lostSale* e = receiptID.empty() ? nullptr : newestWithReceipt(receiptID);
  if (!e) e = newestPending();
  // A pending sale known to be on another receipt was not the one cancelled;
  // nor was any sale with a known receipt when the cancelled one is unknown.
  if (!e || !(e->ReceiptID.empty() || e->ReceiptID == receiptID)) return;
  if (!e->decide("cancelled", std::string(kCancelledDetail), now_())) return;
  saveEntry(*e, true);
  notifyLocked();
}

std::optional<lostSale> lateJournal::outcome(std::string_view orderKey) const {
  for (auto it = sales_.rbegin(); it != sales_.rend(); ++it)
    if (it->OrderNo == orderKey) return *it;
  return std::nullopt;
}

std::shared_ptr<changeSignal> lateJournal::changeCh() {
  if (!changed_) changed_ = std::make_shared<changeSignal>();
  return changed_;
}

void lateJournal::notifyLocked() {
  if (!changed_) return;  // nobody has taken one, so nobody waits
  auto fired = std::move(changed_);
  changed_ = std::make_shared<changeSignal>();
  fired->fire();
}

// ------------------------------------------------------------ receipt ids

std::string receiptIDOfMsg(std::string_view, std::string_view, std::string_view, std::string_view data) {
  auto root = json::parseView(data);
  if (!root || root->kind != json::Kind::Object) return {};
  static constexpr std::array<std::string_view, 1> kFields{"receiptId"};
  std::string id;
  auto st = json::forEachField(*root, kFields, [&](size_t, json::Node& v) { return json::takeString(v, kFields[0], id); });
  // A receiptId that is not text makes the data undecodable: no id.
  if (!st) return {};
  return id;
}

std::optional<int64_t> paymentIndexOfMsg(std::string_view data) {
  auto root = json::parseView(data);
  if (!root || root->kind != json::Kind::Object) return std::nullopt;
  static constexpr std::array<std::string_view, 1> kFields{"paymentIndex"};
  std::optional<int64_t> index;
  auto st = json::forEachField(*root, kFields, [&](size_t, json::Node& v) -> Status {
    if (v.isNull()) return {};
    int64_t i = 0;
    if (auto r = json::readInt(&v, kFields[0], i); !r) return r;
    index = i;
    return {};
  });
  if (!st) return std::nullopt;
  return index;
}

std::string receiptIDOf(const std::vector<wsResponse>& collected) {
  for (auto it = collected.rbegin(); it != collected.rend(); ++it)
    if (auto id = receiptIDOfMsg(it->Type, it->Status, it->Message, it->Data); !id.empty()) return id;
  return {};
}

// ------------------------------------------------------------ the answer

json::Value saleOutcomeJSON(const std::optional<lostSale>& entry) {
  if (!entry) return json::map({{"known", false}});
  const lostSale& e = *entry;
  json::Value decidedAt = nullptr;
  if (e.DecidedAt) decidedAt = text::rfc3339Local(*e.DecidedAt, true);
  json::Value messages = nullptr;
  if (!e.Messages.empty()) messages = wsMessageDTOs(e.Messages);
  return json::map({{"known", true},
                    {"orderNo", e.OrderNo},
                    {"outcome", e.Outcome},
                    {"detail", e.Detail},
                    {"receiptId", e.ReceiptID},
                    {"payments", e.Payments},
                    {"paidPayments", e.Paid},
                    {"lostAt", text::rfc3339Local(e.LostAt, true)},
                    {"decidedAt", std::move(decidedAt)},
                    {"messages", std::move(messages)}});
}

// ------------------------------------------------------------ waiting

asio::awaitable<std::optional<lostSale>> waitSaleOutcome(lateJournal& journal, std::string orderKey,
                                                         Steady::duration wait, LateCollector collect,
                                                         Steady::duration tick) {
  if (tick <= Steady::duration::zero()) tick = kOutcomeTick;  // never spin
  const auto deadline = deadlineAfter(wait);
  for (;;) {
    // Taken before the read, so that a change between the read and the wait
    // is already in the signal we wait on.
    auto signal = journal.changeCh();
    if (collect) co_await collect();
    auto entry = journal.outcome(orderKey);
    const auto now = Steady::now();
    if (!entry || entry->Outcome != kPending || now >= deadline) co_return entry;
    co_await signal->wait(std::min(deadline - now, tick));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return journal.outcome(orderKey);
  }
}

}  // namespace dravon
