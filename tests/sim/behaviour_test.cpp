// Scripted behaviours, each once, over real links: what the bridge would
// read, where the link ends, and what reaches the next link.
#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace dravon::sim::testing {
namespace {

const std::string kUndecodable = "<undecodable>";

Behaviour make(Action a, int after = -1) {
  Behaviour b;
  b.action = a;
  b.after = after;
  return b;
}

// Statuses of `n` messages (kUndecodable for a frame the bridge cannot
// decode), read with a deadline.
std::vector<std::string> statuses(WsClient& c, std::size_t n) {
  std::vector<std::string> out;
  while (out.size() < n) {
    auto text = c.next(5s);
    if (!text) break;
    auto m = decodeWsResponse(*text);
    out.push_back(m ? m->Status : kUndecodable);
  }
  return out;
}

TEST_F(SimTest, OperatingLinkBehaviours) {
  Behaviour closeFrame = make(Action::Close);
  closeFrame.closeFrame = true;
  Behaviour burst = make(Action::Burst);
  burst.count = 70;
  Behaviour failing = make(Action::Fail, 1);
  failing.status = "itemError";
  failing.message = "Ürün bulunamadı";
  Behaviour declined = make(Action::PaymentError);
  declined.paid = 1;
  declined.message = "Yetersiz bakiye";
  Behaviour silentCut = make(Action::Silence, 1);
  silentCut.pause = 50ms;
  silentCut.thenCut = true;
  Behaviour reply = make(Action::Reply);
  reply.frames = {R"({"type":"batch_sale","status":"success","message":"tamam","data":true})", "not json"};

  struct Case {
    const char* name;
    Behaviour b;
    std::vector<std::string> expect;  // statuses, in order
    bool ends;
    int closeCode;
  };
  std::vector<std::string> burstExpect = {"itemSuccess", "paymentSuccess", "paymentSuccess", "success"};
  burstExpect.insert(burstExpect.end(), 70, "info");
  const Case cases[] = {
      {"close", make(Action::Close, 1), {"itemSuccess"}, true, 0},
      {"close frame", closeFrame, {}, true, 1000},
      {"silence then cut", silentCut, {"itemSuccess", "paymentSuccess", "paymentSuccess", "success"}, true, 0},
      {"garbage", make(Action::Garbage, 1), {"itemSuccess", kUndecodable}, false, 0},
      {"burst", burst, burstExpect, false, 0},
      {"fail", failing, {"itemSuccess", "itemError"}, false, 0},
      {"paymentError", declined, {"itemSuccess", "paymentSuccess", "paymentError"}, false, 0},
      {"reply", reply, {"success", kUndecodable}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->sim().reset();
    auto link = operating();
    ASSERT_TRUE(link);
    ASSERT_TRUE(sim->sim().next(c.b));
    ASSERT_TRUE(link->send(encodeRequest("batch_sale", saleData(1, {600, 400}))));
    EXPECT_EQ(statuses(*link, c.expect.size()), c.expect);
    if (c.ends) {
      EXPECT_TRUE(link->ended(5s));
      EXPECT_EQ(link->closeCode(), c.closeCode);
    } else {
      EXPECT_FALSE(link->next(150ms)) << "more messages than the behaviour sends";
    }
    // What a closed link lost stays lost: a new link answers its own request first.
    auto fresh = operating();
    ASSERT_TRUE(fresh);
    auto status = op(*fresh, "receipt_status");
    ASSERT_TRUE(status.final);
    EXPECT_EQ(status.messages.size(), 1u);
  }
}

TEST_F(SimTest, SilenceHoldsTheRestBack) {
  auto link = operating();
  ASSERT_TRUE(link);
  ASSERT_TRUE(sim->sim().next(make(Action::Silence, 1)));  // the fixture's silence: 600 ms
  ASSERT_TRUE(link->send(encodeRequest("batch_sale", saleData(1, {1000}))));
  EXPECT_EQ(statuses(*link, 1), std::vector<std::string>{"itemSuccess"});
  EXPECT_FALSE(link->next(250ms)) << "the silence was not kept";
  EXPECT_EQ(statuses(*link, 2), (std::vector<std::string>{"paymentSuccess", "success"}));
}

TEST_F(SimTest, DroppedLinkDeliversTheRestOnTheNextLink) {
  auto link = operating();
  ASSERT_TRUE(link);
  ASSERT_TRUE(sim->sim().next(make(Action::Drop, 1)));
  auto sale = op(*link, "batch_sale", saleData(1, {1000}), 1);
  ASSERT_EQ(sale.messages.size(), 1u);
  EXPECT_EQ(sale.messages[0].Status, "itemSuccess");
  EXPECT_TRUE(link->ended(5s));
  EXPECT_EQ(link->closeCode(), 0);

  // The receipt stayed open with its line while the link was down.
  auto next = operating();
  ASSERT_TRUE(next);
  auto late = drain(*next, 500ms, 2);
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[0].Status, "paymentSuccess");
  EXPECT_EQ(late[1].Status, "success");
  EXPECT_EQ(dataText(late[1], "receiptId"), dataText(sale.messages[0], "receiptId"));
  EXPECT_EQ(dataInt(late[1], "total"), 1000);
}

TEST_F(SimTest, BehavioursMatchTheirOperationAndCount) {
  Behaviour b = make(Action::Fail);
  b.op = "batch_sale";
  b.times = 2;
  ASSERT_TRUE(sim->sim().next(b));
  Behaviour pairing = make(Action::Fail);
  pairing.op = "pair";
  ASSERT_TRUE(sim->sim().next(pairing));
  auto link = operating();
  ASSERT_TRUE(link);
  EXPECT_EQ(op(*link, "receipt_status").final->Status, "success");
  EXPECT_EQ(op(*link, "batch_sale", saleData(1, {1000}), 1).final->Status, "error");
  EXPECT_EQ(op(*link, "batch_sale", saleData(1, {1000}), 1).final->Status, "error");
  EXPECT_EQ(op(*link, "batch_sale", saleData(1, {1000}), 1).final->Status, "success");
  drain(*link, 100ms);
  // The pairing behaviour waited for a pairing.
  const auto refused = pair();
  EXPECT_EQ(refused.answer.Status, "error");
  EXPECT_EQ(refused.answer.Message, "Eşleşme reddedildi");
  EXPECT_EQ(pair().answer.Status, "success");
}

TEST_F(SimTest, PairingBehaviours) {
  Behaviour refuse = make(Action::Reply);
  refuse.frames = {R"({"type":"pair","status":"success","message":"","data":{"success":false}})"};
  Behaviour closeFrame = make(Action::Close);
  closeFrame.closeFrame = true;
  struct Case {
    const char* name;
    Behaviour b;
    std::vector<std::string> expect;
    bool ends;
    int closeCode;
  };
  const Case cases[] = {
      {"refused in the data", refuse, {"success"}, false, 0},
      {"closed without answer", make(Action::Close), {}, true, 0},
      {"closed with a close frame", closeFrame, {}, true, 1000},
      {"garbage", make(Action::Garbage), {kUndecodable}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Behaviour b = c.b;
    b.op = "pair";
    ASSERT_TRUE(sim->sim().next(b));
    auto link = WsClient::plain(sim->sim().pairPort());
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->send(encodePairRequest(pairRequest{"pair", {"orbek-proxy", "00:11:22:33:44:55"}})));
    EXPECT_EQ(statuses(*link, c.expect.size()), c.expect);
    if (c.ends) {
      EXPECT_TRUE(link->ended(5s));
      EXPECT_EQ(link->closeCode(), c.closeCode);
    }
  }
  EXPECT_EQ(sim->sim().counters().pairings, 0u);

  // A silent pairing answers only after the silence.
  Behaviour silent = make(Action::Silence);
  silent.op = "pair";
  silent.pause = 500ms;
  ASSERT_TRUE(sim->sim().next(silent));
  auto link = WsClient::plain(sim->sim().pairPort());
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->send(encodePairRequest(pairRequest{"pair", {"orbek-proxy", "00:11:22:33:44:55"}})));
  EXPECT_FALSE(link->next(200ms));
  EXPECT_EQ(statuses(*link, 1), std::vector<std::string>{"success"});
}

}  // namespace
}  // namespace dravon::sim::testing
