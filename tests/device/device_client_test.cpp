// The operation slot and the wake signal of DeviceClient, on a real event
// loop with short waits.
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

TEST(DeviceClient, FreshClientHasAFreeSlotNoSignalAndCounterZero) {
  asio::io_context io;
  DeviceClient dc(io.get_executor(), nullptr);
  EXPECT_EQ(dc.opSeq, 0);
  EXPECT_FALSE(dc.opSlot.held());
  EXPECT_FALSE(dc.wake.pending());
  EXPECT_TRUE(dc.tryLock());
  EXPECT_FALSE(dc.tryLock()) << "held: refused at once";
  EXPECT_TRUE(dc.opSlot.held());
  dc.unlock();
  EXPECT_FALSE(dc.opSlot.held());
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
    EXPECT_TRUE(dc.opSlot.held()) << "the first holder still has it";
    dc.unlock();
    EXPECT_FALSE(dc.opSlot.held()) << "the timed-out waiter took nothing";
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
    EXPECT_FALSE(dc.opSlot.held());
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
    EXPECT_FALSE(dc.opSlot.held()) << "nobody is waiting any more";
    EXPECT_TRUE(dc.tryLock());
    dc.unlock();
  }());
}

TEST(DeviceClient, WakeKeepsOneSignalAndDropsTheRest) {
  asio::io_context io;
  DeviceClient dc(io.get_executor(), nullptr);
  dc.wake.notify();
  dc.wake.notify();
  EXPECT_TRUE(dc.wake.tryTake());
  EXPECT_FALSE(dc.wake.tryTake()) << "the second signal was dropped";

  bool pendingTaken = false, timedOut = true, woken = false;
  run(io, [&]() -> asio::awaitable<void> {
    dc.wake.notify();
    pendingTaken = co_await dc.wake.wait(10s);
    timedOut = !(co_await dc.wake.wait(30ms));
    // A waiter is woken by a signal sent while it waits.
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await sleepFor(10ms);
      dc.wake.notify();
    }, asio::detached);
    woken = co_await dc.wake.wait(0s);
  }());
  EXPECT_TRUE(pendingTaken);
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(woken);
  EXPECT_FALSE(dc.wake.pending()) << "the signal went to the waiter, not into the slot";
}

}  // namespace
}  // namespace dravon
