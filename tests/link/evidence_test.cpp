// A sale is decided only by evidence that names it, against the simulator:
// a lost sale's late messages during the next sale, payments told twice or
// by index only, a restart between what the bridge saw and what it knew,
// receipt ids that start again, and a link lost twice with a sale pending.
#include <atomic>
#include <optional>

#include <gtest/gtest.h>

#include "device/sale_ledger.hpp"
#include "link/sale_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace dravon;
using namespace dravon::testing;
using namespace std::chrono_literals;

namespace {

using Evidence = SaleFixture;

std::string receiptIdle() { return R"({"type":"receipt_status","status":"success","data":{"status":"IDLE"}})"; }

// A sale without lines, which the written rules allow.
std::string saleWithoutLines(const std::string& orderNo) {
  return fmt::format(R"({{"data":{{"orderNo":"{}","item":null,"payments":[{{"type":1,"price":1000}}]}}}})", orderNo);
}

}  // namespace

TEST_F(Evidence, ALostSalesLateMessagesDuringTheNextSaleDecideOnlyWhatTheyName) {
  struct Case {
    const char* name;
    std::string body;                 // the running sale B
    std::vector<std::string> frames;  // what the terminal sends while B runs
    const char* code;                 // B's answer code ("" for 200)
    const char* lostOutcome;          // A's outcome afterwards
    const char* runningOutcome;       // B's journal outcome afterwards ("" for none)
  } cases[] = {
      // A's payment arrives before B's own first line: B's card is refused,
      // and the refusal is B's, not A's.
      {"a payment before the sale's own first line", sale("B-1"),
       {pay("R-A1", 0), item("R-B1"), refused("R-B1", 0)}, "DRAVON_PAYMENT_FAILED", "paid", ""},
      // B has no lines: it cannot tell A's receipt from its own, so it ends
      // without a verdict rather than be paid on A's payment.
      {"a sale without lines meets an unknown receipt", saleWithoutLines("B-2"),
       {pay("R-A2", 0), msg("success", "R-A2")}, "DRAVON_TIMEOUT", "pending", "pending"},
  };
  pair();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lostOrder = fmt::format("A-{}", ++n);
    sim->next(act("batch_sale", sim::Action::Close, 0));  // A is lost before any message
    ASSERT_EQ(member(post("/api/sale", sale(lostOrder)), "code"), "DRAVON_TIMEOUT");
    sim->next(reply("batch_sale", c.frames));
    auto running = post("/api/sale", c.body);
    EXPECT_EQ(member(running, "code"), *c.code ? c.code : "<absent>") << running.body;
    auto lost = get("/api/sale-outcome?orderNo=" + lostOrder);
    EXPECT_EQ(member(lost, "outcome"), c.lostOutcome) << lost.body;
    if (*c.runningOutcome) {
      auto own = get(fmt::format("/api/sale-outcome?orderNo=B-{}", n));
      EXPECT_EQ(member(own, "outcome"), c.runningOutcome) << own.body;
      EXPECT_EQ(member(own, "receiptId"), "") << "no receipt it could not tell as its own";
      EXPECT_NE(member(own, "detail").find("satış bekliyor"), std::string::npos) << "it says why: " << own.body;
    }
    // Whatever stays pending blocks its resend.
    if (std::string(c.lostOutcome) == "pending")
      EXPECT_EQ(member(post("/api/sale", sale(lostOrder)), "code"), "DRAVON_SALE_PENDING");
    // A decided sale is settled for the next case: a pending one would
    // make every later unknown receipt undecidable.
    post("/api/sale-outcome/settle", fmt::format(R"({{"orderNo":"{}","outcome":"failed"}})", lostOrder));
    post("/api/sale-outcome/settle", fmt::format(R"({{"orderNo":"B-{}","outcome":"failed"}})", n));
  }
}

TEST_F(Evidence, PaymentsCountByIdentityDuringASale) {
  const std::string noIndex = msg("paymentSuccess", "R-P", R"("amount":500,"authCode":"123456")", "Ödeme alındı");
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    int status;
    const char* outcome;  // its journal entry afterwards ("" for none)
  } cases[] = {
      {"an unindexed payment told twice, then the second card refused",
       {item("R-P"), noIndex, noIndex, msg("paymentError", "R-P", "", "İşlem reddedildi")}, 502, "pending"},
      {"two equal unindexed payments end on the terminal's closing success",
       {item("R-P"), noIndex, noIndex, msg("success", "R-P")}, 200, ""},
      {"a refusal naming payment 1 when payment 0 was never told",
       {item("R-P"), refused("R-P", 1)}, 502, "pending"},
      {"a payment index past the sale's payments counts nothing",
       {item("R-P"), pay("R-P", 0), pay("R-P", 7), refused("R-P", 1)}, 502, "pending"},
  };
  pair();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string order = fmt::format("P-{}", ++n);
    sim->next(reply("batch_sale", c.frames));
    auto r = post("/api/sale", sale(order, 2));
    EXPECT_EQ(r.status, c.status) << r.body;
    auto outcome = get("/api/sale-outcome?orderNo=" + order);
    if (*c.outcome) {
      EXPECT_EQ(member(outcome, "outcome"), c.outcome) << outcome.body;
      EXPECT_EQ(member(outcome, "paidPayments"), "1") << outcome.body;
      EXPECT_EQ(member(post("/api/sale", sale(order, 2)), "code"), "DRAVON_SALE_PENDING");
    } else if (c.status == 200) {
      // Answered paid at once: the outcome memory says so, with no loss.
      EXPECT_EQ(member(outcome, "outcome"), "paid") << outcome.body;
      EXPECT_EQ(member(outcome, "lostAt"), "null") << outcome.body;
    } else {
      EXPECT_EQ(member(outcome, "known"), "false") << outcome.body;
    }
  }
}

TEST_F(Evidence, ReceiptIdsThatStartAgainNeverStarveASale) {
  // A sale on R001001 answered, then the terminal's ids start again (a new
  // day, a replaced terminal): the next sales get R001001 again.
  sim.thread.reset();
  sim::Options o = saleSimOptions();
  o.receiptCycle = 1;
  sim.thread = std::move(*sim::SimulatorThread::start(o));
  pair();
  for (const char* order : {"C-1", "C-2", "C-3"}) {
    SCOPED_TRACE(order);
    auto r = sell(order);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parsed(r).root().find("data")->find("receiptId")->str, "R001001");
  }
  // The guard and the journal on the same ids: a lost sale decided by its
  // late answer on a receipt id seen before.
  sim->next(act("batch_sale", sim::Action::Drop, 1));
  ASSERT_EQ(member(post("/api/sale", sale("C-4")), "code"), "DRAVON_TIMEOUT");
  auto lost = get("/api/sale-outcome?orderNo=C-4&wait=8");
  EXPECT_EQ(member(lost, "outcome"), "paid") << lost.body;
  EXPECT_EQ(member(lost, "receiptId"), "R001001");
  sim->setReceipt(receipt(sim::ReceiptKind::Unpaid, "R-OPEN"));
  auto guarded = sell("C-5");
  EXPECT_EQ(guarded.status, 200) << "the guard cancels the open receipt, the sale goes through: " << guarded.body;
  EXPECT_EQ(received("cancel_receipt"), 1);
}

// The bridge started again on the same store file, with the same terminal.
class Restart : public ::testing::Test {
 protected:
  void start(device::Timings t = saleTimings(), StoreSettings settings = {}) {
    bridge.emplace(t, settings, dir.file("store.db"));
    api.emplace(*bridge);
  }
  void stop() {
    api.reset();
    bridge.reset();
  }
  HttpReply post(const std::string& path, const std::string& body = "") { return api->call("POST", path, body); }
  HttpReply get(const std::string& path) { return api->call("GET", path); }
  int received(std::string_view type) {
    int n = 0;
    for (const auto& r : sim->received()) n += r.type == type;
    return n;
  }

  LogCapture logs;
  SimRunner sim{saleSimOptions()};
  TempDir dir;
  std::optional<BridgeLoop> bridge;
  std::optional<ApiServer> api;
};

TEST_F(Restart, AnAnsweredSalesClosingMessageAfterARestartDecidesNoOtherSale) {
  start();
  ASSERT_TRUE(bridge->pairReady(sim.sim()));
  // The closing message of the answered sale names its receipt, or none.
  for (const char* closingReceipt : {"R-A1", ""}) {
    SCOPED_TRACE(*closingReceipt ? "with its receipt" : "without a receipt id");
    const std::string a = *closingReceipt ? "A1" : "A2", b = *closingReceipt ? "B1" : "B2";
    // A is answered at its last payment; its closing success is still to come.
    sim->next(reply("batch_sale", {item("R-" + a), pay("R-" + a, 0)}));
    ASSERT_EQ(post("/api/sale", sale(a)).status, 200);
    // B loses its link before any message: pending, no receipt.
    sim->next(act("batch_sale", sim::Action::Close, 0));
    ASSERT_EQ(member(post("/api/sale", sale(b)), "code"), "DRAVON_TIMEOUT");
    stop();
    start();
    // After the restart the terminal delivers A's closing message ahead of
    // a receipt check.
    sim->next(reply("receipt_status", {msg("success", closingReceipt), receiptIdle()}));
    ASSERT_EQ(get("/api/receipt-status").status, 200);
    auto outcome = get("/api/sale-outcome?orderNo=" + b);
    EXPECT_EQ(member(outcome, "outcome"), "pending") << outcome.body;
    const int sales = received("batch_sale");
    EXPECT_EQ(member(post("/api/sale", sale(b)), "code"), "DRAVON_SALE_PENDING");
    EXPECT_EQ(received("batch_sale"), sales) << "B never reaches the terminal again";
    post("/api/sale-outcome/settle", fmt::format(R"({{"orderNo":"{}","outcome":"failed"}})", b));
  }
}

// A till that restarted asks whether an order was paid: a sale answered
// paid is known for a day (across a restart of the bridge, with the printed
// receipt's figures once the terminal closed it), apart from the one-minute
// resend memory; an order the bridge never saw stays unknown, and a newer
// lost sale of the same order number is what the answer speaks of.
TEST_F(Restart, APaidSaleIsKnownForADayWithItsClosingFiguresAcrossARestart) {
  // No resend memory at all: what answers below is the outcome memory alone.
  device::Timings t = saleTimings();
  t.saleMemory = 0s;
  start(t);
  ASSERT_TRUE(bridge->pairReady(sim.sim()));
  const int closings = logs.count("[WSS] late batch_sale success");
  auto sold = post("/api/sale", sale("D-1"));
  ASSERT_EQ(sold.status, 200) << sold.body;
  ASSERT_TRUE(waitUntil([&] { return logs.count("[WSS] late batch_sale success") > closings; }));

  auto checkPaid = [&](const char* when) {
    SCOPED_TRACE(when);
    auto outcome = get("/api/sale-outcome?orderNo=D-1");
    ASSERT_EQ(outcome.status, 200);
    EXPECT_EQ(member(outcome, "outcome"), "paid") << outcome.body;
    EXPECT_EQ(member(outcome, "lostAt"), "null");
    EXPECT_EQ(member(outcome, "paidPayments"), "1");
    EXPECT_NE(member(outcome, "receiptId"), "");
    auto doc = parsed(outcome);
    const json::Node* closing = doc.root().find("closing");
    ASSERT_TRUE(closing && closing->kind == json::Kind::Object) << outcome.body;
    int64_t receiptNo = 0, total = 0;
    ASSERT_TRUE(json::readInt(closing->find("receiptNo"), "receiptNo", receiptNo));
    ASSERT_TRUE(json::readInt(closing->find("total"), "total", total));
    EXPECT_GT(receiptNo, 0);
    EXPECT_GT(total, 0);
  };
  checkPaid("answered, its closing message noted");
  stop();
  start(t);
  checkPaid("after a restart");
  EXPECT_EQ(get("/api/sale-outcome?orderNo=NEVER-SEEN").body, "{\"known\":false}\n");

  // The order number sold again later and lost: the newer sale is the answer.
  const int sales = received("batch_sale");
  sim->next(act("batch_sale", sim::Action::Close, 0));
  auto again = post("/api/sale", sale("D-1"));
  ASSERT_EQ(member(again, "code"), "DRAVON_TIMEOUT") << again.body;
  EXPECT_EQ(received("batch_sale"), sales + 1);
  EXPECT_EQ(member(get("/api/sale-outcome?orderNo=D-1"), "outcome"), "pending");
}

// The disk fills in the middle of a two-payment sale, after the first k of
// its four writes (the record before the send, its receipt, its first
// payment, its end: the last payment is written with the end), and the
// bridge stops before the disk has room again. The sale was answered paid;
// after the restart the store tells what it knew, and the order never
// reaches the terminal a second time.
TEST_F(Restart, ADiskThatFillsDuringASaleNeverLetsItBeSoldTwice) {
  struct Row {
    int writes;           // writes that reached the disk
    const char* outcome;  // the order's outcome after the restart
    const char* receipt;  // its receipt id then
    const char* paid;     // payments it knows taken
    const char* resend;   // what its resend gets: a code, or "200"
  } rows[] = {
      {1, "pending", "", "0", "DRAVON_SALE_PENDING"},
      {2, "pending", "R-E2", "0", "DRAVON_SALE_PENDING"},
      {3, "pending", "R-E3", "1", "DRAVON_SALE_PENDING"},
      {4, "paid", "R-E4", "2", "200"},
  };
  device::Timings t = saleTimings();
  t.saleMemory = 60s;  // the written minute: a resend soon after is answered from it
  std::atomic<int> syncsLeft{-1};  // -1: the disk has room
  StoreSettings full;
  full.failFileOp = [&syncsLeft](const kv::FileOp& op) {
    int left = syncsLeft.load();
    if (left < 0) return false;
    if (left == 0) return true;
    if (op.kind == kv::FileOp::Sync) syncsLeft = left - 1;
    return false;
  };
  for (const auto& row : rows) {
    const std::string order = fmt::format("E-{}", row.writes), receipt = fmt::format("R-E{}", row.writes);
    SCOPED_TRACE(order);
    start(t, full);
    if (row.writes == 1) ASSERT_TRUE(bridge->pairReady(sim.sim()));
    // The link open (its first dial pins the terminal in the store) before
    // the disk fills.
    ASSERT_EQ(get("/api/receipt-status").status, 200);
    // The line and the payment, without the terminal's closing success:
    // nothing arrives after the restart to decide the sale.
    sim->next(reply("batch_sale", {item(receipt), pay(receipt, 0), pay(receipt, 1)}));
    const int sales = received("batch_sale");
    syncsLeft = 2 * row.writes;  // a write is two syncs: the data, then the meta page
    auto answered = post("/api/sale", sale(order, 2));
    EXPECT_EQ(answered.status, 200) << "the terminal took the money: " << answered.body;
    stop();
    syncsLeft = -1;
    start(t, full);
    auto outcome = get("/api/sale-outcome?orderNo=" + order);
    EXPECT_EQ(member(outcome, "outcome"), row.outcome) << outcome.body;
    EXPECT_EQ(member(outcome, "receiptId"), row.receipt) << outcome.body;
    EXPECT_EQ(member(outcome, "paidPayments"), row.paid) << outcome.body;
    auto resend = post("/api/sale", sale(order, 2));
    if (std::string_view(row.resend) == "200")
      EXPECT_EQ(resend.status, 200) << resend.body;
    else
      EXPECT_EQ(member(resend, "code"), row.resend) << resend.body;
    EXPECT_EQ(received("batch_sale"), sales + 1) << "the order reached the terminal once";
    if (std::string_view(row.outcome) == "pending")
      post("/api/sale-outcome/settle", fmt::format(R"({{"orderNo":"{}","outcome":"paid"}})", order));
    stop();
  }
}

TEST_F(Restart, ASaleRunningAtACrashIsNeverCancelledByAnotherReceiptsCancel) {
  start();
  ASSERT_TRUE(bridge->pairReady(sim.sim()));
  stop();
  {
    // What a crash in the middle of a sale leaves: the sale in flight, no
    // receipt and no payment seen (the terminal may have taken it unseen).
    Store store = NewStore(dir.file("store.db"), {});
    device::saleLedger ledger(&store);
    device::inFlightSale a;
    a.key = ledger.newKey();
    a.orderKey = "A";
    a.fingerprint = "A|x";
    a.payments = 1;
    a.sentAt = std::chrono::system_clock::now();
    ASSERT_TRUE(ledger.begin(a));
    store.Close();
  }
  start();
  // Another receipt, unpaid, is open when the next order comes: the guard
  // cancels it, and that decides nothing about A.
  sim->setReceipt(receipt(sim::ReceiptKind::Unpaid, "R-X"));
  auto c = post("/api/sale", sale("C"));
  ASSERT_EQ(c.status, 200) << c.body;
  auto a = get("/api/sale-outcome?orderNo=A");
  EXPECT_EQ(member(a, "outcome"), "pending") << a.body;
  EXPECT_EQ(member(post("/api/sale", sale("A")), "code"), "DRAVON_SALE_PENDING");
  // An operator who checked the terminal settles it.
  auto settled = post("/api/sale-outcome/settle", R"({"orderNo":"A","outcome":"paid"})");
  EXPECT_EQ(member(settled, "outcome"), "paid") << settled.body;
  EXPECT_EQ(member(settled, "detail"), "operatör tarafından kapatıldı");
  EXPECT_EQ(logs.count("settled as paid by an operator from 127.0.0.1"), 1);
}

TEST_F(Restart, ALostLinkWithASalePendingIsRedialledAtOnceEveryTime) {
  device::Timings t = saleTimings();
  t.keepAlive = 60s;  // only the redial for a pending sale can bring the link back in time
  t.probeReuse = 60s;
  start(t);
  ASSERT_TRUE(bridge->pairReady(sim.sim()));
  // A health probe's result never outlives the link it saw.
  ASSERT_EQ(get("/api/health").status, 200);
  const int probes = received("receipt_status");
  for (const char* order : {"D-1", "D-2"}) {
    SCOPED_TRACE(order);
    const auto links = sim->counters().operatingLinks;
    sim->next(act("batch_sale", sim::Action::Close, 1));
    ASSERT_EQ(member(post("/api/sale", sale(order)), "code"), "DRAVON_TIMEOUT");
    EXPECT_TRUE(waitUntil([&] { return sim->counters().operatingLinks > links; }, 2s))
        << "the link was not dialled again at once";
  }
  const int before = received("receipt_status");
  ASSERT_EQ(get("/api/health").status, 200);
  EXPECT_GT(received("receipt_status"), before) << "the health call after the drops asked the terminal afresh";
  EXPECT_GT(before, probes);
}
