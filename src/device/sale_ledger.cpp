/*
 * Keeps the record of each sale in the store as checksummed JSON, so that running, completed and
 * lost sales survive a restart of the bridge. encodeSaleRecord and decodeSaleRecord turn the three
 * record types into bytes and back; the members of saleLedger write, replace and delete those
 * bytes under time-ordered keys. load reads them at start: it drops expired records, turns sales
 * caught in flight into journal entries and raises lastKey_, so it has to run before newKey hands
 * out keys. Without a store, reads come back empty and writes count as done.
 */
#include "device/sale_ledger.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "common/json.hpp"
#include "device/idempotency.hpp"
#include "common/text.hpp"
#include "logging/log.hpp"
#include "store/kv_layout.hpp"
#include "store/store.hpp"

namespace dravon::device {
namespace {

using SysClock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

// Raising this makes decodeSaleRecord refuse the records already in the store, and load would then
// count them as damaged. A new member is better added as an optional one, the way idemKey and
// pendingFor are read.
constexpr int64_t kVersion = 1;
// The Detail that load gives a sale it settles itself. The Turkish text says that the bridge
// restarted during the sale and that the terminal had reported all payments, so the payment was
// taken.
constexpr std::string_view kPaidAfterRestart =
    "köprü satış sırasında yeniden başladı; cihaz tüm ödemeleri bildirmişti: ödeme alındı";

int64_t unixNanos(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
// The cast is needed because the system clock's tick may be coarser than a nanosecond. A time
// taken from that clock and written by unixNanos comes back unchanged.
SysClock::time_point fromUnixNanos(int64_t ns) {
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(std::chrono::nanoseconds(ns)));
}

// How long ago a stored time was; a time in the future (a clock set back
// since) counts as now.
Steady::duration ageOf(SysClock::time_point at) {
  const auto age = SysClock::now() - at;
  if (age < SysClock::duration::zero()) return Steady::duration::zero();
  return std::chrono::duration_cast<Steady::duration>(age);
}

// ------------------------------------------------------------- writing

void writeMessage(json::Writer& w, const wsResponse& m) {
  // All four members are written even when empty, because reader::message takes a missing one as
  // damage.
  w.beginObject();
  w.key("type").string(m.Type);
  w.key("status").string(m.Status);
  w.key("message").string(m.Message);
  // The terminal's data as text, so that it comes back byte for byte.
  w.key("data").string(m.Data);
  w.endObject();
}

void writeMessages(json::Writer& w, std::string_view key, const std::vector<wsResponse>& ms) {
  w.key(key).beginArray();
  for (const auto& m : ms) writeMessage(w, m);
  w.endArray();
}

void writeIndexes(json::Writer& w, const std::vector<int64_t>& xs) {
  // The name is fixed here and in reader::indexes; the two must change together.
  w.key("paidIndexes").beginArray();
  for (int64_t x : xs) w.integer(x);
  w.endArray();
}

// Added later, and only to a sale sent with an idempotency key: a record
// without them reads as a sale without one.
void writeKey(json::Writer& w, const std::string& key, const std::string& fingerprint) {
  if (key.empty()) return;
  w.key("idemKey").string(key);
  w.key("idemFingerprint").string(fingerprint);
}

// The sale's store key is not written into the record. load takes it from the store's own key, so
// a record must stay under the key it was written with.
void writeRecord(json::Writer& w, const inFlightSale& s) {
  w.key("kind").string("inflight");
  w.key("orderKey").string(s.orderKey);
  w.key("fingerprint").string(s.fingerprint);
  w.key("payments").integer(s.payments);
  w.key("paid").integer(s.paid);
  writeIndexes(w, s.paidIndexes);
  w.key("receiptId").string(s.receiptId);
  w.key("at").integer(unixNanos(s.sentAt));
  writeKey(w, s.idemKey, s.idemFingerprint);
}

void writeRecord(json::Writer& w, const completedSaleRecord& s) {
  w.key("kind").string("completed");
  w.key("orderKey").string(s.orderKey);
  w.key("fingerprint").string(s.fingerprint);
  w.key("at").integer(unixNanos(s.at));
  writeMessages(w, "messages", s.collected);
  // A required member: decodeRecord takes a completed record without a "final" object as damaged.
  w.key("final");
  writeMessage(w, s.final);
  writeKey(w, s.idemKey, s.idemFingerprint);
  // A status of 0 means that no answer was kept. The status alone decides, so an empty body with a
  // real status is still written and comes back as an empty body.
  if (!s.idemKey.empty() && s.answerStatus != 0) {
    w.key("answerStatus").integer(s.answerStatus);
    w.key("answerBody").string(s.answerBody);
  }
  if (s.closing) {
    w.key("closing").beginObject();
    w.key("receiptNo").integer(s.closing->receiptNo);
    w.key("zNo").integer(s.closing->zNo);
    w.key("total").integer(s.closing->total);
    w.endObject();
  }
}

void writeRecord(json::Writer& w, const lostSale& e) {
  w.key("kind").string("lost");
  // The journal's OrderNo goes under the same member name as the orderKey of the other two kinds.
  w.key("orderKey").string(e.OrderNo);
  w.key("fingerprint").string(e.Fingerprint);
  w.key("payments").integer(e.Payments);
  w.key("paid").integer(e.Paid);
  writeIndexes(w, e.PaidIndexes);
  w.key("receiptId").string(e.ReceiptID);
  w.key("outcome").string(outcomeText(e.Outcome));
  w.key("detail").string(e.Detail);
  w.key("at").integer(unixNanos(e.LostAt));
  // An undecided entry is written with null here; decodeRecord reads null and an absent member
  // alike, as undecided.
  w.key("decidedAt");
  if (e.DecidedAt)
    w.integer(unixNanos(*e.DecidedAt));
  else
    w.null();
  writeMessages(w, "messages", e.Messages);
  // Added later: a reader without them takes the entry as lost in this run
  // and never rebuilt after a restart.
  if (e.Restored) w.key("restored").boolean(true);
  // Written as a bare count and read back as nanoseconds, so the unit of PendingFor is part of the
  // stored format.
  w.key("pendingFor").integer(e.PendingFor.count());
  writeKey(w, e.IdemKey, e.IdemFingerprint);
}

// ------------------------------------------------------------- reading

// Reads the members a record needs; a missing or mistyped one is damage.
struct reader {
  // The getters do not stop on damage: they note it in problem and return an empty value or 0.
  // Decoding can so run straight through, but whoever uses a reader must look at problem before
  // trusting what was read. The node is held by reference, so the parsed document must outlive the
  // reader.
  const json::Node& root;
  std::string problem;

  const json::Node* need(std::string_view name, json::Kind kind) {
    const json::Node* n = root.find(name);
    if (!n || n->kind != kind) {
      // The first problem is kept, since later ones are often only its consequences.
      if (problem.empty()) problem = fmt::format("member {} missing or not {}", name, json::kindName(kind));
      return nullptr;
    }
    return n;
  }
  std::string str(std::string_view name) {
    const json::Node* n = need(name, json::Kind::String);
    return n ? n->str : std::string();
  }
  int64_t integer(std::string_view name) {
    const json::Node* n = need(name, json::Kind::Number);
    int64_t v = 0;
    if (n && !json::readInt(n, name, v)) problem = fmt::format("member {} is not an integer", name);
    return v;
  }
  // A member added later: absent is empty, present must be a string.
  std::string optionalStr(std::string_view name) {
    // A JSON null counts as present here and is therefore damage, unlike for decidedAt.
    return root.find(name) ? str(name) : std::string();
  }
  std::vector<int64_t> indexes() {
    std::vector<int64_t> out;
    const json::Node* n = need("paidIndexes", json::Kind::Array);
    if (!n) return out;
    for (const auto& item : n->items) {
      int64_t v = 0;
      if (item.kind != json::Kind::Number || !json::readInt(&item, "paidIndexes", v)) {
        problem = "paidIndexes holds a non-integer";
        // One bad entry discards the whole list, so no partial set of paid indexes is handed on.
        return {};
      }
      out.push_back(v);
    }
    return out;
  }
  wsResponse message(const json::Node& n) {
    wsResponse m;
    // Names are looked up in the reader's own root, so a nested object needs a reader of its own.
    reader r{n, {}};
    if (n.kind != json::Kind::Object) {
      problem = "a message is not an object";
      return m;
    }
    m.Type = r.str("type");
    m.Status = r.str("status");
    m.Message = r.str("message");
    m.Data = r.str("data");
    // Without handing the inner problem up, a damaged message would pass as one with empty
    // members.
    if (!r.problem.empty() && problem.empty()) problem = r.problem;
    return m;
  }
  std::vector<wsResponse> messages(std::string_view name) {
    std::vector<wsResponse> out;
    const json::Node* n = need(name, json::Kind::Array);
    if (!n) return out;
    for (const auto& item : n->items) out.push_back(message(item));
    return out;
  }
};

// Only an unknown kind fails here. Missing or mistyped members leave a half-filled record and a
// note in r.problem, which decodeSaleRecord checks afterwards.
Result<saleRecord> decodeRecord(reader& r, std::string_view kind) {
  if (kind == "inflight") {
    inFlightSale s;
    s.orderKey = r.str("orderKey");
    s.fingerprint = r.str("fingerprint");
    s.payments = r.integer("payments");
    s.paid = r.integer("paid");
    s.paidIndexes = r.indexes();
    s.receiptId = r.str("receiptId");
    s.sentAt = fromUnixNanos(r.integer("at"));
    s.idemKey = r.optionalStr("idemKey");
    s.idemFingerprint = r.optionalStr("idemFingerprint");
    return s;
  }
  if (kind == "completed") {
    completedSaleRecord s;
    s.orderKey = r.str("orderKey");
    s.fingerprint = r.str("fingerprint");
    s.at = fromUnixNanos(r.integer("at"));
    s.collected = r.messages("messages");
    if (const json::Node* f = r.need("final", json::Kind::Object)) s.final = r.message(*f);
    s.idemKey = r.optionalStr("idemKey");
    s.idemFingerprint = r.optionalStr("idemFingerprint");
    // The two belong together: once answerStatus is there, a missing answerBody is damage.
    if (r.root.find("answerStatus")) {
      s.answerStatus = r.integer("answerStatus");
      s.answerBody = r.str("answerBody");
    }
    if (r.root.find("closing")) {
      if (const json::Node* c = r.need("closing", json::Kind::Object)) {
        reader cr{*c, {}};
        s.closing = saleClosing{cr.integer("receiptNo"), cr.integer("zNo"), cr.integer("total")};
        // The prefix tells the nested members from those of the record: a bad zNo is reported as
        // "closing: member zNo is not an integer".
        if (!cr.problem.empty() && r.problem.empty()) r.problem = "closing: " + cr.problem;
      }
    }
    return s;
  }
  if (kind == "lost") {
    lostSale e;
    e.OrderNo = r.str("orderKey");
    e.Fingerprint = r.str("fingerprint");
    e.Payments = r.integer("payments");
    e.Paid = r.integer("paid");
    e.PaidIndexes = r.indexes();
    e.ReceiptID = r.str("receiptId");
    const std::string outcome = r.str("outcome");
    e.Detail = r.str("detail");
    e.LostAt = fromUnixNanos(r.integer("at"));
    if (const json::Node* d = r.root.find("decidedAt"); d && !d->isNull()) e.DecidedAt = fromUnixNanos(r.integer("decidedAt"));
    e.Messages = r.messages("messages");
    if (const json::Node* n = r.root.find("restored"); n && n->kind == json::Kind::Bool) e.Restored = n->boolean;
    e.IdemKey = r.optionalStr("idemKey");
    e.IdemFingerprint = r.optionalStr("idemFingerprint");
    // A negative duration is raised to 0, so a stored -5 reads as 0; an absent member leaves the
    // default.
    if (r.root.find("pendingFor")) e.PendingFor = std::chrono::nanoseconds(std::max<int64_t>(0, r.integer("pendingFor")));
    // A missing outcome arrives here as an empty string with its problem already noted, which is
    // why the fallback does not overwrite an earlier problem.
    if (auto o = outcomeFromText(outcome))
      e.Outcome = *o;
    else if (r.problem.empty())
      r.problem = "unknown outcome";
    return e;
  }
  return fail(ErrorKind::Corrupt, "unknown record kind");
}

// Keys are "s-" and 20 decimal digits: ascending with time, and sorted as
// text the same way.
std::string keyText(uint64_t n) { return fmt::format("s-{:020}", n); }
// The reverse of keyText: "s-00000000000000001700" gives 1700. Anything but "s-" and exactly 20
// digits gives none, and load then leaves lastKey_ alone for that record.
std::optional<uint64_t> keyNumber(std::string_view key) {
  if (key.size() != 22 || !key.starts_with("s-")) return std::nullopt;
  uint64_t n = 0;
  for (char c : key.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

// Every record ends with its checksum: ,"sum":"<16 hex digits>"} over the
// record's bytes before that member and its closing brace. A flipped byte or
// a zeroed page is then damage the bridge can name, not a record that
// silently reads as something else or as nothing.
namespace {
constexpr std::string_view kSumHead = R"(,"sum":")";
// 8 + 16 + 2 = 26 bytes. The fixed length lets checkedBody find the member by counting back from
// the end, without parsing bytes that may be damaged.
constexpr size_t kSumTail = kSumHead.size() + 16 + 2;  // the member, its closing quote and the brace

uint64_t recordSum(std::string_view body) {
  return kv::layout::fnv1a(reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

// Checks the checksum. Only a record with one ends in a string member
// (`"}`): records written before it existed end in a number, a list or an
// object, and pass as they are.
Result<std::string_view> checkedBody(std::string_view bytes) {
  if (!bytes.ends_with("\"}")) return bytes;
  // The size is tested first because the subtraction after it is unsigned and would wrap on a
  // shorter record.
  if (bytes.size() < kSumTail || bytes.substr(bytes.size() - kSumTail, kSumHead.size()) != kSumHead)
    return fail(ErrorKind::Corrupt, "checksum member damaged");
  const size_t at = bytes.size() - kSumTail;
  const std::string_view body = bytes.substr(0, at);
  // Compared as text, so the digits must be the lowercase, zero-padded ones that encodeSaleRecord
  // writes.
  if (fmt::format("{:016x}", recordSum(body)) != bytes.substr(at + kSumHead.size(), 16))
    return fail(ErrorKind::Corrupt, "checksum mismatch");
  return body;
}
}  // namespace

// The body is written first, then its closing brace is taken off, the rest is summed, and the
// checksum member is appended with a new brace. `{"v":1,...}` becomes `{"v":1,...,"sum":"<16
// digits>"}`, which is still one valid JSON object.
std::string encodeSaleRecord(const saleRecord& rec) {
  json::Writer w;
  w.beginObject();
  w.key("v").integer(kVersion);
  // The record's type picks the writeRecord overload. A new type needs an overload there, a branch
  // in decodeRecord with the same kind text, and a place in load.
  std::visit([&](const auto& r) { writeRecord(w, r); }, rec);
  w.endObject();
  std::string out = w.take();
  out.pop_back();  // the brace goes after the checksum
  const uint64_t sum = recordSum(out);
  // In the format string "}}" stands for one brace. The padding to 16 digits keeps the tail at
  // kSumTail bytes even when the sum has leading zeros.
  fmt::format_to(std::back_inserter(out), R"({}{:016x}"}})", kSumHead, sum);
  return out;
}

Result<saleRecord> decodeSaleRecord(std::string_view bytes) {
  auto body = checkedBody(bytes);
  if (!body) return std::unexpected(body.error());
  // The whole record is parsed, not the checked body, which has lost its closing brace. The "sum"
  // member is simply not looked at again.
  auto doc = json::parseView(bytes);
  if (!doc) return fail(ErrorKind::Corrupt, "not JSON: " + doc.error().text());
  if (doc->kind != json::Kind::Object) return fail(ErrorKind::Corrupt, "not an object");
  reader r{*doc, {}};
  const int64_t version = r.integer("v");
  // Checked before the version, so that a record without "v" is reported as lacking it and not as
  // having version 0.
  if (!r.problem.empty()) return fail(ErrorKind::Corrupt, r.problem);
  if (version != kVersion) return fail(ErrorKind::Corrupt, fmt::format("unknown version {}", version));
  const std::string kind = r.str("kind");
  auto rec = decodeRecord(r, kind);
  if (!rec) return rec;
  // Members that were missing or mistyped surface here; the half-filled record is not returned.
  if (!r.problem.empty()) return fail(ErrorKind::Corrupt, r.problem);
  return rec;
}

// ------------------------------------------------------------- the ledger

std::string saleLedger::newKey() {
  // A clock set before 1970 gives a negative count, which would turn into a huge key as an
  // unsigned number; it counts as 0 instead.
  const auto now = static_cast<uint64_t>(std::max<int64_t>(0, unixNanos(SysClock::now())));
  // Keys rise strictly even when the clock stands still or is set back: after 1000, a clock at 990
  // gives 1001 and one at 1500 gives 1500. A repeated key would overwrite another sale's record.
  lastKey_ = std::max(lastKey_ + 1, now);
  return keyText(lastKey_);
}

// Besides reading, this writes: expired records are deleted, and each sale found in flight is
// stored again as a journal entry. `memory` is how long a completed sale without an idempotency
// key is remembered for resends.
loadedSales saleLedger::load(Steady::duration memory) {
  loadedSales out;
  if (!store_) return out;
  auto records = store_->Records(kSalesBucket);
  if (!records) {
    logf("[LATE] Warning: sale records could not be read: {}", logging::sanitize(records.error().text()));
    return out;
  }
  std::vector<std::string> expired;
  for (auto& [key, bytes] : *records) {
    // Done before decoding, so that a damaged record's key counts too and newKey cannot hand it
    // out and overwrite the record kept for inspection.
    if (auto n = keyNumber(key)) lastKey_ = std::max(lastKey_, *n);
    auto rec = decodeSaleRecord(bytes);
    if (!rec) {
      // Kept in the file as it is: it may be the only trace of a sale whose
      // money is not settled. Said at every start until somebody acts.
      ++out.damaged;
      logf("[LATE] Error: sale record {} is damaged ({}) — kept in the store for inspection; a resend of its "
           "order is not blocked by it: check the terminal's receipts before selling that order again",
           logging::sanitize(key), logging::sanitize(rec.error().text()));
      continue;
    }
    if (auto* done = std::get_if<completedSaleRecord>(&*rec)) {
      // A keyed sale's record answers its key for a day; its order number
      // is remembered only as long as any other sale's.
      // A paid one with an order number answers outcome questions for a day.
      const auto age = ageOf(done->at);
      const bool answers = done->paid() && !done->orderKey.empty() && age < answeredSales::kLife;
      // With a memory of 10 minutes, say, an unpaid sale without a key is dropped once it is 10
      // minutes old, while one with a key stays until kKeyLife. A paid sale with an order number
      // stays at least as long as `answers` holds.
      if (age >= (done->idemKey.empty() ? memory : Steady::duration(kKeyLife)) && !answers) {
        expired.push_back(key);
        continue;
      }
      done->key = key;
      // The key is noted before the record is moved away below. The false marks it as not lost, so
      // restoreKeys enters it as Answered.
      if (!done->idemKey.empty())
        out.keys.push_back(keptKey{done->idemKey, done->idemFingerprint, key, {}, false, done->at});
      // A record kept only for its key is left out here, so its order is no longer recognised by
      // number, while the key still finds it in the store.
      if (age < memory || answers) out.completed.push_back(std::move(*done));
    } else if (auto* entry = std::get_if<lostSale>(&*rec)) {
      entry->RecordKey = key;
      if (!entry->IdemKey.empty())
        out.keys.push_back(keptKey{entry->IdemKey, entry->IdemFingerprint, key, entry->OrderNo, true, entry->LostAt});
      out.journal.push_back(std::move(*entry));
    } else {
      // A sale the bridge was running when it stopped.
      const auto& s = std::get<inFlightSale>(*rec);
      // The entry takes over the sale's key, so saving it below replaces the in-flight record, and
      // the next start finds a lost sale instead of converting it again.
      lostSale e;
      e.RecordKey = key;
      e.OrderNo = s.orderKey;
      e.Fingerprint = s.fingerprint;
      e.Payments = s.payments;
      e.Paid = s.paid;
      e.PaidIndexes = s.paidIndexes;
      e.ReceiptID = s.receiptId;
      // The sending time stands in for the time of loss, the only time the in-flight record holds.
      e.LostAt = s.sentAt;
      e.Restored = true;
      e.IdemKey = s.idemKey;
      e.IdemFingerprint = s.idemFingerprint;
      if (!e.IdemKey.empty()) out.keys.push_back(keptKey{e.IdemKey, e.IdemFingerprint, key, e.OrderNo, true, e.LostAt});
      // Two payments seen of two settle the sale as paid; one of two leaves it open. The test for
      // more than 0 keeps a sale without payments from passing as paid by 0 >= 0.
      if (s.payments > 0 && s.paid >= s.payments) {
        e.Outcome = saleOutcome::Paid;
        e.Detail = std::string(kPaidAfterRestart);
        e.DecidedAt = SysClock::now();
      }
      logf("[LATE] the bridge restarted during sale {} (receipt {}, {}/{} payment(s) seen) — {}",
           text::quote(e.OrderNo), logging::sanitize(e.ReceiptID), e.Paid, e.Payments,
           e.pending() ? "pending until the terminal tells" : "every payment was taken: paid");
      save(e);
      out.journal.push_back(std::move(e));
    }
  }
  // Deleted together after the loop; the check spares the store an empty batch.
  if (!expired.empty()) drop(expired);
  return out;
}

bool saleLedger::apply(std::string_view what,
                       std::vector<std::pair<std::string, std::optional<std::string>>> changes) {
  // Running without a store counts as success, so callers need no case of their own for it.
  if (!store_) return true;
  std::vector<Store::RecordChange> batch;
  batch.reserve(changes.size());
  for (auto& [k, v] : changes) batch.push_back(Store::RecordChange{std::move(k), std::move(v)});
  // A failure is logged and returned, but the members that write through here go on regardless:
  // the store then keeps what it held before.
  if (auto st = store_->ApplyRecords(kSalesBucket, batch); !st) {
    logf("[LATE] Warning: {} not written to the store: {}", what, logging::sanitize(st.error().text()));
    return false;
  }
  return true;
}

// Stores the new sale and deletes the records in `drop` in one batch. Unlike the later writes it
// returns the store's error, so the caller learns that the sale has no record.
Status saleLedger::begin(const inFlightSale& sale, const std::vector<std::string>& drop) {
  if (!store_) return {};
  std::vector<Store::RecordChange> batch;
  batch.reserve(drop.size() + 1);
  for (const auto& k : drop) batch.push_back(Store::RecordChange{k, std::nullopt});
  batch.push_back(Store::RecordChange{sale.key, encodeSaleRecord(sale)});
  return store_->ApplyRecords(kSalesBucket, batch);
}

// An error means that the store could not be read. None covers the rest: no store, no such record,
// a damaged one, or one of another kind.
Result<std::optional<completedSaleRecord>> saleLedger::keptRecord(const std::string& key) {
  if (!store_) return std::nullopt;
  auto bytes = store_->Record(kSalesBucket, key);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  auto rec = decodeSaleRecord(**bytes);
  if (!rec) {
    logf("[IDEM] Error: sale record {} is damaged ({}) — its kept answer cannot be replayed", logging::sanitize(key),
         logging::sanitize(rec.error().text()));
    return std::nullopt;
  }
  auto* done = std::get_if<completedSaleRecord>(&*rec);
  if (!done) return std::nullopt;
  done->key = key;
  return std::move(*done);
}

// Unlike keptRecord, damage is an error here and not none. claimKey relies on the difference: on
// an error it refuses the key, on none it lets the sale run again.
Result<std::optional<lostSale>> saleLedger::lostRecord(const std::string& key) {
  if (!store_) return std::nullopt;
  auto bytes = store_->Record(kSalesBucket, key);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  auto rec = decodeSaleRecord(**bytes);
  if (!rec) return std::unexpected(rec.error());  // damaged: whatever it held is unknown
  auto* entry = std::get_if<lostSale>(&*rec);
  if (!entry) return std::nullopt;
  entry->RecordKey = key;
  return std::move(*entry);
}

// Replaces the whole record under the sale's key. sortSaleMessage calls it for a counted payment
// that does not complete the sale, and takeReceipt for a new receipt.
void saleLedger::update(const inFlightSale& sale) {
  apply(fmt::format("progress of sale {}", text::quote(sale.orderKey)), {{sale.key, encodeSaleRecord(sale)}});
}

// The end record and the deletions go to the store as one batch, a deletion being a key without a
// value.
void saleLedger::completed(const completedSaleRecord& sale, const std::vector<std::string>& drop) {
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;
  for (const auto& k : drop) changes.emplace_back(k, std::nullopt);
  changes.emplace_back(sale.key, encodeSaleRecord(sale));
  apply(fmt::format("completed sale {}", text::quote(sale.orderKey)), std::move(changes));
}

// Written under entry.RecordKey, which must be set by then; save, in contrast, skips an entry
// without one.
void saleLedger::lost(const lostSale& entry, const std::vector<std::string>& drop) {
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;
  for (const auto& k : drop) changes.emplace_back(k, std::nullopt);
  changes.emplace_back(entry.RecordKey, encodeSaleRecord(entry));
  apply(fmt::format("lost sale {}", text::quote(entry.OrderNo)), std::move(changes));
}

void saleLedger::forget(const std::string& key) { apply("a finished sale's record", {{key, std::nullopt}}); }

// Reads the record, adds the closing and writes it all back, which also renews the checksum. The
// messages and any kept answer survive because decoding brings them back in full.
void saleLedger::closeCompleted(const std::string& key, const saleClosing& closing) {
  if (!store_) return;
  auto done = keptRecord(key);
  if (!done) {
    logf("[LATE] Warning: sale record {} could not be read to note its closing: {}", logging::sanitize(key),
         logging::sanitize(done.error().text()));
    return;
  }
  if (!*done) return;  // dropped meanwhile: nothing left to note it on
  (*done)->closing = closing;
  apply("a completed sale's closing", {{key, encodeSaleRecord(**done)}});
}

void saleLedger::save(const lostSale& entry) {
  // An entry without a record key has nothing in the store to replace.
  if (entry.RecordKey.empty()) return;
  apply(fmt::format("journal entry {}", text::quote(entry.OrderNo)), {{entry.RecordKey, encodeSaleRecord(entry)}});
}

// Callers here pass a list that is not empty; both load and restoreKeys test for that first.
void saleLedger::drop(const std::vector<std::string>& recordKeys) {
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;
  for (const auto& k : recordKeys) changes.emplace_back(k, std::nullopt);
  apply("pruned sale records", std::move(changes));
}

}  // namespace dravon::device
