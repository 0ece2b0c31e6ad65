#pragma once
// DeviceClient: the one object that owns the bridge's relation to the
// terminal. Its members are defined in several files, one per concern:
//
//   device_client.cpp  construction (the sales the store file remembers are
//                      put back), destruction (the link is closed)
//   pairing.cpp        Pair, pair, Unpair: the pairing exchange and its record
//   link.cpp           the operating link: ensureConnected (under connMu), the
//                      read loop, closeConn, dropConn, ConnState
//   engine.cpp         Op, opLocked, SimpleOp: one request, its answers until
//                      the final one
//   sale_evidence.cpp  what a running sale's messages mean: its own, another
//                      sale's, or not to be told
//   sale.cpp           BatchSale, Report, the sale memory, the lost-sale entry
//   sale_keys.cpp      idempotency keys: claims, kept answers, their restore
//   receipt.cpp        the receipt guard, the cancels, the shared health probe
//   moves.cpp          MoveTo, moveLocked, locateTick, the USB-gateway follow
//   keepalive.cpp      the keep-alive task, the journal drain, SaleOutcome
//
// Beside it: ws_link.* (the WebSocket links), msg_queue.* (a link's message
// queue), endpoint.* (addresses, searches, hints), journal.* (the lost-sale
// journal), sale_ledger.* (its durable records), common/signals.hpp (the
// slot, connMu and the wake signal).
//
// Everything here runs on the one event-loop thread: the slot, connMu and the
// wake signal are the loop's own waiting primitives (signals.hpp), not
// thread locks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "device/answered.hpp"
#include "device/idempotency.hpp"
#include "device/journal.hpp"
#include "device/sale_data.hpp"
#include "device/sale_ledger.hpp"
#include "common/signals.hpp"
#include "device/types.hpp"
#include "net/netif.hpp"
#include "store/paired_device.hpp"

namespace dravon {

class Store;

namespace device {

class MessageQueue;
class SecureLink;

// The text of a caught exception: its what(), or "unknown exception".
std::string exceptionText(std::exception_ptr e);

// The link's time limits. Production uses these values; tests shorten them.
// None is a setting of the bridge.
struct Timings {
  using dur = std::chrono::steady_clock::duration;
  dur dial = std::chrono::seconds(10);          // TCP + TLS + upgrade of the operating link
  dur pairDial = std::chrono::seconds(45);      // opening the pairing link
  dur pairRead = std::chrono::seconds(60);      // the one pairing answer
  dur awaitHome = std::chrono::seconds(180);    // after a pairing, until the sale screen returns
  dur silence = std::chrono::seconds(75);       // longest wait for the next message of an operation
  dur keepAlive = std::chrono::seconds(15);     // tick of a healthy (or unpaired) bridge
  dur keepAliveAwaiting = std::chrono::seconds(3);
  dur backoffCapUSB = std::chrono::seconds(10);
  dur backoffCapNetwork = std::chrono::seconds(30);
  dur pingWrite = std::chrono::seconds(5);
  dur apiSlotWait = std::chrono::seconds(5);    // operations started by the HTTP API
  dur shortSlotWait = std::chrono::seconds(1);  // health probe, keep-alive and locate steps
  dur simpleOp = std::chrono::seconds(30);      // lookups
  dur outcomeTick = std::chrono::milliseconds(500);
  dur locateGrace = std::chrono::seconds(30);   // outage before the first network search
  dur locateFirst = std::chrono::seconds(60);   // back-off after the first fruitless search
  dur locateMax = std::chrono::seconds(600);
  // Sales, receipts and reports.
  dur sale = std::chrono::seconds(135);         // one batch_sale
  dur report = std::chrono::seconds(90);        // an X or Z report
  dur receiptQuery = std::chrono::seconds(15);  // receipt_status and cancel_receipt of the guard
  dur receiptStatusOp = std::chrono::seconds(30);  // receipt_status asked for by the API
  dur manualCancel = std::chrono::seconds(135); // cancel_receipt asked for by the API
  dur probe = std::chrono::seconds(5);          // the health probe
  dur probeReuse = std::chrono::seconds(1);     // a finished probe answers the health calls after it this long
  dur netsReuse = std::chrono::seconds(1);      // the pairing status's view of the PC's networks is kept this long
  dur paidReceiptWait = std::chrono::seconds(8);  // a paid receipt the terminal may still finish
  dur receiptPoll = std::chrono::milliseconds(500);
  dur cancelWindow = std::chrono::seconds(12);  // a cancelled receipt must close within this
  dur confirmGap = std::chrono::seconds(1);     // between the checks that it stays closed
  dur saleMemory = std::chrono::seconds(60);    // a completed sale answers its resends
  dur cancelledMemory = std::chrono::minutes(10);
  dur pendingRedial = std::chrono::seconds(3);  // while a lost sale is pending and the link is down
};

// The link's problem while the terminal returns from its settings menu to
// the sale screen after a pairing (the pairing status shows it).
inline constexpr const char* kAwaitingHomeText =
    "Eşleşme tamamlandı — cihaz ayarlar menüsüne döndü; ana ekrana (Satış) dönmek için cihazda Geri tuşuna "
    "basın. Güvenli bağlantı ve KDV okuma ana ekranda başlar";

// What one operation may collect from the terminal, in messages and in
// bytes of their texts and data. The largest sale the terminal takes (256 KiB
// of minimal lines, about 10,000) answers with one message per line.
inline constexpr std::size_t kMaxOperationMessages = 20'000;
inline constexpr std::size_t kMaxOperationBytes = 8u << 20;

}  // namespace device

// What an operation returns when it got its answer: every message that
// belonged to it, in order, and the final one (the answer). A failed
// operation returns a SidecarHttpError whose Messages hold what was collected.
struct OpOutcome {
  std::vector<wsResponse> messages;
  wsResponse answer;
};

// What a sale returned when it was not an error: every message of its
// operation, the final one (none only for a resend answered from memory of
// an earlier sale, which always has one) and a receipt a failed sale left
// open. A resend of an order the journal knows as paid is answered from that
// entry instead (`fromJournal`; messages and final are then empty).
//
// A sale sent with an idempotency key that ended at the terminal with an
// answer to keep (paid, or failed there without money taken) leaves its end
// record unwritten in `keptEnd` (and the records to delete with it in
// `keptDrop`): the HTTP layer shapes the answer and hands both to
// keepAnswer, so the answer's bytes go into the write the sale makes anyway.
struct SaleResult {
  std::vector<wsResponse> messages;
  std::optional<wsResponse> final;
  std::optional<openReceiptInfo> openReceipt;
  std::optional<lostSale> fromJournal;
  std::optional<device::completedSaleRecord> keptEnd = std::nullopt;
  std::vector<std::string> keptDrop = {};
  int64_t paidPayments = 0;  // payments the sale took (a failed one may have taken some)
};

// What a request with an idempotency key may do (DeviceClient::claimKey).
struct keyClaim {
  enum class Kind : uint8_t {
    Run,          // new, or its earlier answer was not kept: the sale runs under it
    InProgress,   // a sale under the key is running
    Reused,       // the key was used with another body
    Answered,     // the first answer is kept in record `recordKey`
    LostPending,  // the first sale was lost and its outcome is not known
    LostPaid,     // the first sale was lost and later reported paid: `entry`
  };
  Kind kind = Kind::Run;
  std::string recordKey;
  std::optional<lostSale> entry;
};

// A completed sale, kept against resends.
struct paidSale {
  std::chrono::steady_clock::time_point at;
  std::vector<wsResponse> collected;
  wsResponse final;
  std::string recordKey;  // its record in the store file
};

// The data of a successful "receipt_status" answer.
struct receiptState {
  std::string Status;  // "OPEN" while a receipt is open
  std::string ReceiptID;
  std::string ReceiptError;  // "NONE" means none
  int64_t Items = 0;         // number of lines
  int64_t Payments = 0;      // number of payments taken
};

// The link as the pairing status shows it.
struct ConnStateView {
  bool connected = false;
  std::string lastErr;
  bool awaitingHome = false;
};

// The link and the operation slot as they stand, read without waiting: the
// status page and the metrics answer while a dial holds connMu.
struct LinkSnapshot {
  bool up = false;  // an operating link is open
  // A pairing started the awaiting-home state and no connection has ended it
  // yet; unlike ConnStateView's, it does not end when its time is up.
  bool awaitingHome = false;
  bool busy = false;  // an operation holds the slot
  // The link's last problem (a keep-alive tick's, or the awaiting-home text
  // a pairing sets), empty when all is well.
  std::string lastErr;
};

// What a pairing stored, and what the user should check.
struct PairResult {
  PairedDevice device;
  std::vector<std::string> warnings;
};

// Created once at start-up with the open store; lives until the process
// ends and is never copied. All of its state is touched only from the one
// event-loop thread; its locks are asynchronous and never block the thread.
class DeviceClient {
 public:
  DeviceClient(boost::asio::any_io_executor ex, Store* store, device::Timings t = {});
  ~DeviceClient();
  DeviceClient(const DeviceClient&) = delete;
  DeviceClient& operator=(const DeviceClient&) = delete;

  // The operation slot. Callers wait 5 s (API operations), 1 s (health
  // probe, keep-alive and locate steps) or without limit (unpairing); the
  // journal drain only tries.
  boost::asio::awaitable<bool> lock(std::chrono::steady_clock::duration wait) { return opSlot.lock(wait); }
  bool tryLock() { return opSlot.tryLock(); }
  void unlock() { opSlot.unlock(); }
  // Whether an operation holds the slot now.
  bool busy() const { return opSlot.held(); }
  // Requests written to the terminal so far: the last one's number in the log.
  int64_t requestsWritten() const { return opSeq; }

  // ---- pairing
  // Finds the terminal (USB, when `ip` is empty), pairs, stores the pairing
  // as the only one, closes an old link and starts the awaiting-home state.
  boost::asio::awaitable<Result<PairResult>> Pair(std::string ip, int port, std::string deviceName,
                                                  std::string connection);
  // The pairing exchange alone, over its own plain link.
  boost::asio::awaitable<Result<PairedDevice>> pair(std::string ip, int port, std::string deviceName);
  // Removes the pairing, after any running operation finished.
  boost::asio::awaitable<Status> Unpair();

  // ---- the operating link
  // The open link, dialling it (under connMu) when there is none.
  boost::asio::awaitable<Result<std::shared_ptr<device::SecureLink>>> ensureConnected(PairedDevice record);
  boost::asio::awaitable<void> closeConn();
  void dropConn(const std::shared_ptr<device::SecureLink>& link);
  boost::asio::awaitable<ConnStateView> ConnState();
  boost::asio::awaitable<bool> awaitingHome();
  // The link as it stands, for readers that must not wait (see LinkSnapshot).
  LinkSnapshot snapshot() const { return {conn != nullptr, awaitHomeUntil.has_value(), busy(), lastErr}; }

  // ---- operations
  // Takes the slot (DRAVON_BUSY when it stays held for `slotWait`), runs
  // opLocked, releases the slot. `data` is the request's argument as JSON
  // text, or none.
  boost::asio::awaitable<Result<OpOutcome>> Op(std::string name, std::optional<std::string> data,
                                               std::chrono::steady_clock::duration overall,
                                               std::chrono::steady_clock::duration slotWait, int payments);
  // The engine; the caller holds the slot.
  boost::asio::awaitable<Result<OpOutcome>> opLocked(std::string name, std::optional<std::string> data,
                                                     std::chrono::steady_clock::duration overall, int payments);
  boost::asio::awaitable<Result<OpOutcome>> SimpleOp(std::string name);

  // ---- sales, receipts and reports
  // One sale: duplicate and pending checks, the receipt guard, the
  // batch_sale (sent a second time only after a merged or held receipt was
  // cleaned), the journal for a lost answer, the clean-up after a failure.
  // With `idem`, the sale's records carry the key (claimed first with claimKey).
  boost::asio::awaitable<Result<SaleResult>> BatchSale(DravonBatchSaleData sale,
                                                       std::optional<device::saleIdempotency> idem = std::nullopt);

  // ---- idempotency keys (sale_keys.cpp)
  // Decides a request under a key before it waits for anything: a new key
  // (or one whose earlier answer was not kept) is claimed as running, so
  // that a repeat arriving meanwhile is told so.
  keyClaim claimKey(const device::saleIdempotency& idem);
  // Gives up a running claim whose sale kept no answer (refused before the
  // terminal saw it, or never sent); a kept or lost one stays.
  void releaseKey(const std::string& key);
  // The kept record of an answered key (see saleLedger::keptRecord).
  Result<std::optional<device::completedSaleRecord>> keptRecord(const std::string& recordKey) {
    return ledger.keptRecord(recordKey);
  }
  // Writes a keyed sale's end record with the answer given (its HTTP status
  // and body bytes), before that answer leaves.
  void keepAnswer(device::completedSaleRecord end, const std::vector<std::string>& drop, int status,
                  std::string_view body);
  // Keys the index holds now.
  std::size_t keptKeys() const { return keys_.size(); }
  // A report ("x_report" or "z_report"); a Z report is refused while a
  // receipt is open.
  boost::asio::awaitable<Result<OpOutcome>> Report(std::string kind);
  // The health probe: busy (the terminal is in use, so reachable) or the
  // probe's error, none when the terminal answered. Callers share it: a call
  // while a probe runs waits for that probe's result, and a probe that ended
  // less than probeReuse ago answers without touching the terminal, so that
  // any number of pollers put at most one probe ahead of a sale.
  boost::asio::awaitable<std::pair<bool, std::optional<Error>>> ProbeReceiptStatus();
  // The cancel the proxy asks for: whatever receipt is open, no confirmation.
  boost::asio::awaitable<Result<OpOutcome>> CancelReceipt();

  // The receipt guard's steps; the caller holds the slot.
  boost::asio::awaitable<Result<receiptState>> currentReceipt();
  boost::asio::awaitable<std::optional<openReceiptInfo>> openReceiptLocked();
  boost::asio::awaitable<Status> ensureNoOpenReceipt();
  // The guard's verdict on one open receipt: refused when it holds a payment
  // or could not be printed, else cancelled and confirmed.
  boost::asio::awaitable<Status> refuseOrCancel(openReceiptInfo info);
  boost::asio::awaitable<Status> cancelAndWaitLocked(openReceiptInfo info, std::string reason);
  void markCancelled(const std::string& receiptID);
  // A completed sale remembered less than saleMemory ago, or none.
  std::optional<paidSale> recentSale(const std::string& key) const;
  // Remembers a completed sale; the answer is the record keys of sales that
  // aged out of the memory.
  std::vector<std::string> rememberSale(const std::string& key, std::vector<wsResponse> collected, wsResponse final,
                                        std::string recordKey = {});

  // ---- address moves
  // Rewrites the stored address's host (keeping scheme, port and path) and
  // closes the link when it changed. The caller holds the slot.
  boost::asio::awaitable<Result<PairedDevice>> moveLocked(PairedDevice record, std::string host, std::string connection);
  // A background search after the link has been down a while; the moved
  // record, or none. Keep-alive task only.
  boost::asio::awaitable<std::optional<PairedDevice>> locateTick(PairedDevice record);
  // The address update of the API: to `host`, or where a search finds the
  // terminal. A record and an error together: moved, but not connected.
  struct MoveResult {
    std::optional<PairedDevice> device;
    std::optional<Error> error;
  };
  boost::asio::awaitable<MoveResult> MoveTo(std::string host, std::string connection);
  // The PC's networks and the one that reaches `host` (none for an empty
  // host), as the pairing status shows them. Kept for netsReuse: listing the
  // networks and looking up the route costs a few dozen system calls, and a
  // point of sale may ask many times a second. The searches, the pairing and
  // the address moves always list afresh.
  struct NetsSeen {
    std::vector<localNet> nets;  // none when the listing failed
    std::optional<localNet> route;
  };
  boost::asio::awaitable<NetsSeen> netsSeen(std::string host);

  // ---- keep-alive
  void StartKeepAlive();
  // The interval after a tick: the base one when healthy, the short one
  // while awaiting the home screen, else doubling up to the link's cap.
  std::chrono::steady_clock::duration nextInterval(std::chrono::steady_clock::duration previous, bool healthy,
                                                   bool awaiting);
  // One tick; the problem text, empty when all is well.
  boost::asio::awaitable<std::string> keepAliveTick();
  void resetLocate();
  // Ticks the keep-alive loop has run so far.
  uint64_t keepAliveTicks() const { return keepAliveTicks_; }

  // ---- the lost-sale journal
  // Hands what waits in the link's queue to the journal, when no operation runs.
  void collectLate();
  // What the bridge knows of an order: its newest journal entry, or the
  // sale it answered paid within the last day when that is newer.
  struct orderOutcome {
    std::optional<lostSale> entry;
    std::optional<device::answeredSale> answered;
  };
  orderOutcome SaleOutcome(const std::string& orderKey);
  // The same, once the journal entry is no longer pending or `wait` passed.
  boost::asio::awaitable<orderOutcome> WaitSaleOutcome(std::string orderKey, std::chrono::steady_clock::duration wait);
  // The journal as it stands, to read without waiting.
  const lateJournal& journal() const { return late; }
  // Sale records in the store file that did not decode or failed their
  // checksum at start: the money memory is damaged.
  int damagedSaleRecords() const { return damagedSaleRecords_; }
  // An operator settles a pending lost sale after checking the terminal;
  // the settled entry, or none when the order has no pending entry.
  std::optional<lostSale> SettleSale(const std::string& orderKey, saleOutcome outcome);

  const device::Timings& timings() const { return t_; }
  boost::asio::any_io_executor executor() const { return ex_; }

  // ---- test seams: production leaves these alone
  // Empty in production: the background tasks call it at their steps
  // ("read": each message the read loop took; "tick": each keep-alive tick on
  // an open link, before its ping). A test makes it throw to stand for a
  // failure there, such as memory running out under a flood.
  std::function<void(std::string_view step)> failureProbe;
  // Puts the test's own networks in place of the PC's.
  void setNetLister(NetLister lister) {
    nets = std::move(lister);
    netsSeen_.reset();
  }
  // Ends the awaiting-home state as a connection would, or starts it again
  // as a pairing does, to end `left` from now.
  void endAwaitingHome() { awaitHomeUntil.reset(); }
  void startAwaitingHome(std::chrono::steady_clock::duration left) {
    awaitHomeUntil = std::chrono::steady_clock::now() + left;
  }
  // The open link's message queue, none without a link: what waits there
  // for the next operation or the journal.
  std::shared_ptr<device::MessageQueue> linkQueue() const { return msgs; }

 private:
  // Where the PC's networks come from.
  NetLister nets = listLocalNets;
  // What netsSeen last found, when, and for which host.
  struct netsLook {
    std::chrono::steady_clock::time_point at;
    std::string host;
    NetsSeen seen;
  };
  std::optional<netsLook> netsSeen_;
  // Ticks the keep-alive loop has run.
  uint64_t keepAliveTicks_ = 0;
  // The operation slot: one terminal operation at a time.
  TimedLock opSlot;
  // Number of requests written so far; guarded by the slot.
  int64_t opSeq = 0;
  // The link and its queue, its last problem, the awaiting-home end; all
  // guarded by connMu.
  std::shared_ptr<device::SecureLink> conn;
  std::shared_ptr<device::MessageQueue> msgs;
  std::string lastErr;
  std::optional<std::chrono::steady_clock::time_point> awaitHomeUntil;
  // Wakes the keep-alive loop early.
  WakeSignal wake;
  // The lost-sale journal.
  lateJournal late;
  // The paired-device store. Its calls block the loop for a commit's two
  // fdatasyncs (a few ms for one small record); see store.hpp.
  Store* store;
  // Guards conn, msgs, lastErr and awaitHomeUntil; held across a dial.
  TimedLock connMu;
  // Queues of links that closed while an operation held the slot: what is
  // left in them is late, and is drained before the current link's queue.
  std::deque<std::shared_ptr<device::MessageQueue>> closedQueues;
  // Receipts this bridge cancelled; ids of those at the start of a running
  // batch_sale; completed sales kept against resends (all under the slot).
  std::map<std::string, std::chrono::steady_clock::time_point> cancelledReceipts;
  std::optional<std::set<std::string>> saleGuard;
  std::map<std::string, paidSale> recentSales;
  std::chrono::steady_clock::time_point recentSalesSwept{};  // see rememberSale
  // Paid sales by order number for outcome questions (never for resends).
  device::answeredSales answered_;
  // Remembers a paid sale for outcome questions; the answer is the record
  // keys to drop with the sale's own write.
  std::vector<std::string> rememberAnswered(const device::completedSaleRecord& done, bool ownsRecord);
  // The closing "success" of a sale the bridge answered: its figures go to
  // that sale's memory and record.
  void noteClosing(const std::string& receiptID, const wsResponse& closing);
  // A paid journal entry leaving the journal's window goes on answering
  // outcome questions for its day; true when its record stays (kept here,
  // or for its idempotency key).
  bool retirePaid(const lostSale& entry);
  // The durable side of the sale memory and the journal, and the record of
  // the sale whose batch_sale is running (kept current by the engine).
  device::saleLedger ledger;
  std::optional<device::inFlightSale> runningSale;
  // Idempotency keys: their records are the sales' own (see idempotency.hpp).
  device::idempotencyIndex keys_;
  void restoreKeys(const std::vector<device::keptKey>& kept);
  // Locate state: the keep-alive task only.
  std::optional<std::chrono::steady_clock::time_point> offlineSince;
  std::optional<std::chrono::steady_clock::time_point> nextLocate;
  std::chrono::steady_clock::duration locateWait{};

  boost::asio::awaitable<void> readLoop(std::shared_ptr<device::SecureLink> link,
                                        std::shared_ptr<device::MessageQueue> queue);
  boost::asio::awaitable<void> keepAliveLoop();
  // One keep-alive tick whatever it throws; a tick that throws drops the link.
  boost::asio::awaitable<std::string> tickOrFailure();
  boost::asio::awaitable<Result<OpOutcome>> collectAnswers(const std::string& name, device::MessageQueue& queue,
                                                           std::chrono::steady_clock::duration overall, int payments);
  // What the engine does with one message of a running batch_sale before it
  // counts: whether it belongs to the sale, goes to the journal, or leaves
  // the sale without a verdict.
  enum class saleMessage { Take, Repeat, Elsewhere, Ambiguous };
  // (sale_evidence.cpp)
  saleMessage sortSaleMessage(const wsResponse& m);
  // The running sale takes `id` as its receipt, and writes it to its record.
  void takeReceipt(device::inFlightSale& sale, const std::string& id);
  // The lines of a sale, as the evidence of its own line messages.
  static std::vector<device::saleLine> saleLinesOf(const DravonBatchSaleData& sale);
  // Puts back what the store file remembers about sales (at construction):
  // the sale memory, the journal, and whose receipt is whose.
  void loadSales();
  void restoreCompleted(device::completedSaleRecord& done, std::chrono::steady_clock::duration age);
  // Sale records found damaged at start (kept in the file, reported).
  int damagedSaleRecords_ = 0;
  // The sale's end when its answer is lost, or when it cannot be told; the
  // entry replaces the in-flight record.
  void journalLostSale(const device::inFlightSale& flight, const std::string& orderKey,
                       const std::vector<wsResponse>& collected, std::string detail = {});
  // A lost sale is pending and the link is down: dial now rather than at
  // the next keep-alive tick. `newLoss`: the link was just lost or a sale
  // just journalled, so the wake is not held back by the last one.
  void hurryForPending(bool newLoss = false);
  // The pairing changed: what the journal and the guard know of receipts
  // belongs to the terminal before.
  void forgetTerminal() {
    late.forgetTerminal();
    cancelledReceipts.clear();
  }
  // Counts link changes (opened, closed, dropped): a health probe's result
  // answers later calls only while the link is the one it saw.
  uint64_t linkEpoch_ = 0;
  // Follows a USB link whose gateway moved, when the link is down; the
  // moved record, or none. The caller holds the slot.
  boost::asio::awaitable<std::optional<PairedDevice>> followUSBGatewayLocked(PairedDevice record);
  // Hands every queued message of closed links and of the current link to
  // the journal. The caller holds the slot.
  void drainLate();

  boost::asio::any_io_executor ex_;
  device::Timings t_;
  bool keepAliveStarted_ = false;
  // The running sale's receipt was taken from its first message while a
  // lost sale with no known receipt was pending: it may be that sale's.
  bool runningReceiptUncertain_ = false;
  // When hurryForPending last woke the keep-alive.
  std::optional<std::chrono::steady_clock::time_point> lastHurry_;
  // The shared health probe (receipt.cpp): whether one runs, who waits for
  // it, and the last finished one's result and end.
  struct sharedProbe {
    bool running = false;
    std::vector<std::shared_ptr<Wakeup>> waiters;
    uint64_t finished = 0;  // probes that ran to their result
    std::optional<std::chrono::steady_clock::time_point> endedAt;
    uint64_t linkEpoch = 0;  // the link's epoch when it ended
    std::pair<bool, std::optional<Error>> result;
  };
  boost::asio::awaitable<std::pair<bool, std::optional<Error>>> probeTerminal();
  sharedProbe probe_;
};

namespace device {
// Releases the operation slot on every way out of the scope that took it.
struct SlotRelease {
  DeviceClient& dc;
  ~SlotRelease() { dc.unlock(); }
};
}  // namespace device

}  // namespace dravon
