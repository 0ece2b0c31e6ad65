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

}  // namespace
}  // namespace dravon
