#pragma once
// Idempotency keys of sales: a point of sale names one attempt to sell with a
// key of its own, and a repeat under that key gets the first answer instead
// of a second charge.
//
// The keys live in the sale's own records in the store file (the in-flight
// record carries the key from before the send; the end record carries the
// answer that was given), so that keeping them costs no write of its own.
// This index is their memory: key → the record, the body's fingerprint and
// how far the sale got. It is rebuilt at start from the records
// (DeviceClient::loadSales) and holds no answer bodies: a replay reads its
// record from the store, which is rare, while the index stays small.
//
// Bounds: a key is kept for kKeyLife of wall-clock time after its sale
// began and at most the newest kMaxKeptKeys are kept; older ones leave with
// the next write of a keyed sale (prune). A key is at most kMaxKeyBytes
// visible ASCII characters, so the index holds at most about
// kMaxKeptKeys × (255 + 64 + 22 + an order key) bytes plus map overhead.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dravon::device {

inline constexpr std::size_t kMaxKeyBytes = 255;
inline constexpr std::size_t kMaxKeptKeys = 10'000;
inline constexpr std::chrono::hours kKeyLife{24};
// An answer larger than this is not kept (nor are its messages): its repeat
// is refused, never sold again. A terminal's real sale answer is a few
// kilobytes; only a terminal flooding a sale gets near it. A keyed record is
// therefore at most this answer, its messages once more (as JSON strings,
// at most about twice their size) and a few hundred bytes: under 1 MiB, and
// the store's keyed records under 10,000 of those.
inline constexpr std::size_t kMaxKeptAnswerBytes = 256u << 10;

// Why a header value is not a key, or none when it is one: 1 to 255
// characters, each visible ASCII (0x21–0x7E).
std::optional<std::string> keyProblem(std::string_view key);
// The key in a form fit for a log line: sanitized and at most 64 characters.
std::string keyForLog(std::string_view key);
// The fingerprint of a sale request's body: 32 lowercase hex digits of the
// SHA-256 of its canonical bytes.
std::string bodyFingerprint(std::string_view canonical);

// The key a sale runs under, and its body's fingerprint.
struct saleIdempotency {
  std::string key;
  std::string fingerprint;
};

enum class keyState : uint8_t {
  Running,   // claimed by a request whose sale has not ended
  Answered,  // its answer is kept in its record
  Lost,      // its sale went to the lost-sale journal under orderKey
};

struct keyEntry {
  std::string fingerprint;
  keyState state = keyState::Running;
  std::string recordKey;  // none until the sale's record is written
  std::string orderKey;   // the journal's key, for a lost sale
  std::chrono::system_clock::time_point at;  // when the sale began (wall clock)
};

class idempotencyIndex {
 public:
  // The live entry of `key`, or none (never seen, or past its life at `now`).
  const keyEntry* find(const std::string& key, std::chrono::system_clock::time_point now) const;
  // Adds or replaces the entry of `key`.
  void put(const std::string& key, keyEntry entry);
  // Changes a known entry; false when the key is not known.
  bool update(const std::string& key, keyState state, std::string recordKey, std::string orderKey = {});
  void erase(const std::string& key);
  // Removes the keys past their life at `now` and the oldest beyond `keep`
  // (running ones stay: their sale is on its way). Answered ones' record
  // keys are returned for the caller to delete with its next write; a lost
  // sale's record is the journal's and stays.
  std::vector<std::string> prune(std::chrono::system_clock::time_point now, std::size_t keep = kMaxKeptKeys);
  std::size_t size() const { return byKey_.size(); }

 private:
  void unlinkAge(const std::string& key, const keyEntry& e);
  std::unordered_map<std::string, keyEntry> byKey_;
  // Oldest first: (start time, key).
  std::set<std::pair<std::chrono::system_clock::time_point, std::string>> byAge_;
};

}  // namespace dravon::device
