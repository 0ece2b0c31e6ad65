/*
 * Checks and fingerprints the input of keyed sales and keeps the index of their keys. The index
 * holds each entry in byKey_ and a matching (start time, key) pair in byAge_, so lookups go by
 * hash while prune walks from the oldest start. Both must change together: put, erase and prune
 * edit the two, and update leaves the start time alone. find only hides an expired entry; prune
 * removes it.
 */
#include "device/idempotency.hpp"

#include <openssl/evp.h>

#include <array>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace dravon::device {

std::optional<std::string> keyProblem(std::string_view key) {
  if (key.empty()) return "Idempotency-Key is empty: send 1 to 255 visible ASCII characters";
  if (key.size() > kMaxKeyBytes)
    return fmt::format("Idempotency-Key is {} bytes long: at most {} are allowed", key.size(), kMaxKeyBytes);
  for (size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    // Positions are reported from 1: "a b" gives byte 0x20 at position 2.
    if (c < 0x21 || c > 0x7E)
      return fmt::format("Idempotency-Key holds byte 0x{:02X} at position {}: only visible ASCII (0x21-0x7E) is allowed",
                         c, i + 1);
  }
  return std::nullopt;
}

std::string keyForLog(std::string_view key) { return logging::sanitizeHead(key, 64); }

std::string bodyFingerprint(std::string_view canonical) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned len = 0;
  EVP_Digest(canonical.data(), canonical.size(), digest.data(), &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(32);
  // Half of the 32-byte digest is kept: 16 bytes at two digits each.
  for (size_t i = 0; i < 16; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", digest[i]);
  return out;
}

const keyEntry* idempotencyIndex::find(const std::string& key, std::chrono::system_clock::time_point now) const {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return nullptr;
  // A running sale's key holds whatever the clock says; a start in the
  // future (a clock set back) counts as now.
  if (it->second.state != keyState::Running && now - it->second.at >= kKeyLife) return nullptr;
  return &it->second;
}

void idempotencyIndex::unlinkAge(const std::string& key, const keyEntry& e) { byAge_.erase({e.at, key}); }

void idempotencyIndex::put(const std::string& key, keyEntry entry) {
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    // The old pair is found by the old start time, so it must go before the entry does; a leftover
    // pair would lead prune to a key byKey_ no longer has.
    unlinkAge(key, it->second);
    byKey_.erase(it);
  }
  byAge_.insert({entry.at, key});
  byKey_.emplace(key, std::move(entry));
}

bool idempotencyIndex::update(const std::string& key, keyState state, std::string recordKey, std::string orderKey) {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return false;
  it->second.state = state;
  // An empty argument keeps the value already stored.
  if (!recordKey.empty()) it->second.recordKey = std::move(recordKey);
  if (!orderKey.empty()) it->second.orderKey = std::move(orderKey);
  return true;
}

void idempotencyIndex::erase(const std::string& key) {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  unlinkAge(key, it->second);
  byKey_.erase(it);
}

std::vector<std::string> idempotencyIndex::prune(std::chrono::system_clock::time_point now, std::size_t keep) {
  std::vector<std::string> drop;
  // With 10,003 keys and keep at 10,000, over is 3: the three oldest that are not running go, even
  // unexpired.
  std::size_t over = byKey_.size() > keep ? byKey_.size() - keep : 0;
  for (auto age = byAge_.begin(); age != byAge_.end();) {
    const bool expired = now - age->first >= kKeyLife;
    // Pairs are in start order, so no later one can be expired either.
    if (!expired && over == 0) break;
    auto it = byKey_.find(age->second);
    if (it->second.state == keyState::Running) {
      // A skipped running key does not lower over, so a younger one goes instead.
      ++age;
      continue;
    }
    if (it->second.state == keyState::Answered && !it->second.recordKey.empty())
      drop.push_back(it->second.recordKey);
    if (over > 0) --over;
    byKey_.erase(it);
    age = byAge_.erase(age);
  }
  return drop;
}

}  // namespace dravon::device
