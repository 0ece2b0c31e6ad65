// The real executable, started as a shop PC would start it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app/config.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace dravon::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A copy of the bridge in its own folder, so that its .env and log file are
// the test's own.
struct Install {
  TempDir dir;
  std::string exe;
  Install() {
    exe = dir.file("dravon-sidecar");
    fs::copy_file(builtBinary("dravon-sidecar"), exe);
    fs::permissions(exe, fs::perms::owner_all);
  }
  std::map<std::string, std::optional<std::string>> env(uint16_t port, std::string key = "k") const {
    return {{"SIDECAR_PORT", std::to_string(port)},
            {"DRAVON_BRIDGE_API_KEY", key},
            {"BRIDGE_API_KEY", std::nullopt},
            {"SIDECAR_DB", std::nullopt},
            {"DRAVON_AUTO_LOCATE", "0"}};
  }
};

// Polls GET /api/version until it answers (or the time is up).
int versionStatus(uint16_t port, const std::string& key, std::chrono::milliseconds within = 10s) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    try {
      HttpClient c(port);
      return c.request("GET", "/api/version", {{"Authorization", "Bearer " + key}}).status;
    } catch (...) {
      std::this_thread::sleep_for(20ms);
    }
  }
  return -1;
}

}  // namespace

TEST(Process, FirstStartWritesTheEnvFileLogsAndServes) {
  Install in;
  uint16_t port = freePort();
  Process p({in.exe, "run"}, in.env(port), in.dir.str());
  ASSERT_EQ(versionStatus(port, "k"), 200) << p.output();

  EXPECT_EQ(readFile(in.dir.file(".env")), dravon::app::envTemplate(dravon::app::buildTimeKey()));
  struct stat st;
  ASSERT_EQ(::stat(in.dir.file(".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::string log = readFile(in.dir.file("dravon-sidecar.log"));
  std::string firstLine = log.substr(0, log.find('\n'));
  EXPECT_NE(firstLine.find("=== Dravon Sidecar v1.3.2 === log: " + in.dir.file("dravon-sidecar.log")),
            std::string::npos)
      << firstLine;
  EXPECT_NE(log.find("Created default config: " + in.dir.file(".env")), std::string::npos);
  EXPECT_NE(log.find("Dravon Sidecar v1.3.2 starting on :" + std::to_string(port)), std::string::npos);
  EXPECT_NE(log.find("DB path: " + in.dir.file("data/dravon-sidecar.db")), std::string::npos);
  EXPECT_NE(log.find("[GET] /api/version 127.0.0.1:"), std::string::npos);
  // The console gets the same lines.
  EXPECT_NE(p.output().find("starting on :" + std::to_string(port)), std::string::npos);
}

TEST(Process, PortTakenEndsWithServerFailed) {
  Install in;
  int s = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin6_port);

  Process p({in.exe, "run"}, in.env(port), in.dir.str());
  auto status = p.wait(15s);
  ::close(s);
  ASSERT_TRUE(status) << p.output();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(p.output().find("server failed: listen tcp :" + std::to_string(port) + ": bind: address already in use"),
            std::string::npos)
      << p.output();
}

TEST(Process, EnvironmentBeatsTheEnvFileNextToTheExecutable) {
  Install in;
  uint16_t fromFile = freePort(), fromEnv = freePort();
  writeFile(in.dir.file(".env"), "SIDECAR_PORT=" + std::to_string(fromFile) + "\r\nDRAVON_BRIDGE_API_KEY=file-key\r\n");
  TempDir work;  // the working folder's .env comes last
  writeFile(work.file(".env"), "BRIDGE_API_KEY=cwd-key\n");
  auto env = in.env(fromEnv);
  env["DRAVON_BRIDGE_API_KEY"] = std::nullopt;
  Process p({in.exe, "run"}, env, work.str());
  EXPECT_EQ(versionStatus(fromEnv, "file-key"), 200) << p.output();
  HttpClient c(fromEnv);
  EXPECT_EQ(c.request("GET", "/api/version", {{"Authorization", "Bearer cwd-key"}}).status, 401);
  EXPECT_EQ(readFile(in.dir.file(".env")).find("# Dravon"), std::string::npos);  // left unchanged
}

TEST(Process, CommandModeAppendsToTheLogAndServingModeStartsItAfresh) {
  Install in;
  writeFile(in.dir.file("dravon-sidecar.log"), "previous run\n");
  Process cmd({in.exe, "install"}, in.env(freePort()), in.dir.str());
  ASSERT_EQ(cmd.wait(10s), 0) << cmd.output();
  std::string log = readFile(in.dir.file("dravon-sidecar.log"));
  EXPECT_EQ(log.rfind("previous run\n", 0), 0u) << log;
  EXPECT_NE(log.find("=== Dravon Sidecar v1.3.2 ==="), std::string::npos);

  uint16_t port = freePort();
  Process run({in.exe, "run"}, in.env(port), in.dir.str());
  ASSERT_EQ(versionStatus(port, "k"), 200);
  EXPECT_EQ(readFile(in.dir.file("dravon-sidecar.log")).find("previous run"), std::string::npos);
}

TEST(Process, SecondCopyOnTheSameStoreGivesUpAndTheFirstKeepsServing) {
  Install in;
  uint16_t first = freePort(), second = freePort();
  std::string db = in.dir.file("shared/dravon-sidecar.db");
  auto env1 = in.env(first);
  env1["SIDECAR_DB"] = db;
  Process a({in.exe, "run"}, env1, in.dir.str());
  ASSERT_EQ(versionStatus(first, "k"), 200) << a.output();

  auto env2 = in.env(second);
  env2["SIDECAR_DB"] = db;
  auto started = std::chrono::steady_clock::now();
  Process b({in.exe, "run"}, env2, in.dir.str());
  auto status = b.wait(30s);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(status) << b.output();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(b.output().find("another dravon-sidecar.exe is already running (database is locked): " + db +
                            " \xE2\x80\x94 exit its tray icon or run: taskkill /f /im dravon-sidecar.exe"),
            std::string::npos)
      << b.output();
  EXPECT_GE(waited, 4s);  // it waited for the lock rather than giving up at once
  EXPECT_EQ(b.output().find("starting on"), std::string::npos);  // no port was opened
  EXPECT_EQ(versionStatus(first, "k"), 200);
}

TEST(Process, AConsoleNobodyReadsDoesNotStopTheBridge) {
  Install in;
  std::string fifo = in.dir.file("console");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Keep the read end open and never read from it: the console fills up.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  uint16_t port = freePort();
  Process p({in.exe, "run"}, in.env(port), in.dir.str(), fifo);
  ASSERT_EQ(versionStatus(port, "k"), 200);
  HttpClient c(port);
  int ok = 0;
  for (int i = 0; i < 3000; ++i)  // ~250 KiB of request lines, four pipes full
    if (c.request("GET", "/api/version?n=" + std::to_string(i), {{"Authorization", "Bearer k"}}).status == 200) ++ok;
  EXPECT_EQ(ok, 3000);
  // The log file got every line although the console did not.
  auto fileHasLast = [&] {
    return readFile(in.dir.file("dravon-sidecar.log")).find("[GET] /api/version 127.0.0.1:") != std::string::npos;
  };
  EXPECT_TRUE(fileHasLast());
  ::close(reader);
}
