#pragma once
// What the bridge remembers about sales across restarts: one record per
// sale in the store file's bucket "sales", beside the pairing's "devices"
// (which stays as it was, so older readers and the dump tool still work).
//
// A sale's record goes through at most two states under one key:
//   in flight  written before its batch_sale leaves the bridge, and updated
//              with its receipt id and each payment the terminal reports;
//   ended      when the sale ends, before its answer leaves: the completed
//              answer (replayed byte for byte to a resend) or the journal
//              entry of a lost sale. It replaces the in-flight record in the
//              same transaction, so the file never holds both or half.
// Journal entries are rewritten as they change (lateJournal decides when).
//
// At start, load() turns what a crash left in flight into journal entries:
// "paid" when every payment had been reported (nothing more may follow
// after a restart), "pending" otherwise, so that a resend is refused until
// the terminal's late messages, a cancel of its receipt or an operator
// decide it.
//
// Records are versioned JSON ("v":1) ending with a checksum of their bytes;
// one that does not decode or fails its checksum is damaged: left in the
// file for inspection, logged as an error at every start, and counted. Stored times are
// wall-clock nanoseconds since the Unix epoch; one later than the clock at
// load counts as now, so a clock set back neither stretches nor shrinks a
// window without bound.
//
// Writes commit durably (two fdatasync calls) on the event loop; a sale
// waits for them anyway before its answer, and other clients see a stall
// of a few milliseconds per sale at most.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "device/answered.hpp"
#include "device/journal.hpp"
#include "device/types.hpp"

namespace dravon {

class Store;

namespace device {

inline constexpr std::string_view kSalesBucket = "sales";

// One line of a sale as the terminal reports it back: the evidence that a
// line message is this sale's own. Members the sale leaves out are none.
struct saleLine {
  std::string name;
  std::optional<int64_t> price;
  std::optional<double> quantity;
};

// A sale whose batch_sale was (about to be) sent and has not ended.
struct inFlightSale {
  std::string key;  // its record's key
  std::string orderKey;
  std::string fingerprint;
  int64_t payments = 0;
  int64_t paid = 0;                  // "paymentSuccess" messages seen
  std::vector<int64_t> paidIndexes;  // their payment indexes, where given
  std::string receiptId;
  std::chrono::system_clock::time_point sentAt;
  // The point of sale's idempotency key and its body's fingerprint; empty
  // for a sale sent without one (and in records written before them).
  std::string idemKey = {};
  std::string idemFingerprint = {};

  // Not in the record: what the engine knows of the running sale.
  std::vector<saleLine> lines;           // its lines, in order
  bool ownLineSeen = false;              // a line message shown to be its own arrived
  std::optional<wsResponse> lastTaken;   // its previous message (repeated payments)
  bool ambiguous = false;                // ended because a message could not be told as its own
};

// A completed sale, kept to answer its resends.
struct completedSaleRecord {
  std::string key;
  std::string orderKey;
  std::string fingerprint;
  std::chrono::system_clock::time_point at;
  std::vector<wsResponse> collected;
  wsResponse final;
  // A sale sent with an idempotency key: the key, its body's fingerprint,
  // and the answer given (status and body bytes) to replay to its repeats.
  // A sale declined at the terminal keeps its answer in a record of this
  // kind too, with no fingerprint: it answers no resend by order number.
  // answerStatus 0: no answer kept (too large, or not valid UTF-8).
  std::string idemKey = {};
  std::string idemFingerprint = {};
  int64_t answerStatus = 0;
  std::string answerBody = {};
  // The figures of its closing "success", once that arrived (added later:
  // older records have none).
  std::optional<saleClosing> closing = std::nullopt;

  // Whether it is a sale the terminal completed (not a declined one kept
  // for its key's answer).
  bool paid() const { return final.Type == "batch_sale" && final.Status == "success"; }
};

using saleRecord = std::variant<inFlightSale, completedSaleRecord, lostSale>;

// The record's bytes, and back. Decoding fails on anything that is not a
// record of a known version.
std::string encodeSaleRecord(const saleRecord& r);
Result<saleRecord> decodeSaleRecord(std::string_view bytes);

// What load() found.
// A record that carries an idempotency key, as the key index needs it.
struct keptKey {
  std::string idemKey;
  std::string fingerprint;
  std::string recordKey;
  std::string orderKey;  // a lost sale's journal key; empty for an answered one
  bool lost = false;
  std::chrono::system_clock::time_point at;
};

struct loadedSales {
  // Newest last: sales younger than the sale memory, and paid ones with an
  // order number younger than answeredSales::kLife.
  std::vector<completedSaleRecord> completed;
  std::vector<keptKey> keys;                   // every keyed record younger than kKeyLife
  std::vector<lostSale> journal;               // oldest first; RecordKey set
  int damaged = 0;                             // records that did not decode or failed their checksum
};

class saleLedger : public journalStore {
 public:
  // Without a store (some tests) every write succeeds and nothing is kept.
  explicit saleLedger(Store* store) : store_(store) {}

  // Reads every record, converts in-flight ones into journal entries (and
  // writes those back), and drops completed ones older than `memory`: older
  // than kKeyLife for one with an idempotency key, and than
  // answeredSales::kLife for a paid one with an order number.
  loadedSales load(std::chrono::steady_clock::duration memory);

  // A fresh key, ascending with time and above every key loaded.
  std::string newKey();

  // Written before the send; an error means the sale must not be sent.
  // `drop` are records of other sales to delete in the same transaction.
  Status begin(const inFlightSale& sale, const std::vector<std::string>& drop = {});
  // The kept answer of a keyed sale's record: none when the record is gone,
  // damaged or holds no answer; an error when the store cannot be read.
  Result<std::optional<completedSaleRecord>> keptRecord(const std::string& key);
  // The journal entry kept in record `key`: none when the record is gone
  // or of another kind; an error when the store cannot be read or the
  // record is damaged.
  Result<std::optional<lostSale>> lostRecord(const std::string& key);
  // Progress of a running sale: a failure is logged, nothing more.
  void update(const inFlightSale& sale);
  // The end of a sale, replacing its in-flight record; `drop` are records
  // of other sales to delete in the same transaction. A failure is logged.
  void completed(const completedSaleRecord& sale, const std::vector<std::string>& drop);
  void lost(const lostSale& entry, const std::vector<std::string>& drop);
  // Removes the in-flight record of a sale that ended with nothing left to
  // remember: refused or never written, failed without a payment, or
  // completed without an order number to resend it under.
  void forget(const std::string& key);
  // Adds the closing figures to a completed sale's record; a failure (or a
  // record gone meanwhile) is logged, nothing more: they only inform.
  void closeCompleted(const std::string& key, const saleClosing& closing);

  // journalStore
  void save(const lostSale& entry) override;
  void drop(const std::vector<std::string>& recordKeys) override;

 private:
  bool apply(std::string_view what, std::vector<std::pair<std::string, std::optional<std::string>>> changes);

  Store* store_;
  uint64_t lastKey_ = 0;
};

}  // namespace device
}  // namespace dravon
