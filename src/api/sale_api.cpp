// The sale, receipt, lookup, report and health endpoints. The work is the
// DeviceClient's; the handlers check the request and shape the answer.
#include <charconv>
#include <expected>

#include <fmt/format.h>

#include "api/handler.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "device/device_client.hpp"
#include "device/idempotency.hpp"
#include "device/journal.hpp"
#include "device/messages.hpp"
#include "device/sale_data.hpp"
#include "logging/log.hpp"
#include "store/store.hpp"

namespace dravon::api {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

std::string_view targetOf(const http::Request& r) { return {r.msg.target().data(), r.msg.target().size()}; }

// A resend of an order the journal knows as paid: what the terminal told
// about it, marked as coming from the journal rather than from a new sale.
json::Value journalAnswerJSON(const lostSale& e) {
  json::Value messages = nullptr;
  if (!e.Messages.empty()) messages = wsMessageDTOs(e.Messages);
  return json::map({{"success", true},
                    {"fromJournal", true},
                    {"orderNo", e.OrderNo},
                    {"outcome", std::string(outcomeText(e.Outcome))},
                    {"detail", e.Detail},
                    {"receiptId", e.ReceiptID},
                    {"payments", e.Payments},
                    {"paidPayments", e.Paid},
                    {"messages", std::move(messages)}});
}

// The request's Idempotency-Key: none without the header, an error text
// when it is malformed or given more than once.
std::expected<std::optional<std::string>, std::string> idempotencyKeyOf(const http::Request& r) {
  constexpr std::string_view kName = "Idempotency-Key";
  const auto n = r.msg.count(kName);
  if (n == 0) return std::nullopt;
  if (n > 1) return std::unexpected(std::string("Idempotency-Key is given more than once: send one"));
  const auto v = r.msg[kName];
  const std::string_view key{v.data(), v.size()};
  if (auto problem = device::keyProblem(key)) return std::unexpected(std::move(*problem));
  return std::string(key);
}

// The first answer given under a key, byte for byte, marked as a replay.
void replayKept(http::ResponseWriter& w, const device::completedSaleRecord& kept) {
  w.header().set(bhttp::field::content_type, "application/json");
  w.header().set("Idempotent-Replayed", "true");
  w.writeHeader(static_cast<int>(kept.answerStatus));
  w.bodyBuffer().append(kept.answerBody);
}

std::string_view claimText(keyClaim::Kind k) {
  switch (k) {
    case keyClaim::Kind::Run: return "new";
    case keyClaim::Kind::InProgress: return "its sale is still running";
    case keyClaim::Kind::Reused: return "used before with another body";
    case keyClaim::Kind::Answered: return "the first answer replayed";
    case keyClaim::Kind::LostPending: return "its sale was lost and is pending";
    case keyClaim::Kind::LostPaid: return "its sale was lost and later paid";
  }
  return "?";
}

// A request under a key the bridge knows: answered without the terminal.
// False when the sale is to run (the key is then claimed as running).
bool answeredByKey(const Handler& h, http::ResponseWriter& w, const device::saleIdempotency& idem) {
  keyClaim claim = h.device->claimKey(idem);
  if (claim.kind != keyClaim::Kind::Run)
    logf("[IDEM] sale under key {}: {} — nothing sent", device::keyForLog(idem.key), claimText(claim.kind));
  switch (claim.kind) {
    case keyClaim::Kind::Run:
      return false;
    case keyClaim::Kind::Reused:
      writeError(w, sidecarError(ErrorCode::IdempotencyKeyReused,
                                 "Idempotency-Key was used before with another sale: use a new key for a new sale"));
      return true;
    case keyClaim::Kind::InProgress:
      writeError(w, sidecarError(ErrorCode::IdempotencyKeyInProgress,
                                 "a sale under this Idempotency-Key is still running: ask again after it ends"));
      return true;
    case keyClaim::Kind::LostPending:
      writeError(w, sidecarError(ErrorCode::SalePending,
                                 "Bu siparişin önceki ödemesinin sonucu henüz bilinmiyor — sonuç gelene kadar "
                                 "tekrar gönderilmedi; cihazdan kontrol edin"));
      return true;
    case keyClaim::Kind::LostPaid:
      writeJSON(w, 200, journalAnswerJSON(*claim.entry));
      return true;
    case keyClaim::Kind::Answered:
      break;
  }
  auto kept = h.device->keptRecord(claim.recordKey);
  if (!kept) {
    writeError(w, sidecarError(ErrorCode::StoreUnavailable,
                               "the first answer under this Idempotency-Key could not be read: " + kept.error().text(),
                               true));
  } else if (!*kept || (*kept)->answerStatus == 0) {
    // Never sold again on a key whose first sale reached the terminal.
    writeError(w, sidecarError(ErrorCode::Internal,
                               "the first answer under this Idempotency-Key was not kept; the sale is not sent again — "
                               "check the terminal's receipts",
                               false));
  } else {
    replayKept(w, **kept);
  }
  return true;
}

// Gives up the claim on a key whose sale kept no answer, on every way out.
struct KeyRelease {
  DeviceClient& dc;
  const std::optional<device::saleIdempotency>& idem;
  ~KeyRelease() {
    if (idem) dc.releaseKey(idem->key);
  }
};

// The health answer (members sorted by the map).
json::Value healthJSON(const std::optional<PairedDevice>& paired, bool connected, bool storeWritable,
                       int damagedSaleRecords) {
  std::string serial, connection;
  if (paired) {
    serial = paired->SerialNumber;
    connection = paired->Connection.empty() ? "wifi" : paired->Connection;
  }
  return json::map({{"ok", true},
                    {"paired", paired.has_value()},
                    {"connected", connected},
                    {"storeWritable", storeWritable},
                    {"deviceSerial", serial},
                    {"connection", connection},
                    {"device", "Dravon K2600"},
                    {"damagedSaleRecords", damagedSaleRecords},
                    {"version", kVersion}});
}

asio::awaitable<void> runSimpleOp(Handler h, std::string operation, http::ResponseWriter& w) {
  auto res = co_await h.device->SimpleOp(operation);
  if (!res) co_return opError(w, res.error());
  writeOpResult(w, res->messages, res->answer);
}

asio::awaitable<void> runReport(Handler h, std::string operation, http::ResponseWriter& w, http::Request& r) {
  if (!requirePost(w, r)) co_return;
  auto res = co_await h.device->Report(operation);
  if (!res) co_return opError(w, res.error());
  const wsResponse& final = res->answer;
  if (final.Status != "success") co_return writeOpResult(w, res->messages, final);
  writeJSON(w, 200,
            json::map({{"success", true}, {"report", reportSummary(operation, final)}, {"data", json::Raw{final.Data}}}));
}

}  // namespace

int64_t waitSeconds(const std::optional<std::string>& value) {
  if (!value) return 0;
  // A "+" typed into a query arrives as a space ("wait=+5" is " 5"), so
  // blanks around the number are dropped; one "+" sign may lead it.
  const std::string text = text::trimSpace(*value);
  std::string_view number = text;
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || number.starts_with('+')) return 0;
  int64_t wait = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), wait);
  if (ptr != number.data() + number.size()) return 0;
  if (ec == std::errc::result_out_of_range) return number.starts_with('-') ? 0 : 30;
  if (ec != std::errc() || wait < 0) return 0;
  return std::min<int64_t>(wait, 30);
}

std::optional<std::string> queryValue(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // A pair with a broken escape is skipped; the rest of the query counts.
    auto key = text::percentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    auto value = text::percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (value) return value;
  }
  return std::nullopt;
}

std::string reportSummary(std::string_view kind, const wsResponse& final) {
  if (kind != "z_report") return "X raporu yazdırıldı";
  int64_t zNo = 0, receiptNo = 0;
  std::string totalFmt, vatFmt;
  auto doc = json::parseView(final.Data);
  if (!doc || doc->kind != json::Kind::Object) return "Z raporu yazdırıldı";
  static constexpr std::string_view kFields[] = {"zNo", "receiptNo", "fiscal"};
  static constexpr std::string_view kFiscal[] = {"totalFmt", "vatFmt"};
  Status st = json::forEachField(*doc, kFields, [&](size_t i, const json::Node& v) -> Status {
    if (i == 0) return json::readInt(&v, "zNo", zNo);
    if (i == 1) return json::readInt(&v, "receiptNo", receiptNo);
    if (v.isNull()) return {};
    if (v.kind != json::Kind::Object) return fail("json: cannot unmarshal into field fiscal");
    return json::forEachField(v, kFiscal, [&](size_t j, const json::Node& f) -> Status {
      return json::readString(&f, kFiscal[j], j == 0 ? totalFmt : vatFmt);
    });
  });
  if (!st || zNo == 0) return "Z raporu yazdırıldı";
  std::string out = fmt::format("Z raporu yazdırıldı — Z No {}, fiş sayacı {}", zNo, receiptNo);
  if (!totalFmt.empty()) out += fmt::format(", mali toplam {} TL", totalFmt);
  if (!vatFmt.empty()) out += fmt::format(" (KDV {} TL)", vatFmt);
  return out;
}

asio::awaitable<void> handleSale(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!requirePost(w, r)) co_return;
  auto key = idempotencyKeyOf(r);
  if (!key) co_return refuse(w, 400, key.error());
  std::string raw;
  {
    auto doc = json::parseView(r.body());
    if (!doc && doc.error().kind() == ErrorKind::TooLarge)
      co_return writeError(w, sidecarError(ErrorCode::JsonError, "invalid JSON body: " + doc.error().text()));
    const json::Node* data = doc && doc->kind == json::Kind::Object ? doc->find("data") : nullptr;
    if (data) raw.assign(data->raw);
  }
  if (raw.empty()) co_return writeError(w, sidecarError(ErrorCode::JsonError, "data (batch_sale payload) is required"));
  auto sale = decodeSale(raw);
  if (!sale)
    co_return writeError(
        w, sidecarError(ErrorCode::JsonError, "data does not match batch_sale schema: " + sale.error().text()));
  if (auto tooLarge = saleOverLimits(*sale, encodeRequest("batch_sale", encodeSale(*sale)).size()))
    co_return writeError(w, sidecarError(ErrorCode::JsonError, *tooLarge));
  std::optional<device::saleIdempotency> idem;
  if (*key) {
    idem = device::saleIdempotency{std::move(**key), device::bodyFingerprint(encodeSale(*sale))};
    if (answeredByKey(h, w, *idem)) co_return;
  }
  KeyRelease release{*h.device, idem};
  auto res = co_await h.device->BatchSale(std::move(*sale), idem);
  if (!res) co_return opError(w, res.error());
  if (res->fromJournal) co_return writeJSON(w, 200, journalAnswerJSON(*res->fromJournal));
  writeOpResultWith(w, res->messages, res->final, res->openReceipt, res->paidPayments);
  // The answer is kept before it leaves: a repeat after a crash from here
  // on gets these bytes, never a second sale.
  if (res->keptEnd) h.device->keepAnswer(std::move(*res->keptEnd), res->keptDrop, w.status(), w.bodyBuffer());
}

asio::awaitable<void> handleReceiptStatus(const Handler& h, http::ResponseWriter& w, http::Request&) {
  const auto& t = h.device->timings();
  auto res = co_await h.device->Op("receipt_status", std::nullopt, t.receiptStatusOp, t.apiSlotWait, 0);
  if (!res) co_return opError(w, res.error());
  writeOpResult(w, res->messages, res->answer);
}

asio::awaitable<void> handleCancelReceipt(const Handler& h, http::ResponseWriter& w, http::Request&) {
  auto res = co_await h.device->CancelReceipt();
  if (!res) co_return opError(w, res.error());
  writeOpResult(w, res->messages, res->answer);
}

asio::awaitable<void> handleSaleOutcome(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  std::string orderNo = orderKey(queryValue(targetOf(r), "orderNo").value_or(""));
  if (orderNo.empty()) co_return refuse(w, 400, "orderNo is required");
  const int64_t wait = waitSeconds(queryValue(targetOf(r), "wait"));
  auto found = co_await h.device->WaitSaleOutcome(std::move(orderNo), std::chrono::seconds(wait));
  if (found.answered) {
    // A sale the bridge answered (or that left the journal decided): the
    // news was logged when it happened, and a till asking again is routine.
    w.markRoutine();
    co_return writeJSON(w, 200, device::answeredSaleJSON(*found.answered));
  }
  // Still undecided: the point of sale asks again, and the log sums it up.
  if (!found.entry || found.entry->pending()) w.markRoutine();
  writeJSON(w, 200, saleOutcomeJSON(found.entry));
}

// {"orderNo": …, "outcome": "paid" | "failed"}: an operator who checked the
// terminal closes a pending lost sale. Only a pending one: a decided
// outcome is final, whoever asks.
asio::awaitable<void> handleSettleSale(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!requirePost(w, r)) co_return;
  std::string orderNo, outcomeWord;
  auto doc = json::parseView(r.body());
  if (!doc || doc->kind != json::Kind::Object)
    co_return writeError(w, sidecarError(ErrorCode::JsonError, "body must be a JSON object with orderNo and outcome"));
  static constexpr std::string_view kFields[] = {"orderNo", "outcome"};
  Status st = json::forEachField(*doc, kFields, [&](size_t i, const json::Node& v) -> Status {
    return json::readString(&v, kFields[i], i == 0 ? orderNo : outcomeWord);
  });
  if (!st) co_return writeError(w, sidecarError(ErrorCode::JsonError, "invalid body: " + st.error().text()));
  orderNo = orderKey(orderNo);
  if (orderNo.empty()) co_return refuse(w, 400, "orderNo is required");
  auto outcome = outcomeFromText(outcomeWord);
  if (!outcome || (*outcome != saleOutcome::Paid && *outcome != saleOutcome::Failed))
    co_return refuse(w, 400, "outcome must be \"paid\" or \"failed\"");
  auto settled = h.device->SettleSale(orderNo, *outcome);
  if (!settled) {
    const bool known = h.device->journal().outcome(orderNo).has_value();
    co_return refuse(w, known ? 409 : 404,
                     known ? "the sale is not pending: its outcome is final" : "no lost sale with this orderNo");
  }
  logf("[LATE] sale {} settled as {} by an operator from {}", text::quote(orderNo), outcomeText(*outcome),
       http::endpointText(r.peer));
  writeJSON(w, 200, saleOutcomeJSON(settled));
}

// The handlers hold their own copies of the Handler and the operation name,
// and the coroutines get copies too: nothing refers back into the router.
http::HandlerFunc handleSimpleOp(const Handler& h, std::string operation) {
  return [h, operation](http::ResponseWriter& w, http::Request&) { return runSimpleOp(h, operation, w); };
}

http::HandlerFunc handleReport(const Handler& h, std::string operation) {
  return [h, operation](http::ResponseWriter& w, http::Request& r) { return runReport(h, operation, w, r); };
}

asio::awaitable<void> handleHealth(const Handler& h, http::ResponseWriter& w, http::Request&) {
  std::optional<PairedDevice> paired;
  if (auto stored = h.store->GetPrimary(); stored && *stored) paired = **stored;
  bool connected = false;
  if (paired) {
    auto [busy, err] = co_await h.device->ProbeReceiptStatus();
    connected = busy || !err;
  }
  writeJSON(w, 200, healthJSON(paired, connected, h.store->writable(), h.device->damagedSaleRecords()));
}

}  // namespace dravon::api
