// A sale and the work around its one batch_sale request that makes sales
// safe to retry: a resend of a completed sale is answered from memory, a
// resend of a sale whose answer is still unknown is refused, an open receipt
// is cleared or refuses the sale, and a lost answer goes to the journal.
// A sale reaches the terminal at most twice in one call, and twice only when
// the first attempt provably took no effect and its cause was cleaned up.
#include <fmt/format.h>

#include "common/text.hpp"
#include "device/device_client.hpp"
#include "device/sale_text.hpp"
#include "logging/log.hpp"

namespace dravon {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

SidecarHttpError saleError(std::string code, std::string msg, bool retryable) {
  SidecarHttpError e;
  e.Code = std::move(code);
  e.Msg = std::move(msg);
  e.Retryable = retryable;
  return e;
}

// Removes the sale guard on every way out of an attempt.
struct GuardRelease {
  std::optional<std::set<std::string>>& guard;
  ~GuardRelease() { guard.reset(); }
};

std::string quoted(std::string_view s) { return text::quote(s); }

// The journal's key of a sale: its order number, or "op-" and the number of
// its request. (A plain function: g++ 12 destroys the class temporaries of a
// conditional inside a coroutine twice.)
std::string orderKeyFor(const std::string& orderNo, int64_t opSeq) {
  if (orderNo.empty()) return fmt::format("op-{}", opSeq);
  return orderNo;
}

}  // namespace

std::optional<paidSale> DeviceClient::recentSale(const std::string& key) const {
  if (key.empty()) return std::nullopt;
  auto it = recentSales.find(key);
  if (it == recentSales.end() || Clock::now() - it->second.at >= t_.saleMemory) return std::nullopt;
  return it->second;
}

void DeviceClient::rememberSale(const std::string& key, std::vector<wsResponse> collected, wsResponse final) {
  if (key.empty()) return;
  const auto now = Clock::now();
  std::erase_if(recentSales, [&](const auto& e) { return now - e.second.at >= t_.saleMemory; });
  recentSales[key] = paidSale{now, std::move(collected), std::move(final)};
}

asio::awaitable<Result<SaleResult>> DeviceClient::BatchSale(DravonBatchSaleData sale) {
  if (!co_await lock(t_.apiSlotWait))
    co_return fail(saleError("DRAVON_BUSY", "batch_sale: another operation is running on the device", true));
  device::SlotRelease release{*this};

  const std::string key = saleKey(sale);
  if (auto paid = recentSale(key)) {
    const auto age = std::chrono::round<std::chrono::seconds>(Clock::now() - paid->at);
    logf("[DUP] order {} already paid {} ago — not sent again, returning the first result", quoted(sale.OrderNo),
         text::duration(age));
    co_return SaleResult{std::move(paid->collected), std::move(paid->final), std::nullopt};
  }

  if (!sale.OrderNo.empty()) {
    if (auto entry = late.outcome(sale.OrderNo); entry && entry->Outcome == "pending")
      co_return fail(saleError("DRAVON_SALE_PENDING",
                               "Bu siparişin önceki ödemesinin sonucu henüz bilinmiyor — sonuç gelene kadar tekrar "
                               "gönderilmedi; cihazdan kontrol edin",
                               false));
  }

  if (auto guard = co_await ensureNoOpenReceipt(); !guard) co_return std::unexpected(guard.error());

  const int payments = sale.Payments ? static_cast<int>(sale.Payments->size()) : 0;
  const std::string data = encodeSale(sale);
  Result<OpOutcome> r;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    {
      saleGuard.emplace();
      GuardRelease guardRelease{saleGuard};
      for (const auto& [id, at] : cancelledReceipts) saleGuard->insert(id);
      r = co_await opLocked("batch_sale", data, t_.sale, payments);
    }
    const SidecarHttpError* se = r ? nullptr : r.error().sidecar();
    if (se && se->Code == "DRAVON_RECEIPT_MERGED") {
      SidecarHttpError merged = *se;
      merged.Code = "DRAVON_RECEIPT_OPEN";
      merged.Retryable = false;
      if (attempt == 2) co_return fail(std::move(merged));
      if (auto cleaned = co_await ensureNoOpenReceipt(); !cleaned) {
        merged.Msg += " ve fiş temizlenemedi — fişi cihazdan iptal edin, sonra siparişi tekrar gönderin";
        if (const SidecarHttpError* ge = cleaned.error().sidecar()) merged.OpenReceipt = ge->OpenReceipt;
        co_return fail(std::move(merged));
      }
      logf("[RECEIPT] merged receipt cleaned — sending the order once more");
      continue;
    }
    if (attempt == 1 && r && stillHeldByOldReceipt(r->messages, r->answer)) {
      logf("[RECEIPT] device still holds the previous receipt ({}) — cleaning it and sending the order once more",
           quoted(r->answer.Message));
      if (auto cleaned = co_await ensureNoOpenReceipt(); !cleaned) co_return std::unexpected(cleaned.error());
      continue;
    }
    break;
  }

  if (!r) {
    const SidecarHttpError* se = r.error().sidecar();
    if (se && se->Code == "DRAVON_TIMEOUT") {
      // The terminal may have taken the money: the journal keeps the sale
      // until a late answer (or a cancel) decides it.
      late.remember(orderKeyFor(sale.OrderNo, opSeq), payments, se->Messages);
    }
    co_return std::unexpected(r.error());
  }

  OpOutcome& out = *r;
  wsResponse final = out.answer;
  if (final.Status == "success") {
    late.receiptSettled(receiptIDOf(out.messages));
    rememberSale(key, out.messages, final);
    co_return SaleResult{std::move(out.messages), std::move(final), std::nullopt};
  }

  // Failed at the terminal: say it for the point of sale, and clean up the
  // receipt it left unless money may be on it.
  if (final.Status == "paymentError") {
    std::string forPOS = cardErrorMessage(final.Message);
    logf("[OP #{}] payment failed — device: {} → POS: {}", opSeq, quoted(final.Message), quoted(forPOS));
    final.Message = std::move(forPOS);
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
  co_return SaleResult{std::move(out.messages), std::move(final), std::move(open)};
}

asio::awaitable<Result<OpOutcome>> DeviceClient::Report(std::string kind) {
  if (!co_await lock(t_.apiSlotWait))
    co_return fail(saleError("DRAVON_BUSY", kind + ": another operation is running on the device", true));
  device::SlotRelease release{*this};
  if (kind == "z_report") {
    // A Z report closes the fiscal day: never over an open receipt, paid or not.
    auto st = co_await currentReceipt();
    if (!st) co_return fail(saleError("", "fiş durumu alınamadı, Z raporu alınmadı: " + st.error().text(), true));
    if (st->Status == "OPEN")
      co_return fail(saleError("DRAVON_RECEIPT_OPEN",
                               "Cihazda açık fiş var — Z raporundan önce fişi cihazdan tamamlayın veya iptal edin",
                               false));
  }
  co_return co_await opLocked(std::move(kind), std::nullopt, t_.report, 0);
}

}  // namespace dravon
