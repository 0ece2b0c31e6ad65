#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "logging/logstream.hpp"

using namespace dravon;
using namespace dravon::logging;

TEST(LogStream, RingKeepsTheLast200LinesWithoutTheirLineFeed) {
  logStream ls;
  for (int i = 1; i <= 201; ++i) ls.Write("line " + std::to_string(i) + "\n");
  auto lines = ls.recentLines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 201");
  ls.Write("two\n\n");
  EXPECT_EQ(ls.recentLines().back(), "two\n");
  EXPECT_EQ(ls.Write("abc\n"), 4u);
}

TEST(LogStream, SlowSubscriberLosesLinesAndNeverBlocksTheWriter) {
  logStream ls;
  auto fast = ls.subscribe();
  auto slow = ls.subscribe();
  EXPECT_NE(fast.key, slow.key);
  for (int i = 0; i < 100; ++i) {
    ls.Write("l" + std::to_string(i));
    if (i % 10 == 9) {
      bool closed = false;
      fast.queue->drain(closed);
    }
  }
  bool closed = false;
  auto got = slow.queue->drain(closed);
  ASSERT_EQ(got.size(), 64u);  // the rest was dropped
  EXPECT_EQ(*got.front(), "l0");
  EXPECT_EQ(*got.back(), "l63");
  EXPECT_FALSE(closed);

  ls.unsubscribe(slow.key);
  slow.queue->drain(closed);
  EXPECT_TRUE(closed);
  ls.Write("after");
  EXPECT_TRUE(slow.queue->drain(closed).empty());
  auto f = fast.queue->drain(closed);
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(*f.back(), "after");  // the other subscriber keeps going
  ls.unsubscribe(12345);        // unknown key: nothing happens
  EXPECT_EQ(ls.subscriberCount(), 1u);
}

TEST(Log, LinesCarryTheDateAndTimePrefix) {
  std::vector<std::string> got;
  logging::setTargets({[&](std::string_view l) { got.emplace_back(l); }});
  logf("hello {}", 42);
  logLine("already ended\n");
  logging::setTargets({});
  ASSERT_EQ(got.size(), 2u);
  // "YYYY/MM/DD HH:MM:SS hello 42\n"
  ASSERT_EQ(got[0].size(), 20u + 8 + 1);
  EXPECT_EQ(got[0][4], '/');
  EXPECT_EQ(got[0][7], '/');
  EXPECT_EQ(got[0][10], ' ');
  EXPECT_EQ(got[0][13], ':');
  EXPECT_EQ(got[0].substr(20), "hello 42\n");
  EXPECT_EQ(got[1].substr(20), "already ended\n");
}
