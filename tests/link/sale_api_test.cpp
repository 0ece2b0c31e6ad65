// Sales, receipts, reports and health over HTTP, with the bridge's real
// chain and the simulator behind it, on short durations.
#include <future>

#include <gtest/gtest.h>

#include "api/handler.hpp"
#include "api/http.hpp"
#include "link/sale_fixture.hpp"
#include "support/http_client.hpp"

using namespace dravon;
using namespace dravon::testing;
using namespace std::chrono_literals;

namespace {
using SaleApi = SaleFixture;
}  // namespace

TEST_F(SaleApi, ASaleAndItsResendWithinAndAfterTheMemory) {
  pair();
  auto first = sell("A-1");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(member(first, "status"), "success");
  EXPECT_EQ(received("batch_sale"), 1);
  EXPECT_EQ(received("receipt_status"), 1);  // the guard looked first

  // The proxy resends: the same answer, and not a byte to the terminal.
  sim->reset();
  auto again = post("/api/sale", sale("A-1"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(sim->received().size(), 0u);
  EXPECT_EQ(logs.count("[DUP] order \"A-1\" already paid"), 1);

  // Past the memory the same order is a new sale.
  std::this_thread::sleep_for(saleTimings().saleMemory);
  auto later = post("/api/sale", sale("A-1"));
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(received("batch_sale"), 1);

  // Without an order number a sale is never recognised as a resend.
  sim->reset();
  EXPECT_EQ(post("/api/sale", sale("")).status, 200);
  EXPECT_EQ(post("/api/sale", sale("")).status, 200);
  EXPECT_EQ(received("batch_sale"), 2);
}

TEST_F(SaleApi, TheSaleReachesTheTerminalInItsFixedShape) {
  pair();
  sim->reset();
  const std::string proxy =
      R"({"data":{"ORDERNO":"E-1","foo":1,"item":[{"name":"Su","vat":0,"departmentNo":0,"quantity":0,"price":500,"x":1}],)"
      R"("payments":[{"type":1,"price":500}],"headerMessages":["<a&b>"]}})";
  const int before = logs.count("[WSS] late batch_sale success");
  EXPECT_EQ(post("/api/sale", proxy).status, 200);
  EXPECT_TRUE(waitUntil([&] { return logs.count("[WSS] late batch_sale success") > before; }));
  std::string sent;
  for (const auto& req : sim->received())
    if (req.type == "batch_sale") sent = req.data;
  EXPECT_EQ(sent,
            R"({"orderNo":"E-1","item":[{"vat":0,"price":500,"name":"Su","quantityUnit":0}],)"
            R"("payments":[{"price":500,"type":1,"acquireId":""}],"headerMessages":["\u003ca\u0026b\u003e"]})");
}

TEST_F(SaleApi, RequestsRefusedBeforeAnyTraffic) {
  pair();
  sim->reset();
  struct Row {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* error;
    const char* code;
  };
  const Row rows[] = {
      {"POST", "/api/sale", R"({"orderNo":"A"})", 400, "data (batch_sale payload) is required", "DRAVON_JSON_ERROR"},
      {"POST", "/api/sale", "not json", 400, "data (batch_sale payload) is required", "DRAVON_JSON_ERROR"},
      {"PUT", "/api/sale", R"({"data":{}})", 405, "method not allowed", ""},
      {"GET", "/api/x-report", "", 405, "method not allowed", ""},
      {"GET", "/api/z-report", "", 405, "method not allowed", ""},
      {"GET", "/api/sale-outcome?orderNo=%20%20", "", 400, "orderNo is required", ""},
      {"GET", "/api/sale-outcome", "", 400, "orderNo is required", ""},
  };
  for (const auto& row : rows) {
    auto r = call(row.method, row.path, row.body);
    EXPECT_EQ(r.status, row.status) << row.method << " " << row.path;
    EXPECT_EQ(member(r, "error"), row.error) << row.path;
    EXPECT_EQ(member(r, "code"), row.code) << row.path;
  }
  // A body past the JSON reader's bounds says so, with or without "data".
  std::string deep = std::string(1002, '[') + std::string(1002, ']');
  for (const std::string& body : {deep, R"({"data":)" + deep + "}"}) {
    auto r = post("/api/sale", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(member(r, "error"), "invalid JSON body: exceeded max depth");
    EXPECT_EQ(member(r, "code"), "DRAVON_JSON_ERROR");
  }
  auto schema = post("/api/sale", R"({"data":"a text"})");
  EXPECT_EQ(schema.status, 400);
  EXPECT_EQ(member(schema, "error").rfind("data does not match batch_sale schema: ", 0), 0u) << schema.body;
  EXPECT_EQ(sim->received().size(), 0u);
}

TEST_F(SaleApi, TheReceiptGuardBeforeASale) {
  pair();
  struct Row {
    const char* name;
    sim::ReceiptSetup receipt;
    int status;
    const char* code;
    const char* errorStart;
    int sales;  // batch_sale requests the terminal got
  };
  auto paidClosing = receipt(sim::ReceiptKind::Paid, "R-P2");
  paidClosing.closeAfter = 150ms;
  auto unprintable = receipt(sim::ReceiptKind::Unprintable, "R-U");
  unprintable.payments = 0;
  auto reopening = receipt(sim::ReceiptKind::Unpaid, "R-O");
  reopening.reopen = 3;
  auto reopeningTwice = receipt(sim::ReceiptKind::Unpaid, "R-O2");
  reopeningTwice.reopen = 2;
  const Row rows[] = {
      {"unpaid: cancelled, then sold", receipt(sim::ReceiptKind::Unpaid, "R-1"), 200, "<absent>", "<absent>", 1},
      {"paid and finished within the wait", paidClosing, 200, "<absent>", "<absent>", 1},
      {"paid and still open", receipt(sim::ReceiptKind::Paid, "R-P"), 502, "DRAVON_RECEIPT_OPEN",
       "Cihazda ödemesi alınmış açık fiş var (2 ürün, 1 ödeme)", 0},
      {"unprintable", unprintable, 502, "DRAVON_RECEIPT_OPEN", "Cihazda yazdırılamamış açık fiş var (Yazıcıda kâğıt yok)",
       0},
      {"comes back after every cancel", reopening, 502, "DRAVON_CANCEL_FAILED",
       "Cihaz fişi iptal ettiğini bildirdi ama fiş tekrar açılıyor", 0},
      {"comes back twice, then stays cancelled", reopeningTwice, 200, "<absent>", "<absent>", 1},
  };
  int n = 0;
  for (const auto& row : rows) {
    sim->reset();
    sim->setReceipt(row.receipt);
    auto r = sell(fmt::format("G-{}", ++n));
    EXPECT_EQ(r.status, row.status) << row.name << ": " << r.body;
    EXPECT_EQ(member(r, "code"), row.code) << row.name;
    EXPECT_EQ(member(r, "error").substr(0, std::string_view(row.errorStart).size()), row.errorStart) << row.name;
    EXPECT_EQ(received("batch_sale"), row.sales) << row.name;
    if (row.status == 502) {
      auto doc = parsed(r);
      const json::Node* open = doc.root().find("openReceipt");
      if (std::string_view(row.code) == "DRAVON_RECEIPT_OPEN") {
        ASSERT_NE(open, nullptr) << row.name;
        EXPECT_EQ(open->find("receiptId")->str, row.receipt.receiptId);
      }
      EXPECT_TRUE(member(r, "retryable") == (std::string_view(row.code) == "DRAVON_CANCEL_FAILED" ? "true" : "false"))
          << row.name;
    }
  }
  EXPECT_EQ(logs.count("[RECEIPT] new order: cancelled unpaid receipt R-1 (2 item(s))"), 1);
  EXPECT_EQ(logs.count("[RECEIPT] new order: receipt R-O came back after cancel (attempt 3) — cancelling again"), 1);
}

TEST_F(SaleApi, ACancelledReceiptTheSaleLandsOnIsCleanedAndTheSaleSentOnceMore) {
  pair();
  // The bridge cancels R-9 before the first sale, so R-9 is one of its own
  // cancellations from then on.
  sim->setReceipt(receipt(sim::ReceiptKind::Unpaid, "R-9"));
  ASSERT_EQ(sell("M-0").status, 200);

  const std::string merged = R"({"type":"batch_sale","status":"itemSuccess","message":"","data":{"receiptId":"R-9"}})";
  sim->reset();
  sim->next(reply("batch_sale", {merged}));
  auto once = post("/api/sale", sale("M-1"));
  EXPECT_EQ(once.status, 200) << once.body;
  EXPECT_EQ(received("batch_sale"), 2);
  EXPECT_EQ(logs.count("[RECEIPT] merged receipt cleaned — sending the order once more"), 1);

  sim->reset();
  sim->next(reply("batch_sale", {merged}));
  sim->next(reply("batch_sale", {merged}));
  auto twice = post("/api/sale", sale("M-2"));
  EXPECT_EQ(twice.status, 502);
  EXPECT_EQ(member(twice, "code"), "DRAVON_RECEIPT_OPEN");
  EXPECT_EQ(member(twice, "error"), "Cihaz yeni siparişi önceki (iptal edilmiş) fişe ekledi");
  EXPECT_EQ(member(twice, "retryable"), "false");
  EXPECT_EQ(received("batch_sale"), 2);
}

TEST_F(SaleApi, ASaleRefusedByAReceiptStillHeldIsSentOnceMore) {
  pair();
  const std::string held =
      R"({"type":"batch_sale","status":"itemError","message":"Ödeme işlemi başladıktan sonra ürün eklenemez"})";
  sim->next(reply("batch_sale", {held}));
  auto r = post("/api/sale", sale("H-1"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(received("batch_sale"), 2);

  // The same refusal on the second attempt is the sale's answer.
  sim->reset();
  sim->next(reply("batch_sale", {held}));
  sim->next(reply("batch_sale", {held}));
  auto failed = post("/api/sale", sale("H-2"));
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(member(failed, "status"), "itemError");
  EXPECT_EQ(received("batch_sale"), 2);
}

TEST_F(SaleApi, FailedPaymentsAreWordedForThePointOfSaleAndTheirReceiptHandled) {
  pair();
  // Declined before any payment: the unpaid receipt is cancelled.
  sim::Behaviour declined = act("batch_sale", sim::Action::PaymentError);
  declined.message = "İşlem reddedildi";
  sim->next(declined);
  auto r = post("/api/sale", sale("P-1"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(member(r, "code"), "DRAVON_PAYMENT_FAILED");
  EXPECT_EQ(member(r, "message"), "Kart reddedildi — tekrar gönderilebilir");
  EXPECT_EQ(member(r, "openReceipt"), "<absent>");
  EXPECT_EQ(received("cancel_receipt"), 1);

  // Declined on the second payment: money is on the receipt, it stays.
  sim->reset();
  sim::Behaviour second = act("batch_sale", sim::Action::PaymentError);
  second.paid = 1;
  second.message = "Kart okunamadı";
  sim->next(second);
  auto paid = post("/api/sale", sale("P-2", 2));
  EXPECT_EQ(paid.status, 502);
  EXPECT_EQ(member(paid, "message"), "Kart okunamadı — kartı tekrar okutun — cihazda ödemeli açık fiş var, cihazdan tamamlayın");
  auto doc = parsed(paid);
  ASSERT_NE(doc.root().find("openReceipt"), nullptr) << paid.body;
  EXPECT_EQ(doc.root().find("openReceipt")->find("payments")->raw, "1");
  EXPECT_EQ(received("cancel_receipt"), 0);
}

TEST_F(SaleApi, PaymentsCompleteASaleWithoutASuccessAndFalseIsNoEnd) {
  pair();
  const std::string item = R"({"type":"batch_sale","status":"itemSuccess","data":{"receiptId":"R-X"}})";
  const std::string ack = R"({"type":"batch_sale","status":"success","data":false})";
  const std::string pay1 = R"({"type":"batch_sale","status":"paymentSuccess","message":"1","data":{"n":1}})";
  const std::string pay2 = R"({"type":"batch_sale","status":"paymentSuccess","message":"2","data":{"n":2}})";
  sim->next(reply("batch_sale", {item, ack, pay1, pay2}));
  auto r = post("/api/sale", sale("C-1", 2));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r, "message"), "2");
  EXPECT_EQ(member(r, "data"), R"({"n":2})");
  EXPECT_EQ(parsed(r).root().find("messages")->items.size(), 4u);
}

// A two-payment sale whose link drops, or whose terminal falls silent, after
// each of its messages in turn. The sale goes out once; a lost answer is in
// the journal and its outcome arrives with the late messages.
TEST_F(SaleApi, FaultMatrixNoDoubleSaleNoLostOutcome) {
  pair();
  // itemSuccess, paymentSuccess, paymentSuccess (ends the sale), success
  constexpr int kMessages = 4;
  int order = 0;
  const int lateSuccesses = logs.count("[WSS] late batch_sale success");
  for (sim::Action fault : {sim::Action::Drop, sim::Action::Silence}) {
    for (int k = 0; k <= kMessages; ++k) {
      const std::string orderNo = fmt::format("F-{}", ++order);
      const std::string row = fmt::format("{} after {}", sim::actionName(fault), k);
      // The terminal is busy until it has sent the previous sale's own
      // "success", which comes after the bridge has its answer: a request
      // written before would wait behind it.
      ASSERT_TRUE(waitUntil([&] { return logs.count("[WSS] late batch_sale success") >= lateSuccesses + order - 1; }))
          << "the trailing success of the sale before " << row;
      sim->reset();
      sim::Behaviour b = act("batch_sale", fault, k);
      b.pause = 1200ms;  // silence longer than the bridge waits for a message
      sim->next(b);
      auto r = post("/api/sale", sale(orderNo, 2));
      EXPECT_EQ(received("batch_sale"), 1) << row;
      if (k >= 3) {  // the second payment reached the bridge: the sale is complete
        EXPECT_EQ(r.status, 200) << row << ": " << r.body;
        // Nothing was lost: the outcome memory answers paid, with no loss.
        auto outcome = get("/api/sale-outcome?orderNo=" + orderNo);
        EXPECT_EQ(member(outcome, "outcome"), "paid") << row << ": " << outcome.body;
        EXPECT_EQ(member(outcome, "lostAt"), "null") << row;
        // A link cut right after the answer: the next row starts on a fresh
        // link, not on one the terminal is about to cut (a request written
        // into it would time out, as it would with a real terminal).
        // When the terminal sent its trailing success on this link, it is
        // read before the bridge lets the link go: closed first, the link
        // would take the success with it, and the next row would wait for
        // it in vain.
        if (fault == sim::Action::Drop) {
          if (k == kMessages) {
            ASSERT_TRUE(waitUntil([&] { return logs.count("[WSS] late batch_sale success") >= lateSuccesses + order; }))
                << "the trailing success of " << row;
          }
          bridge.run([this] { return bridge.dc().closeConn(); });
        }
        continue;
      }
      EXPECT_EQ(r.status, 502) << row;
      EXPECT_EQ(member(r, "code"), "DRAVON_TIMEOUT") << row;
      EXPECT_EQ(member(r, "retryable"), "true") << row;
      EXPECT_EQ(member(r, "disconnected"), fault == sim::Action::Drop ? "true" : "<absent>") << row;
      // A resend while the outcome is open is refused without traffic.
      auto resend = post("/api/sale", sale(orderNo, 2));
      EXPECT_EQ(member(resend, "code"), "DRAVON_SALE_PENDING") << row;
      EXPECT_EQ(received("batch_sale"), 1) << row;
      // The rest of the terminal's answer decides it.
      auto outcome = get("/api/sale-outcome?orderNo=" + orderNo + "&wait=8");
      EXPECT_EQ(member(outcome, "known"), "true") << row;
      EXPECT_EQ(member(outcome, "outcome"), "paid") << row << ": " << outcome.body;
    }
  }
}

// The terminal finishes a sale the bridge already gave up on, then cuts the
// link at once. Nothing reads the link in between (no keep-alive here): the
// messages it left behind must still reach the journal.
TEST_F(SaleApi, WhatArrivesJustBeforeTheLinkIsCutStillDecidesALostSale) {
  pair(false);
  sim::Behaviour b = act("batch_sale", sim::Action::Silence, 1);
  b.pause = 1200ms;
  b.thenCut = true;
  sim->next(b);
  const int closed = logs.count("[WSS] connection closed");
  auto r = post("/api/sale", sale("K-1", 2));
  EXPECT_EQ(member(r, "code"), "DRAVON_TIMEOUT") << r.body;
  ASSERT_TRUE(waitUntil([&] { return logs.count("[WSS] connection closed") > closed; }));
  auto outcome = get("/api/sale-outcome?orderNo=K-1");
  EXPECT_EQ(member(outcome, "outcome"), "paid") << outcome.body;
  EXPECT_EQ(logs.count("[WSS] late batch_sale success"), 1);
}

TEST_F(SaleApi, ALostSaleWithoutAnOrderNumberIsJournalledUnderItsRequestNumber) {
  pair();
  sim->next(act("batch_sale", sim::Action::Drop, 1));
  auto r = post("/api/sale", sale(""));
  EXPECT_EQ(member(r, "code"), "DRAVON_TIMEOUT");
  const int64_t seq = bridge.call([this] { return bridge.dc().requestsWritten(); });
  auto outcome = get(fmt::format("/api/sale-outcome?orderNo=op-{}&wait=8", seq));
  EXPECT_EQ(member(outcome, "known"), "true") << outcome.body;
}

TEST_F(SaleApi, ReportsLookupsAndTheManualCancel) {
  pair();
  auto x = post("/api/x-report");
  ASSERT_EQ(x.status, 200) << x.body;
  EXPECT_EQ(member(x, "report"), "X raporu yazdırıldı");
  EXPECT_EQ(received("receipt_status"), 0);  // an X report asks nothing first

  // A Z report over an open receipt is refused and the receipt stays.
  sim->setReceipt(receipt(sim::ReceiptKind::Unpaid, "R-Z"));
  auto refused = post("/api/z-report");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(member(refused, "code"), "DRAVON_RECEIPT_OPEN");
  EXPECT_EQ(received("z_report"), 0);
  EXPECT_EQ(received("cancel_receipt"), 0);

  auto cancel = post("/api/cancel-receipt");
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  auto z = post("/api/z-report");
  ASSERT_EQ(z.status, 200) << z.body;
  EXPECT_EQ(member(z, "report").rfind("Z raporu yazdırıldı — Z No ", 0), 0u) << z.body;
  EXPECT_EQ(member(z, "messages"), "<absent>");

  for (const char* method : {"GET", "POST"}) {
    auto vats = call(method, "/api/vats");
    EXPECT_EQ(vats.status, 200) << method;
    EXPECT_EQ(member(vats, "success"), "true");
  }
  EXPECT_EQ(get("/api/departments").status, 200);
  EXPECT_EQ(get("/api/banks").status, 200);
  auto status = get("/api/receipt-status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(parsed(status).root().find("data")->kind, json::Kind::Object);
}

TEST_F(SaleApi, HealthUnpairedPairedBusyAndUnreachable) {
  EXPECT_EQ(get("/api/health").body,
            "{\"connected\":false,\"connection\":\"\",\"damagedSaleRecords\":0,\"device\":\"Dravon K2600\","
            "\"deviceSerial\":\"\",\"ok\":true,"
            "\"paired\":false,\"storeWritable\":true,\"version\":\"1.3.2\"}\n");
  pair();
  auto healthy = get("/api/health");
  EXPECT_EQ(member(healthy, "connected"), "true") << healthy.body;
  EXPECT_EQ(member(healthy, "deviceSerial"), sim::kDefaultSerial);
  EXPECT_EQ(member(healthy, "connection"), "wifi");
  // A probe's result answers the calls after it for probeReuse: each step
  // below starts after the one before it has aged out.
  auto lastProbe = std::chrono::steady_clock::now();

  // During a sale the terminal is busy, which proves it is there.
  sim::Behaviour slow = act("batch_sale", sim::Action::Silence, 1);
  slow.pause = 600ms;  // under the silence limit
  sim->next(slow);
  auto running = std::async(std::launch::async, [this] { return post("/api/sale", sale("S-1")); });
  ASSERT_TRUE(waitUntil([this] { return received("batch_sale") == 1; }));
  std::this_thread::sleep_until(lastProbe + saleTimings().probeReuse);
  const int probesBefore = received("receipt_status");
  auto during = get("/api/health");
  lastProbe = std::chrono::steady_clock::now();
  EXPECT_EQ(member(during, "connected"), "true") << during.body;
  EXPECT_EQ(received("receipt_status"), probesBefore);  // the terminal was not asked
  EXPECT_EQ(running.get().status, 200);

  sim->setRefuse(sim::Refuse::All);
  bridge.run([this] { return bridge.dc().closeConn(); });
  std::this_thread::sleep_until(lastProbe + saleTimings().probeReuse);
  auto down = get("/api/health");
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(member(down, "paired"), "true");
  EXPECT_EQ(member(down, "connected"), "false");
}

// A sale lost before the terminal showed anything, then a sale that
// completes: the terminal's trailing "success" of the second is not the
// first one's late result.
TEST_F(SaleApi, TheNextSalesTrailingSuccessDoesNotDecideALostOne) {
  pair();
  sim->next(act("batch_sale", sim::Action::Close, 0));
  auto lost = post("/api/sale", sale("L-1"));
  EXPECT_EQ(member(lost, "code"), "DRAVON_TIMEOUT");
  auto next = sell("L-2");  // returns once the trailing success has arrived
  EXPECT_EQ(next.status, 200);
  auto outcome = get("/api/sale-outcome?orderNo=L-1");
  EXPECT_EQ(member(outcome, "outcome"), "pending") << outcome.body;
  EXPECT_EQ(member(outcome, "receiptId"), "");
}
