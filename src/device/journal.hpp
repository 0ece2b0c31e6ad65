#pragma once
// The lost-sale journal: sales whose final answer was lost (a silent
// terminal, a dropped link, a restart in the middle of a sale), and what the
// terminal said about them later.
//
// A sale that timed out is remembered as "pending". Every message that
// reaches the bridge outside a running operation is offered to observe();
// a late "batch_sale" success or failure decides the matching sale, and so
// does the bridge cancelling that sale's receipt. The proxy reads the
// outcome by order key (waitSaleOutcome), and a resend of a pending sale is
// refused by the caller.
//
// Money rules the matching keeps: a message that names a receipt decides
// only the sale on that receipt; a payment index seen twice counts once; an
// error after a payment was taken never makes the sale "failed" (it stays
// pending, the detail says why); and the terminal's closing "success" of a
// sale the bridge answered itself decides nothing.
//
// Durability: the entries are the cache of records in the store file. The
// journal tells its `journalStore` about every change: a decision at once
// (before anybody can read it), other changes at most once a second per
// entry (flushDirty writes what waited), so a flooding terminal costs no
// sync per message.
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
#include "device/types.hpp"

namespace dravon {

class Wakeup;  // common/signals.hpp

// One sale whose answer was lost. Members keep the names of the outcome
// answer's keys (see saleOutcomeJSON).
struct lostSale {
  std::string OrderNo;    // the order number, or "op-<n>" when the sale had none
  std::string ReceiptID;  // the terminal's receipt id, once a message showed it
  int64_t Payments = 0;   // payments in the sale
  int64_t Paid = 0;       // "paymentSuccess" messages of the sale seen so far
  std::string Outcome;    // "pending", "paid", "failed" or "cancelled"
  std::string Detail;     // why it was decided; empty while pending
  std::chrono::system_clock::time_point LostAt;
  std::optional<std::chrono::system_clock::time_point> DecidedAt;  // none while pending
  std::vector<wsResponse> Messages;  // late messages matched to the sale, oldest first

  // Not in the answer:
  std::string Fingerprint;           // saleKey of the sale: a resend with another one is another sale
  std::vector<int64_t> PaidIndexes;  // payment indexes seen paid, for messages that carry one
  std::string RecordKey;             // its record in the store file
  std::chrono::steady_clock::time_point Since;  // when it was lost, on this run's clock
  std::optional<std::chrono::steady_clock::time_point> SavedAt;  // last write of its record
  bool Dirty = false;                // changed since its record was written

  // Decides a pending sale (and logs it); a decided sale stays as it is.
  // True when it decided.
  bool decide(std::string outcome, std::string detail, std::chrono::system_clock::time_point now);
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
  static constexpr std::chrono::minutes kMaxAge{30};  // of a decided entry
  static constexpr std::chrono::hours kMaxPendingAge{24};  // pending ones are never dropped by count
  static constexpr std::chrono::seconds kSaveGap{1};  // between writes of an entry's undecided changes
  // Late messages kept per entry, in number and in bytes: the terminal is
  // outside the bridge, and an entry must not grow without bound however
  // much it sends. Later messages still decide; they are only not kept.
  static constexpr std::size_t kMaxMessages = 256;
  static constexpr std::size_t kMaxMessageBytes = 1 << 20;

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
  // Puts back an entry read from the store file at start; `age` is how long
  // ago it was lost.
  void restore(lostSale entry, std::chrono::steady_clock::duration age);
  // Offers one message that arrived outside its operation. Always logged;
  // "batch_sale" and "payment" messages are recorded under the matching
  // entry, and "batch_sale" ones may decide it.
  void observe(std::string_view type, std::string_view status, std::string_view message, std::string_view data);
  // The bridge answered the sale on this receipt itself: the terminal's
  // messages that still follow for it decide no lost sale. The newest
  // kSettledKept ids are kept.
  void receiptSettled(std::string_view receiptID);
  static constexpr std::size_t kSettledKept = 64;
  // The bridge cancelled a receipt (empty id: the open one, id unknown).
  void receiptCancelled(std::string_view receiptID);
  // A copy of the newest entry for `orderKey`, or none.
  std::optional<lostSale> outcome(std::string_view orderKey) const;
  // Every entry, oldest first.
  const std::vector<lostSale>& entries() const { return sales_; }
  bool hasPending() const;

  // The bridge answered a sale on `receiptID` (may be empty) at its last
  // payment: the terminal's next "batch_sale" "success" without a receipt id
  // or naming that receipt is its closing message and decides nothing.
  void expectClosing(std::string receiptID);
  // Whether `m` is that closing message; when it is, it is used up.
  bool takeClosing(const wsResponse& m);
  // Whether a receipt is known to belong to another sale than a running one:
  // a journal entry's or a settled one.
  bool ownedReceipt(std::string_view receiptID) const;
  // Whether a pending entry has no receipt id yet: a message naming an
  // unknown receipt may be its.
  bool pendingWithoutReceipt() const;

  // Writes the entries whose undecided changes waited for kSaveGap.
  void flushDirty();

  // The current change signal (made on first use).
  std::shared_ptr<changeSignal> changeCh();
  // Fires the current signal and puts a fresh one in its place.
  void notifyLocked();
  // Drops decided entries older than kMaxAge and pending ones older than
  // kMaxPendingAge, then the oldest decided ones past kKeep. The answer is
  // the record keys of what it dropped.
  std::vector<std::string> prune();

 private:
  lostSale* newestWithReceipt(std::string_view receiptID);
  lostSale* newestPending();
  std::chrono::steady_clock::time_point ticks() const;
  static void record(lostSale& e, std::string_view type, std::string_view status, std::string_view message,
                     std::string_view data);
  void decideBySale(lostSale& e, std::string_view status, std::string_view message, std::string_view data);
  // Writes the entry now when `urgent` or kSaveGap passed since the last
  // write; otherwise marks it for flushDirty.
  void saveEntry(lostSale& e, bool urgent);

  Clock now_;
  bool testClock_ = false;
  journalStore* store_ = nullptr;
  std::vector<lostSale> sales_;  // oldest first
  std::deque<std::string> settled_;  // receipts of answered sales, oldest first
  std::optional<std::string> closing_;  // receipt of an answered sale whose closing "success" is due
  std::shared_ptr<changeSignal> changed_;
};

// The "paymentIndex" member of a message's data, when it is an integer.
std::optional<int64_t> paymentIndexOfMsg(std::string_view data);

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
