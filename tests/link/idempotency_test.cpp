// Sales under an idempotency key, against the simulator over real sockets:
// a repeat gets the first answer byte for byte and sends nothing, after the
// order number's memory has passed and after a restart on the same store
// file; the same key with another body, a repeat while the first waits at
// the terminal, answers that are not kept, a lost first sale, and keys that
// are not keys.
#include <atomic>
#include <future>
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

// The bridge on a store file of its own, started again on demand.
class Idempotency : public ::testing::Test {
 protected:
  void start(StoreSettings settings = {}) {
    bridge.emplace(saleTimings(), settings, dir.file("store.db"));
    api.emplace(*bridge);
  }
  void stop() {
    api.reset();
    bridge.reset();
  }
  void pair() { ASSERT_TRUE(bridge->pairReady(sim.sim())); }
  HttpReply sell(const std::string& key, const std::string& body) {
    return api->call("POST", "/api/sale", body, {{"Idempotency-Key", key}});
  }
  int sales() {
    int n = 0;
    for (const auto& r : sim->received()) n += r.type == "batch_sale";
    return n;
  }
  // Whether the bridge still answers the order number from its own memory.
  bool orderRemembered(const std::string& body) {
    auto raw = parsed(HttpReply{200, {}, body});
    auto sale = decodeSale(std::string(raw.root().find("data")->raw));
    const std::string key = saleKey(*sale);
    return bridge->call([&] { return bridge->dc().recentSale(key).has_value(); });
  }
  static void expectReplay(const HttpReply& again, const HttpReply& first) {
    EXPECT_EQ(again.status, first.status);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("idempotent-replayed"), "true");
  }

  LogCapture logs;
  SimRunner sim{saleSimOptions()};
  TempDir dir;
  std::optional<BridgeLoop> bridge;
  std::optional<ApiServer> api;
};

}  // namespace

TEST_F(Idempotency, ARepeatGetsTheFirstAnswerPastTheOrderMemoryAndAfterARestartAndSendsNothing) {
  struct Case {
    const char* name;
    std::optional<sim::Behaviour> terminal;  // none: the simulator's normal sale
    int status;
    const char* code;
  } cases[] = {
      {"paid", std::nullopt, 200, "<absent>"},
      {"declined", reply("batch_sale", {item("R-D"), refused("R-D", 0)}), 502, "DRAVON_PAYMENT_FAILED"},
  };
  start();
  pair();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = fmt::format("till-1/attempt-{}", ++n), body = sale(fmt::format("K-{}", n));
    if (c.terminal) sim->next(*c.terminal);
    const int before = sales();
    auto first = sell(key, body);
    EXPECT_EQ(first.status, c.status) << first.body;
    EXPECT_EQ(member(first, "code"), c.code);
    EXPECT_EQ(first.header("idempotent-replayed"), "");
    EXPECT_EQ(sales(), before + 1);
    // Past the order number's memory (shortened in these timings), only the
    // key recognises the repeat.
    ASSERT_TRUE(waitUntil([&] { return !orderRemembered(body); }));
    expectReplay(sell(key, body), first);
    stop();
    start();
    expectReplay(sell(key, body), first);
    EXPECT_EQ(sales(), before + 1) << "nothing reached the terminal again";
  }
}

TEST_F(Idempotency, AnAnswerFromTheOrderMemoryIsKeptUnderTheKey) {
  start();
  pair();
  const std::string body = sale("M-1");
  ASSERT_EQ(api->call("POST", "/api/sale", body).status, 200);
  auto remembered = sell("k-m", body);
  EXPECT_EQ(remembered.status, 200) << remembered.body;
  ASSERT_TRUE(waitUntil([&] { return !orderRemembered(body); }));
  expectReplay(sell("k-m", body), remembered);
  EXPECT_EQ(sales(), 1);
}

TEST_F(Idempotency, TheSameKeyWithAnotherBodyIsRefusedAndBlocksNoOtherKey) {
  start();
  pair();
  ASSERT_EQ(sell("k-1", sale("B-1")).status, 200);
  const int before = sales();
  auto reused = sell("k-1", sale("B-2"));
  EXPECT_EQ(reused.status, 422) << reused.body;
  EXPECT_EQ(member(reused, "code"), "DRAVON_IDEMPOTENCY_KEY_REUSED");
  EXPECT_EQ(member(reused, "retryable"), "false");
  EXPECT_EQ(sales(), before);
  auto other = sell("k-2", sale("B-2"));
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(sales(), before + 1);
}

TEST_F(Idempotency, ARepeatWhileTheFirstWaitsAtTheTerminalIsToldToComeBack) {
  start();
  pair();
  sim::Behaviour slow = act("batch_sale", sim::Action::Silence, 1);
  slow.pause = 600ms;
  sim->next(slow);
  const std::string body = sale("P-1");
  auto running = std::async(std::launch::async, [&] { return sell("k-p", body); });
  ASSERT_TRUE(waitUntil([&] { return sales() == 1; }));
  auto early = sell("k-p", body);
  EXPECT_EQ(early.status, 409) << early.body;
  EXPECT_EQ(member(early, "code"), "DRAVON_IDEMPOTENCY_KEY_IN_PROGRESS");
  EXPECT_EQ(member(early, "retryable"), "true");
  auto first = running.get();
  EXPECT_EQ(first.status, 200) << first.body;
  expectReplay(sell("k-p", body), first);
  EXPECT_EQ(sales(), 1);
}

TEST_F(Idempotency, AnAnswerGivenBeforeTheTerminalSawTheSaleIsNotKept) {
  start();
  auto unpaired = sell("k-n", sale("N-1"));
  EXPECT_EQ(member(unpaired, "code"), "DRAVON_NOT_PAIRED") << unpaired.body;
  pair();
  auto sold = sell("k-n", sale("N-1"));
  EXPECT_EQ(sold.status, 200) << sold.body;
  EXPECT_EQ(sold.header("idempotent-replayed"), "");
  EXPECT_EQ(sales(), 1);
}

TEST_F(Idempotency, ASaleRefusedBecauseTheStoreWouldNotWriteIsNotKept) {
  std::atomic<bool> failing{false};
  StoreSettings settings;
  settings.failFileOp = [&failing](const kv::FileOp&) { return failing.load(); };
  start(settings);
  pair();
  // The first link pins the terminal's identity in the store: let it be
  // written before the store starts refusing.
  ASSERT_TRUE(waitUntil([&] { return bridge->call([&] { return bridge->dc().snapshot().up; }); }));
  failing = true;
  EXPECT_EQ(member(sell("k-s", sale("S-1")), "code"), "DRAVON_STORE_UNAVAILABLE");
  failing = false;
  auto sold = sell("k-s", sale("S-1"));
  EXPECT_EQ(sold.status, 200) << sold.body;
  EXPECT_EQ(sales(), 1);
}

TEST_F(Idempotency, ALostFirstSaleAnswersItsRepeatLikeAResendEvenWithoutAnOrderNumber) {
  start();
  pair();
  for (const char* order : {"L-1", ""}) {
    SCOPED_TRACE(*order ? "with an order number" : "without one");
    const std::string key = fmt::format("k-lost-{}", order);
    sim->next(act("batch_sale", sim::Action::Close, 0));
    EXPECT_EQ(member(sell(key, sale(order)), "code"), "DRAVON_TIMEOUT");
    const int before = sales();
    auto again = sell(key, sale(order));
    EXPECT_EQ(member(again, "code"), "DRAVON_SALE_PENDING") << again.body;
    stop();
    start();
    EXPECT_EQ(member(sell(key, sale(order)), "code"), "DRAVON_SALE_PENDING");
    EXPECT_EQ(sales(), before);
  }
}

// A lost sale the terminal later reported paid leaves the journal after
// half an hour, but its key keeps answering for the key's day, from its
// record, across restarts; and the order's outcome still says paid.
TEST_F(Idempotency, ALostSaleReportedPaidAnswersItsKeyAfterItLeavesTheJournal) {
  start();
  pair();
  sim::Behaviour silent = act("batch_sale", sim::Action::Silence, 1);
  silent.pause = 3s;  // longer than the bridge waits: the rest arrives late
  sim->next(silent);
  const std::string body = sale("K-1");
  ASSERT_EQ(member(sell("till-1/K-1", body), "code"), "DRAVON_TIMEOUT");
  auto decided = api->call("GET", "/api/sale-outcome?orderNo=K-1&wait=10");
  ASSERT_EQ(member(decided, "outcome"), "paid") << decided.body;
  stop();
  {
    // Half an hour and a minute pass (the journal keeps decided sales 30 min).
    Store store = NewStore(dir.file("store.db"), {});
    device::saleLedger ledger(&store);
    auto records = store.Records(device::kSalesBucket);
    ASSERT_TRUE(records);
    int moved = 0;
    for (const auto& [key, bytes] : *records) {
      auto rec = device::decodeSaleRecord(bytes);
      ASSERT_TRUE(rec) << key;
      auto* entry = std::get_if<lostSale>(&*rec);
      if (!entry || entry->OrderNo != "K-1") continue;
      entry->RecordKey = key;
      entry->LostAt -= 31min;
      *entry->DecidedAt -= 31min;
      ledger.save(*entry);
      ++moved;
    }
    ASSERT_EQ(moved, 1);
    store.Close();
  }
  const int before = sales();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "after the journal let it go" : "after another restart");
    start();
    EXPECT_EQ(bridge->call([&] { return bridge->dc().journal().outcome("K-1").has_value(); }), false)
        << "no longer in the journal";
    auto again = sell("till-1/K-1", body);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(member(again, "fromJournal"), "true") << again.body;
    EXPECT_EQ(member(again, "outcome"), "paid");
    auto outcome = api->call("GET", "/api/sale-outcome?orderNo=K-1");
    EXPECT_EQ(member(outcome, "outcome"), "paid") << outcome.body;
    EXPECT_NE(member(outcome, "lostAt"), "null") << "it was lost, and says so";
    stop();
  }
  EXPECT_EQ(sales(), before) << "the terminal never saw the order again";
}

TEST_F(Idempotency, AKeyThatIsNotOneIsRefusedBeforeAnythingIsSent) {
  start();
  pair();
  struct Case {
    const char* name;
    std::string key;
    bool byParser;  // the HTTP parser refuses the field before the sale sees it
  } cases[] = {
      {"empty", "", false},
      {"256 characters", std::string(256, 'k'), false},
      {"a space", "two words", false},
      {"UTF-8", "caf\xc3\xa9", false},
      {"DEL", "a\x7f", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sell(c.key, sale("M-1"));
    EXPECT_EQ(r.status, 400) << r.body;
    if (!c.byParser) EXPECT_NE(member(r, "error").find("Idempotency-Key"), std::string::npos) << r.body;
  }
  HttpClient twice(api->port());
  auto doubled = twice.raw(
      "POST /api/sale HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k3y\r\nIdempotency-Key: a\r\n"
      "Idempotency-Key: b\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(sale("M-1").size()) + "\r\n\r\n" + sale("M-1"));
  EXPECT_EQ(doubled.status, 400) << doubled.body;
  EXPECT_EQ(sales(), 0);
  EXPECT_EQ(sell(std::string(255, 'k'), sale("M-1")).status, 200) << "255 characters are a key";
}
