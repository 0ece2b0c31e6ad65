// No order charged twice and no outcome lost, against the simulator: resends
// of orders the journal knows, late messages that must not pay the wrong
// sale, merges after money moved, receipts the guard must not sell onto,
// and limits checked before anything is sent.
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "link/sale_fixture.hpp"

using namespace dravon;
using namespace dravon::testing;
using namespace std::chrono_literals;

namespace {

using Money = SaleFixture;

}  // namespace

TEST_F(Money, ALostSaleLaterPaidIsAnsweredFromTheJournalUnderItsTrimmedNumber) {
  pair();
  sim->next(act("batch_sale", sim::Action::Drop, 1));
  // A point of sale with fixed-width columns pads its order numbers.
  auto lost = post("/api/sale", sale("PAD-7   "));
  ASSERT_EQ(member(lost, "code"), "DRAVON_TIMEOUT") << lost.body;
  auto outcome = get("/api/sale-outcome?orderNo=PAD-7&wait=8");
  ASSERT_EQ(member(outcome, "outcome"), "paid") << outcome.body;
  EXPECT_EQ(member(get("/api/sale-outcome?orderNo=%C2%A0PAD-7%09"), "outcome"), "paid")
      << "no-break space and tab are white space too";
  const std::string receiptId = member(outcome, "receiptId");
  ASSERT_FALSE(receiptId.empty());

  // The same sale again, under any padding: answered from the journal.
  for (const char* again : {"PAD-7   ", " PAD-7"}) {
    SCOPED_TRACE(again);
    auto resend = post("/api/sale", sale(again));
    ASSERT_EQ(resend.status, 200) << resend.body;
    EXPECT_EQ(member(resend, "fromJournal"), "true");
    EXPECT_EQ(member(resend, "receiptId"), receiptId);
    EXPECT_EQ(member(resend, "paidPayments"), "1");
  }
  // Other lines under the paid number: refused, never charged.
  auto other = post("/api/sale", sale("PAD-7", 2));
  EXPECT_EQ(member(other, "code"), "DRAVON_ORDER_PAID") << other.body;
  EXPECT_EQ(member(other, "retryable"), "false");
  EXPECT_NE(member(other, "error").find(receiptId), std::string::npos) << other.body;
  EXPECT_EQ(received("batch_sale"), 1);
}

// A failed sale tells the till, in members rather than in Turkish text,
// whether it may send the order again: only with nothing taken and nothing
// left open; with money taken it points to the outcome route.
TEST_F(Money, AFailedSaleSaysWhetherItMayBeSentAgain) {
  pair();
  sim::Behaviour secondRefused = act("batch_sale", sim::Action::PaymentError);
  secondRefused.paid = 1;  // the first card taken, the second refused
  sim::Behaviour lineRefused = act("batch_sale", sim::Action::Fail);
  lineRefused.status = "itemError";
  lineRefused.message = "Geçersiz departman";
  struct Case {
    const char* name;
    sim::Behaviour behaviour;
    int payments;
    const char* code;
    const char* retryable;
    const char* paid;
    const char* checkOutcome;
  } cases[] = {
      {"a declined card, the receipt cancelled", act("batch_sale", sim::Action::PaymentError), 1,
       "DRAVON_PAYMENT_FAILED", "true", "0", "<absent>"},
      {"the second card declined after the first was taken", secondRefused, 2, "DRAVON_PAYMENT_FAILED", "false", "1",
       "true"},
      {"a line the terminal refuses", lineRefused, 1, "", "false", "0", "<absent>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string order = fmt::format("F-{}", ++n);
    sim->next(c.behaviour);
    auto r = post("/api/sale", sale(order, c.payments));
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(member(r, "code"), c.code) << r.body;
    EXPECT_EQ(member(r, "retryable"), c.retryable) << r.body;
    EXPECT_EQ(member(r, "paidPayments"), c.paid);
    EXPECT_EQ(member(r, "checkOutcome"), c.checkOutcome);
    if (std::string_view(c.checkOutcome) == "true") {
      EXPECT_EQ(member(get("/api/sale-outcome?orderNo=" + order), "outcome"), "pending");
      post("/api/cancel-receipt");  // the cashier deals with the paid receipt before the next case
    }
  }
}

TEST_F(Money, ALostSalesLatePaymentIsNeverTheNextSalesAnswer) {
  pair();
  sim->next(reply("batch_sale", {item("R-E1")}));  // then silence: E-1 is lost on R-E1
  auto first = post("/api/sale", sale("E-1"));
  ASSERT_EQ(member(first, "code"), "DRAVON_TIMEOUT") << first.body;
  // During E-2 the terminal delivers E-1's payment, then refuses E-2's card.
  sim->next(reply("batch_sale", {pay("R-E1", 0), item("R-E2"), refused("R-E2", 0)}));
  auto second = post("/api/sale", sale("E-2"));
  EXPECT_EQ(second.status, 502) << second.body;
  EXPECT_EQ(member(second, "code"), "DRAVON_PAYMENT_FAILED");
  auto outcome = get("/api/sale-outcome?orderNo=E-1");
  EXPECT_EQ(member(outcome, "outcome"), "paid") << outcome.body;
  EXPECT_EQ(member(outcome, "receiptId"), "R-E1");
}

TEST_F(Money, StaleAndRepeatedPaymentMessagesNeverCompleteASale) {
  pair();
  // A sale answered at its last payment; its closing success follows.
  auto done = sell("S-1");
  ASSERT_EQ(done.status, 200) << done.body;
  auto doc = parsed(done);
  const std::string settledId = doc.root().find("data")->find("receiptId")->str;

  struct Case {
    const char* name;
    std::vector<std::string> frames;
  } cases[] = {
      {"a stale success naming the settled receipt comes first",
       {msg("success", settledId), item("R-S2"), refused("R-S2", 0)}},
      {"the first payment is reported twice, the second refused",
       {item("R-S3"), pay("R-S3", 0), pay("R-S3", 0), refused("R-S3", 1)}},
  };
  int n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->next(reply("batch_sale", c.frames));
    auto r = post("/api/sale", sale(fmt::format("S-{}", ++n), 2));
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(member(r, "code"), "DRAVON_PAYMENT_FAILED");
  }
  // The sale whose first payment was taken is not "failed": its order stays
  // blocked until the receipt is settled.
  auto partial = get("/api/sale-outcome?orderNo=S-3");
  EXPECT_EQ(member(partial, "outcome"), "pending") << partial.body;
  EXPECT_EQ(member(partial, "detail").rfind("1/2 ödeme alındı", 0), 0u) << partial.body;
  EXPECT_EQ(member(post("/api/sale", sale("S-3", 2)), "code"), "DRAVON_SALE_PENDING");
}

TEST_F(Money, TheClosingSuccessOfAnAnsweredSaleDecidesNoLostOne) {
  pair();
  sim->next(act("batch_sale", sim::Action::Close, 0));
  ASSERT_EQ(member(post("/api/sale", sale("L-1")), "code"), "DRAVON_TIMEOUT");
  // L-2 is answered at its payment; the terminal's closing success carries
  // no receipt id.
  const int lateSuccesses = logs.count("[WSS] late batch_sale success");
  sim->next(reply("batch_sale", {item("R-L2"), pay("R-L2", 0), msg("success", "")}));
  ASSERT_EQ(post("/api/sale", sale("L-2")).status, 200);
  ASSERT_TRUE(waitUntil([&] { return logs.count("[WSS] late batch_sale success") > lateSuccesses; }));
  auto outcome = get("/api/sale-outcome?orderNo=L-1");
  EXPECT_EQ(member(outcome, "outcome"), "pending") << outcome.body;
}

TEST_F(Money, MoneyTakenBeforeAMergeIsNeverChargedAgain) {
  pair();
  sim->setReceipt(receipt(sim::ReceiptKind::Unpaid, "R-C"));
  ASSERT_EQ(sell("M-1").status, 200);  // the guard cancels R-C first
  sim->reset();
  // The terminal takes the payment, then shows the receipt it merged into.
  sim->next(reply("batch_sale", {pay("", 0), item("R-C")}));
  auto r = post("/api/sale", sale("M-2", 2));
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(member(r, "code"), "DRAVON_RECEIPT_MERGED_PAID");
  EXPECT_EQ(member(r, "retryable"), "false");
  EXPECT_EQ(received("batch_sale"), 1) << "never sent a second time";
  EXPECT_EQ(member(get("/api/sale-outcome?orderNo=M-2"), "outcome"), "pending");
  EXPECT_EQ(member(post("/api/sale", sale("M-2", 2)), "code"), "DRAVON_SALE_PENDING");
  EXPECT_EQ(received("batch_sale"), 1);
}

TEST_F(Money, AReceiptStatusThatTellsNothingStopsSaleAndZReport) {
  pair();
  const std::string bare = R"({"type":"receipt_status","status":"success","message":""})";
  // A success with null data is an acknowledgement that ends nothing; the
  // bare success after it is the answer.
  const std::string null = R"({"type":"receipt_status","status":"success","message":"","data":null})";
  for (const std::vector<std::string>& answer : {std::vector{bare}, std::vector{null, bare}}) {
    SCOPED_TRACE(answer.front());
    sim->reset();
    sim->next(reply("receipt_status", answer));
    auto r = post("/api/sale", sale("N-1"));
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(member(r, "code"), "DRAVON_INTERNAL");
    EXPECT_EQ(member(r, "retryable"), "true");
    EXPECT_EQ(member(r, "error").rfind("fiş durumu alınamadı, satış gönderilmedi: ", 0), 0u) << r.body;
    sim->next(reply("receipt_status", {answer}));
    auto z = post("/api/z-report");
    EXPECT_EQ(z.status, 502) << z.body;
    EXPECT_EQ(member(z, "error").rfind("fiş durumu alınamadı, Z raporu alınmadı: ", 0), 0u) << z.body;
    EXPECT_EQ(received("batch_sale"), 0);
    EXPECT_EQ(received("z_report"), 0);
  }
}

TEST_F(Money, ANewReceiptDuringThePaidReceiptWaitGoesThroughTheGuard) {
  pair();
  // The first look shows a paid receipt; by the next one the terminal has
  // closed it and opened another, unpaid, with lines of its own.
  sim->setReceipt(receipt(sim::ReceiptKind::Unpaid, "R-U"));
  sim->next(reply("receipt_status",
                  {R"({"type":"receipt_status","status":"success","message":"","data":{"status":"OPEN",)"
                   R"("receiptId":"R-P","receiptError":"NONE","items":[{}],"payments":[{}]}})"}));
  auto r = sell("G-1");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(received("cancel_receipt"), 1) << "the new receipt was cancelled, not sold onto";
  EXPECT_EQ(logs.count("[RECEIPT] new order: cancelled unpaid receipt R-U"), 1);
}

TEST_F(Money, ASaleTooLargeForTheTerminalIsRefusedBeforeAnythingIsSent) {
  pair();
  std::string lines;
  // About 540 KiB of lines: more than the terminal takes in one message.
  for (int i = 0; i < 9'000; ++i)
    lines += fmt::format(R"({}{{"name":"{}","price":1,"quantity":1}})", i ? "," : "", std::string(24, 'x'));
  const std::string many = fmt::format(R"({{"data":{{"orderNo":"B-1","item":[{}],"payments":[{{"type":1}}]}}}})", lines);
  const std::string longNo =
      fmt::format(R"({{"data":{{"orderNo":"{}","item":[],"payments":[{{"type":1}}]}}}})", std::string(4 << 20, '7'));
  struct Case {
    const std::string* body;
    const char* says;
  } cases[] = {{&many, "more than the terminal takes in one message"}, {&longNo, "orderNo is longer than 1024 bytes"}};
  for (const auto& c : cases) {
    auto r = post("/api/sale", *c.body);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    EXPECT_EQ(member(r, "retryable"), "false");
    EXPECT_NE(member(r, "error").find(c.says), std::string::npos) << r.body.substr(0, 200);
  }
  EXPECT_EQ(received("receipt_status"), 0);
  EXPECT_EQ(received("batch_sale"), 0);
  EXPECT_EQ(sell("B-2").status, 200) << "the link is still up";
}

TEST_F(Money, ALateErrorAfterAPaymentLeavesTheSalePending) {
  pair();
  sim->next(reply("batch_sale", {item("R-P2"), pay("R-P2", 0)}));  // then silence
  auto lost = post("/api/sale", sale("P-2", 2));
  ASSERT_EQ(member(lost, "code"), "DRAVON_TIMEOUT") << lost.body;
  const int changes = logs.count("stays pending");
  ASSERT_TRUE(sim->sendNow({refused("R-P2", 1)}));
  ASSERT_TRUE(waitUntil([&] { return logs.count("stays pending") > changes; }));
  auto outcome = get("/api/sale-outcome?orderNo=P-2");
  EXPECT_EQ(member(outcome, "outcome"), "pending") << outcome.body;
  EXPECT_EQ(member(outcome, "paidPayments"), "1");
  EXPECT_EQ(member(post("/api/sale", sale("P-2", 2)), "code"), "DRAVON_SALE_PENDING");
  EXPECT_EQ(received("batch_sale"), 1);
}

// With the keep-alive's tick far away, a lost sale's link is dialled again
// at once, so that the late result arrives while the proxy asks.
TEST(MoneyCadence, ALostSalesLinkIsRedialledAtOnce) {
  LogCapture logs;
  SimRunner sim{saleSimOptions()};
  device::Timings t = saleTimings();
  t.keepAlive = 60s;
  t.pendingRedial = 200ms;
  BridgeLoop bridge{t};
  ApiServer api{bridge};
  ASSERT_TRUE(bridge.pairReady(sim.sim()));
  ASSERT_TRUE(waitUntil([&] { return sim->counters().operatingLinks == 1; }));
  sim->next(act("batch_sale", sim::Action::Drop, 1));
  auto lost = api.call("POST", "/api/sale", sale("C-1"));
  ASSERT_EQ(member(lost, "code"), "DRAVON_TIMEOUT") << lost.body;
  auto outcome = api.call("GET", "/api/sale-outcome?orderNo=C-1&wait=10");
  EXPECT_EQ(member(outcome, "outcome"), "paid") << outcome.body;
}

// The store file refusing writes (a full disk): a sale whose record cannot
// be written is not sent; a write that fails after the send changes neither
// the answer nor the memory.
TEST(MoneyStore, ASaleIsSentOnlyOnceItsRecordIsWritten) {
  LogCapture logs;
  SimRunner sim{saleSimOptions()};
  std::atomic<bool> failing{false};
  StoreSettings settings;
  settings.failFileOp = [&failing](const kv::FileOp&) { return failing.load(); };
  BridgeLoop bridge{saleTimings(), settings};
  ApiServer api{bridge};
  ASSERT_TRUE(bridge.pairReady(sim.sim()));
  auto sales = [&] {
    int n = 0;
    for (const auto& r : sim->received()) n += r.type == "batch_sale";
    return n;
  };
  // The first link pins the terminal's identity in the store: let it be
  // written before the store starts refusing.
  ASSERT_TRUE(waitUntil([&] { return bridge.call([&] { return bridge.dc().snapshot().up; }); }));

  failing = true;
  auto refused = api.call("POST", "/api/sale", sale("W-1"));
  EXPECT_EQ(refused.status, 502) << refused.body;
  EXPECT_EQ(member(refused, "code"), "DRAVON_STORE_UNAVAILABLE");
  EXPECT_EQ(member(refused, "retryable"), "true");
  EXPECT_EQ(member(refused, "error").rfind("satış kaydı yazılamadı, satış gönderilmedi: ", 0), 0u) << refused.body;
  EXPECT_EQ(sales(), 0);
  auto health = api.call("GET", "/api/health");
  EXPECT_EQ(member(health, "storeWritable"), "false") << health.body;
  EXPECT_EQ(member(health, "paired"), "true") << "the pairing is still read";
  EXPECT_NE(api.call("GET", "/metrics").body.find("\ndravon_store_writable 0\n"), std::string::npos);

  failing = false;
  health = api.call("GET", "/api/health");
  EXPECT_EQ(member(health, "storeWritable"), "true") << "reopened at the next call: " << health.body;
  sim::Behaviour slow = act("batch_sale", sim::Action::Silence, 1);
  slow.pause = 300ms;
  sim->next(slow);
  auto running = std::async(std::launch::async, [&] { return api.call("POST", "/api/sale", sale("W-2")); });
  ASSERT_TRUE(waitUntil([&] { return sales() == 1; }));
  failing = true;  // every write from here on fails
  auto first = running.get();
  EXPECT_EQ(first.status, 200) << first.body;
  auto again = api.call("POST", "/api/sale", sale("W-2"));
  EXPECT_EQ(again.body, first.body) << "remembered in memory all the same";
  EXPECT_EQ(sales(), 1);
  EXPECT_GE(logs.count("not written to the store: "), 1);
  failing = false;
}

// A terminal that floods one sale with large messages: the operation stops
// at its bound, the link is cut, and the sale is a lost one, not a verdict.
TEST_F(Money, ASaleFloodedPastWhatOneOperationHoldsIsJournalledAsLost) {
  pair();
  std::vector<std::string> flood;
  for (int i = 0; i < 9; ++i)
    flood.push_back(msg("itemSuccess", "R-F", fmt::format(R"("pad":"{}")", std::string(1 << 20, 'x'))));
  sim->next(reply("batch_sale", flood));
  auto r = post("/api/sale", sale("F-1"));
  EXPECT_EQ(member(r, "code"), "DRAVON_TIMEOUT") << r.body.substr(0, 300);
  EXPECT_NE(member(r, "error").find("more than one operation may hold"), std::string::npos);
  EXPECT_EQ(member(get("/api/sale-outcome?orderNo=F-1"), "outcome"), "pending");
  EXPECT_EQ(post("/api/vats").status, 200) << "the next operation opens a fresh link";
}
