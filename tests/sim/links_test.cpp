// The simulated terminal over real loopback sockets: pairing, the operating
// link's TLS identity, the normal answers of every operation and the
// receipt it holds, read with the bridge's own message codec.
#include <gtest/gtest.h>

#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/text.hpp"
#include "sim_fixture.hpp"

namespace dravon::sim::testing {
namespace {

// With `payments` left at -1 the simulator settles the count by kind: OpenReceiptStates finds 0
// payments on an Unpaid receipt and 1 on a Paid one. The unprintable case passes 0 itself.
ReceiptSetup receipt(ReceiptKind kind, std::string id, int items, int payments = -1, std::string error = {}) {
  ReceiptSetup r;
  r.kind = kind;
  r.receiptId = std::move(id);
  r.items = items;
  r.payments = payments;
  r.error = std::move(error);
  return r;
}

// Pairs twice around one secure link: the second pairing must bring a new PairingID but the same
// root, so a root pinned at the first pairing still verifies the terminal.
TEST_F(SimTest, PairingHandsOutWhatTheOperatingLinkProves) {
  const auto first = pair();
  EXPECT_EQ(first.answer.Type, "pair");
  EXPECT_EQ(first.answer.Status, "success");
  EXPECT_TRUE(first.data.Success);
  EXPECT_EQ(first.data.DeviceSerial, kDefaultSerial);
  EXPECT_FALSE(first.data.PairingID.empty());
  // fastOptions asks for port 0, so the expected URL is built from the port the simulator really
  // got.
  EXPECT_EQ(first.data.ReconnectURL, fmt::format("wss://127.0.0.1:{}/ws", sim->sim().securePort()));
  EXPECT_EQ(first.data.ReconnectURL, sim->sim().reconnectURL());
  EXPECT_NE(first.data.RootCAPEM.find("-----BEGIN CERTIFICATE-----"), std::string::npos);

  // The root handed out verifies the leaf of the operating link, which names
  // the terminal.
  std::string err;
  auto link = WsClient::secure(sim->sim().securePort(), first.data.RootCAPEM, "/ws", &err);
  ASSERT_TRUE(link) << err;
  EXPECT_EQ(link->peerCN(), kDefaultSerial);
  EXPECT_EQ(sim->sim().identity(), kDefaultSerial);
  ASSERT_TRUE(link->ping());  // answered by the link, counted for keep-alive tests
  // The counter is raised on the simulator's own thread, so the test waits for it instead of
  // reading it once.
  EXPECT_TRUE(sim->sim().waitUntil([](const Counters& c) { return c.pings == 1; }, 5s));

  const auto second = pair();
  EXPECT_NE(second.data.PairingID, first.data.PairingID);
  EXPECT_EQ(second.data.RootCAPEM, first.data.RootCAPEM);
  ASSERT_TRUE(sim->sim().waitUntil([](const Counters& c) { return c.pairings == 2 && c.operatingLinks == 1; }, 5s));

  // Two entries, one per pairing: neither the secure link's opening nor its ping counts as a
  // received request. The size is asserted because got[0] is read next.
  const auto got = sim->sim().received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].link, Link::Pairing);
  EXPECT_EQ(got[0].type, "pair");
  // Compared as raw text, so key order and spacing count too; the values are the ones
  // SimTest::pair() sends.
  EXPECT_EQ(got[0].data, R"({"deviceName":"orbek-proxy","macAddress":"3F:A0:7C:11:9B:E2"})");
}

TEST_F(SimTest, EachLinkServesOnlyItsOwnPath) {
  // The first two cases swap the paths of the two links; the third shows that a path merely
  // beginning with /orders is not enough.
  for (const auto& [secure, path] : std::array<std::pair<bool, const char*>, 3>{{{false, "/ws"}, {true, "/orders"}, {false, "/orders/x"}}}) {
    SCOPED_TRACE(path);
    std::string err;
    auto c = secure ? WsClient::secure(sim->sim().securePort(), sim->sim().rootPEM(), path, &err)
                    : WsClient::plain(sim->sim().pairPort(), path, &err);
    EXPECT_FALSE(c);
    // The error has to speak of the WebSocket opening, which tells a turned-down path from a port
    // that could not be reached.
    EXPECT_NE(err.find("WebSocket"), std::string::npos) << err;
  }
  // A query string after the path does not stop it from matching.
  EXPECT_TRUE(WsClient::plain(sim->sim().pairPort(), "/orders?x=1"));
}

TEST_F(SimTest, SaleStreamEndsAsTheBridgeExpectsAndCompletesTheReceipt) {
  auto link = operating();
  ASSERT_TRUE(link);
  // Two lines of 1000 kuruş make 2000, which the payments 1500 + 500 cover exactly. The last
  // argument tells the final-message rule to expect two payments, so op returns with four messages
  // and leaves the fifth for drain.
  auto sale = op(*link, "batch_sale", saleData(2, {1500, 500}), 2);
  ASSERT_TRUE(sale.final);
  // The bridge ends on the second payment; the terminal's "success" follows.
  auto rest = drain(*link, 200ms);
  ASSERT_EQ(rest.size(), 1u);
  sale.messages.push_back(rest[0]);

  std::vector<std::string> statuses;
  for (const auto& m : sale.messages) statuses.push_back(m.Status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"itemSuccess", "itemSuccess", "paymentSuccess", "paymentSuccess", "success"}));
  const std::string receipt = dataText(sale.messages[0], "receiptId");
  EXPECT_FALSE(receipt.empty());
  for (const auto& m : sale.messages) {
    EXPECT_EQ(m.Type, "batch_sale");
    EXPECT_EQ(dataText(m, "receiptId"), receipt);
  }
  EXPECT_EQ(dataInt(sale.messages[2], "amount"), 1500);
  EXPECT_EQ(dataInt(sale.messages[3], "amount"), 500);
  const auto& done = sale.messages[4];
  EXPECT_TRUE(isFinalSuccess(done));
  EXPECT_EQ(dataInt(done, "receiptNo"), 1);
  EXPECT_EQ(dataInt(done, "total"), 2000);
  EXPECT_EQ(dataText(done, "totalFmt"), "20,00");

  // IDLE shows that the completed sale left no receipt open, so the next one starts afresh with
  // its own id and number.
  auto status = op(*link, "receipt_status");
  ASSERT_TRUE(status.final);
  EXPECT_EQ(dataText(*status.final, "status"), "IDLE");

  // A sale without payments is paid at the terminal: one payment of the total.
  auto second = op(*link, "batch_sale", saleData(3, {}), 0);
  ASSERT_TRUE(second.final);
  ASSERT_EQ(second.messages.size(), 5u);
  EXPECT_EQ(second.messages[3].Status, "paymentSuccess");
  EXPECT_EQ(dataInt(second.messages[3], "amount"), 3000);
  EXPECT_EQ(dataInt(*second.final, "receiptNo"), 2);
  EXPECT_NE(dataText(*second.final, "receiptId"), receipt);
}

TEST_F(SimTest, LookupsAnswerWithTheirTables) {
  auto link = operating();
  ASSERT_TRUE(link);
  struct Case {
    const char* op;
    const char* nameKey;
  };
  // These answers are bare arrays, hence the empty key that makes dataArraySize count the root.
  // The name key is looked for in quotes, so that it matches as a whole JSON string and not as
  // part of a longer one.
  for (const Case& c : {Case{"get_vats", "rate"}, Case{"get_departments", "departmentNo"}, Case{"get_bank_list", "bankId"}}) {
    SCOPED_TRACE(c.op);
    auto r = op(*link, c.op);
    ASSERT_TRUE(r.final);
    EXPECT_EQ(r.final->Type, c.op);
    EXPECT_EQ(r.final->Status, "success");
    EXPECT_GE(dataArraySize(*r.final, ""), 4u);
    EXPECT_NE(r.final->Data.find(fmt::format("\"{}\"", c.nameKey)), std::string::npos) << r.final->Data;
  }
  // An unknown type still gets a final answer, an "error", so a caller need not wait for its
  // timeout.
  auto unknown = op(*link, "make_coffee");
  ASSERT_TRUE(unknown.final);
  EXPECT_EQ(unknown.final->Status, "error");
}

TEST_F(SimTest, ZReportClosesTheDayAndXReportDoesNot) {
  auto link = operating();
  ASSERT_TRUE(link);
  ASSERT_TRUE(op(*link, "batch_sale", saleData(1, {1000}), 1).final);
  ASSERT_TRUE(op(*link, "batch_sale", saleData(2, {2000}), 1).final);
  // op can return on the payment, before the sale's closing "success". Draining lets the last sale
  // finish before the reports count receipts, and keeps its messages out of their results.
  drain(*link, 100ms);

  auto x = op(*link, "x_report");
  auto z = op(*link, "z_report");
  auto z2 = op(*link, "z_report");
  // Asserted for all three first, because the checks below dereference `final`.
  for (const auto* r : {&x, &z, &z2}) ASSERT_TRUE(r->final);
  EXPECT_EQ(dataInt(*x.final, "zNo"), dataInt(*z.final, "zNo"));
  EXPECT_EQ(dataInt(*z.final, "receiptNo"), 2);
  EXPECT_NE(z.final->Data.find(R"("totalFmt":"30,00")"), std::string::npos) << z.final->Data;
  // Prices include VAT at 20 %: 1000 + 2000 = 3000 kuruş, and 3000 * 20 / 120 = 500, shown as
  // "5,00".
  EXPECT_NE(z.final->Data.find(R"("vatFmt":"5,00")"), std::string::npos) << z.final->Data;
  // The X report carried the number of the still open day; the first Z closed it, so the second
  // reports the next number with no receipts.
  EXPECT_EQ(dataInt(*z2.final, "zNo"), dataInt(*z.final, "zNo") + 1);
  EXPECT_EQ(dataInt(*z2.final, "receiptNo"), 0);
}

TEST_F(SimTest, OpenReceiptStates) {
  struct Case {
    const char* name;
    ReceiptSetup setup;
    std::size_t payments;
    const char* receiptError;
    const char* saleStatus;  // what a new sale gets
  };
  const Case cases[] = {
      {"unpaid", receipt(ReceiptKind::Unpaid, "R-OPEN", 2), 0, "NONE", "success"},
      {"paid", receipt(ReceiptKind::Paid, "R-PAID", 1), 1, "NONE", "itemError"},
      {"unprintable", receipt(ReceiptKind::Unprintable, "R-PRN", 1, 0, "KAĞIT YOK"), 0, "KAĞIT YOK", "itemError"},
  };
  auto link = operating();
  ASSERT_TRUE(link);
  // All cases share one link and one simulator, so each must bring the terminal back to IDLE
  // before the next sets its receipt.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->sim().setReceipt(c.setup);
    auto status = op(*link, "receipt_status");
    ASSERT_TRUE(status.final);
    EXPECT_EQ(dataText(*status.final, "status"), "OPEN");
    EXPECT_EQ(dataText(*status.final, "receiptId"), c.setup.receiptId);
    EXPECT_EQ(dataArraySize(*status.final, "items"), static_cast<std::size_t>(c.setup.items));
    EXPECT_EQ(dataArraySize(*status.final, "payments"), c.payments);
    EXPECT_EQ(dataText(*status.final, "receiptError"), c.receiptError);

    // The day cannot be closed while a receipt is open, whatever its kind.
    auto z = op(*link, "z_report");
    ASSERT_TRUE(z.final);
    EXPECT_EQ(z.final->Status, "error");

    // A sale lands on an unpaid receipt; on one with a payment or an error it
    // is refused with the text by which the bridge knows an old receipt.
    auto sale = op(*link, "batch_sale", saleData(1, {1000}), 1);
    ASSERT_TRUE(sale.final);
    EXPECT_EQ(sale.final->Status, c.saleStatus);
    // Accepted or refused, the sale's first message names the receipt already open, not a new one.
    EXPECT_EQ(dataText(sale.messages[0], "receiptId"), c.setup.receiptId);
    // Compared through string_view because == on two const char* would compare addresses. Only
    // refused sales need the cancel; the accepted one closes the receipt by completing it.
    if (std::string_view(c.saleStatus) == "itemError") {
      EXPECT_NE(text::toLowerUtf8(sale.final->Message).find("ödeme işlemi başladıktan sonra"), std::string::npos);
      auto cancel = op(*link, "cancel_receipt");
      ASSERT_TRUE(cancel.final);
      EXPECT_EQ(cancel.final->Status, "success");
    }
    drain(*link, 100ms);
    auto after = op(*link, "receipt_status");
    ASSERT_TRUE(after.final);
    EXPECT_EQ(dataText(*after.final, "status"), "IDLE");
  }
  // By now nothing is open, so there is nothing to cancel and the answer is an error.
  auto none = op(*link, "cancel_receipt");
  ASSERT_TRUE(none.final);
  EXPECT_EQ(none.final->Status, "error");
}

TEST_F(SimTest, ReceiptThatComesBackAfterCancelAndOneThatCompletesByItself) {
  auto link = operating();
  ASSERT_TRUE(link);
  ReceiptSetup r = receipt(ReceiptKind::Unpaid, "R-BACK", 1);
  // Allows one return after a cancel; fastOptions sets reopenAfter to 150 ms, so the status asked
  // for right after the cancel still reads IDLE.
  r.reopen = 1;
  sim->sim().setReceipt(r);
  ASSERT_EQ(op(*link, "cancel_receipt").final->Status, "success");
  EXPECT_EQ(dataText(*op(*link, "receipt_status").final, "status"), "IDLE");
  EXPECT_EQ(pollReceiptState(*link, "OPEN", 5s), "OPEN");
  // It came back once; the second cancel holds.
  ASSERT_EQ(op(*link, "cancel_receipt").final->Status, "success");
  // Polls for the state that must not come: 600 ms is four times reopenAfter, and with OPEN never
  // seen the result is the last state, IDLE.
  EXPECT_EQ(pollReceiptState(*link, "OPEN", 600ms), "IDLE");

  ReceiptSetup paid = receipt(ReceiptKind::Paid, "R-PRINTING", 1);
  paid.closeAfter = 200ms;
  sim->sim().setReceipt(paid);
  EXPECT_EQ(dataText(*op(*link, "receipt_status").final, "status"), "OPEN");
  EXPECT_EQ(pollReceiptState(*link, "IDLE", 5s), "IDLE");
  auto z = op(*link, "z_report");
  // The count of 1 is R-PRINTING alone; the cancelled R-BACK adds nothing to the day.
  EXPECT_EQ(dataInt(*z.final, "receiptNo"), 1);  // the terminal completed it
}

TEST_F(SimTest, RefusedPortsRefuseAndComeBackOnTheSamePort) {
  const uint16_t securePort = sim->sim().securePort(), pairPort = sim->sim().pairPort();
  // There is no reset to None between rounds, so each setting must replace the one before: in the
  // Pairing round the secure port, refused a moment ago, has to accept again.
  for (Refuse r : {Refuse::Secure, Refuse::Pairing, Refuse::All}) {
    SCOPED_TRACE(refuseName(r));
    sim->sim().setRefuse(r);
    std::string secureErr, pairErr;
    auto s = WsClient::secure(securePort, sim->sim().rootPEM(), "/ws", &secureErr);
    auto p = WsClient::plain(pairPort, "/orders", &pairErr);
    // Secure gives true/false, Pairing false/true and All true/true.
    const bool secureRefused = r != Refuse::Pairing, pairRefused = r != Refuse::Secure;
    EXPECT_EQ(s == nullptr, secureRefused);
    EXPECT_EQ(p == nullptr, pairRefused);
    if (secureRefused) {
      EXPECT_NE(secureErr.find("refused"), std::string::npos) << secureErr;
    }
    if (pairRefused) {
      EXPECT_NE(pairErr.find("refused"), std::string::npos) << pairErr;
    }
  }
  sim->sim().setRefuse(Refuse::None);
  EXPECT_EQ(sim->sim().securePort(), securePort);
  EXPECT_TRUE(operating());
  EXPECT_TRUE(WsClient::plain(pairPort));
}

TEST_F(SimTest, AnotherTerminalsCertificate) {
  // operating() still verifies against rootPEM(), so this leaf comes from the same root and passes
  // the chain check. Only the common name tells the two terminals apart.
  sim->sim().setIdentity(Identity::OtherLeaf);
  auto other = operating();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->peerCN(), sim->sim().otherIdentity());
  EXPECT_NE(sim->sim().otherIdentity(), sim->sim().identity());

  // Signed by a root the bridge never pinned: the chain check fails.
  sim->sim().setIdentity(Identity::OtherRoot);
  std::string err;
  EXPECT_FALSE(WsClient::secure(sim->sim().securePort(), sim->sim().rootPEM(), "/ws", &err));
  EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;

  // Each identity is checked on a link opened after the change, since a certificate is presented
  // during the TLS handshake.
  sim->sim().setIdentity(Identity::Primary);
  auto back = operating();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->peerCN(), kDefaultSerial);
}

TEST_F(SimTest, LeafWithoutCommonNameHasAnSpkiIdentity) {
  Options o = fastOptions();
  o.leafCN.reset();
  // Replaces the simulator that SetUp started. The macro is needed because a failed ASSERT inside
  // start() returns only from start(), not from the test.
  ASSERT_NO_FATAL_FAILURE(start(o));
  auto link = operating();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->peerCN(), "");
  // The identity is the digest of the key the server proved it holds.
  const std::string der = link->peerKeyDER();
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(der.data(), der.size(), md.data(), &n, EVP_sha256(), nullptr), 1);
  std::string expected = "spki:";
  // Eight digest bytes at two hex digits each, leading zeros kept, give 16 characters; with the
  // five of "spki:" that makes the 21 checked below.
  for (int i = 0; i < 8; ++i) expected += fmt::format("{:02x}", md[static_cast<std::size_t>(i)]);
  EXPECT_EQ(sim->sim().identity(), expected);
  EXPECT_EQ(sim->sim().identity().size(), 21u);
  EXPECT_TRUE(op(*link, "receipt_status").final);
}

}  // namespace
}  // namespace dravon::sim::testing
