// Health polling against the simulator: every caller shares one probe of the
// terminal, so pollers neither flood the terminal with receipt_status nor
// queue ahead of a sale.
#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "link/sale_fixture.hpp"

using namespace dravon;
using namespace dravon::testing;
using namespace std::chrono_literals;

namespace {

using HealthPolling = SaleFixture;

// Runs `health` (one /api/health call) from `threads` threads at once,
// `each` times per thread or until `stop`; the number of answers that said
// "connected": true.
int pollTogether(const std::function<HttpReply()>& health, int threads, int each, std::atomic<bool>* stop = nullptr) {
  std::atomic<int> connected{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < threads; ++i)
    pollers.emplace_back([&] {
      for (int n = 0; n < each && !(stop && *stop); ++n) {
        auto r = health();
        if (r.status == 200 && member(r, "connected") == "true") ++connected;
      }
    });
  for (auto& t : pollers) t.join();
  return connected;
}

}  // namespace

TEST_F(HealthPolling, CallsWhileAProbeRunsWaitForItsResult) {
  pair();
  auto health = [this] { return get("/api/health"); };
  // The probe's answer comes after 400 ms: every call in that time joins it.
  sim::Behaviour slow = act("receipt_status", sim::Action::Silence, 0);
  slow.pause = 400ms;
  sim->next(slow);
  const int before = received("receipt_status");
  auto first = std::async(std::launch::async, [this] { return get("/api/health"); });
  ASSERT_TRUE(waitUntil([&] { return received("receipt_status") == before + 1; }));

  const int connected = pollTogether(health, 20, 1);
  EXPECT_EQ(member(first.get(), "connected"), "true");
  EXPECT_EQ(connected, 20);
  EXPECT_EQ(received("receipt_status"), before + 1);
}

TEST_F(HealthPolling, ManyPollersPutABoundedNumberOfProbesOnTheTerminal) {
  pair();
  auto health = [this] { return get("/api/health"); };
  const int before = received("receipt_status");
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  auto stopper = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(1500ms);
    stop = true;
  });
  const int connected = pollTogether(health, 30, 1'000'000, &stop);
  stopper.get();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  // One probe, then none for probeReuse: at most one per reuse window, plus
  // the one running when the polling stopped.
  const int probes = received("receipt_status") - before;
  const int bound = static_cast<int>(elapsed / saleTimings().probeReuse) + 1;
  EXPECT_GE(connected, 30);
  EXPECT_GE(probes, 1);
  EXPECT_LE(probes, bound) << connected << " health answers";
}

TEST_F(HealthPolling, ASaleWaitsBehindAtMostOneProbe) {
  pair();
  auto health = [this] { return get("/api/health"); };
  sim->reset();  // what the terminal received is counted from here
  sim::Behaviour slow = act("receipt_status", sim::Action::Silence, 0);
  slow.pause = 300ms;
  sim->next(slow);
  auto first = std::async(std::launch::async, [this] { return get("/api/health"); });
  ASSERT_TRUE(waitUntil([&] { return received("receipt_status") == 1; }));

  // While the probe holds the terminal, pollers keep asking and a sale comes.
  std::atomic<bool> stop{false};
  auto polling = std::async(std::launch::async, [&] { return pollTogether(health, 10, 1'000'000, &stop); });
  auto sold = post("/api/sale", sale("H-1"));
  stop = true;
  EXPECT_GE(polling.get(), 1);
  EXPECT_EQ(member(first.get(), "connected"), "true");
  ASSERT_EQ(sold.status, 200) << sold.body;

  // What the terminal saw up to the sale: the probe, the sale's own
  // receipt check, the sale. No other probe got in between.
  std::vector<std::string> order;
  for (const auto& r : sim->received()) {
    order.push_back(r.type);
    if (r.type == "batch_sale") break;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"receipt_status", "receipt_status", "batch_sale"}));
}

TEST_F(HealthPolling, AProbeDiallingASlowTerminalNeverTurnsASaleAwayAsBusy) {
  pair(false);
  ASSERT_EQ(get("/api/vats").status, 200);
  bridge.run([this]() -> boost::asio::awaitable<int> {
    co_await bridge.dc().closeConn();
    co_return 0;
  });
  // The terminal now takes longer to finish a connection than a sale waits
  // for the slot.
  sim::Scenario slow;
  slow.timing = saleSimOptions().timing;
  slow.timing->openDelay = 1500ms;
  ASSERT_TRUE(sim->apply(slow));
  const auto before = sim->counters().secureConnections;
  auto health = std::async(std::launch::async, [this] { return get("/api/health"); });
  ASSERT_TRUE(sim->waitUntil([&](const sim::Counters& c) { return c.secureConnections > before; }, 5000ms));
  auto sold = post("/api/sale", sale("SLOW-1"));
  EXPECT_EQ(sold.status, 200) << "the sale waited for the probe's dial, not for a slot held through it: " << sold.body;
  EXPECT_EQ(member(health.get(), "connected"), "true");
}
