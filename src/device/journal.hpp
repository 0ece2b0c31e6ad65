#pragma once
// The lost-sale journal: sales whose final answer was lost (a silent
// terminal, a dropped link, a restart in the middle of a sale), and what the
// terminal said about them later.
//
// A sale that timed out is remembered as pending. Every message that
// reaches the bridge outside a running operation is offered to observe();
// a late "batch_sale" success or failure decides the sale it belongs to,
// and so does a cancel of that sale's receipt. The proxy reads the outcome
// by order key (waitSaleOutcome), and a resend of a pending sale is refused
// by the caller.
//
// A sale is decided only by evidence that names it: its receipt id, or a
// message that can belong to no other sale. Recency is never evidence. A
// message naming a receipt goes to the sale that owns the receipt (the
// newest owner, answered sales included: receipt ids start again on a new
// terminal or day); a message naming an unknown receipt, or none, is tied to
// a pending sale only when exactly one pending sale could own it; otherwise
// it is recorded in the log, decides nothing, and the pending sales say why.
// Payments count by identity (sale_state.hpp); an error after a payment was
// taken never makes the sale "failed" (it stays pending, the detail says
// why); the closing "success" of a sale the bridge answered itself decides
// nothing.
//
// Durability: the entries are the cache of records in the store file. The
// journal tells its `journalStore` at once about every change that can
// decide an entry (a decision, a payment counted, a receipt learnt); other
// changes (messages kept) wait for flushDirty, which the engine calls after
// every drain of late messages and the keep-alive at every tick.
//
// Ages: a pending entry ages only while the bridge runs, on its monotonic
// clock, carried across restarts in its record; time the PC was off and
// changes of its clock never age it. Decided entries keep wall-clock
// windows.
//
// Threading: every call runs on the one event-loop thread and none of them
// suspends, so each call is atomic as it stands; the journal has no lock of
// its own (the "Locked" names mark the steps that only run inside another
// journal call). Waiters hold nothing while they wait.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.hpp"
#include "device/sale_state.hpp"
#include "device/types.hpp"

namespace dravon {

class Wakeup;  // common/signals.hpp

// One sale whose answer was lost. Members keep the names of the outcome
// answer's keys (see saleOutcomeJSON).
struct lostSale {
  std::string OrderNo;    // the order number, or "op-<n>" when the sale had none
  std::string ReceiptID;  // the terminal's receipt id, once a message showed it
  int64_t Payments = 0;   // payments in the sale
  int64_t Paid = 0;       // payments of the sale seen taken so far
  saleOutcome Outcome = saleOutcome::Pending;
  std::string Detail;     // why it was decided, or why it still waits
  std::chrono::system_clock::time_point LostAt;
  std::optional<std::chrono::system_clock::time_point> DecidedAt;  // none while pending
  std::vector<wsResponse> Messages;  // late messages matched to the sale, oldest first

  // Not in the answer:
  std::string Fingerprint;           // saleKey of the sale: a resend with another one is another sale
  std::vector<int64_t> PaidIndexes;  // payment indexes seen paid, for messages that carry one
  std::string RecordKey;             // its record in the store file
  std::string IdemKey;               // the idempotency key it was sent with, if any
  std::string IdemFingerprint;       // and its body's fingerprint
  // Rebuilt at start from the record of a sale the bridge was running when
  // it stopped: what it saw of the sale's end is unknown, so no cancel of a
  // receipt it is not known to own decides it.
  bool Restored = false;
  // How long the bridge had run since the sale was lost, as of its record's
  // last write: a pending entry's age across restarts.
  std::chrono::nanoseconds PendingFor{0};
  std::chrono::steady_clock::time_point Since;  // when it was lost, on this run's clock
  std::optional<std::chrono::steady_clock::time_point> SavedAt;  // last write of its record
  bool Dirty = false;                // changed since its record was written
  uint64_t ReceiptSeq = 0;           // when the journal learnt ReceiptID (newest owner wins)
  std::optional<wsResponse> LastMessage;  // the last late message matched to it (repeats)

  bool pending() const { return Outcome == saleOutcome::Pending; }
  // Decides a pending sale (and logs it); a decided sale stays as it is.
  // True when it decided.
  bool decide(saleOutcome outcome, std::string detail, std::chrono::system_clock::time_point now);
};

// Who cancelled a receipt, for the words of the cancelled sale's detail.
enum class cancelBy : uint8_t {
  Guard,     // the bridge, an unpaid receipt before a new order
  Operator,  // the point of sale's cancel request: whatever receipt was open
};

// Where the journal's entries are kept across restarts. Calls never fail
// toward the journal: the store logs its own failures, and memory stays the
// truth of this run.
class journalStore {
 public:
  virtual ~journalStore() = default;
  virtual void save(const lostSale& entry) = 0;
  virtual void drop(const std::vector<std::string>& recordKeys) = 0;
};

// A broadcast that every waiter sees: once fired it stays fired, and the
// journal puts a fresh one in its place. Take the current one before reading
// the journal, then wait on it, and a change in between is not missed.
class changeSignal : public std::enable_shared_from_this<changeSignal> {
 public:
  changeSignal() = default;
  ~changeSignal();
  changeSignal(const changeSignal&) = delete;
  changeSignal& operator=(const changeSignal&) = delete;

  bool fired() const { return fired_; }
  // Waits, on the calling coroutine's executor, until the signal fires or
  // `limit` passes (zero or less: does not wait) or the wait is cancelled.
  // True when it fired. Hold the signal by shared_ptr (changeCh gives one):
  // a wait in progress keeps it alive.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit);

 private:
  friend class lateJournal;
  void fire();

  bool fired_ = false;
  std::vector<std::weak_ptr<Wakeup>> waiters_;  // every waiter is woken: a broadcast
};

class lateJournal {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::size_t kKeep = 20;  // decided entries prune() keeps at most
  static constexpr std::chrono::minutes kMaxAge{30};  // of a decided entry, on the wall clock
  static constexpr std::chrono::hours kMaxPendingAge{24};  // of a pending one, in the bridge's running time
  // A pending entry's record is written again at least this often so that
  // its age survives a restart.
  static constexpr std::chrono::minutes kAgeSaveGap{10};
  // The closing "success" of a sale answered at its last payment is
  // expected for this long after the answer; later, a message of that kind
  // is no longer taken for it.
  static constexpr std::chrono::seconds kClosingWindow{30};
  // Late messages kept per entry, in number and in bytes: the terminal is
  // outside the bridge, and an entry must not grow without bound however
  // much it sends. Later messages still decide; they are only not kept.
  static constexpr std::size_t kMaxMessages = 256;
  static constexpr std::size_t kMaxMessageBytes = 1 << 20;
  // Receipts of sales the bridge answered itself, kept per pairing.
  static constexpr std::size_t kSettledKept = 64;

  // `now` supplies the time of LostAt and DecidedAt; empty means the system
  // clock. Ages are measured on the steady clock, or on `now` when a test
  // gives one.
  explicit lateJournal(Clock now = {});

  // Where entries are written; none (the default) keeps them in memory only.
  void setStore(journalStore* store) { store_ = store; }

  // A pending entry for a sale whose answer was lost; `collected` are the
  // messages its operation received. The caller fills OrderNo, Payments,
  // Fingerprint and RecordKey and writes the record itself (it replaces the
  // sale's in-flight record); the answer is the record keys prune() dropped.
  lostSale lostEntry(std::string orderKey, int64_t payments, const std::vector<wsResponse>& collected) const;
  std::vector<std::string> remember(lostSale entry);
  // The same, for a journal without a store (tests).
  void remember(std::string orderKey, int64_t payments, const std::vector<wsResponse>& collected);
  // Puts back an entry read from the store file at start. A pending one's
  // age is its PendingFor; a decided one's `wallAge` is how long ago it was
  // lost on the wall clock.
  void restore(lostSale entry, std::chrono::steady_clock::duration wallAge);
  // Offers one message that arrived outside its operation. Always logged;
  // "batch_sale" and "payment" messages are recorded under the sale they
  // belong to, and "batch_sale" ones may decide it.
  void observe(std::string_view type, std::string_view status, std::string_view message, std::string_view data);
  // The bridge answered (or ended) a sale on this receipt itself: the
  // terminal's messages that still name it decide no lost sale. The newest
  // kSettledKept ids are kept, until the pairing changes.
  void receiptSettled(std::string_view receiptID);
  // The bridge had a receipt cancelled (empty id: the terminal did not name
  // it). Decides the entry known to own it; an unnamed or unknown receipt
  // decides a pending entry only when it is the one pending entry without a
  // receipt, with no payment seen, not rebuilt after a restart, and the
  // receipt is no other sale's.
  void receiptCancelled(std::string_view receiptID, cancelBy by);
  // An operator settled a pending entry after checking the terminal; the
  // settled entry, or none when the order has no pending entry.
  std::optional<lostSale> settle(std::string_view orderKey, saleOutcome outcome);
  // A copy of the newest entry for `orderKey`, or none.
  std::optional<lostSale> outcome(std::string_view orderKey) const;
  // The entry of the record `recordKey`, or none.
  const lostSale* byRecord(std::string_view recordKey) const;
  // Told of each paid entry prune() drops; answers whether it keeps the
  // entry's record (which prune() then leaves in the file).
  using RetiredSink = std::function<bool(const lostSale& entry)>;
  void setRetiredSink(RetiredSink sink) { retiredSink_ = std::move(sink); }
  // Every entry, oldest first.
  const std::vector<lostSale>& entries() const { return sales_; }
  bool hasPending() const;
  // The age of the oldest pending entry in the bridge's running time; none
  // when nothing is pending.
  std::optional<std::chrono::steady_clock::duration> oldestPendingAge() const;

  // The bridge answered a sale on `receiptID` (may be empty) at its last
  // payment `ago`: the terminal's next "batch_sale" "success" without a
  // receipt id or naming that receipt, within kClosingWindow of the answer,
  // is its closing message and decides nothing.
  void expectClosing(std::string receiptID, std::chrono::steady_clock::duration ago = {});
  // Whether `m` is that closing message; when it is, it is used up and
  // handed to the closing sink with the receipt it closed (may be empty).
  bool takeClosing(const wsResponse& m);
  using ClosingSink = std::function<void(const std::string& receiptID, const wsResponse& closing)>;
  void setClosingSink(ClosingSink sink) { closingSink_ = std::move(sink); }
  // Whether a receipt is known to belong to another sale than a running one:
  // a journal entry's or a settled one.
  bool ownedReceipt(std::string_view receiptID) const;
  // Whether a pending entry has no receipt id yet: a message naming an
  // unknown receipt may be its.
  bool pendingWithoutReceipt() const;
  // The pairing changed (a pair, an unpair, a new terminal identity): the
  // receipts of answered sales and the closing message still expected
  // belong to the terminal before.
  void forgetTerminal();

  // Writes the entries whose changes waited, and pending entries whose
  // written age is kAgeSaveGap behind.
  void flushDirty();

  // The current change signal (made on first use).
  std::shared_ptr<changeSignal> changeCh();
  // Fires the current signal and puts a fresh one in its place.
  void notifyLocked();
  // Drops decided entries older than kMaxAge and pending ones older than
  // kMaxPendingAge, then the oldest decided ones past kKeep. The answer is
  // the record keys of what it dropped (a paid entry's record stays when
  // the retired sink keeps it).
  std::vector<std::string> prune();

 private:
  struct settledReceipt {
    std::string id;
    uint64_t seq;
  };
  // The entry a late message belongs to, by the evidence it carries; none
  // when it belongs to no entry or cannot be told (then `why` says which).
  lostSale* ownerOf(std::string_view id, std::string& why);
  lostSale* newestWithReceipt(std::string_view receiptID);
  const settledReceipt* newestSettled(std::string_view receiptID) const;
  std::vector<lostSale*> pendingWithoutReceiptList();
  std::chrono::steady_clock::time_point ticks() const;
  std::chrono::steady_clock::duration pendingAge(const lostSale& e) const;
  void learnReceipt(lostSale& e, std::string id);
  // Keeps one message under the entry; true when it named the entry's
  // receipt for the first time.
  bool record(lostSale& e, const wsResponse& m);
  // Applies a "batch_sale" message to its entry; true when the change can
  // decide money (written at once).
  bool applySaleMessage(lostSale& e, const wsResponse& m);
  bool applyPayment(lostSale& e, const wsResponse& m);
  bool applyFailure(lostSale& e, const wsResponse& m);
  // Says on each pending entry without a receipt why a message was not
  // taken as its own.
  void noteUndecided(const std::vector<lostSale*>& candidates, std::string_view receiptID, std::string_view why);
  // Writes the entry now when `urgent`; otherwise marks it for flushDirty.
  void saveEntry(lostSale& e, bool urgent);

  Clock now_;
  bool testClock_ = false;
  journalStore* store_ = nullptr;
  std::vector<lostSale> sales_;  // oldest first
  std::deque<settledReceipt> settled_;  // receipts of answered sales, oldest first
  uint64_t receiptSeq_ = 0;             // orders learnt receipts: entries' and settled ones
  struct closingDue {
    std::string receiptID;
    std::chrono::steady_clock::time_point until;
  };
  std::optional<closingDue> closing_;  // an answered sale's closing "success" still due
  ClosingSink closingSink_;
  RetiredSink retiredSink_;
  std::shared_ptr<changeSignal> changed_;
};

// The "receiptId" member of a message's data (case-insensitive name), or
// empty text when the data is absent, not an object, or has no such text.
// Only `data` is read; the other arguments keep the message's shape.
std::string receiptIDOfMsg(std::string_view type, std::string_view status, std::string_view message,
                           std::string_view data);
// The receipt id of the newest message that carries one; empty if none does.
std::string receiptIDOf(const std::vector<wsResponse>& collected);

// The sale-outcome answer for an entry: {"known":false} for none; otherwise
// "known":true and the nine members of the entry, all present ("detail" and
// "receiptId" may be "", "decidedAt" null while pending, "messages" null when
// none), times in local RFC 3339 with fractional seconds.
json::Value saleOutcomeJSON(const std::optional<lostSale>& entry);

// How often waitSaleOutcome looks again on its own: messages waiting in the
// link's queue fire nothing until somebody drains them.
inline constexpr std::chrono::milliseconds kOutcomeTick{500};

// Drains whatever waits for the journal (DeviceClient::collectLate).
using LateCollector = std::function<boost::asio::awaitable<void>()>;

// Answers the entry for `orderKey` once it is no longer pending, or when
// `wait` has passed (then as it stands), or at once when there is none.
// Each round takes the change signal, runs `collect` (may be empty), reads
// the entry, and waits for the signal or `tick`, whichever is first. The
// journal must outlive the call.
boost::asio::awaitable<std::optional<lostSale>> waitSaleOutcome(lateJournal& journal, std::string orderKey,
                                                                std::chrono::steady_clock::duration wait,
                                                                LateCollector collect,
                                                                std::chrono::steady_clock::duration tick = kOutcomeTick);

}  // namespace dravon
