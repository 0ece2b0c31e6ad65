// A sale and the work around its one batch_sale request that makes sales
// safe to retry: a resend of a completed sale is answered from memory, a
// resend of a sale whose answer is still unknown is refused, an open receipt
// is cleared or refuses the sale, and a lost answer goes to the journal.
// A sale reaches the terminal at most twice in one call, and twice only when
// the first attempt provably took no effect and its cause was cleaned up.
#include <fmt/format.h>

#include <algorithm>

#include "common/metrics.hpp"
#include "common/text.hpp"
#include "device/messages.hpp"
#include "device/device_client.hpp"
#include "device/sale_text.hpp"
#include "logging/log.hpp"

namespace dravon {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Removes the sale guard on every way out of an attempt.
struct GuardRelease {
  std::optional<std::set<std::string>>& guard;
  ~GuardRelease() { guard.reset(); }
};

std::string quoted(std::string_view s) { return text::quote(s); }

// Whether the terminal reported any money taken among `ms`.
bool moneyMoved(const std::vector<wsResponse>& ms) {
  return std::any_of(ms.begin(), ms.end(), [](const wsResponse& m) {
    return m.Status == "paymentSuccess" || (m.Status == "success" && isFinalSuccess(m));
  });
}

// The journal's key of a sale: its order number, or "op-" and the number of
// its request. (A plain function: g++ 12 destroys the class temporaries of a
// conditional inside a coroutine twice.)
std::string orderKeyFor(const std::string& orderNo, int64_t opSeq) {
  if (orderNo.empty()) return fmt::format("op-{}", opSeq);
  return orderNo;
}

// The end record of a sale sent with an idempotency key, still without the
// answer that keepAnswer adds.
device::completedSaleRecord keyedEnd(const device::inFlightSale& flight, const std::string& order,
                                     const std::string& fingerprint, std::vector<wsResponse> collected,
                                     const wsResponse& final) {
  device::completedSaleRecord done{flight.key, order, fingerprint, std::chrono::system_clock::now(),
                                   std::move(collected), final};
  done.idemKey = flight.idemKey;
  done.idemFingerprint = flight.idemFingerprint;
  return done;
}

}  // namespace

std::optional<paidSale> DeviceClient::recentSale(const std::string& key) const {
  if (key.empty()) return std::nullopt;
  auto it = recentSales.find(key);
  if (it == recentSales.end() || Clock::now() - it->second.at >= t_.saleMemory) return std::nullopt;
  return it->second;
}

std::vector<std::string> DeviceClient::rememberSale(const std::string& key, std::vector<wsResponse> collected,
                                                    wsResponse final, std::string recordKey) {
  std::vector<std::string> dropped;
  if (key.empty()) return dropped;
  const auto now = Clock::now();
  // The sweep walks every remembered sale, so it runs at most once a second:
  // sales in quick succession made it a walk per sale over all of the last
  // minute's. Until then an aged sale answers nothing (recentSale looks at
  // its age), and its record leaves the store with the next sweep.
  if (now - recentSalesSwept >= std::min<Clock::duration>(t_.saleMemory, std::chrono::seconds(1))) {
    recentSalesSwept = now;
    std::erase_if(recentSales, [&](const auto& e) {
      if (now - e.second.at < t_.saleMemory) return false;
      if (!e.second.recordKey.empty()) dropped.push_back(e.second.recordKey);
      return true;
    });
  }
  if (auto old = recentSales.find(key); old != recentSales.end() && !old->second.recordKey.empty())
    dropped.push_back(old->second.recordKey);
  recentSales[key] = paidSale{now, std::move(collected), std::move(final), std::move(recordKey)};
  return dropped;
}

std::vector<std::string> DeviceClient::rememberAnswered(const device::completedSaleRecord& done, bool ownsRecord) {
  if (!done.paid() || done.orderKey.empty()) return {};
  device::answeredSale sale;
  sale.orderKey = done.orderKey;
  sale.receiptId = receiptIDOf(done.collected);
  sale.payments = std::count_if(done.collected.begin(), done.collected.end(), [](const wsResponse& m) {
    return decodeSaleStatus(m.Status) == saleStatus::PaymentSuccess;
  });
  sale.paidPayments = sale.payments;
  sale.at = done.at;
  sale.closing = done.closing;
  sale.recordKey = done.key;
  sale.ownsRecord = ownsRecord;
  return answered_.add(std::move(sale), std::chrono::system_clock::now());
}

bool DeviceClient::retirePaid(const lostSale& e) {
  device::answeredSale sale;
  sale.orderKey = e.OrderNo;
  sale.receiptId = e.ReceiptID;
  sale.payments = e.Payments;
  sale.paidPayments = e.Paid;
  sale.at = e.DecidedAt.value_or(e.LostAt);
  sale.closing = device::closingOfMessages(e.Messages);
  sale.lostAt = e.LostAt;
  sale.detail = e.Detail;
  sale.recordKey = e.RecordKey;
  // A keyed sale's record stays for its key whatever happens here.
  const bool keyed = !e.IdemKey.empty();
  sale.ownsRecord = !keyed;
  const auto now = std::chrono::system_clock::now();
  auto dropped = answered_.add(std::move(sale), now);
  const device::answeredSale* kept = answered_.find(e.OrderNo, now);
  const bool taken = kept && kept->recordKey == e.RecordKey;
  // The journal drops this one's record itself when nobody keeps it.
  std::erase(dropped, e.RecordKey);
  if (!dropped.empty()) ledger.drop(dropped);
  return taken || keyed;
}

void DeviceClient::noteClosing(const std::string& receiptID, const wsResponse& closing) {
  auto figures = device::closingOf(closing.Data);
  if (!figures) return;
  if (auto key = answered_.close(receiptID, *figures)) ledger.closeCompleted(*key, *figures);
}

void DeviceClient::loadSales() {
  late.setStore(&ledger);
  late.setClosingSink([this](const std::string& receiptID, const wsResponse& m) { noteClosing(receiptID, m); });
  late.setRetiredSink([this](const lostSale& e) { return retirePaid(e); });
  auto loaded = ledger.load(t_.saleMemory);
  damagedSaleRecords_ = loaded.damaged;
  const auto wallNow = std::chrono::system_clock::now();
  auto ageOf = [&](std::chrono::system_clock::time_point at) {
    auto age = std::chrono::duration_cast<Clock::duration>(wallNow - at);
    return std::max(age, Clock::duration::zero());
  };
  // Records in the order of their keys, the order the sales began: what
  // the bridge knew of whose receipt is whose is rebuilt in that order, so
  // that a receipt id used again belongs to its newest sale.
  size_t j = 0;
  auto restoreJournalBefore = [&](const std::string& key) {
    for (; j < loaded.journal.size() && (key.empty() || loaded.journal[j].RecordKey < key); ++j) {
      const auto age = ageOf(loaded.journal[j].LostAt);
      late.restore(std::move(loaded.journal[j]), age);
    }
  };
  std::sort(loaded.journal.begin(), loaded.journal.end(),
            [](const lostSale& a, const lostSale& b) { return a.RecordKey < b.RecordKey; });
  for (auto& done : loaded.completed) {
    restoreJournalBefore(done.key);
    restoreCompleted(done, ageOf(done.at));
  }
  restoreJournalBefore({});
  if (auto dropped = late.prune(); !dropped.empty()) ledger.drop(dropped);
  restoreKeys(loaded.keys);
  if (!loaded.completed.empty() || !late.entries().empty())
    logf("[LATE] {} completed sale(s) and {} journal entr{} restored from the store", loaded.completed.size(),
         late.entries().size(), late.entries().size() == 1 ? "y" : "ies");
  if (damagedSaleRecords_ > 0)
    logf("[LATE] Error: {} damaged sale record(s) in the store — see /status; check the terminal's receipts "
         "before selling their orders again",
         damagedSaleRecords_);
}

void DeviceClient::restoreCompleted(device::completedSaleRecord& done, Clock::duration age) {
  const std::string receipt = receiptIDOf(done.collected);
  late.receiptSettled(receipt);
  // Answered at its last payment: the terminal's closing "success" may
  // still be on its way after the restart.
  if (!done.collected.empty() && decodeSaleStatus(done.collected.back().Status) == saleStatus::PaymentSuccess &&
      age < lateJournal::kClosingWindow)
    late.expectClosing(receipt, age);
  // A keyed sale's record is the key index's to drop; a paid one with an
  // order number is the outcome memory's; any other the sale memory's.
  bool owned = !done.idemKey.empty();
  if (done.paid() && !done.orderKey.empty()) {
    if (auto dropped = rememberAnswered(done, !owned); !dropped.empty()) ledger.drop(dropped);
    owned = true;
  }
  if (done.fingerprint.empty() || age >= t_.saleMemory) return;
  recentSales[done.fingerprint] =
      paidSale{Clock::now() - age, std::move(done.collected), std::move(done.final), owned ? std::string() : done.key};
}

void DeviceClient::journalLostSale(const device::inFlightSale& flight, const std::string& orderKey,
                                   const std::vector<wsResponse>& collected, std::string detail) {
  lostSale entry = late.lostEntry(orderKey, flight.payments, collected);
  // The engine counted the sale's payments by their evidence; the collected
  // messages may hold one it could not tell as the sale's.
  entry.Paid = flight.paid;
  entry.PaidIndexes = flight.paidIndexes;
  entry.Fingerprint = flight.fingerprint;
  entry.RecordKey = flight.key;
  entry.IdemKey = flight.idemKey;
  entry.IdemFingerprint = flight.idemFingerprint;
  // The receipt the engine took as the sale's by its evidence; a message it
  // could not tell as the sale's names no receipt of it.
  if (!flight.receiptId.empty() || flight.ambiguous) entry.ReceiptID = flight.receiptId;
  entry.Detail = std::move(detail);
  if (entry.Detail.empty() && flight.ambiguous)
    entry.Detail = "cihazın mesajlarının bu satışa mı yoksa sonucu bekleyen başka bir satışa mı ait olduğu "
                   "anlaşılamadı — satış bekliyor; cihazdan kontrol edip /api/sale-outcome/settle ile kapatın";
  auto dropped = late.remember(entry);
  ledger.lost(late.entries().back(), dropped);
  // A repeat under its key is answered as a resend of the lost sale.
  if (!flight.idemKey.empty()) keys_.update(flight.idemKey, device::keyState::Lost, flight.key, orderKey);
  hurryForPending(true);
}

asio::awaitable<Result<SaleResult>> DeviceClient::BatchSale(DravonBatchSaleData sale,
                                                            std::optional<device::saleIdempotency> idem) {
  if (!co_await lock(t_.apiSlotWait))
    co_return fail(sidecarError(ErrorCode::Busy, "batch_sale: another operation is running on the device"));
  device::SlotRelease release{*this};

  const std::string key = saleKey(sale);
  const std::string order = orderKey(sale.OrderNo);
  if (auto paid = recentSale(key)) {
    const auto age = std::chrono::round<std::chrono::seconds>(Clock::now() - paid->at);
    logf("[DUP] order {} already paid {} ago — not sent again, returning the first result", quoted(order),
         text::duration(age));
    metrics::registry().resend(metrics::Resend::FromMemory);
    SaleResult res{std::move(paid->collected), std::move(paid->final), std::nullopt, std::nullopt};
    // Under a key, this answer says the order is paid: it is kept like any
    // other, or a repeat after the order memory would sell it again.
    if (idem) {
      device::inFlightSale memo;
      memo.key = ledger.newKey();
      memo.idemKey = idem->key;
      memo.idemFingerprint = idem->fingerprint;
      res.keptEnd = keyedEnd(memo, order, {}, res.messages, *res.final);
      keys_.update(idem->key, device::keyState::Running, memo.key);
    }
    co_return res;
  }

  if (!order.empty()) {
    if (auto entry = late.outcome(order)) {
      if (entry->pending()) {
        metrics::registry().resend(metrics::Resend::RefusedPending);
        co_return fail(sidecarError(ErrorCode::SalePending,
                                    "Bu siparişin önceki ödemesinin sonucu henüz bilinmiyor — sonuç gelene kadar "
                                    "tekrar gönderilmedi; cihazdan kontrol edin"));
      }
      // A lost sale the terminal later reported paid: the same sale again is
      // answered from the journal; different lines under its number would
      // be a second charge for what the point of sale thinks is one order.
      if (entry->Outcome == saleOutcome::Paid) {
        if (!key.empty() && entry->Fingerprint == key) {
          logf("[DUP] order {} was paid on receipt {} (lost-sale journal) — not sent again", quoted(order),
               logging::sanitize(entry->ReceiptID));
          metrics::registry().resend(metrics::Resend::FromJournal);
          co_return SaleResult{{}, std::nullopt, std::nullopt, std::move(*entry)};
        }
        co_return fail(sidecarError(ErrorCode::OrderPaid,
                                    fmt::format("Bu sipariş numarasıyla farklı içerikte bir satış {} fişinde ödendi — "
                                                "tekrar gönderilmedi; yeni bir sipariş numarası kullanın",
                                                entry->ReceiptID.empty() ? "cihazdaki" : entry->ReceiptID)));
      }
    }
  }

  if (auto guard = co_await ensureNoOpenReceipt(); !guard) co_return std::unexpected(guard.error());

  const int payments = sale.Payments ? static_cast<int>(sale.Payments->size()) : 0;
  const std::string data = encodeSale(sale);

  // The record goes to the store file before the request leaves: after a
  // crash, the bridge must know that the terminal may have this sale.
  device::inFlightSale flight;
  flight.key = ledger.newKey();
  flight.orderKey = orderKeyFor(order, opSeq + 1);
  flight.fingerprint = key;
  flight.payments = payments;
  flight.sentAt = std::chrono::system_clock::now();
  flight.lines = saleLinesOf(sale);
  if (idem) {
    flight.idemKey = idem->key;
    flight.idemFingerprint = idem->fingerprint;
  }
  // Keys past their day or their number leave with this write.
  if (auto st = ledger.begin(flight, keys_.prune(flight.sentAt)); !st)
    co_return fail(sidecarError(ErrorCode::StoreUnavailable,
                                "satış kaydı yazılamadı, satış gönderilmedi: " + st.error().text(), true));
  if (idem) keys_.update(idem->key, device::keyState::Running, flight.key);

  Result<OpOutcome> r;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    {
      saleGuard.emplace();
      GuardRelease guardRelease{saleGuard};
      for (const auto& [id, at] : cancelledReceipts) saleGuard->insert(id);
      runningSale = flight;
      runningReceiptUncertain_ = false;
      r = co_await opLocked("batch_sale", data, t_.sale, payments);
      flight = *runningSale;
      runningSale.reset();
    }
    const SidecarHttpError* se = r ? nullptr : r.error().sidecar();
    if (se && se->Code == ErrorCode::ReceiptMerged) {
      SidecarHttpError merged = *se;
      merged.Code = ErrorCode::ReceiptOpen;
      merged.Retryable = false;
      if (moneyMoved(merged.Messages)) {
        // The terminal took money for this order on the receipt it merged
        // into: sending it again would take it twice.
        merged.Code = ErrorCode::ReceiptMergedPaid;
        merged.Msg += " ve ödeme alındı — sipariş tekrar gönderilmedi; fişi cihazdan kontrol edin";
        logf("[RECEIPT] order {} was paid on the merged receipt — not sent again", quoted(order));
        journalLostSale(flight, orderKeyFor(order, opSeq), merged.Messages, merged.Msg);
        co_return fail(std::move(merged));
      }
      if (attempt == 2) {
        // A message of the first send's receipt during the second send: the
        // bridge cannot tell which send it answers.
        journalLostSale(flight, orderKeyFor(order, opSeq), merged.Messages);
        co_return fail(std::move(merged));
      }
      if (auto cleaned = co_await ensureNoOpenReceipt(); !cleaned) {
        merged.Msg += " ve fiş temizlenemedi — fişi cihazdan iptal edin, sonra siparişi tekrar gönderin";
        if (const SidecarHttpError* ge = cleaned.error().sidecar()) merged.OpenReceipt = ge->OpenReceipt;
        ledger.forget(flight.key);
        co_return fail(std::move(merged));
      }
      logf("[RECEIPT] merged receipt cleaned — sending the order once more");
      flight.receiptId.clear();
      continue;
    }
    if (attempt == 1 && r && stillHeldByOldReceipt(r->messages, r->answer)) {
      logf("[RECEIPT] device still holds the previous receipt ({}) — cleaning it and sending the order once more",
           quoted(r->answer.Message));
      if (auto cleaned = co_await ensureNoOpenReceipt(); !cleaned) {
        ledger.forget(flight.key);
        co_return std::unexpected(cleaned.error());
      }
      flight.receiptId.clear();
      continue;
    }
    break;
  }

  if (!r) {
    const SidecarHttpError* se = r.error().sidecar();
    if (se && se->Code == ErrorCode::Timeout) {
      // The terminal may have taken the money: the journal keeps the sale
      // until a late answer (or a cancel) decides it.
      journalLostSale(flight, orderKeyFor(order, opSeq), se->Messages);
    } else {
      ledger.forget(flight.key);  // not paired, not connected, not written
    }
    co_return std::unexpected(r.error());
  }

  OpOutcome& out = *r;
  wsResponse final = out.answer;
  const std::string receipt = flight.receiptId.empty() ? receiptIDOf(out.messages) : flight.receiptId;
  // The sale ended here, paid or not: the terminal's messages that still
  // name its receipt decide no lost sale.
  late.receiptSettled(receipt);
  if (final.Status == "success") {
    // Answered at its last payment: the terminal's own "success" follows.
    if (!out.messages.empty() && out.messages.back().Status == "paymentSuccess") late.expectClosing(receipt);
    if (idem) {
      // Written with its answer by keepAnswer; the key index owns the record.
      SaleResult res{out.messages, final, std::nullopt, std::nullopt};
      res.keptEnd = keyedEnd(flight, order, key, out.messages, final);
      res.keptDrop = rememberAnswered(*res.keptEnd, false);
      if (!key.empty()) {
        auto dropped = rememberSale(key, std::move(out.messages), std::move(final), {});
        res.keptDrop.insert(res.keptDrop.end(), dropped.begin(), dropped.end());
      }
      co_return res;
    }
    if (key.empty()) {
      ledger.forget(flight.key);
    } else {
      device::completedSaleRecord done{flight.key, order, key, std::chrono::system_clock::now(), out.messages, final};
      // The outcome memory keeps the record for a day when it takes the sale.
      auto dropped = rememberAnswered(done, true);
      const bool answers = done.paid() && !done.orderKey.empty();
      auto aged = rememberSale(key, out.messages, final, answers ? std::string() : flight.key);
      dropped.insert(dropped.end(), aged.begin(), aged.end());
      ledger.completed(done, dropped);
    }
    co_return SaleResult{std::move(out.messages), std::move(final), std::nullopt, std::nullopt};
  }

  // Failed at the terminal: say it for the point of sale, and clean up the
  // receipt it left unless money may be on it.
  if (final.Status == "paymentError") {
    std::string forPOS = cardErrorMessage(final.Message);
    logf("[OP #{}] payment failed — device: {} → POS: {}", opSeq, quoted(final.Message), quoted(forPOS));
    final.Message = std::move(forPOS);
  }
  // An error naming payment k says payments 0 … k−1 were taken, even where
  // their own messages never arrived.
  notePaymentsBefore(paymentsBeforeError(out.answer, flight.payments).value_or(0), flight.paid, flight.paidIndexes);
  if (flight.paid > 0) {
    // Money was taken before the failure: the order must not go again until
    // the terminal or an operator settles that receipt.
    journalLostSale(flight, orderKeyFor(order, opSeq), out.messages,
                    paidThenErrorDetail(flight.paid, flight.payments, final.Message));
  } else if (!idem) {
    ledger.forget(flight.key);
  }
  std::optional<openReceiptInfo> open = co_await openReceiptLocked();
  if (open) {
    if (open->Payments > 0 || !open->ReceiptError.empty()) {
      final.Message += " — cihazda ödemeli açık fiş var, cihazdan tamamlayın";
      logf("[RECEIPT] failed sale left receipt {} open with {} payment(s) — not cancelled",
           logging::sanitize(open->ReceiptID), open->Payments);
    } else if (auto cancelled = co_await cancelAndWaitLocked(*open, "after failed sale"); !cancelled) {
      final.Message += " — cihazda açık fiş kaldı";
    } else {
      final.Message += " — tekrar gönderilebilir";
      open.reset();
    }
  }
  SaleResult res{std::move(out.messages), std::move(final), std::move(open), std::nullopt};
  res.paidPayments = flight.paid;
  // Declined at the terminal without money taken: its answer is kept under
  // its key, in the record that would otherwise be deleted. It answers no
  // resend by order number (no fingerprint), as a declined sale never did.
  if (idem && flight.paid == 0) res.keptEnd = keyedEnd(flight, order, {}, {}, *res.final);
  co_return res;
}

asio::awaitable<Result<OpOutcome>> DeviceClient::Report(std::string kind) {
  if (!co_await lock(t_.apiSlotWait))
    co_return fail(sidecarError(ErrorCode::Busy, kind + ": another operation is running on the device"));
  device::SlotRelease release{*this};
  if (kind == "z_report") {
    // A Z report closes the fiscal day: never over an open receipt, paid or not.
    auto st = co_await currentReceipt();
    if (!st)
      co_return fail(
          sidecarError(ErrorCode::None, "fiş durumu alınamadı, Z raporu alınmadı: " + st.error().text(), true));
    if (st->Status == "OPEN")
      co_return fail(sidecarError(ErrorCode::ReceiptOpen,
                                  "Cihazda açık fiş var — Z raporundan önce fişi cihazdan tamamlayın veya iptal edin"));
  }
  co_return co_await opLocked(std::move(kind), std::nullopt, t_.report, 0);
}

}  // namespace dravon
