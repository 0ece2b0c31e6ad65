// The last line of a process that dies: a child process crashes for real
// and the test reads what it left in its log file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "logging/crash.hpp"
#include "logging/log.hpp"
#include "support/temp_dir.hpp"

using namespace dravon::logging;
using dravon::testing::readFile;
using dravon::testing::TempDir;

namespace {

// Runs `die` in a child whose log goes to `path` and whose crash handlers
// are installed; returns the child's wait status.
int crashInChild(const std::string& path, const std::function<void()>& die) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    setTargets({[fd](std::string_view line) { (void)!::write(fd, line.data(), line.size()); }});
    setCrashOutput(fd);
    installCrashHandlers();
    dravon::logLine("before the crash");
    die();
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(Crash, AFatalSignalOrAnUncaughtExceptionLeavesOneLastLineWithItsReason) {
  struct Case {
    const char* name;
    std::function<void()> die;
    int signal;
    std::string lastLine;
  } cases[] = {
      {"a fault", [] { ::raise(SIGSEGV); }, SIGSEGV, "[FATAL] the bridge ends: signal 11 (SIGSEGV)\n"},
      {"an abort", [] { std::abort(); }, SIGABRT, "[FATAL] the bridge ends: signal 6 (SIGABRT)\n"},
      {"an uncaught exception",
       [] {
         std::thread([] { throw std::runtime_error("store\nforged line"); }).join();
       },
       SIGABRT, "[FATAL] the bridge ends: unhandled exception: store\\nforged line\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::string path = d.file("dravon-sidecar.log");
    int status = crashInChild(path, c.die);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);  // the process still ends as it would have
    std::string log = readFile(path);
    EXPECT_NE(log.find(" before the crash\n"), std::string::npos) << log;
    ASSERT_GE(log.size(), c.lastLine.size());
    EXPECT_TRUE(log.ends_with(c.lastLine)) << log;
    EXPECT_EQ(count(log, "[FATAL]"), 1u) << log;
    // The date and time prefix, as on every line: "YYYY/MM/DD HH:MM:SS ".
    size_t at = log.rfind('\n', log.size() - 2) + 1;
    std::string prefix = log.substr(at, 20);
    for (size_t i : {4u, 7u}) EXPECT_EQ(prefix[i], '/') << prefix;
    for (size_t i : {13u, 16u}) EXPECT_EQ(prefix[i], ':') << prefix;
    EXPECT_EQ(prefix[10], ' ');
    EXPECT_EQ(prefix.substr(0, 2), "20") << prefix;
  }
}
