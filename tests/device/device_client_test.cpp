// The operation slot of DeviceClient, on a real event loop with short waits.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "support/coro.hpp"
#include "device/device_client.hpp"

namespace dravon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::sleepFor;

// Runs the coroutine to completion on a fresh loop.
void run(asio::io_context& io, asio::awaitable<void> a) {
  asio::co_spawn(io, std::move(a), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

TEST(DeviceClient, FreshClientHasAFreeSlotAndCounterZero) {
  asio::io_context io;
  DeviceClient dc(io.get_executor(), nullptr);
  EXPECT_EQ(dc.requestsWritten(), 0);
  EXPECT_FALSE(dc.busy());
  EXPECT_TRUE(dc.tryLock());
  EXPECT_FALSE(dc.tryLock()) << "held: refused at once";
  EXPECT_TRUE(dc.busy());
  dc.unlock();
  EXPECT_FALSE(dc.busy());
}

TEST(DeviceClient, TimedLockGivesUpWhileTheHolderKeepsTheSlot) {
  asio::io_context io;
  DeviceClient dc(io.get_executor(), nullptr);
  bool second = true;
  Clock::duration waited{};
  run(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await dc.lock(5s));
    auto t0 = Clock::now();
    second = co_await dc.lock(60ms);
    waited = Clock::now() - t0;
    EXPECT_TRUE(dc.busy()) << "the first holder still has it";
    dc.unlock();
    EXPECT_FALSE(dc.busy()) << "the timed-out waiter took nothing";
  }());
  EXPECT_FALSE(second);
  EXPECT_GE(waited, 60ms);
}

TEST(DeviceClient, UnlimitedWaitsGetTheSlotInTurnNeverTwoAtOnce) {
  for (auto wait : {Clock::duration::zero(), Clock::duration(-1s), Clock::duration(10s)}) {
    SCOPED_TRACE(wait.count());
    asio::io_context io;
    DeviceClient dc(io.get_executor(), nullptr);
    int inside = 0, maxInside = 0, done = 0;
    auto op = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await dc.lock(wait));
      maxInside = std::max(maxInside, ++inside);
      co_await sleepFor(15ms);
      --inside;
      ++done;
      dc.unlock();
    };
    for (int i = 0; i < 4; ++i) asio::co_spawn(io, op(), asio::detached);
    io.run();
    EXPECT_EQ(done, 4);
    EXPECT_EQ(maxInside, 1);
    EXPECT_FALSE(dc.busy());
  }
}

TEST(DeviceClient, CancelledWaiterLeavesNoClaimOnTheSlot) {
  asio::io_context io;
  DeviceClient dc(io.get_executor(), nullptr);
  run(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    EXPECT_TRUE(dc.tryLock());
    auto r = co_await (dc.lock(0s) || sleepFor(20ms));
    EXPECT_EQ(r.index(), 1u) << "the sleep finished first";
    dc.unlock();
    EXPECT_FALSE(dc.busy()) << "nobody is waiting any more";
    EXPECT_TRUE(dc.tryLock());
    dc.unlock();
  }());
}

// The pairing status lists the PC's networks and looks up the route to the
// terminal at most once per netsReuse and host; a new lister counts at once.
TEST(DeviceClient, ThePairingStatusKeepsItsViewOfTheNetworksForAWhile) {
  asio::io_context io;
  device::Timings t;
  t.netsReuse = 1s;
  DeviceClient dc(io.get_executor(), nullptr, t);
  int listed = 0;
  auto lister = [&listed] {
    ++listed;
    localNet lo;
    lo.Name = "lo-" + std::to_string(listed);
    lo.IP = asio::ip::make_address("127.0.0.1");
    return Result<std::vector<localNet>>(std::vector<localNet>{lo});
  };
  dc.setNetLister(lister);
  run(io, [&]() -> asio::awaitable<void> {
    auto first = co_await dc.netsSeen("127.0.0.1");
    auto again = co_await dc.netsSeen("127.0.0.1");
    EXPECT_EQ(listed, 1);
    EXPECT_TRUE(first.route.has_value());
    EXPECT_TRUE(again.route.has_value()) << "the route found the first time is kept";
    if (again.route) EXPECT_EQ(again.route->Name, "lo-1");
    EXPECT_EQ(again.nets.size(), 1u);
    if (!again.nets.empty()) EXPECT_EQ(again.nets[0].Name, "lo-1");

    co_await dc.netsSeen("");  // another host: looked up afresh
    EXPECT_EQ(listed, 2);
    dc.setNetLister(lister);  // another lister: listed afresh
    auto fresh = co_await dc.netsSeen("");
    EXPECT_EQ(listed, 3);
    if (!fresh.nets.empty()) EXPECT_EQ(fresh.nets[0].Name, "lo-3");

    // Listed again once the view is older than netsReuse.
    const auto deadline = Clock::now() + 10s;
    while (listed == 3 && Clock::now() < deadline) {
      co_await dc.netsSeen("");
      co_await sleepFor(20ms);
    }
    EXPECT_EQ(listed, 4);
  }());
}

}  // namespace
}  // namespace dravon
