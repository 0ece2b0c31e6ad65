// The open-receipt guard. The terminal keeps at most one receipt open, and a
// sale sent while one is open lands on it; so before every sale (and after a
// failed one) the bridge asks for the receipt, cancels one that holds no
// payment, and refuses to sell over one that holds a payment or could not be
// printed: money may already have been taken on it. The bridge never
// cancels a paid or unprintable receipt on its own.
#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "device/device_client.hpp"
#include "device/sale_text.hpp"
#include "store/store.hpp"
#include "logging/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravon {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

asio::awaitable<void> pause(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The record of a failed operation, or a plain one made from its text.
SidecarHttpError asSidecar(const Error& err) {
  if (const SidecarHttpError* se = err.sidecar()) return *se;
  return sidecarError(ErrorCode::None, err.text(), false);
}

Result<receiptState> decodeReceiptState(std::string_view data) {
  receiptState st;
  // A "success" that tells nothing is no proof that no receipt is open.
  if (data.empty()) return fail("receipt_status answered success without data");
  auto doc = json::parseView(data);
  if (!doc) return std::unexpected(doc.error());
  const json::Node& root = *doc;
  if (root.isNull()) return fail("receipt_status answered success with null data");
  if (root.kind != json::Kind::Object) return fail("json: cannot unmarshal a non-object into receiptState");
  static constexpr std::string_view kFields[] = {"status", "receiptId", "receiptError", "items", "payments"};
  Status ok = json::forEachField(root, kFields, [&](size_t i, const json::Node& v) -> Status {
    switch (i) {
      case 0: return json::readString(&v, kFields[i], st.Status);
      case 1: return json::readString(&v, kFields[i], st.ReceiptID);
      case 2: return json::readString(&v, kFields[i], st.ReceiptError);
      default: {
        int64_t& count = i == 3 ? st.Items : st.Payments;
        if (v.isNull()) {
          count = 0;
          return {};
        }
        if (v.kind != json::Kind::Array)
          return fail(fmt::format("json: cannot unmarshal {} into field {} of type array", json::kindName(v.kind), kFields[i]));
        count = static_cast<int64_t>(v.items.size());
        return {};
      }
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return st;
}

// These choices between texts live in plain functions: g++ 12 destroys the
// class temporaries of a conditional inside a coroutine twice.
std::string orDefault(const std::string& s, std::string_view fallback) {
  if (s.empty()) return std::string(fallback);
  return s;
}
ErrorCode guardCode(ErrorCode queryCode) {
  if (queryCode == ErrorCode::Timeout) return ErrorCode::DeviceOffline;
  return queryCode;
}

bool isOpen(const receiptState& st) { return st.Status == "OPEN"; }

openReceiptInfo summary(const receiptState& st) {
  openReceiptInfo info;
  info.ReceiptID = st.ReceiptID;
  info.Items = st.Items;
  info.Payments = st.Payments;
  if (st.ReceiptError != "NONE") info.ReceiptError = st.ReceiptError;
  return info;
}

bool sameOpenReceipt(const Result<receiptState>& st, const std::string& receiptID) {
  return st && isOpen(*st) && st->ReceiptID == receiptID;
}

}  // namespace

asio::awaitable<Result<receiptState>> DeviceClient::currentReceipt() {
  auto r = co_await opLocked("receipt_status", std::nullopt, t_.receiptQuery, 0);
  if (!r) co_return std::unexpected(r.error());
  const wsResponse& final = r->answer;
  if (final.Status == "success") {
    auto st = decodeReceiptState(final.Data);
    if (!st)
      co_return fail(sidecarError(ErrorCode::Internal, "receipt_status unreadable: " + st.error().text(), false));
    co_return *st;
  }
  std::string text = orDefault(final.Message, "receipt_status failed");
  co_return fail(sidecarError(deviceStateCode(text), text, true));
}

asio::awaitable<std::optional<openReceiptInfo>> DeviceClient::openReceiptLocked() {
  auto st = co_await currentReceipt();
  if (!st) {
    logf("[RECEIPT] status check failed: {}", logging::sanitize(st.error().text()));
    co_return std::nullopt;
  }
  if (!isOpen(*st)) co_return std::nullopt;
  co_return summary(*st);
}

asio::awaitable<Status> DeviceClient::ensureNoOpenReceipt() {
  // A paid receipt may still be printing: the terminal gets paidReceiptWait
  // in all to finish it, however many receipts show up meanwhile.
  const auto paidWaitEnd = Clock::now() + t_.paidReceiptWait;
  auto st = co_await currentReceipt();
  for (;;) {
    if (!st) {
      SidecarHttpError failed = asSidecar(st.error());
      co_return fail(
          sidecarError(guardCode(failed.Code), "fiş durumu alınamadı, satış gönderilmedi: " + st.error().text(), true));
    }
    if (!isOpen(*st)) co_return Status{};
    const openReceiptInfo info = summary(*st);
    if (info.ReceiptError.empty() && info.Payments > 0) {
      bool another = false;
      while (Clock::now() < paidWaitEnd) {
        co_await pause(t_.receiptPoll);
        auto again = co_await currentReceipt();
        if (!again) break;
        if (!isOpen(*again)) co_return Status{};
        if (again->ReceiptID != info.ReceiptID) {
          // Another receipt opened meanwhile: it goes through the guard from
          // the top, unpaid lines and all; never is the sale sold onto it.
          logf("[RECEIPT] receipt {} closed and {} opened meanwhile — checking it", logging::sanitize(info.ReceiptID),
               logging::sanitize(again->ReceiptID));
          st = std::move(again);
          another = true;
          break;
        }
      }
      if (another) continue;
    }
    co_return co_await refuseOrCancel(info);
  }
}

asio::awaitable<Status> DeviceClient::refuseOrCancel(openReceiptInfo info) {
  if (!info.ReceiptError.empty())
    co_return fail(sidecarError(ErrorCode::ReceiptOpen,
                                fmt::format("Cihazda yazdırılamamış açık fiş var ({}) — kâğıdı / yazıcıyı kontrol edin; "
                                            "cihaz fişi tamamlayınca tekrar gönderin",
                                            info.ReceiptError))
                       .withOpenReceipt(info));
  if (info.Payments > 0)
    co_return fail(sidecarError(ErrorCode::ReceiptOpen,
                                fmt::format("Cihazda ödemesi alınmış açık fiş var ({} ürün, {} ödeme) — fişi cihazdan "
                                            "tamamlayın veya \"Fişi İptal Et\" ile iptal edin (kart ödemeleri iade "
                                            "edilir)",
                                            info.Items, info.Payments))
                       .withOpenReceipt(info));

  if (auto cancelled = co_await cancelAndWaitLocked(info, "new order"); !cancelled) {
    SidecarHttpError e = asSidecar(cancelled.error());
    e.Msg += " — satış gönderilmedi";
    co_return fail(std::move(e));
  }
  late.receiptCancelled(info.ReceiptID, cancelBy::Guard);
  co_return Status{};
}

asio::awaitable<Status> DeviceClient::cancelAndWaitLocked(openReceiptInfo info, std::string reason) {
  const std::string id = logging::sanitize(info.ReceiptID);
  for (int attempt = 1;; ++attempt) {
    if (attempt > 3)
      co_return fail(sidecarError(ErrorCode::CancelFailed,
                                  "Cihaz fişi iptal ettiğini bildirdi ama fiş tekrar açılıyor — fişi cihazdan iptal "
                                  "edin, sonra siparişi tekrar gönderin")
                         .withOpenReceipt(info));
    auto r = co_await opLocked("cancel_receipt", std::nullopt, t_.receiptQuery, 0);
    std::string failure;
    if (!r)
      failure = r.error().text();
    else if (r->answer.Status != "success")
      failure = orDefault(r->answer.Message, "cihaz yanıt vermedi");
    if (!r || !failure.empty()) {
      logf("[RECEIPT] {}: cancel of {} failed: {}", reason, id, logging::sanitize(failure));
      co_return fail(
          sidecarError(ErrorCode::CancelFailed, "Cihazdaki bekleyen fiş temizlenemedi: " + failure).withOpenReceipt(info));
    }

    // The terminal said it cancelled; wait until the receipt shows closed.
    const auto windowEnd = Clock::now() + t_.cancelWindow;
    for (;;) {
      auto st = co_await currentReceipt();
      if (st && !sameOpenReceipt(st, info.ReceiptID)) break;
      if (Clock::now() >= windowEnd) {
        logf("[RECEIPT] {}: receipt {} still open {} after cancel", reason, id, text::duration(t_.cancelWindow));
        co_return fail(sidecarError(ErrorCode::CancelFailed,
                                    "Cihaz fişi iptal ettiğini bildirdi ama fiş hâlâ açık — cihazı kontrol edin")
                           .withOpenReceipt(info));
      }
      co_await pause(t_.receiptPoll);
    }

    // Some terminals reopen a cancelled receipt a moment later: it must
    // stay closed for two more looks.
    bool cameBack = false;
    for (int check = 0; check < 2 && !cameBack; ++check) {
      co_await pause(t_.confirmGap);
      cameBack = sameOpenReceipt(co_await currentReceipt(), info.ReceiptID);
    }
    if (cameBack) {
      logf("[RECEIPT] {}: receipt {} came back after cancel (attempt {}) — cancelling again", reason, id, attempt);
      continue;
    }
    markCancelled(info.ReceiptID);
    logf("[RECEIPT] {}: cancelled unpaid receipt {} ({} item(s))", reason, id, info.Items);
    co_return Status{};
  }
}

void DeviceClient::markCancelled(const std::string& receiptID) {
  if (receiptID.empty()) return;
  const auto now = Clock::now();
  std::erase_if(cancelledReceipts, [&](const auto& e) { return now - e.second > t_.cancelledMemory; });
  cancelledReceipts[receiptID] = now;
}

asio::awaitable<std::pair<bool, std::optional<Error>>> DeviceClient::ProbeReceiptStatus() {
  using Answer = std::pair<bool, std::optional<Error>>;
  for (;;) {
    // A result outlives no change of the link: after a close or a new link
    // the next call probes afresh.
    if (probe_.endedAt && Clock::now() - *probe_.endedAt < t_.probeReuse && probe_.linkEpoch == linkEpoch_)
      co_return probe_.result;
    if (!probe_.running) break;
    // Join the running probe. It ends within its slot wait, a dial (two,
    // when it waits for another caller's dial to fail) and its time-out;
    // the limit here only keeps a caller from outliving a probe gone wrong.
    const uint64_t before = probe_.finished;
    auto w = std::make_shared<Wakeup>(ex_);
    probe_.waiters.push_back(w);
    if (!co_await w->waitUntil(Wakeup::deadlineAfter(t_.shortSlotWait + 2 * t_.dial + t_.probe))) {
      std::erase(probe_.waiters, w);
      co_return Answer{false, Error(ErrorKind::Timeout, "the running health probe did not finish")};
    }
    if (probe_.finished != before) co_return probe_.result;
    // The probe was abandoned (its caller went away): the next one starts.
  }

  probe_.running = true;
  // However this probe ends, its waiters are woken: with its result, or to
  // run the next probe when it was abandoned.
  struct Ending {
    sharedProbe& p;
    ~Ending() {
      p.running = false;
      auto waiters = std::move(p.waiters);
      p.waiters.clear();
      for (auto& w : waiters) w->wake();
    }
  } ending{probe_};
  Answer answer = co_await probeTerminal();
  probe_.result = answer;
  probe_.endedAt = Clock::now();
  probe_.linkEpoch = linkEpoch_;
  ++probe_.finished;
  co_return answer;
}

asio::awaitable<std::pair<bool, std::optional<Error>>> DeviceClient::probeTerminal() {
  // The link is dialled before the slot is taken: a terminal slow to finish
  // its handshake would otherwise hold the slot through the whole dial, and
  // a sale arriving meanwhile would be turned away as busy instead of
  // waiting for the same dial and learning whether the terminal is there.
  if (!conn) {
    auto stored = store->GetPrimary();
    if (stored && *stored) {
      auto link = co_await ensureConnected(**stored);
      if (!link) {
        std::optional<Error> err = link.error();
        co_return std::pair<bool, std::optional<Error>>{false, std::move(err)};
      }
    }
  }
  auto r = co_await Op("receipt_status", std::nullopt, t_.probe, t_.shortSlotWait, 0);
  if (r) co_return std::pair<bool, std::optional<Error>>{false, std::nullopt};
  const SidecarHttpError* se = r.error().sidecar();
  // An operation in progress proves the terminal is reachable.
  if (se && se->Code == ErrorCode::Busy) co_return std::pair<bool, std::optional<Error>>{true, std::nullopt};
  co_return std::pair<bool, std::optional<Error>>{false, r.error()};
}

asio::awaitable<Result<OpOutcome>> DeviceClient::CancelReceipt() {
  auto r = co_await Op("cancel_receipt", std::nullopt, t_.manualCancel, t_.apiSlotWait, 0);
  // The terminal may name the receipt it cancelled: then the lost sale on
  // that receipt is decided, even one whose receipt was known.
  if (r && r->answer.Status == "success") late.receiptCancelled(receiptIDOf(r->messages), cancelBy::Operator);
  co_return r;
}

}  // namespace dravon
