#include "device/journal.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "common/signals.hpp"
#include "common/text.hpp"
#include "device/answered.hpp"
#include "device/messages.hpp"
#include "device/sale_text.hpp"
#include "logging/log.hpp"

namespace dravon {
namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::string_view kPaidSaleDetail = "cihaz geç gelen sonucu bildirdi: satış tamamlandı";
constexpr std::string_view kPaidPaymentDetail = "cihaz geç gelen sonucu bildirdi: ödeme alındı";
constexpr std::string_view kGuardCancelDetail = "ödeme alınmamış bekleyen fiş yeni siparişten önce iptal edildi";

// The detail of a sale whose receipt was cancelled: who did it, and whether
// money had been seen taken on it (the terminal returns card payments of a
// cancelled receipt).
std::string cancelDetail(cancelBy by, int64_t paid) {
  if (by == cancelBy::Guard) return std::string(kGuardCancelDetail);
  if (paid > 0)
    return fmt::format("fiş operatörün isteğiyle cihazda iptal edildi; alınmış {} ödeme iade edilir", paid);
  return "ödemesi görülmemiş fiş operatörün isteğiyle cihazda iptal edildi";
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

bool lostSale::decide(saleOutcome outcome, std::string detail, std::chrono::system_clock::time_point now) {
  if (!pending()) return false;
  Outcome = outcome;
  Detail = std::move(detail);
  DecidedAt = now;
  logf("[LATE] sale {} → {} ({})", text::quote(OrderNo), outcomeText(Outcome), logging::sanitize(Detail));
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

Steady::duration lateJournal::pendingAge(const lostSale& e) const { return ticks() - e.Since; }

lostSale lateJournal::lostEntry(std::string orderKey, int64_t payments, const std::vector<wsResponse>& collected) const {
  lostSale e;
  e.OrderNo = std::move(orderKey);
  e.ReceiptID = receiptIDOf(collected);
  e.Payments = payments;
  e.LostAt = now_();
  e.Since = ticks();
  const wsResponse* previous = nullptr;
  for (const auto& m : collected) {
    if (m.Type == "batch_sale" && decodeSaleStatus(m.Status) == saleStatus::PaymentSuccess)
      countPayment(e.Payments, e.Paid, e.PaidIndexes, m, previous);
    previous = &m;
  }
  return e;
}

std::vector<std::string> lateJournal::remember(lostSale e) {
  auto dropped = prune();
  e.SavedAt = ticks();  // the caller writes its record
  if (!e.ReceiptID.empty()) e.ReceiptSeq = ++receiptSeq_;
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

void lateJournal::restore(lostSale e, Steady::duration wallAge) {
  // A pending entry ages in the bridge's running time only; a decided one
  // keeps its wall-clock window (a point of sale may reuse its order
  // numbers the next morning).
  Steady::duration age = e.pending() ? std::chrono::duration_cast<Steady::duration>(e.PendingFor) : wallAge;
  e.Since = ticks() - std::max(age, Steady::duration::zero());
  e.SavedAt = ticks();
  e.Dirty = false;
  if (!e.ReceiptID.empty()) e.ReceiptSeq = ++receiptSeq_;
  sales_.push_back(std::move(e));
}

std::vector<std::string> lateJournal::prune() {
  const auto now = ticks();
  std::vector<std::string> dropped;
  auto drop = [&](const lostSale& e) {
    // A paid sale leaves the journal but not what the bridge knows: the
    // retired sink may keep its record (for its key, and for outcome
    // questions), and then it stays in the file.
    const bool kept = e.Outcome == saleOutcome::Paid && retiredSink_ && retiredSink_(e);
    if (!kept && !e.RecordKey.empty()) dropped.push_back(e.RecordKey);
    return true;
  };
  std::erase_if(sales_, [&](const lostSale& e) {
    const auto limit = e.pending() ? Steady::duration(kMaxPendingAge) : Steady::duration(kMaxAge);
    return !(now - e.Since < limit) && drop(e);
  });
  // The count bounds decided entries only: a pending one blocks resends of
  // its order, and forgetting it would let the order be charged again.
  size_t decided = std::count_if(sales_.begin(), sales_.end(), [](const lostSale& e) { return !e.pending(); });
  for (auto it = sales_.begin(); decided > kKeep && it != sales_.end();) {
    if (!it->pending()) {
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
  return std::any_of(sales_.begin(), sales_.end(), [](const lostSale& e) { return e.pending(); });
}

std::optional<Steady::duration> lateJournal::oldestPendingAge() const {
  std::optional<Steady::duration> oldest;
  for (const auto& e : sales_)
    if (e.pending()) oldest = std::max(oldest.value_or(Steady::duration::zero()), pendingAge(e));
  return oldest;
}

bool lateJournal::pendingWithoutReceipt() const {
  return std::any_of(sales_.begin(), sales_.end(), [](const lostSale& e) { return e.pending() && e.ReceiptID.empty(); });
}

std::vector<lostSale*> lateJournal::pendingWithoutReceiptList() {
  std::vector<lostSale*> out;
  for (auto& e : sales_)
    if (e.pending() && e.ReceiptID.empty()) out.push_back(&e);
  return out;
}

bool lateJournal::ownedReceipt(std::string_view receiptID) const {
  if (receiptID.empty()) return false;
  for (const auto& e : sales_)
    if (e.ReceiptID == receiptID) return true;
  return newestSettled(receiptID) != nullptr;
}

void lateJournal::forgetTerminal() {
  settled_.clear();
  closing_.reset();
}

void lateJournal::expectClosing(std::string receiptID, Steady::duration ago) {
  closing_ = closingDue{std::move(receiptID), ticks() - ago + kClosingWindow};
}

bool lateJournal::takeClosing(const wsResponse& m) {
  if (!closing_) return false;
  if (ticks() >= closing_->until) {
    closing_.reset();
    return false;
  }
  if (m.Type != "batch_sale" || decodeSaleStatus(m.Status) != saleStatus::Success) return false;
  const std::string id = receiptIDOfMsg(m.Type, m.Status, m.Message, m.Data);
  if (!id.empty() && id != closing_->receiptID) return false;
  const std::string receipt = id.empty() ? closing_->receiptID : id;
  closing_.reset();
  if (closingSink_) closingSink_(receipt, m);
  return true;
}

void lateJournal::saveEntry(lostSale& e, bool urgent) {
  if (!urgent) {
    e.Dirty = true;
    return;
  }
  e.SavedAt = ticks();
  e.Dirty = false;
  if (e.pending()) e.PendingFor = std::chrono::duration_cast<std::chrono::nanoseconds>(pendingAge(e));
  if (store_) store_->save(e);
}

void lateJournal::flushDirty() {
  const auto now = ticks();
  for (auto& e : sales_) {
    const bool ageBehind = e.pending() && (!e.SavedAt || now - *e.SavedAt >= kAgeSaveGap);
    if (e.Dirty || ageBehind) saveEntry(e, true);
  }
}

lostSale* lateJournal::newestWithReceipt(std::string_view receiptID) {
  lostSale* best = nullptr;
  for (auto& e : sales_)
    if (e.ReceiptID == receiptID && (!best || e.ReceiptSeq >= best->ReceiptSeq)) best = &e;
  return best;
}

const lateJournal::settledReceipt* lateJournal::newestSettled(std::string_view receiptID) const {
  for (auto it = settled_.rbegin(); it != settled_.rend(); ++it)
    if (it->id == receiptID) return &*it;
  return nullptr;
}

void lateJournal::learnReceipt(lostSale& e, std::string id) {
  e.ReceiptID = std::move(id);
  e.ReceiptSeq = ++receiptSeq_;
}

bool lateJournal::record(lostSale& e, const wsResponse& m) {
  const size_t size = m.Type.size() + m.Status.size() + m.Message.size() + m.Data.size();
  if (e.Messages.size() < kMaxMessages && keptBytes(e) + size <= kMaxMessageBytes) e.Messages.push_back(m);
  if (!e.ReceiptID.empty()) return false;
  std::string id = receiptIDOfMsg(m.Type, m.Status, m.Message, m.Data);
  if (id.empty()) return false;
  learnReceipt(e, std::move(id));
  return true;
}

lostSale* lateJournal::ownerOf(std::string_view id, std::string& why) {
  if (!id.empty()) {
    lostSale* entry = newestWithReceipt(id);
    const settledReceipt* settled = newestSettled(id);
    // The newest owner: receipt ids start again on a replaced terminal or a
    // new day, so an old entry's id may since have been an answered sale's.
    if (settled && (!entry || settled->seq > entry->ReceiptSeq)) {
      why = "it names the receipt of a sale the bridge answered";
      return nullptr;
    }
    if (entry) return entry;
  }
  // A message naming an unknown receipt can be only a pending sale's that
  // has none; one naming no receipt can be any pending sale's. Either way it
  // is tied only where exactly one sale could own it.
  std::vector<lostSale*> candidates;
  for (auto& e : sales_)
    if (e.pending() && (id.empty() || e.ReceiptID.empty())) candidates.push_back(&e);
  if (candidates.size() == 1) return candidates.front();
  if (candidates.empty()) {
    why = "no pending sale could own it";
  } else {
    why = fmt::format("{} pending sales could own it", candidates.size());
    noteUndecided(candidates, id, why);
  }
  return nullptr;
}

void lateJournal::noteUndecided(const std::vector<lostSale*>& candidates, std::string_view receiptID,
                                std::string_view why) {
  const std::string detail = fmt::format(
      "cihazdan {} için bir sonuç geldi ama hangi satışa ait olduğu bilinmiyor ({}) — satış bekliyor; "
      "cihazdan kontrol edip /api/sale-outcome/settle ile kapatın",
      receiptID.empty() ? std::string("fiş numarası olmayan") : fmt::format("{} fişi", receiptID), why);
  for (lostSale* e : candidates) {
    if (e->Detail == detail) continue;
    e->Detail = detail;
    saveEntry(*e, false);
  }
}

void lateJournal::observe(std::string_view type, std::string_view status, std::string_view message,
                          std::string_view data) {
  logf("[WSS] late {} {}: {}", logging::sanitize(type), logging::sanitize(status),
       logging::sanitizeHead(message, 80));
  if (type != "batch_sale" && type != "payment") return;
  const wsResponse m{std::string(type), std::string(status), std::string(message), std::string(data)};
  if (takeClosing(m)) return;

  const std::string id = receiptIDOfMsg(type, status, message, data);
  std::string why;
  lostSale* e = ownerOf(id, why);
  if (!e) {
    // Said only while a sale waits for its outcome: otherwise the "late"
    // line above is all there is to say.
    if (!why.empty() && hasPending())
      logf("[LATE] late {} {} (receipt {}) decides no sale: {}", logging::sanitize(type), logging::sanitize(status),
           id.empty() ? "none" : logging::sanitize(id), why);
    return;
  }
  bool urgent = record(*e, m);  // a receipt learnt is evidence: written at once
  if (type == "batch_sale") {
    urgent = applySaleMessage(*e, m) || urgent;
    e->LastMessage = m;
  }
  saveEntry(*e, urgent);
  if (type == "batch_sale") notifyLocked();
}

bool lateJournal::applySaleMessage(lostSale& e, const wsResponse& m) {
  const saleStatusRule* rule = saleRuleOf(m.Status);
  switch (rule ? rule->late : lateEffect::Record) {
    case lateEffect::Record:
      return false;
    case lateEffect::CountPayment:
      return applyPayment(e, m);
    case lateEffect::PaidUnlessFalse:
      if (dataSaysFalse(m.Data)) return false;
      return e.decide(saleOutcome::Paid, std::string(kPaidSaleDetail), now_());
    case lateEffect::FailedUnlessMoneyTaken:
      return applyFailure(e, m);
  }
  return false;
}

bool lateJournal::applyPayment(lostSale& e, const wsResponse& m) {
  const wsResponse* previous = e.LastMessage ? &*e.LastMessage : nullptr;
  switch (countPayment(e.Payments, e.Paid, e.PaidIndexes, m, previous)) {
    case paymentCount::Repeat:
      return false;
    case paymentCount::OutOfRange:
      logf("[LATE] sale {}: a payment names index {} of a sale with {} payment(s) — decides nothing",
           text::quote(e.OrderNo), paymentIndexOfMsg(m.Data).value_or(-1), e.Payments);
      return false;
    case paymentCount::Counted:
      break;
  }
  if (e.pending() && e.Paid >= e.Payments) e.decide(saleOutcome::Paid, std::string(kPaidPaymentDetail), now_());
  return true;  // a payment counted decides money: written at once
}

bool lateJournal::applyFailure(lostSale& e, const wsResponse& m) {
  if (!e.pending()) return false;
  const bool card = decodeSaleStatus(m.Status) == saleStatus::PaymentError;
  std::string why = card ? cardErrorMessage(m.Message) : m.Message;
  int64_t taken = e.Paid;
  if (card) {
    if (paymentIndexOfMsg(m.Data) && !paymentsBeforeError(m, e.Payments)) {
      logf("[LATE] sale {}: a refusal names payment {} of a sale with {} payment(s) — decides nothing",
           text::quote(e.OrderNo), paymentIndexOfMsg(m.Data).value_or(-1), e.Payments);
      return false;
    }
    // An error naming payment k says payments 0 … k−1 went through, even
    // where their own messages never arrived.
    notePaymentsBefore(paymentsBeforeError(m, e.Payments).value_or(0), e.Paid, e.PaidIndexes);
    taken = e.Paid;
  }
  if (taken > 0) {
    // Money was taken before the error: "failed" would let the order be
    // sent (and that payment taken) again. It stays pending until the
    // terminal or an operator settles the receipt.
    e.Detail = paidThenErrorDetail(taken, e.Payments, why);
    logf("[LATE] sale {} stays pending: {}", text::quote(e.OrderNo), logging::sanitize(e.Detail));
    return true;
  }
  return e.decide(saleOutcome::Failed, std::move(why), now_());
}

void lateJournal::receiptSettled(std::string_view receiptID) {
  if (receiptID.empty()) return;
  settled_.push_back(settledReceipt{std::string(receiptID), ++receiptSeq_});
  if (settled_.size() > kSettledKept) settled_.pop_front();
}

void lateJournal::receiptCancelled(std::string_view receiptID, cancelBy by) {
  lostSale* e = receiptID.empty() ? nullptr : newestWithReceipt(receiptID);
  const settledReceipt* settled = receiptID.empty() ? nullptr : newestSettled(receiptID);
  if (e && settled && settled->seq > e->ReceiptSeq) return;  // an answered sale's receipt now
  if (!e) {
    if (settled) return;  // another sale's receipt: it decides no lost one
    // Nothing names the sale: only the one pending sale without a receipt
    // that could have left an unpaid receipt open, if there is exactly one.
    // A sale with a payment seen, or one the bridge was running when it
    // stopped (it may have been paid unseen), is never decided this way.
    auto candidates = pendingWithoutReceiptList();
    if (candidates.size() != 1 || candidates.front()->Paid > 0 || candidates.front()->Restored) {
      if (!candidates.empty())
        logf("[LATE] receipt {} cancelled — no pending sale is known to own it; {} left pending",
             receiptID.empty() ? "(unnamed)" : logging::sanitize(receiptID),
             candidates.size() == 1 ? "its one candidate" : "every candidate");
      return;
    }
    e = candidates.front();
  }
  if (!e->decide(saleOutcome::Cancelled, cancelDetail(by, e->Paid), now_())) return;
  saveEntry(*e, true);
  notifyLocked();
}

std::optional<lostSale> lateJournal::settle(std::string_view orderKey, saleOutcome outcome) {
  for (auto it = sales_.rbegin(); it != sales_.rend(); ++it) {
    if (it->OrderNo != orderKey) continue;
    if (!it->decide(outcome, "operatör tarafından kapatıldı", now_())) return std::nullopt;
    saveEntry(*it, true);
    notifyLocked();
    return *it;
  }
  return std::nullopt;
}

const lostSale* lateJournal::byRecord(std::string_view recordKey) const {
  for (const auto& e : sales_)
    if (e.RecordKey == recordKey) return &e;
  return nullptr;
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
  // The printed receipt's figures, where its closing "success" reached the
  // entry.
  const auto closing = device::closingOfMessages(e.Messages);
  return json::map({{"known", true},
                    {"orderNo", e.OrderNo},
                    {"outcome", std::string(outcomeText(e.Outcome))},
                    {"detail", e.Detail},
                    {"receiptId", e.ReceiptID},
                    {"payments", e.Payments},
                    {"paidPayments", e.Paid},
                    {"lostAt", text::rfc3339Local(e.LostAt, true)},
                    {"decidedAt", std::move(decidedAt)},
                    {"messages", std::move(messages)},
                    {"closing", device::closingJSON(closing)}});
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
    if (!entry || !entry->pending() || now >= deadline) co_return entry;
    co_await signal->wait(std::min(deadline - now, tick));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return journal.outcome(orderKey);
  }
}

}  // namespace dravon
