#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/logfile.hpp"
#include "logging/sink.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace dravon::logging;
using namespace std::chrono_literals;
using dravon::testing::readFile;
using dravon::testing::TempDir;
using dravon::testing::writeFile;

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

LogOutput pipeOutput(int fd) { return LogOutput::fromNative(fd, "test pipe"); }

LogOutput openLog(const std::string& path) {
  auto r = LogOutput::openFile(path);
  if (!r) throw std::runtime_error(r.error().text());
  return *r;
}
}  // namespace

TEST(Sink, AnOutputNobodyReadsNeverBlocksTheLoggerAndReportsWhatWasLost) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  {
    Sink sink(pipeOutput(p[1]), "console", 16 * 1024);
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

TEST(Sink, KeepsOrderAndWritesEverythingWhenTheOutputKeepsUp) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  std::string got;
  {
    Sink sink(pipeOutput(p[1]), "console", 1 << 20);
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

TEST(Sink, AConsoleWhoseReaderWentAwayIsDroppedAndSaysSoOnce) {
  // As the entry point does: a closed pipe is an error, not the end.
  ::signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  std::mutex mu;
  std::vector<std::string> warnings;
  {
    Sink sink(pipeOutput(p[1]), "console", 1 << 20, false, [&](const std::string& w) {
      std::lock_guard lk(mu);
      warnings.push_back(w);
    });
    sink.push("2026/12/15 02:49:14 first\n");
    ASSERT_TRUE(dravon::testing::waitUntil([&] { return sink.gone(); }));
    for (int i = 0; i < 1000; ++i) sink.push("2026/12/15 02:49:14 more\n");
    EXPECT_TRUE(sink.flush(100ms));  // nothing waits for an output that is gone
    EXPECT_EQ(sink.dropped(), 0u);   // not "blocked": gone
  }
  ::close(p[1]);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Warning: could not write console: write test pipe: broken pipe; it gets no more log lines");
}

TEST(Sink, HeldLinesWaitAndThenStartTheFileAfreshOrAreAppended) {
  struct Case {
    const char* name;
    bool startAfresh;
    std::string want;
  } cases[] = {
      {"the process came to own the store", true, "a\nb\nc\n"},
      {"the process ended before", false, "old run\nother process\na\nb\nc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::string path = d.file("dravon-sidecar.log");
    writeFile(path, "old run\n");
    {
      Sink sink(openLog(path), "log file", 1 << 20, /*held=*/true);
      sink.push("a\n");
      sink.push("b\n");
      EXPECT_FALSE(sink.flush(10ms));  // held: nothing can be written yet
      // Another process appends meanwhile.
      ASSERT_EQ(openLog(path).writeAll("other process\n").kind, LogOutput::WriteResult::Ok);
      sink.release(c.startAfresh);
      sink.push("c\n");
      ASSERT_TRUE(sink.flush(5s));
    }
    EXPECT_EQ(readFile(path), c.want);
  }
}

TEST(LogOutput, AppendersNeverOverwriteEachOtherNorLeaveAHole) {
  TempDir d;
  std::string path = d.file("dravon-sidecar.log");
  LogOutput running = openLog(path);
  ASSERT_EQ(running.writeAll("running: line 1\nrunning: line 2\n").kind, LogOutput::WriteResult::Ok);
  // A one-shot command appends through its own open file.
  ASSERT_EQ(openLog(path).writeAll("command: line\n").kind, LogOutput::WriteResult::Ok);
  ASSERT_EQ(running.writeAll("running: line 3\n").kind, LogOutput::WriteResult::Ok);
  EXPECT_EQ(readFile(path), "running: line 1\nrunning: line 2\ncommand: line\nrunning: line 3\n");
  // A serving process that starts the log afresh: the other one goes on at
  // the new end, not at its old offset behind a run of NUL bytes.
  ASSERT_TRUE(openLog(path).truncate());
  ASSERT_EQ(running.writeAll("running: line 4\n").kind, LogOutput::WriteResult::Ok);
  EXPECT_EQ(readFile(path), "running: line 4\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(LogOutput, OpenErrorsNameTheStepThePathAndTheReasonInLowerCase) {
  TempDir d;
  ::mkdir(d.file("a-folder").c_str(), 0755);
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  } cases[] = {
      {"missing folder", d.file("missing/dravon-sidecar.log"),
       "open " + d.file("missing/dravon-sidecar.log") + ": no such file or directory"},
      {"a folder in the way", d.file("a-folder"), "open " + d.file("a-folder") + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LogOutput::openFile(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(Sink, AFailingFileIsReportedOnceWithTheStepAndTheReason) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not available";
  std::mutex mu;
  std::vector<std::string> warnings;
  {
    Sink sink(openLog("/dev/full"), "log file", 1 << 20, false, [&](const std::string& w) {
      std::lock_guard lk(mu);
      warnings.push_back(w);
    });
    for (int i = 0; i < 50; ++i) {
      sink.push("2026/12/15 02:49:14 line " + std::to_string(i) + "\n");
      ASSERT_TRUE(sink.flush(5s));
    }
    EXPECT_FALSE(sink.gone());  // a full disk may get room again: the file stays a target
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Warning: could not write log file: write /dev/full: no space left on device");
}

TEST(Sink, AFailedWriteLosesItsLinesCountsThemAndSaysSoWhenWritingWorksAgain) {
  // An output that fails while the test says the disk is full, as a full
  // disk does, and otherwise keeps what it is given.
  std::mutex mu;
  std::string written;
  bool full = true;
  SinkOutput out{[&](std::string_view lines) -> LogOutput::WriteResult {
                   std::lock_guard lk(mu);
                   if (full) return {LogOutput::WriteResult::Failed, "write log: no space left on device"};
                   written.append(lines);
                   return {};
                 },
                 [] { return dravon::Status{}; }};
  Sink sink(std::move(out), "log file", 1 << 20);
  for (int i = 0; i < 3; ++i) {
    sink.push("2026/12/15 02:49:14 lost " + std::to_string(i) + "\n");
    ASSERT_TRUE(sink.flush(5s));
  }
  EXPECT_EQ(sink.lost(), 3u);
  {
    std::lock_guard lk(mu);
    full = false;
  }
  sink.push("2026/12/15 02:49:20 kept\n");
  ASSERT_TRUE(sink.flush(5s));
  sink.push("2026/12/15 02:49:21 kept too\n");
  ASSERT_TRUE(sink.flush(5s));
  std::lock_guard lk(mu);
  EXPECT_EQ(written,
            "2026/12/15 02:49:20 Warning: 3 log lines were lost because writing log file failed (write log: no space "
            "left on device)\n"
            "2026/12/15 02:49:20 kept\n"
            "2026/12/15 02:49:21 kept too\n");
  EXPECT_EQ(sink.lost(), 3u);
}
