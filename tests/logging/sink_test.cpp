#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "logging/sink.hpp"

using namespace dravon::logging;
using namespace std::chrono_literals;

namespace {
std::string drainPipe(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}
}  // namespace

TEST(FdSink, AnOutputNobodyReadsNeverBlocksTheLoggerAndReportsWhatWasLost) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  {
    FdSink sink(p[1], 16 * 1024);
    const std::string line = "2026/12/15 02:49:14 " + std::string(80, 'x') + "\n";
    // Far more than the pipe (64 KiB) and the sink's buffer hold together;
    // every push returns although nobody reads.
    for (int round = 0; round < 10; ++round) {
      for (int i = 0; i < 300; ++i) sink.push(line);
      std::this_thread::sleep_for(10ms);  // let the writer fill the pipe
    }
    EXPECT_GT(sink.dropped(), 0u);
    EXPECT_FALSE(sink.flush(100ms));  // stuck, and flush says so in bounded time

    std::string got = drainPipe(p[0]);
    ASSERT_TRUE(sink.flush(5s));
    got += drainPipe(p[0]);
    sink.push("2026/12/15 02:49:15 after\n");
    ASSERT_TRUE(sink.flush(5s));
    got += drainPipe(p[0]);
    EXPECT_NE(got.find("2026/12/15 02:49:15 Warning: "), std::string::npos);
    EXPECT_NE(got.find("log lines were dropped because this output was blocked\n2026/12/15 02:49:15 after\n"),
              std::string::npos);
    // Whole lines only: every line is either a full line or the warning.
    size_t start = 0;
    while (start < got.size()) {
      size_t end = got.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      std::string l = got.substr(start, end - start);
      EXPECT_TRUE(l == line.substr(0, line.size() - 1) || l.find(" Warning: ") == 19 || l.find(" after") == 19) << l;
      start = end + 1;
    }
  }
  ::close(p[0]);
  ::close(p[1]);
}

TEST(FdSink, KeepsOrderAndWritesEverythingWhenTheOutputKeepsUp) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  std::string got;
  {
    FdSink sink(p[1], 1 << 20);
    for (int i = 0; i < 2000; ++i) {
      sink.push("line " + std::to_string(i) + "\n");
      if (i % 100 == 0) got += drainPipe(p[0]);
    }
    ASSERT_TRUE(sink.flush(5s));
    got += drainPipe(p[0]);
    EXPECT_EQ(sink.dropped(), 0u);
  }
  std::string want;
  for (int i = 0; i < 2000; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(got, want);
  ::close(p[0]);
  ::close(p[1]);
}
