// The lost-sale journal: how late messages find their sale and decide it,
// what a cancelled receipt decides, what pruning keeps, the outcome answer,
// and waiters on a real event loop. Time comes from a clock the test moves.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/coro.hpp"
#include "common/text.hpp"
#include "device/journal.hpp"
#include "device/messages.hpp"
#include "logging/log.hpp"

namespace dravon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using SysTime = std::chrono::system_clock::time_point;

// run_for returns as soon as the loop has no work left, so a passing test does not spend this
// time.
constexpr auto kGuard = 10s;  // a test that reaches it has hung
// The odd nanoseconds show whether a time keeps its full precision when it is written as text and
// parsed back.
const SysTime kT0 = SysTime{std::chrono::seconds{1'797'000'000}} + 123456789ns;

struct TestClock {
  SysTime now = kT0;
  lateJournal::Clock fn() {
    // The returned function reads this object through its pointer, so the clock must outlive the
    // journal it is given to and must not be moved. The tests declare it first for that reason.
    return [this] { return now; };
  }
};

// Captures the log for the life of the object; lines without date and time.
struct CapturedLog {
  std::vector<std::string> lines;
  CapturedLog() {
    logging::setTargets({[this](std::string_view l) {
      // Cuts the 20 characters of "2023/01/01 00:00:00 ": 10 for the date, 8 for the time and two
      // spaces. A line shorter than that would make substr throw.
      std::string s(l.substr(20));
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines.push_back(std::move(s));
    }});
  }
  // The installed target points at this object, so it has to be removed before the lines are
  // destroyed.
  ~CapturedLog() { logging::setTargets({}); }
};

wsResponse m(std::string type, std::string status, std::string message = "", std::string data = "") {
  return {std::move(type), std::move(status), std::move(message), std::move(data)};
}
// The id goes into the JSON unescaped, so it must not hold quotes or backslashes.
std::string rid(const std::string& id) { return R"({"receiptId":")" + id + R"("})"; }

void late(lateJournal& j, const wsResponse& x) { j.observe(x.Type, x.Status, x.Message, x.Data); }

// A pending sale with a known receipt id (or none).
void lose(lateJournal& j, const std::string& key, const std::string& receipt = "", int payments = 1) {
  std::vector<wsResponse> collected;
  // An itemSuccess names the receipt without counting as a payment, so the sale starts with none
  // paid.
  if (!receipt.empty()) collected.push_back(m("batch_sale", "itemSuccess", "", rid(receipt)));
  j.remember(key, payments, collected);
}

std::string outcomeOf(const lateJournal& j, const std::string& key) {
  auto e = j.outcome(key);
  // An unknown order gives "(none)" instead of a crash on an empty optional, and a failed
  // comparison shows it.
  return e ? std::string(outcomeText(e->Outcome)) : "(none)";
}

TEST(LateJournal, EachLateMessageDecidesAsTheOutcomeTableSays) {
  const std::string kSale = "cihaz geç gelen sonucu bildirdi: satış tamamlandı";
  const std::string kPayment = "cihaz geç gelen sonucu bildirdi: ödeme alındı";
  struct Row {
    const char* name;
    // paidBefore is the number of payments reported before the answer was lost; payments is how
    // many the sale needs.
    int payments, paidBefore;
    wsResponse msg;
    const char* outcome;
    std::string detail;
    int paid;
    // Two separate effects: recorded means the message is kept under the sale, fired means waiters
    // are woken. Messages of type payment are kept without waking anybody, and those of another
    // operation do neither.
    bool recorded, fired;
  } rows[] = {
      {"success without data", 1, 0, m("batch_sale", "success"), "paid", kSale, 0, true, true},
      {"success with null", 1, 0, m("batch_sale", "success", "", "null"), "paid", kSale, 0, true, true},
      {"success with true", 1, 0, m("batch_sale", "success", "", "true"), "paid", kSale, 0, true, true},
      {"success with an object", 1, 0, m("batch_sale", "success", "", R"({"x":1})"), "paid", kSale, 0, true, true},
      {"success with false", 1, 0, m("batch_sale", "success", "", "false"), "pending", "", 0, true, true},
      {"error", 1, 0, m("batch_sale", "error", "Fiş açılamadı"), "failed", "Fiş açılamadı", 0, true, true},
      {"itemError", 1, 0, m("batch_sale", "itemError", "KDV yok"), "failed", "KDV yok", 0, true, true},
      {"jsonError", 1, 0, m("batch_sale", "jsonError", "bozuk"), "failed", "bozuk", 0, true, true},
      {"receiptError", 1, 0, m("batch_sale", "receiptError", "kağıt"), "failed", "kağıt", 0, true, true},
      {"subTotalError", 1, 0, m("batch_sale", "subTotalError", "ara"), "failed", "ara", 0, true, true},
      {"paymentError mapped", 1, 0, m("batch_sale", "paymentError", "İşlem reddedildi"), "failed", "Kart reddedildi",
       0, true, true},
      {"paymentError empty", 1, 0, m("batch_sale", "paymentError"), "failed", "Kart ödemesi alınamadı", 0, true, true},
      {"last payment", 2, 1, m("batch_sale", "paymentSuccess"), "paid", kPayment, 2, true, true},
      {"first of two payments", 2, 0, m("batch_sale", "paymentSuccess"), "pending", "", 1, true, true},
      {"intermediate status", 1, 0, m("batch_sale", "itemSuccess"), "pending", "", 0, true, true},
      {"payment success", 1, 0, m("payment", "success"), "pending", "", 0, true, false},
      {"payment paymentSuccess", 1, 0, m("payment", "paymentSuccess"), "pending", "", 0, true, false},
      {"payment error", 1, 0, m("payment", "error", "x"), "pending", "", 0, true, false},
      {"other operation", 1, 0, m("get_vats", "success"), "pending", "", 0, false, false},
      {"empty type", 1, 0, m("", "success"), "pending", "", 0, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TestClock clock;
    lateJournal j(clock.fn());
    // These payments carry no index, so each counts by itself. In the "last payment" row one is
    // seen before and one arrives late: 2 of 2, hence paid.
    std::vector<wsResponse> collected(r.paidBefore, m("batch_sale", "paymentSuccess"));
    j.remember("A", r.payments, collected);
    // Taken before the message, because a change fires this signal and puts a new one in its
    // place. Asking afterwards would give the new, unfired one.
    auto signal = j.changeCh();
    // The gap tells the two times apart: the loss stays at kT0 while a decision is stamped 90
    // seconds later.
    clock.now += 90s;
    late(j, r.msg);

    auto e = j.outcome("A");
    ASSERT_TRUE(e);
    EXPECT_EQ(outcomeText(e->Outcome), r.outcome);
    EXPECT_EQ(e->Detail, r.detail);
    EXPECT_EQ(e->Paid, r.paid);
    EXPECT_EQ(e->LostAt, kT0);
    if (e->pending()) {
      // An entry has a decision time exactly when it is no longer pending.
      EXPECT_FALSE(e->DecidedAt);
    } else {
      EXPECT_EQ(e->DecidedAt, kT0 + 90s);
    }
    // An ASSERT, because the next check reads the first message and must not run on an empty list.
    ASSERT_EQ(e->Messages.size(), r.recorded ? 1u : 0u);
    if (r.recorded) {
      EXPECT_EQ(e->Messages[0].Status, r.msg.Status);
    }
    EXPECT_EQ(signal->fired(), r.fired);
    EXPECT_EQ(j.changeCh() != signal, r.fired) << "a fired signal is replaced by a fresh one";
    EXPECT_FALSE(j.changeCh()->fired());
  }
}

// The one table of what a terminal status does, read row by row: to a
// running sale (whether it ends it) and to a lost one (how it decides it,
// with and without a payment taken before).
TEST(SaleStatusTable, EveryRowMovesARunningAndALostSaleAsItSays) {
  for (const auto& rule : kSaleStatusRules) {
    SCOPED_TRACE(rule.word);
    // The message names R1, the receipt of both lost sales below, so it reaches them by receipt
    // and the outcome depends on the status alone.
    const wsResponse msg = m("batch_sale", std::string(rule.word), "x", rid("R1"));
    EXPECT_EQ(decodeSaleStatus(rule.word), rule.status);
    finalMessageRule running(2);
    EXPECT_EQ(running.apply(msg).has_value(), rule.endsSale) << "the engine ends a sale where the table says";
    // Success ends a sale as well, but it is no failure, so it is left out of the expected value.
    EXPECT_EQ(isFinalFailureStatus(rule.word), rule.endsSale && rule.status != saleStatus::Success);

    // Pending is the starting expectation for both sales; the switch changes it where the rule can
    // decide something.
    const char* fresh = "pending";
    const char* afterPayment = "pending";
    switch (rule.late) {
      case lateEffect::Record: break;
      // The sales need two payments. Without an earlier one this makes 1 of 2 and stays pending;
      // with one it makes 2 of 2 and is paid.
      case lateEffect::CountPayment: afterPayment = "paid"; break;
      // The data is an object here, not false, so the sale is paid whether or not a payment came
      // before.
      case lateEffect::PaidUnlessFalse: fresh = afterPayment = "paid"; break;
      // afterPayment stays pending: once money was taken, a failure reported by the terminal must
      // not declare the sale failed.
      case lateEffect::FailedUnlessMoneyTaken: fresh = "failed"; break;
    }
    lateJournal j;
    lose(j, "A", "R1", 2);
    late(j, msg);
    EXPECT_EQ(outcomeOf(j, "A"), fresh) << "no payment taken before";
    lateJournal paid;
    paid.remember("A", 2, {m("batch_sale", "itemSuccess", "", rid("R1")), m("batch_sale", "paymentSuccess", "", rid("R1"))});
    late(paid, msg);
    EXPECT_EQ(outcomeOf(paid, "A"), afterPayment) << "one of two payments taken before";
  }
  // A word missing from the table decodes to Other instead of being mistaken for a known status.
  EXPECT_EQ(decodeSaleStatus("somethingNew"), saleStatus::Other);
  for (auto o : {saleOutcome::Pending, saleOutcome::Paid, saleOutcome::Failed, saleOutcome::Cancelled})
    EXPECT_EQ(outcomeFromText(outcomeText(o)), o);
  EXPECT_FALSE(outcomeFromText("maybe"));
}

TEST(LateJournal, RememberCountsOnlyBatchSalePaymentsAndTakesTheNewestReceiptId) {
  lateJournal j;
  // Three of the five messages have type batch_sale and two of those report a payment. The
  // payments with an empty type and with type payment must not be counted.
  j.remember("A", 3,
             {m("batch_sale", "itemSuccess", "", rid("R1")), m("batch_sale", "paymentSuccess", "", rid("R5")),
              m("", "paymentSuccess"), m("payment", "paymentSuccess"), m("batch_sale", "paymentSuccess", "", "{}")});
  auto e = j.outcome("A");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Paid, 2) << "only type batch_sale counts";
  EXPECT_EQ(e->Payments, 3);
  // The last message has data without a receipt id and does not erase the one learnt before it, so
  // R5 from the second message stays.
  EXPECT_EQ(e->ReceiptID, "R5");
  EXPECT_EQ(outcomeText(e->Outcome), "pending");
  EXPECT_TRUE(e->Messages.empty()) << "the lost operation's own messages are not kept";
}

TEST(LateJournal, ReceiptIdOfMessageData) {
  struct Case {
    const char* data;
    const char* want;
  } cases[] = {
      {"", ""},
      {"null", ""},
      {"[]", ""},
      {R"("R1")", ""},
      {"{", ""},
      {R"({"receiptId":"R1"})", "R1"},
      {R"({"RECEIPTID":"R1","x":[1,2]})", "R1"},
      {R"({"receiptId":5})", ""},
      {R"({"receiptId":null})", ""},
      {R"({"receiptId":"R1","receiptid":"R2"})", "R2"},
      {R"({"receiptId":"R1","Receiptid":null})", "R1"},
      {R"({"other":{"receiptId":"R1"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // The member name is matched without regard to case and the last string value wins: R1
    // followed by R2 gives R2. A later null does not clear an id already found, a nested object is
    // not searched, and broken or non-object data gives an empty id.
    EXPECT_EQ(receiptIDOfMsg("batch_sale", "success", "", c.data), c.want);
  }
  EXPECT_EQ(receiptIDOf({}), "");
  // The newest message names no receipt, so the search falls back to the older one that does.
  EXPECT_EQ(receiptIDOf({m("x", "y", "", rid("R1")), m("x", "y", "", "{}")}), "R1");
}

TEST(LateJournal, LateMessagesFindTheirSaleOnlyByEvidenceThatNamesIt) {
  lateJournal j;
  lose(j, "A", "R1");
  lose(j, "B", "R2");
  auto count = [&](const char* key) { return j.outcome(key)->Messages.size(); };

  // Both sales are pending and both receipts are known, so the id alone decides where a message
  // goes.
  late(j, m("batch_sale", "itemSuccess", "", rid("R1")));
  EXPECT_EQ(count("A"), 1u) << "its own receipt, though not the newest";
  EXPECT_EQ(count("B"), 0u);

  // Neither sale lacks a receipt, so there is none that R9 could turn out to belong to.
  late(j, m("batch_sale", "success", "", rid("R9")));
  EXPECT_EQ(count("B"), 0u) << "another receipt than the pending sales': nobody's result";
  EXPECT_EQ(outcomeOf(j, "B"), "pending");
  late(j, m("batch_sale", "success"));
  // The one message counted is the itemSuccess from before; the unnamed success was put under
  // neither sale.
  EXPECT_EQ(count("A") + count("B"), 1u) << "no receipt named and two sales could own it: decides nothing";
  EXPECT_EQ(outcomeOf(j, "A"), "pending");
  EXPECT_EQ(outcomeOf(j, "B"), "pending");

  // No payment was seen for B, so an error is enough to fail it.
  late(j, m("batch_sale", "error", "x", rid("R2")));
  EXPECT_EQ(outcomeOf(j, "B"), "failed");
  late(j, m("batch_sale", "itemSuccess"));
  EXPECT_EQ(count("A"), 2u) << "B is decided: A is the one sale that could own it";
  EXPECT_EQ(j.outcome("A")->ReceiptID, "R1") << "a known receipt id is not replaced";

  late(j, m("batch_sale", "success", "", rid("R2")));
  // The error that decided B and this success. Messages are still matched by receipt after the
  // decision, which also keeps them away from A.
  EXPECT_EQ(count("B"), 2u) << "recorded under the decided sale of that receipt";
  EXPECT_EQ(outcomeOf(j, "B"), "failed") << "a decided outcome stays";
  EXPECT_EQ(outcomeOf(j, "A"), "pending");

  // An unknown receipt goes to a pending sale without one only when it is
  // the one such sale.
  lose(j, "C");
  // A is pending too but already has R1. C is the one pending sale without a receipt, so the
  // unknown R3 is taken as C's.
  late(j, m("batch_sale", "itemSuccess", "", rid("R3")));
  EXPECT_EQ(j.outcome("C")->ReceiptID, "R3") << "learnt from the late message";
  lose(j, "D");
  lose(j, "E");
  late(j, m("batch_sale", "success", "", rid("R4")));
  EXPECT_EQ(outcomeOf(j, "D"), "pending") << "two sales without a receipt: nobody's for certain";
  EXPECT_EQ(outcomeOf(j, "E"), "pending");
  EXPECT_NE(j.outcome("D")->Detail.find("hangi satışa ait olduğu bilinmiyor"), std::string::npos)
      << "the entry says why it still waits: " << j.outcome("D")->Detail;
  // The id learnt from the earlier message now names C, so D and E, still without a receipt, do
  // not make this one ambiguous.
  late(j, m("batch_sale", "success", "", rid("R3")));
  EXPECT_EQ(outcomeOf(j, "C"), "paid");

  // A receipt the bridge answered itself is no lost sale's.
  late(j, m("batch_sale", "error", "x", rid("R1")));
  EXPECT_EQ(outcomeOf(j, "A"), "failed");
  j.receiptSettled("R8");
  late(j, m("batch_sale", "paymentError", "", rid("R8")));
  EXPECT_EQ(outcomeOf(j, "E"), "pending") << "the rest of an answered sale";
  // With two candidates the id is learnt by neither D nor E, so the error that follows on R5 finds
  // no owner either.
  late(j, m("batch_sale", "itemSuccess", "", rid("R5")));
  late(j, m("batch_sale", "error", "x", rid("R5")));
  EXPECT_EQ(outcomeOf(j, "D"), "pending");
  EXPECT_EQ(outcomeOf(j, "E"), "pending");
}

TEST(LateJournal, DecidedOutcomeIsFinal) {
  TestClock clock;
  lateJournal j(clock.fn());
  lose(j, "A", "R1", 2);
  clock.now += 1s;
  // A closing success decides the sale as paid even though none of its two payments was reported.
  late(j, m("batch_sale", "success", "", rid("R1")));
  clock.now += 1s;
  auto signal = j.changeCh();
  // The first two name no receipt and no sale is pending that could own them, so they are kept
  // nowhere. The third carries R1 and is recorded under the decided sale.
  for (const auto& x : {m("batch_sale", "error", "later"), m("batch_sale", "paymentError", "red"),
                        m("batch_sale", "paymentSuccess", "", rid("R1"))})
    late(j, x);
  j.receiptCancelled("R1", cancelBy::Guard);
  auto e = j.outcome("A");
  EXPECT_EQ(e->Outcome, saleOutcome::Paid);
  EXPECT_EQ(e->Detail, "cihaz geç gelen sonucu bildirdi: satış tamamlandı");
  // The time of the first decision, not of the messages that came a second later.
  EXPECT_EQ(e->DecidedAt, kT0 + 1s);
  EXPECT_EQ(e->Messages.size(), 2u) << "found by receipt id: the two that carry it";
  EXPECT_EQ(e->Paid, 1) << "still counted";
  // A decided sale still fires the signal when something is added to it; here that is the counted
  // payment.
  EXPECT_TRUE(signal->fired());
}

TEST(LateJournal, SameOrderNumberTwiceAnswersTheNewer) {
  lateJournal j;
  lose(j, "A", "R1");
  // The second loss does not replace the first: both entries stay in the journal, and a lookup by
  // order number answers with the newer.
  lose(j, "A", "R2");
  EXPECT_EQ(j.outcome("A")->ReceiptID, "R2");
  // R1 names the older entry, so the error decides that one and leaves the answer for the order
  // number unchanged.
  late(j, m("batch_sale", "error", "x", rid("R1")));
  EXPECT_EQ(outcomeOf(j, "A"), "pending") << "the older one was decided";
  late(j, m("batch_sale", "success", "", rid("R2")));
  EXPECT_EQ(outcomeOf(j, "A"), "paid");
  EXPECT_FALSE(j.outcome("a")) << "order keys match exactly";
  EXPECT_FALSE(j.outcome("B"));
}

// Decides the one pending entry (a late success without a receipt id).
void settle(lateJournal& j) { late(j, m("batch_sale", "success")); }

TEST(LateJournal, PruneBoundsDecidedEntriesAndKeepsPendingOnesForADay) {
  TestClock clock;
  lateJournal j(clock.fn());
  lose(j, "pending-1");
  for (int i = 1; i <= 21; ++i) {
    // Each sale gets its own receipt, so its success goes to it and not to pending-1, which has
    // none.
    lose(j, "o" + std::to_string(i), "R" + std::to_string(i));
    late(j, m("batch_sale", "success", "", rid("R" + std::to_string(i))));
  }
  // Deciding a sale prunes nothing; pruning happens when a sale is lost.
  EXPECT_TRUE(j.outcome("o1")) << "21 decided entries fit until the next loss";
  // At this loss 21 entries are decided and the newest 20 are kept, which removes o1 and leaves o2
  // to o21.
  lose(j, "o22");
  EXPECT_FALSE(j.outcome("o1")) << "the oldest decided one is gone at the 22nd";
  for (int i = 2; i <= 21; ++i) EXPECT_TRUE(j.outcome("o" + std::to_string(i))) << i;
  EXPECT_EQ(outcomeOf(j, "pending-1"), "pending") << "a pending entry is never dropped by the count";

  TestClock c2;
  lateJournal aged(c2.fn());
  lose(aged, "decided");
  // The decision has to come before "old" is lost, or two sales could own the success and neither
  // would be decided.
  settle(aged);
  lose(aged, "old");  // stays pending
  c2.now += 29min + 59s;
  lose(aged, "x");
  EXPECT_TRUE(aged.outcome("decided")) << "younger than 30 minutes";
  // Exactly 30 minutes now: the bound itself already counts as too old.
  c2.now += 1s;
  lose(aged, "y");
  EXPECT_FALSE(aged.outcome("decided")) << "30 minutes old at the next loss";
  EXPECT_EQ(outcomeOf(aged, "old"), "pending") << "a pending entry outlives 30 minutes";
  // "old" is now 23 hours and 30 minutes old, still under a day. The hour added below makes it 24
  // hours 30 minutes.
  c2.now += 23h;
  lose(aged, "z");
  EXPECT_TRUE(aged.outcome("old"));
  c2.now += 1h;
  lose(aged, "w");
  EXPECT_FALSE(aged.outcome("old")) << "a day old at the next loss";

  TestClock c3;
  lateJournal quiet(c3.fn());
  lose(quiet, "A");
  settle(quiet);
  c3.now += 40min;
  EXPECT_EQ(outcomeOf(quiet, "A"), "paid") << "no sale lost since: nothing pruned";
}

TEST(LateJournal, ACancelDecidesOnlyTheSaleKnownToOwnTheReceipt) {
  struct Entry {
    const char* key;
    const char* receipt;
    int paid = 0;
    // Marks a sale that was still running when the program restarted.
    bool restored = false;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;  // oldest first, all pending
    const char* cancelled;
    // A cancel that names an unknown receipt, or none, is given to a pending sale only if it is
    // the one such sale without a receipt. A payment seen or a restart rules that sale out, since
    // its silence about a receipt then proves too little. A receipt that matches exactly cancels
    // even a sale with a payment.
    std::vector<const char*> want;  // outcome per entry
    bool fired;
  } cases[] = {
      {"its receipt", {{"A", "R1"}, {"B", "R2"}}, "R1", {"cancelled", "pending"}, true},
      {"its receipt, though a payment was seen", {{"A", "R1", 1}}, "R1", {"cancelled"}, true},
      {"unknown receipt, the one sale without one", {{"A", "R2"}, {"B", ""}}, "R1", {"pending", "cancelled"}, true},
      {"unknown receipt, the older sale is the one without", {{"A", ""}, {"B", "R2"}}, "R1", {"cancelled", "pending"},
       true},
      {"unknown receipt, two sales without one", {{"A", ""}, {"B", ""}}, "R1", {"pending", "pending"}, false},
      {"unknown receipt, its one candidate had a payment", {{"A", "", 1}}, "R1", {"pending"}, false},
      {"unknown receipt, its one candidate was running at a restart", {{"A", "", 0, true}}, "R1", {"pending"}, false},
      {"unnamed receipt, the one sale without one", {{"A", ""}, {"B", "R2"}}, "", {"cancelled", "pending"}, true},
      {"unnamed receipt, two sales without one", {{"A", ""}, {"B", ""}}, "", {"pending", "pending"}, false},
      {"nothing pending", {}, "R1", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lateJournal j;
    for (const auto& e : c.entries) {
      // lostEntry builds an entry without adding it to the journal, so the receipt, payments and
      // restart mark can be set before remember takes it.
      lostSale entry = j.lostEntry(e.key, 2, {});
      entry.ReceiptID = e.receipt;
      entry.Paid = e.paid;
      entry.Restored = e.restored;
      j.remember(std::move(entry));
    }
    auto signal = j.changeCh();
    j.receiptCancelled(c.cancelled, cancelBy::Guard);
    for (size_t i = 0; i < c.entries.size(); ++i) EXPECT_EQ(outcomeOf(j, c.entries[i].key), c.want[i]) << i;
    // A cancel that decides nothing must not wake the waiters.
    EXPECT_EQ(signal->fired(), c.fired);
  }

  // The cancelled receipt belongs to a sale already decided, or to one the
  // bridge answered itself: no other sale is taken for it.
  lateJournal j;
  lose(j, "A", "R1");
  late(j, m("batch_sale", "success", "", rid("R1")));
  lose(j, "B");
  // B is the one pending sale without a receipt and would be taken for an unknown id. R1 is known
  // as A's, which keeps B out of it.
  j.receiptCancelled("R1", cancelBy::Guard);
  EXPECT_EQ(outcomeOf(j, "A"), "paid");
  EXPECT_EQ(outcomeOf(j, "B"), "pending");
  j.receiptSettled("R7");  // a sale whose card was refused and whose clean-up failed
  j.receiptCancelled("R7", cancelBy::Guard);
  EXPECT_EQ(outcomeOf(j, "B"), "pending") << "R7 is known as the refused sale's";
  // A cancel without a receipt id has nothing that points to another sale, so the one candidate B
  // is decided.
  j.receiptCancelled("", cancelBy::Guard);
  EXPECT_EQ(outcomeOf(j, "B"), "cancelled");
  EXPECT_EQ(j.outcome("B")->Detail, "ödeme alınmamış bekleyen fiş yeni siparişten önce iptal edildi");
}

TEST(LateJournal, TheCancelDetailSaysWhoCancelledAndWhetherMoneyWasSeen) {
  struct Case {
    cancelBy by;
    int paid;
    const char* detail;
  } cases[] = {
      {cancelBy::Guard, 0, "ödeme alınmamış bekleyen fiş yeni siparişten önce iptal edildi"},
      {cancelBy::Operator, 0, "ödemesi görülmemiş fiş operatörün isteğiyle cihazda iptal edildi"},
      {cancelBy::Operator, 1, "fiş operatörün isteğiyle cihazda iptal edildi; alınmış 1 ödeme iade edilir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    lateJournal j;
    // Two payments are needed, so the row with one paid is still pending when the cancel arrives.
    lostSale e = j.lostEntry("A", 2, {});
    e.ReceiptID = "R1";
    e.Paid = c.paid;
    j.remember(std::move(e));
    j.receiptCancelled("R1", c.by);
    // The operator may cancel a receipt with money on it, and the text then gives the number of
    // payments to be refunded.
    EXPECT_EQ(j.outcome("A")->Detail, c.detail);
  }
}

TEST(LateJournal, KeptMessagesAreBoundedButStillDecide) {
  lateJournal j;
  lose(j, "A", "", 1);
  // 40 messages more than are kept. The success sent after them is not stored, yet it still has to
  // decide the sale.
  for (size_t i = 0; i < lateJournal::kMaxMessages + 40; ++i) late(j, m("batch_sale", "itemSuccess"));
  late(j, m("batch_sale", "success"));
  auto e = j.outcome("A");
  EXPECT_EQ(e->Messages.size(), lateJournal::kMaxMessages);
  EXPECT_EQ(outcomeText(e->Outcome), "paid");

  lose(j, "B");
  // A text of a third of the byte limit: two messages fit, the other three are not kept.
  const std::string big(lateJournal::kMaxMessageBytes / 3, 'x');
  for (int i = 0; i < 5; ++i) late(j, m("batch_sale", "itemSuccess", big));
  EXPECT_EQ(j.outcome("B")->Messages.size(), 2u) << "a third would pass the byte limit";
}

TEST(LateJournal, LogLines) {
  // Installed before the journal is used, so the line written by remember is captured too.
  CapturedLog log;
  TestClock clock;
  lateJournal j(clock.fn());
  // In the raw string \n is a JSON escape, so the decoded receipt id holds a real newline. The log
  // must show it as two characters again.
  j.remember("S-1", 2, {m("batch_sale", "paymentSuccess", "", R"({"receiptId":"R\n1"})")});
  // Names no receipt but S-1 is the one pending sale. One of its two payments was taken, so the
  // error leaves it pending and the log says why.
  late(j, m("batch_sale", "paymentError", "İşlem reddedildi"));
  // 80 characters are printed whole; the next line, with 81, is cut to 80 and gets an ellipsis.
  late(j, m("get_vats", "success", std::string(80, 'a')));
  late(j, m("get_vats", "success", std::string(81, 'b')));
  // Newlines in the type and the text are escaped, so a message cannot produce what looks like a
  // separate log line.
  late(j, m("x\ny", "ok", "line\n2023/01/01 00:00:00 [LATE] forged"));
  const std::vector<std::string> want = {
      "[LATE] sale \"S-1\" lost its answer (receipt R\\n1, 1/2 payment(s) seen) — watching for the late result",
      "[WSS] late batch_sale paymentError: İşlem reddedildi",
      "[LATE] sale \"S-1\" stays pending: 1/2 ödeme alındı, ardından cihaz hata bildirdi: Kart reddedildi — ödemeyi "
      "cihazdan kontrol edin",
      "[WSS] late get_vats success: " + std::string(80, 'a'),
      "[WSS] late get_vats success: " + std::string(80, 'b') + "…",
      "[WSS] late x\\ny ok: line\\n2023/01/01 00:00:00 [LATE] forged",
  };
  // The whole list is compared, so an additional line fails the test as well as a changed one.
  EXPECT_EQ(log.lines, want);
}

TEST(SaleOutcomeAnswer, UnknownOrderIsKnownFalseOnly) {
  // An unknown order gets this one member, not the full set with empty values.
  EXPECT_EQ(json::encode(saleOutcomeJSON(std::nullopt)), R"({"known":false})");
}

TEST(SaleOutcomeAnswer, AllMembersWithTimesNullsMessagesAndTheClosingFigures) {
  TestClock clock;
  lateJournal j(clock.fn());
  lose(j, "A<1>", "", 2);

  // The answer is encoded and parsed again, so the checks below see the JSON text a reader gets,
  // including member order and escapes.
  auto pending = json::parse(json::encode(saleOutcomeJSON(j.outcome("A<1>"))));
  ASSERT_TRUE(pending);
  const auto& p = pending->root();
  std::vector<std::string> names;
  for (const auto& [k, v] : p.members) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"closing", "decidedAt", "detail", "known", "lostAt", "messages",
                                             "orderNo", "outcome", "paidPayments", "payments", "receiptId"}));
  EXPECT_EQ(p.find("closing")->raw, "null");
  EXPECT_EQ(p.find("known")->raw, "true");
  // raw is the value as written in the JSON. The angle brackets are escaped there, while str would
  // give them decoded.
  EXPECT_EQ(p.find("orderNo")->raw, R"("A\u003c1\u003e")");
  EXPECT_EQ(p.find("outcome")->str, "pending");
  EXPECT_EQ(p.find("detail")->raw, R"("")");
  EXPECT_EQ(p.find("receiptId")->raw, R"("")");
  EXPECT_EQ(p.find("payments")->raw, "2");
  EXPECT_EQ(p.find("paidPayments")->raw, "0");
  EXPECT_EQ(p.find("decidedAt")->raw, "null");
  // No messages are written as null, not as an empty array.
  EXPECT_EQ(p.find("messages")->raw, "null");
  const std::string lostAt = p.find("lostAt")->str;
  EXPECT_NE(lostAt.find(".123456789"), std::string::npos) << lostAt;
  // Parsing the text back must give the same instant to the nanosecond, whatever time zone it is
  // written in.
  auto parsed = text::parseRfc3339(lostAt);
  ASSERT_TRUE(parsed) << lostAt;
  EXPECT_EQ(parsed->time, kT0);

  // .123456789 and .376543211 add up to exactly .500000000, which must be printed as .5.
  clock.now = kT0 + 2s + 376543211ns;  // decided at .5 past a whole second
  late(j, m("batch_sale", "itemSuccess", "", R"({ "receiptId" : "R1" })"));
  late(j, m("batch_sale", "paymentSuccess", "ok"));
  // Neither payment carries an index, so both count: 2 of 2 decides the sale as paid.
  late(j, m("batch_sale", "paymentSuccess"));
  auto decided = json::parse(json::encode(saleOutcomeJSON(j.outcome("A<1>"))));
  ASSERT_TRUE(decided);
  const auto& d = decided->root();
  EXPECT_EQ(d.find("outcome")->str, "paid");
  EXPECT_EQ(d.find("receiptId")->str, "R1");
  EXPECT_EQ(d.find("paidPayments")->raw, "2");
  // The data is embedded as JSON, not as a quoted string, and loses the spaces it arrived with. An
  // empty message or empty data leaves its member out.
  EXPECT_EQ(d.find("messages")->raw,
            R"([{"type":"batch_sale","status":"itemSuccess","data":{"receiptId":"R1"}},)"
            R"({"type":"batch_sale","status":"paymentSuccess","message":"ok"},)"
            R"({"type":"batch_sale","status":"paymentSuccess"}])");
  const std::string decidedAt = d.find("decidedAt")->str;
  EXPECT_EQ(decidedAt.find(".50000000"), std::string::npos) << "trailing zeros dropped: " << decidedAt;
  EXPECT_NE(decidedAt.find(".5"), std::string::npos) << decidedAt;
  auto dp = text::parseRfc3339(decidedAt);
  ASSERT_TRUE(dp) << decidedAt;
  EXPECT_EQ(dp->time, kT0 + 2s + 376543211ns);
  EXPECT_EQ(d.find("closing")->raw, "null") << "no closing message yet";

  // The terminal's closing success carries the printed receipt's figures;
  // one without all three integers gives none.
  late(j, m("batch_sale", "success", "", R"({"receiptId":"R1","receiptNo":"7","zNo":3,"total":1500})"));
  auto partial = json::parse(json::encode(saleOutcomeJSON(j.outcome("A<1>"))));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->root().find("closing")->raw, "null");
  // The sale was decided by its second payment. This later success changes no outcome but still
  // supplies the figures, because it is recorded under R1.
  late(j, m("batch_sale", "success", "", R"({"receiptId":"R1","receiptNo":7,"zNo":3,"total":1500})"));
  auto closed = json::parse(json::encode(saleOutcomeJSON(j.outcome("A<1>"))));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->root().find("closing")->raw, R"({"receiptNo":7,"total":1500,"zNo":3})");
}

// ------------------------------------------------------------- waiting

using testing::sleepFor;

// Serves as the result of a collect that has nothing to wait for.
asio::awaitable<void> nothing() { co_return; }

// Filled by a coroutine that runs inside the event loop, so it must outlive the run. If done is
// still false afterwards, the wait did not end.
struct WaitRun {
  std::optional<lostSale> result;
  bool done = false;
  int collects = 0;
  Steady::duration took{};
};

// Starts waitSaleOutcome for `key` on `io`; `onCollect` runs at every collect.
void startWait(asio::io_context& io, lateJournal& j, WaitRun& run, std::string key, Steady::duration wait,
               Steady::duration tick, std::function<void(int)> onCollect = {}) {
  // The journal and the run are held by reference and belong to the test. The key, the times and
  // the callback are copied, because the coroutine still uses them after startWait has returned.
  asio::co_spawn(io, [&, key, wait, tick, onCollect]() -> asio::awaitable<void> {
    auto t0 = Steady::now();
    run.result = co_await waitSaleOutcome(j, key, wait, [&run, onCollect]() -> asio::awaitable<void> {
      // Counted before the callback, so onCollect receives 1 at the first look.
      ++run.collects;
      if (onCollect) onCollect(run.collects);
      return nothing();
    }, tick);
    run.took = Steady::now() - t0;
    run.done = true;
  }, asio::detached);
}

TEST(WaitSaleOutcome, WaitersWakeOnTheChangeNotAtTheirDeadline) {
  asio::io_context io;
  lateJournal j;
  lose(j, "A");
  WaitRun first, second;
  // Ticks of an hour: only the change can end these waits before the guard.
  startWait(io, j, first, "A", 1h, 1h);
  // Both waiters wait on the same signal, so one change has to wake them both.
  startWait(io, j, second, "A", 1h, 1h);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Gives both waiters time to take their first look and go to sleep before the result arrives.
    co_await sleepFor(20ms);
    late(j, m("batch_sale", "success"));
  }, asio::detached);
  io.run_for(kGuard);
  for (auto* r : {&first, &second}) {
    ASSERT_TRUE(r->done);
    ASSERT_TRUE(r->result);
    EXPECT_EQ(outcomeText(r->result->Outcome), "paid");
    // An exact count: more than two looks would mean that a waiter polls instead of sleeping on
    // the signal.
    EXPECT_EQ(r->collects, 2) << "one look before the change, one after";
  }
}

TEST(WaitSaleOutcome, TickCollectsWhatNoSignalAnnounces) {
  asio::io_context io;
  lateJournal j;
  lose(j, "A");
  WaitRun run;
  // The late result waits in the link's queue until a collect drains it.
  startWait(io, j, run, "A", 1h, 5ms, [&](int n) {
    // The result is fed in from inside the third collect. The journal is read after the collect,
    // so the same round must already see it.
    if (n == 3) late(j, m("batch_sale", "error", "yok"));
  });
  io.run_for(kGuard);
  ASSERT_TRUE(run.done);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(outcomeText(run.result->Outcome), "failed");
  // The wait ends in the round that brought the result, without another tick.
  EXPECT_EQ(run.collects, 3);
}

TEST(WaitSaleOutcome, StillPendingAnswersAtTheDeadlineAndUnknownAtOnce) {
  asio::io_context io;
  lateJournal j;
  lose(j, "A");
  lose(j, "D", "R-D");
  // The receipt is named so that the success goes to D; without it A would be a candidate as well.
  late(j, m("batch_sale", "success", "", rid("R-D")));  // decides D
  WaitRun pending, unknown, decided, noWait;
  startWait(io, j, pending, "A", 60ms, 10ms);
  startWait(io, j, unknown, "nope", 1h, 1h);
  startWait(io, j, decided, "D", 1h, 1h);
  // A wait of zero still gives one look and answers with the state found, here pending.
  startWait(io, j, noWait, "A", 0s, 1h);
  io.run_for(kGuard);
  ASSERT_TRUE(pending.done && unknown.done && decided.done && noWait.done);
  ASSERT_TRUE(pending.result);
  EXPECT_EQ(outcomeText(pending.result->Outcome), "pending");
  // A lower bound, because timers may fire late but not early.
  EXPECT_GE(pending.took, 60ms);
  EXPECT_GE(pending.collects, 2) << "looked again on its ticks";
  EXPECT_FALSE(unknown.result);
  // One collect comes before the lookup even for an unknown order. After that there is nothing to
  // wait for, and the hour is not spent.
  EXPECT_EQ(unknown.collects, 1);
  EXPECT_EQ(outcomeText(decided.result->Outcome), "paid");
  EXPECT_EQ(decided.collects, 1);
  EXPECT_EQ(outcomeText(noWait.result->Outcome), "pending");
  EXPECT_EQ(noWait.collects, 1);
}

TEST(WaitSaleOutcome, SignalTakenBeforeAChangeIsAlreadyFiredWhenWaitedOn) {
  asio::io_context io;
  lateJournal j;
  lose(j, "A");
  auto taken = j.changeCh();
  EXPECT_EQ(j.changeCh(), taken) << "the same signal until something changes";
  // The change happens between taking the signal and waiting on it. A signal that forgot having
  // fired would leave the waiter asleep for its hour.
  late(j, m("batch_sale", "itemSuccess"));
  bool fired = false, done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The result is true when the signal fired. It is kept apart from done, so a wait that ended
    // without firing is told from one that never ended.
    fired = co_await taken->wait(1h);
    done = true;
  }, asio::detached);
  io.run_for(kGuard);
  EXPECT_TRUE(done);
  EXPECT_TRUE(fired);
}

// Money rules of the matching: each row is a lost sale, the late messages
// that follow, and the outcome they must leave.
TEST(LateJournal, LateMessagesNeverDecideMoreMoneyThanWasTaken) {
  auto pay = [](const char* receipt, int index) {
    // The doubled braces are how fmt writes a literal brace; the two placeholders take the receipt
    // and the payment index.
    return m("batch_sale", "paymentSuccess", "", fmt::format(R"({{"receiptId":"{}","paymentIndex":{}}})", receipt, index));
  };
  struct Case {
    const char* name;
    int payments;
    std::vector<wsResponse> collected;  // before the loss
    // The payment index tells a repeat from a new payment. With index 0 before the loss, a late
    // index 0 keeps the count at 1 of 2, and index 1 then makes it 2 of 2 and paid.
    std::vector<wsResponse> late;
    const char* outcome;
    int64_t paid;
    const char* detailStart;
  } cases[] = {
      {"a repeated payment index counts once", 2, {pay("R1", 0)}, {pay("R1", 0)}, "pending", 1, ""},
      {"the next index completes it", 2, {pay("R1", 0)}, {pay("R1", 0), pay("R1", 1)}, "paid", 2, "cihaz geç"},
      {"an error after a payment leaves it pending", 2, {pay("R1", 0)},
       {m("batch_sale", "paymentError", "İşlem reddedildi", rid("R1"))}, "pending", 1,
       "1/2 ödeme alındı, ardından cihaz hata bildirdi: Kart reddedildi"},
      {"an error before any payment fails it", 2, {m("batch_sale", "itemSuccess", "", rid("R1"))},
       {m("batch_sale", "paymentError", "İşlem reddedildi", rid("R1"))}, "failed", 0, "Kart reddedildi"},
      {"repeats in the lost operation count once too", 2, {pay("R1", 0), pay("R1", 0)}, {}, "pending", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lateJournal j;
    j.remember("A", c.payments, c.collected);
    for (const auto& x : c.late) late(j, x);
    auto e = j.outcome("A");
    ASSERT_TRUE(e);
    EXPECT_EQ(outcomeText(e->Outcome), c.outcome);
    EXPECT_EQ(e->Paid, c.paid);
    // rfind from position 0 tests for a prefix. An empty detailStart matches any text, so those
    // rows leave the detail unchecked.
    EXPECT_EQ(e->Detail.rfind(c.detailStart, 0), 0u) << e->Detail;
  }
}

TEST(LateJournal, TheClosingSuccessOfAnAnsweredSaleDecidesNothing) {
  // The closing message may name the answered sale's receipt or none; both forms must be
  // recognised.
  for (const char* closing : {"", R"({"receiptId":"R2"})"}) {
    SCOPED_TRACE(closing);
    lateJournal j;
    lose(j, "L-1");  // lost before any message: its receipt is unknown
    j.receiptSettled("R2");
    // Without this announcement a success that names no receipt would go to L-1, the one pending
    // sale.
    j.expectClosing("R2");
    late(j, m("batch_sale", "success", "", closing));
    EXPECT_EQ(outcomeOf(j, "L-1"), "pending");
    // The expectation is used up by the first success, so the same message a second time belongs
    // to L-1.
    late(j, m("batch_sale", "success"));
    EXPECT_EQ(outcomeOf(j, "L-1"), "paid") << "only the one closing message is the answered sale's";
  }
}

TEST(LateJournal, TheNewestOwnerOfAReceiptIdWinsAndAPairingForgetsAnsweredOnes) {
  lateJournal j;
  lose(j, "OLD", "R1");  // pending on R1, long ago
  // R1 now has two possible owners, and the later claim wins over the older pending one.
  j.receiptSettled("R1");  // since then, ids started again and a sale on R1 was answered
  late(j, m("batch_sale", "paymentError", "x", rid("R1")));
  EXPECT_EQ(outcomeOf(j, "OLD"), "pending") << "the message is the answered sale's";
  j.receiptSettled("R2");
  // Forgets the answered receipts but not the lost sales: OLD is still pending after it.
  j.forgetTerminal();  // a new pairing: the answered receipts were the other terminal's
  lose(j, "NEW");
  EXPECT_EQ(outcomeOf(j, "OLD"), "pending");
  // R2 is unknown again, and NEW is the one pending sale without a receipt. Had R2 still counted
  // as answered, this success would have decided nothing.
  late(j, m("batch_sale", "success", "", rid("R2")));
  EXPECT_EQ(outcomeOf(j, "NEW"), "paid") << "R2 no longer known as an answered sale's";
}

TEST(LateJournal, TheClosingMessageIsExpectedForItsWindowOnly) {
  TestClock clock;
  lateJournal j(clock.fn());
  lose(j, "L-1");
  j.expectClosing("R2");
  // Exactly the length of the window, at which the expectation has already ended.
  clock.now += lateJournal::kClosingWindow;
  late(j, m("batch_sale", "success"));
  EXPECT_EQ(outcomeOf(j, "L-1"), "paid") << "past the window a success is no longer taken for the answered sale's";
}

TEST(LateJournal, APendingSaleAgesInRunningTimeAndADecidedOneOnTheWallClock) {
  TestClock clock;
  lateJournal j(clock.fn());
  auto restored = [&](const char* key, saleOutcome o, std::chrono::nanoseconds ranFor, std::chrono::hours wallAge) {
    lostSale e = j.lostEntry(key, 1, {});
    e.Outcome = o;
    // How long the entry has been pending while the program ran, as carried over from before the
    // restart. The wall clock age is passed to restore separately.
    e.PendingFor = ranFor;
    j.restore(std::move(e), wallAge);
  };
  // The PC was off for two days, or its clock moved: only running time counts.
  restored("young", saleOutcome::Pending, 23h, std::chrono::hours(48));
  // The opposite mix: one hour by the wall clock but the full 24 hours of running time, so it
  // goes.
  restored("old", saleOutcome::Pending, 24h, std::chrono::hours(1));
  restored("decided", saleOutcome::Paid, 0h, std::chrono::hours(1));
  j.prune();
  EXPECT_TRUE(j.outcome("young")) << "two days of wall clock, 23 hours of running time";
  EXPECT_FALSE(j.outcome("old"));
  EXPECT_FALSE(j.outcome("decided")) << "a decided entry keeps its 30 minutes of wall clock";
  // Of the pending entries only "young" is left, and the test clock has not moved, so its restored
  // 23 hours come back unchanged.
  EXPECT_EQ(j.oldestPendingAge(), std::chrono::steady_clock::duration(23h));
}

TEST(LateJournal, ASettledReceiptNeverHidesTheLostSaleOnIt) {
  lateJournal j;
  j.receiptSettled("R1");
  // The loss comes after the settled receipt here, so A is the newest owner of R1 and the success
  // is A's.
  lose(j, "A", "R1");
  late(j, m("batch_sale", "success", "", rid("R1")));
  EXPECT_EQ(outcomeOf(j, "A"), "paid");
  EXPECT_TRUE(j.ownedReceipt("R1"));
  // R9 was neither settled nor lost, so it has no owner.
  EXPECT_FALSE(j.ownedReceipt("R9"));
}

// The journal's writes: what can decide money (a decision, a payment
// counted, a receipt learnt) at once; messages kept at the next flush; a
// pending entry's age at least every kAgeSaveGap.
TEST(LateJournal, EvidenceIsWrittenAtOnceAndTheRestAtTheNextFlush) {
  struct Recorder : journalStore {
    std::vector<std::string> saved;
    std::vector<std::string> dropped;
    void save(const lostSale& e) override {
      // One short text per write, as order:outcome:paid:receipt, so a check compares the whole
      // state that was saved.
      saved.push_back(fmt::format("{}:{}:{}:{}", e.OrderNo, outcomeText(e.Outcome), e.Paid, e.ReceiptID));
    }
    void drop(const std::vector<std::string>& keys) override { dropped.insert(dropped.end(), keys.begin(), keys.end()); }
  } rec;
  TestClock clock;
  lateJournal j(clock.fn());
  j.setStore(&rec);
  lostSale e = j.lostEntry("A", 3, {});
  // The key under which the entry's record is kept in the store.
  e.RecordKey = "k-A";
  EXPECT_TRUE(j.remember(e).empty());
  EXPECT_TRUE(rec.saved.empty()) << "the caller writes a new entry with its sale's end";
  // The data has an index but no receipt id, so the saved text ends in an empty receipt.
  late(j, m("batch_sale", "paymentSuccess", "", R"({"paymentIndex":0})"));
  EXPECT_EQ(rec.saved, std::vector<std::string>{"A:pending:1:"}) << "a payment counted is written at once";
  late(j, m("batch_sale", "itemSuccess"));
  EXPECT_EQ(rec.saved.size(), 1u) << "a message that decides nothing waits";
  j.flushDirty();
  EXPECT_EQ(rec.saved.size(), 2u) << "and is written at the next flush";
  // A is the one pending sale without a receipt, so it learns R1 from this message. That write
  // also covers the messages kept so far, which leaves the next flush nothing to do.
  late(j, m("batch_sale", "itemSuccess", "", rid("R1")));
  EXPECT_EQ(rec.saved.back(), "A:pending:1:R1") << "a receipt learnt is written at once";
  j.flushDirty();
  EXPECT_EQ(rec.saved.size(), 3u) << "nothing waited";
  // No message arrives in between; the time that has passed is the sole reason for the fourth
  // write.
  clock.now += lateJournal::kAgeSaveGap;
  j.flushDirty();
  EXPECT_EQ(rec.saved.size(), 4u) << "a pending entry's age is written again";
  late(j, m("batch_sale", "paymentSuccess", "", R"({"receiptId":"R1","paymentIndex":1})"));
  // Indexes 0, 1 and 2 make 3 of 3, so this payment decides the sale and the saved text must
  // already say paid.
  late(j, m("batch_sale", "paymentSuccess", "", R"({"receiptId":"R1","paymentIndex":2})"));
  EXPECT_EQ(rec.saved.back(), "A:paid:3:R1") << "a decision is written before anybody can read it";
}

}  // namespace
}  // namespace dravon
