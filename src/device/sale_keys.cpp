// Idempotency keys of sales: the claim a request makes under its key, the
// answer kept in the sale's end record, and the index rebuilt at start.
#include <fmt/format.h>

#include "common/text.hpp"
#include "device/device_client.hpp"
#include "logging/log.hpp"

namespace dravon {

namespace {

// Whether the bytes are well-formed UTF-8: a kept answer goes into the
// record as a JSON string, whose writer would replace anything else.
bool wellFormedUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = text::decodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

keyClaim DeviceClient::claimKey(const device::saleIdempotency& idem) {
  const auto now = std::chrono::system_clock::now();
  if (const device::keyEntry* e = keys_.find(idem.key, now)) {
    if (e->fingerprint != idem.fingerprint) return {keyClaim::Kind::Reused, {}, {}};
    switch (e->state) {
      case device::keyState::Running:
        return {keyClaim::Kind::InProgress, {}, {}};
      case device::keyState::Answered:
        return {keyClaim::Kind::Answered, e->recordKey, {}};
      case device::keyState::Lost: {
        // Answered as a resend of the lost sale is: refused while pending,
        // the journal's answer once paid; failed or cancelled (its record
        // gone with it), it runs again. Found by its record, never by its
        // order number: a later sale may have reused that.
        if (const lostSale* entry = late.byRecord(e->recordKey)) {
          if (entry->pending()) return {keyClaim::Kind::LostPending, {}, *entry};
          if (entry->Outcome == saleOutcome::Paid) return {keyClaim::Kind::LostPaid, {}, *entry};
          break;
        }
        // Paid and past the journal's window: its record stays for the key.
        auto kept = ledger.lostRecord(e->recordKey);
        if (!kept) return {keyClaim::Kind::Answered, e->recordKey, {}};  // unreadable: refused, never sold again
        if (*kept && (*kept)->Outcome == saleOutcome::Paid) return {keyClaim::Kind::LostPaid, {}, std::move(**kept)};
        if (*kept && (*kept)->pending()) return {keyClaim::Kind::LostPending, {}, std::move(**kept)};
        break;
      }
    }
  }
  keys_.put(idem.key, device::keyEntry{idem.fingerprint, device::keyState::Running, {}, {}, now});
  return {keyClaim::Kind::Run, {}, {}};
}

void DeviceClient::releaseKey(const std::string& key) {
  const device::keyEntry* e = keys_.find(key, std::chrono::system_clock::now());
  if (e && e->state == device::keyState::Running) keys_.erase(key);
}

void DeviceClient::keepAnswer(device::completedSaleRecord end, const std::vector<std::string>& drop, int status,
                              std::string_view body) {
  if (body.size() <= device::kMaxKeptAnswerBytes && wellFormedUtf8(body)) {
    end.answerStatus = status;
    end.answerBody.assign(body);
  } else {
    // Nor its messages: the record stays as small as a kept answer, and
    // the order is remembered for a resend in this run's memory only.
    end.fingerprint.clear();
    end.collected.clear();
    logf("[IDEM] Warning: the answer of sale {} ({} bytes) is too large or not UTF-8 to keep — a repeat under key "
         "{} is refused rather than sold again",
         text::quote(end.orderKey), body.size(), device::keyForLog(end.idemKey));
  }
  ledger.completed(end, drop);
  keys_.update(end.idemKey, device::keyState::Answered, end.key);
}

void DeviceClient::restoreKeys(const std::vector<device::keptKey>& kept) {
  // In the order of their records: a key used again after its first sale
  // was lost and failed belongs to its newest sale.
  for (const auto& k : kept)
    keys_.put(k.idemKey, device::keyEntry{k.fingerprint, k.lost ? device::keyState::Lost : device::keyState::Answered,
                                          k.recordKey, k.orderKey, k.at});
  if (auto dropped = keys_.prune(std::chrono::system_clock::now()); !dropped.empty()) ledger.drop(dropped);
  if (!kept.empty()) logf("[IDEM] {} idempotency key(s) restored from the store", keys_.size());
}

}  // namespace dravon
