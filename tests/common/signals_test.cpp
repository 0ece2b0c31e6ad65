// The loop's waiting primitive on a real event loop: a wake-up is kept when
// it comes first, seen when it comes during the wait, and a time-out or a
// cancelled wait is never mistaken for one. And the one-slot signal built on
// it (the keep-alive's wake-up): one signal is kept, the rest are dropped.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "common/signals.hpp"
#include "support/coro.hpp"

namespace dravon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = Wakeup::Clock;
using testing::sleepFor;

void run(asio::io_context& io, asio::awaitable<void> a) {
  asio::co_spawn(io, std::move(a), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// A negative limit: a deadline already past.
Clock::time_point deadlineFor(Clock::duration limit) {
  if (limit < Clock::duration::zero()) return Clock::now() + limit;
  return Wakeup::deadlineAfter(limit);
}

TEST(Wakeup, TellsAWakeUpFromATimeOut) {
  struct Case {
    const char* name;
    bool wakeFirst;                        // wake() before the wait starts
    std::optional<Clock::duration> wakeAfter;  // wake() from another coroutine after this long
    Clock::duration limit;
    bool woken;
  } cases[] = {
      {"woken before the wait", true, std::nullopt, 10s, true},
      {"woken during the wait", false, 10ms, 10s, true},
      {"woken during a wait without limit", false, 10ms, Clock::duration::max(), true},
      {"the time passes first", false, std::nullopt, 20ms, false},
      {"a deadline already past", false, std::nullopt, -1s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::optional<bool> got;
    // Outside the coroutine: g++ 12 mishandles a temporary (the waker's
    // lambda, a conditional's result) in a full expression with co_await.
    auto w = std::make_shared<Wakeup>(io.get_executor());
    if (c.wakeFirst) w->wake();
    if (c.wakeAfter) {
      asio::co_spawn(io, [w, d = *c.wakeAfter]() -> asio::awaitable<void> {
        co_await sleepFor(d);
        w->wake();
      }, asio::detached);
    }
    const auto deadline = deadlineFor(c.limit);
    run(io, [&]() -> asio::awaitable<void> { got = co_await w->waitUntil(deadline); }());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.woken);
  }
}

TEST(Wakeup, ACancelledWaitReturnsAtOnceUnwoken) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<Wakeup>(ex);
    auto start = Clock::now();
    auto r = co_await (w->waitUntil(Clock::time_point::max()) || sleepFor(20ms));
    EXPECT_EQ(r.index(), 1u) << "the sleep finished first";
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(w->woken());
    w->wake();  // a waker that comes late finds nobody waiting: harmless
    EXPECT_TRUE(w->woken());
  }());
}

TEST(Wakeup, DeadlinesSaturate) {
  EXPECT_EQ(Wakeup::deadlineAfter(Clock::duration::max()), Clock::time_point::max());
  auto soon = Wakeup::deadlineAfter(1s);
  EXPECT_GT(soon, Clock::now());
  EXPECT_LE(soon, Clock::now() + 1s);
}

TEST(WakeSignal, KeepsOneSignalAndDropsTheRest) {
  asio::io_context io;
  WakeSignal wake(io.get_executor());
  EXPECT_FALSE(wake.pending()) << "a new signal holds nothing";
  wake.notify();
  wake.notify();
  EXPECT_TRUE(wake.tryTake());
  EXPECT_FALSE(wake.tryTake()) << "the second signal was dropped";

  bool pendingTaken = false, timedOut = true, woken = false;
  run(io, [&]() -> asio::awaitable<void> {
    wake.notify();
    pendingTaken = co_await wake.wait(10s);
    timedOut = !(co_await wake.wait(30ms));
    // A waiter is woken by a signal sent while it waits.
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await sleepFor(10ms);
      wake.notify();
    }, asio::detached);
    woken = co_await wake.wait(0s);
  }());
  EXPECT_TRUE(pendingTaken);
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(woken);
  EXPECT_FALSE(wake.pending()) << "the signal went to the waiter, not into the slot";
}

}  // namespace
}  // namespace dravon
