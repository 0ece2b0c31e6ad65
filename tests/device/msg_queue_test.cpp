// The link's message queue on a real event loop: bounded pushes that never
// wait, timed pops, and a close that readers see only after the queued
// messages.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/coro.hpp"
#include "device/msg_queue.hpp"

namespace dravon::device {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough that a test reaching it has hung, not raced.
constexpr auto kGuard = 10s;

wsResponse msg(int i) { return {"batch_sale", "itemSuccess", "line " + std::to_string(i), ""}; }

using testing::sleepFor;

// Runs `a` on `io` until it finishes; fails the test if it does not finish
// within the guard time.
void runUntilDone(asio::io_context& io, asio::awaitable<void> a) {
  bool done = false;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  io.run_for(kGuard);
  ASSERT_TRUE(done) << "did not finish within the guard time";
}

TEST(MessageQueue, SixtyFifthPushIsRefusedAndTheFirstSixtyFourStayInOrder) {
  asio::io_context io;
  auto q = std::make_shared<MessageQueue>(io.get_executor());
  for (int i = 1; i <= 64; ++i) ASSERT_TRUE(q->tryPush(msg(i))) << i;
  EXPECT_FALSE(q->tryPush(msg(65))) << "full: refused without waiting";
  EXPECT_EQ(q->size(), 64u);
  for (int i = 1; i <= 64; ++i) {
    auto m = q->tryPop();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->Message, "line " + std::to_string(i));
  }
  EXPECT_FALSE(q->tryPop());
  EXPECT_TRUE(q->tryPush(msg(66))) << "room again once taken";
}

// Large messages nobody takes are bounded by what they hold, not only by
// their number; the largest message a link reads still fits an empty queue.
TEST(MessageQueue, WhatTheQueuedMessagesHoldIsBounded) {
  asio::io_context io;
  auto q = std::make_shared<MessageQueue>(io.get_executor());
  auto big = [](char c) { return wsResponse{"notification", "info", "", std::string(3u << 20, c)}; };
  for (char c = 'a'; c < 'f'; ++c) ASSERT_TRUE(q->tryPush(big(c))) << c;  // 15 MiB and a little
  EXPECT_FALSE(q->tryPush(big('f'))) << "past 16 MiB: refused";
  EXPECT_TRUE(q->tryPush(msg(1))) << "a small message still fits";
  EXPECT_EQ(q->size(), 6u);
  for (char c = 'a'; c < 'f'; ++c) EXPECT_EQ(q->tryPop()->Data[0], c);
  EXPECT_EQ(q->tryPop()->Message, "line 1");
  EXPECT_TRUE(q->tryPush(wsResponse{"notification", "info", "", std::string(20u << 20, 'z')}))
      << "an empty queue takes one message of any size";
  EXPECT_FALSE(q->tryPush(msg(2)));
  EXPECT_EQ(q->tryPop()->Data.size(), 20u << 20);
  EXPECT_TRUE(q->tryPush(msg(3))) << "room again once taken";
}

TEST(MessageQueue, PopAnswersAQueuedMessageAtOnceAndTimesOutOnAnEmptyQueue) {
  asio::io_context io;
  auto q = std::make_shared<MessageQueue>(io.get_executor());
  std::vector<PopResult> got;
  Clock::duration emptyWait{};
  runUntilDone(io, [&]() -> asio::awaitable<void> {
    q->tryPush(msg(1));
    got.push_back(co_await q->pop(1h));  // queued: no wait at all
    auto t0 = Clock::now();
    got.push_back(co_await q->pop(40ms));
    emptyWait = Clock::now() - t0;
    got.push_back(co_await q->pop(0s));
    got.push_back(co_await q->pop(-5s));
  }());
  ASSERT_EQ(got.size(), 4u);
  ASSERT_TRUE(got[0].message);
  EXPECT_EQ(got[0].message->Message, "line 1");
  for (size_t i = 1; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(got[i].message);
    EXPECT_TRUE(got[i].timedOut);
    EXPECT_FALSE(got[i].closed);
  }
  EXPECT_GE(emptyWait, 40ms) << "a time-out comes no earlier than the wait";
}

TEST(MessageQueue, WaitingReaderGetsAMessagePushedDuringItsWait) {
  asio::io_context io;
  auto q = std::make_shared<MessageQueue>(io.get_executor());
  PopResult got;
  runUntilDone(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await sleepFor(20ms);
      q->tryPush(msg(7));
    }, asio::detached);
    got = co_await q->pop(1h);
  }());
  ASSERT_TRUE(got.message) << "woken by the push, long before its hour";
  EXPECT_EQ(got.message->Message, "line 7");
}

TEST(MessageQueue, CloseIsSeenOnlyAfterTheQueuedMessagesAreTaken) {
  asio::io_context io;
  auto q = std::make_shared<MessageQueue>(io.get_executor());
  std::vector<PopResult> got;
  runUntilDone(io, [&]() -> asio::awaitable<void> {
    q->tryPush(msg(1));
    q->tryPush(msg(2));
    q->close();
    q->close();
    EXPECT_FALSE(q->tryPush(msg(3))) << "nothing enters a closed queue";
    for (int i = 0; i < 4; ++i) got.push_back(co_await q->pop(1h));
  }());
  ASSERT_EQ(got.size(), 4u);
  ASSERT_TRUE(got[0].message);
  ASSERT_TRUE(got[1].message);
  EXPECT_EQ(got[0].message->Message, "line 1");
  EXPECT_EQ(got[1].message->Message, "line 2");
  for (int i : {2, 3}) {
    EXPECT_FALSE(got[i].message);
    EXPECT_TRUE(got[i].closed) << "closed, at once and every time after";
    EXPECT_FALSE(got[i].timedOut);
  }
  EXPECT_TRUE(q->closed());
  EXPECT_FALSE(q->tryPop());
}

TEST(MessageQueue, CloseWakesEveryWaitingReader) {
  asio::io_context io;
  auto q = std::make_shared<MessageQueue>(io.get_executor());
  int closedSeen = 0;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await q->pop(1h);
      if (r.closed) ++closedSeen;
    }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await sleepFor(20ms);
    q->close();
  }, asio::detached);
  io.run_for(kGuard);
  EXPECT_EQ(closedSeen, 3);
}

TEST(MessageQueue, OneMessageGoesToExactlyOneOfTwoWaitingReaders) {
  asio::io_context io;
  auto q = std::make_shared<MessageQueue>(io.get_executor());
  int messages = 0, timeouts = 0;
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await q->pop(300ms);
      if (r.message) ++messages;
      if (r.timedOut) ++timeouts;
    }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await sleepFor(20ms);
    q->tryPush(msg(1));
  }, asio::detached);
  io.run_for(kGuard);
  EXPECT_EQ(messages, 1);
  EXPECT_EQ(timeouts, 1) << "the other reader went back to waiting and timed out";
  EXPECT_EQ(q->size(), 0u);
}

TEST(MessageQueue, CancelledReaderTakesNothing) {
  asio::io_context io;
  auto q = std::make_shared<MessageQueue>(io.get_executor());
  runUntilDone(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (q->pop(1h) || sleepFor(20ms));
    EXPECT_EQ(r.index(), 1u) << "the sleep finished first";
    // A message pushed after the cancelled wait stays for the next reader.
    q->tryPush(msg(1));
    auto next = co_await q->pop(0s);
    EXPECT_TRUE(next.message);
  }());
}

TEST(MessageQueue, ReaderKeepsTheQueueAliveWhenItsOwnerLetsGo) {
  asio::io_context io;
  auto q = std::make_shared<MessageQueue>(io.get_executor());
  std::weak_ptr<MessageQueue> weak = q;
  std::optional<PopResult> got;
  asio::co_spawn(io, [&, raw = q.get()]() -> asio::awaitable<void> { got = co_await raw->pop(30ms); }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await sleepFor(5ms);
    q.reset();  // the link forgot its queue while an operation still waits on it
  }, asio::detached);
  io.run_for(kGuard);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->timedOut);
  EXPECT_TRUE(weak.expired()) << "released once the reader returned";
}

TEST(MessageQueue, DestroyedWithMessagesAndNoReader) {
  asio::io_context io;
  {
    auto q = std::make_shared<MessageQueue>(io.get_executor(), 2);
    EXPECT_TRUE(q->tryPush(msg(1)));
    EXPECT_TRUE(q->tryPush(msg(2)));
    EXPECT_FALSE(q->tryPush(msg(3))) << "capacity is the constructor's";
  }
  EXPECT_EQ(io.run_for(10ms), 0u) << "nothing was left behind on the loop";
}

}  // namespace
}  // namespace dravon::device
