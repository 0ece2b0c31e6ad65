// The real executable, started as a shop PC would start it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include <boost/asio/write.hpp>

#include "app/config.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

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
  auto status = waitUntil(
      [&]() -> std::optional<int> {
        try {
          HttpClient c(port);
          return c.request("GET", "/api/version", {{"Authorization", "Bearer " + key}}).status;
        } catch (...) {
          return std::nullopt;  // not listening yet
        }
      },
      within, 20ms);
  return status.value_or(-1);
}

// Text read again and again until it holds `needle`: the log file and the
// console are written by threads of their own, a moment after the line is
// logged.
struct Seen {
  bool found = false;
  std::string text;  // what was read last
};
Seen waitForText(const std::function<std::string()>& read, const std::string& needle,
                 std::chrono::milliseconds within = 15s) {
  Seen s;
  s.found = waitUntil(
      [&] {
        s.text = read();
        return s.text.find(needle) != std::string::npos;
      },
      within, 20ms);
  return s;
}

std::function<std::string()> logOf(const Install& in) {
  return [path = in.dir.file("dravon-sidecar.log")] { return readFile(path); };
}

// One request with its own path, so that its request line can be told from
// every other: an unknown path answers 404 without a key.
void markRequest(uint16_t port, const std::string& path) { HttpClient(port).request("GET", path); }

// Reads an endless stream until `needle` has arrived (or the time is up), in
// large reads, looking for the needle only in what is new.
std::string readStreamUntil(boost::asio::ip::tcp::socket& sock, const std::string& needle,
                            std::chrono::milliseconds within) {
  std::string got;
  std::vector<char> buf(1 << 20);
  auto end = std::chrono::steady_clock::now() + within;
  size_t searched = 0;
  while (std::chrono::steady_clock::now() < end) {
    pollfd pfd{sock.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    boost::system::error_code ec;
    size_t n = sock.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf.data(), n);
    if (got.find(needle, searched) != std::string::npos) break;
    searched = got.size() < needle.size() ? 0 : got.size() - needle.size();
  }
  return got;
}

// Asks for `path` until its line is in the log: refused requests get a few
// lines a second per address, so a marker right after a flood may have to
// wait for the next second.
Seen waitUntilMarked(const Install& in, uint16_t port, const std::string& path) {
  Seen s;
  s.found = waitUntil(
      [&] {
        markRequest(port, path);
        s.text = readFile(in.dir.file("dravon-sidecar.log"));
        return s.text.find("[GET] " + path + " 127.0.0.1:") != std::string::npos;
      },
      15s, 100ms);
  return s;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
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

  markRequest(port, "/first-start");
  auto log = waitForText(logOf(in), "[GET] /first-start 127.0.0.1:");
  ASSERT_TRUE(log.found) << log.text;
  std::string firstLine = log.text.substr(0, log.text.find('\n'));
  EXPECT_NE(firstLine.find("=== Dravon Sidecar v1.3.2 === log: " + in.dir.file("dravon-sidecar.log")),
            std::string::npos)
      << firstLine;
  EXPECT_NE(log.text.find("Created default config: " + in.dir.file(".env")), std::string::npos);
  EXPECT_NE(log.text.find("Dravon Sidecar v1.3.2 starting on :" + std::to_string(port)), std::string::npos);
  EXPECT_NE(log.text.find("DB path: " + in.dir.file("data/dravon-sidecar.db")), std::string::npos);
  EXPECT_NE(log.text.find("API key: DRAVON_BRIDGE_API_KEY from the environment\n"), std::string::npos);
  // The console gets the same lines.
  auto console = waitForText([&] { return p.output(); }, "[GET] /first-start 127.0.0.1:");
  EXPECT_TRUE(console.found) << console.text;
  EXPECT_NE(console.text.find("starting on :" + std::to_string(port)), std::string::npos);
}

// A service manager's SIGTERM (or a console's Ctrl+C) ends the bridge as a
// stop does: exit status 0, and the last minute's poll sums in the log.
TEST(Process, ATerminateSignalStopsCleanlyAndKeepsTheLastPollSums) {
  Install in;
  uint16_t port = freePort();
  Process p({in.exe, "run"}, in.env(port), in.dir.str());
  ASSERT_EQ(versionStatus(port, "k"), 200) << p.output();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(versionStatus(port, "k"), 200);
  p.kill(SIGTERM);
  EXPECT_EQ(p.wait(20s), 0) << p.output();
  const std::string log = readFile(in.dir.file("dravon-sidecar.log"));
  EXPECT_NE(log.find("stopping on signal 15\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[HTTP] 5 \u00d7 GET /api/version from 127.0.0.1: 200\n"), std::string::npos) << log;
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

TEST(Process, CommandModeAppendsToTheLogAndServingModeKeepsThePreviousRunsFileBesideAFreshOne) {
  Install in;
  writeFile(in.dir.file("dravon-sidecar.log"), "previous run\n");
  Process cmd({in.exe, "install"}, in.env(freePort()), in.dir.str());
  ASSERT_TRUE(cmd.wait(10s)) << cmd.output();
  std::string log = readFile(in.dir.file("dravon-sidecar.log"));
  EXPECT_EQ(log.rfind("previous run\n", 0), 0u) << log;
  EXPECT_NE(log.find("=== Dravon Sidecar v1.3.2 ==="), std::string::npos);

  uint16_t port = freePort();
  Process run({in.exe, "run"}, in.env(port), in.dir.str());
  ASSERT_EQ(versionStatus(port, "k"), 200);
  markRequest(port, "/after-start");
  auto fresh = waitForText(logOf(in), "[GET] /after-start 127.0.0.1:");
  ASSERT_TRUE(fresh.found) << fresh.text;
  EXPECT_EQ(fresh.text.find("previous run"), std::string::npos) << fresh.text;
  EXPECT_EQ(fresh.text.find("=== Dravon Sidecar v1.3.2 ==="), 20u) << fresh.text;  // the run's banner comes first
  // The previous run's lines (and the command's) rolled over beside it,
  // named for the day they were written.
  std::vector<std::string> rolled;
  for (const auto& e : fs::directory_iterator(in.dir.path()))
    if (e.path().filename().string().starts_with("dravon-sidecar-")) rolled.push_back(e.path().string());
  ASSERT_EQ(rolled.size(), 1u);
  EXPECT_TRUE(fs::path(rolled[0]).filename().string().ends_with("-1.log")) << rolled[0];
  std::string previous = readFile(rolled[0]);
  EXPECT_EQ(previous.rfind("previous run\n", 0), 0u) << previous;
  EXPECT_NE(previous.find("Warning: service command \"install\""), std::string::npos) << previous;
}

TEST(Process, SecondCopyOnTheSameStoreGivesUpAndTheFirstKeepsServing) {
  Install in;
  uint16_t first = freePort(), second = freePort();
  std::string db = in.dir.file("shared/dravon-sidecar.db");
  auto env1 = in.env(first);
  env1["SIDECAR_DB"] = db;
  Process a({in.exe, "run"}, env1, in.dir.str());
  ASSERT_EQ(versionStatus(first, "k"), 200) << a.output();
  markRequest(first, "/before-second-copy");
  auto before = waitForText(logOf(in), "[GET] /before-second-copy 127.0.0.1:");
  ASSERT_TRUE(before.found) << before.text;

  auto env2 = in.env(second);
  env2["SIDECAR_DB"] = db;
  auto started = std::chrono::steady_clock::now();
  Process b({in.exe, "run"}, env2, in.dir.str());
  auto status = b.wait(30s);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(status) << b.output();
  EXPECT_EQ(*status, 1);
  const std::string refusal = "another dravon-sidecar.exe is already running (database is locked): " + db +
                              " \xE2\x80\x94 when it is the service DravonSidecar, stop it from its tray icon "
                              "(\"Servisi Durdur\") or with \"dravon-sidecar.com stop\" as administrator; otherwise "
                              "exit its tray icon or close its console window";
  // Never the advice to kill the process: that would kill a service under
  // its manager's feet (and its recovery would only start it again).
  EXPECT_EQ(b.output().find("taskkill"), std::string::npos) << b.output();
  EXPECT_NE(b.output().find(refusal), std::string::npos) << b.output();
  EXPECT_GE(waited, 4s);  // it waited for the lock rather than giving up at once
  EXPECT_EQ(b.output().find("starting on"), std::string::npos);  // no port was opened
  EXPECT_EQ(versionStatus(first, "k"), 200);

  // The running copy's log: its own lines kept, the refused copy's lines
  // added (the refusal too), and no hole of NUL bytes where the second
  // copy had emptied the file under it.
  markRequest(first, "/after-second-copy");
  auto log = waitForText(logOf(in), "[GET] /after-second-copy 127.0.0.1:");
  ASSERT_TRUE(log.found) << log.text;
  EXPECT_EQ(log.text.find('\0'), std::string::npos);
  EXPECT_EQ(log.text.find("=== Dravon Sidecar v1.3.2 ==="), 20u) << log.text;
  EXPECT_NE(log.text.find("starting on :" + std::to_string(first)), std::string::npos) << log.text;
  size_t kept = log.text.find("[GET] /before-second-copy 127.0.0.1:");
  size_t refused = log.text.find(refusal);
  size_t after = log.text.find("[GET] /after-second-copy 127.0.0.1:");
  EXPECT_NE(kept, std::string::npos) << log.text;
  EXPECT_NE(refused, std::string::npos) << log.text;
  EXPECT_LT(kept, refused);
  EXPECT_LT(refused, after);
  EXPECT_EQ(count(log.text, "=== Dravon Sidecar v1.3.2 ==="), 2u) << log.text;
}

TEST(Process, LinesACommandAppendsWhileTheBridgeServesStayInTheLog) {
  Install in;
  uint16_t port = freePort();
  Process run({in.exe, "run"}, in.env(port), in.dir.str());
  ASSERT_EQ(versionStatus(port, "k"), 200) << run.output();
  markRequest(port, "/before-command");
  ASSERT_TRUE(waitForText(logOf(in), "[GET] /before-command 127.0.0.1:").found);

  Process cmd({in.exe, "install"}, in.env(freePort()), in.dir.str());
  ASSERT_EQ(cmd.wait(10s), 1) << cmd.output();  // no service manager here
  markRequest(port, "/after-command");
  auto log = waitForText(logOf(in), "[GET] /after-command 127.0.0.1:");
  ASSERT_TRUE(log.found) << log.text;
  EXPECT_EQ(log.text.find('\0'), std::string::npos);
  // Both banners whole, the command's line whole, and in the order written.
  const std::string banner = "=== Dravon Sidecar v1.3.2 === log: " + in.dir.file("dravon-sidecar.log") + "\n";
  EXPECT_EQ(count(log.text, banner), 2u) << log.text;
  size_t warning = log.text.find("Warning: service command \"install\" is not available on this platform (Windows only)\n");
  EXPECT_NE(warning, std::string::npos) << log.text;
  EXPECT_LT(warning, log.text.find("[GET] /after-command 127.0.0.1:"));
}

TEST(Process, AClosedConsoleIsDroppedAndTheBridgeKeepsServing) {
  Install in;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  uint16_t port = freePort();
  // The console is a pipe whose reader is gone, as in "dravon-sidecar run | true".
  Process run({in.exe, "run"}, in.env(port), in.dir.str(), "", p[1]);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_EQ(versionStatus(port, "k"), 200) << run.output();
  EXPECT_FALSE(run.wait(0ms)) << "ended with " << run.wait(0ms).value_or(0) << ": " << run.output();
  markRequest(port, "/after-console-closed");
  auto log = waitForText(logOf(in), "[GET] /after-console-closed 127.0.0.1:");
  EXPECT_TRUE(log.found) << log.text;
  EXPECT_NE(log.text.find("starting on :" + std::to_string(port)), std::string::npos) << log.text;
  EXPECT_NE(log.text.find("Warning: could not write console: write standard output: broken pipe; it gets no more "
                          "log lines"),
            std::string::npos)
      << log.text;
  EXPECT_EQ(versionStatus(port, "k"), 200);
}

TEST(Process, AnUnopenableLogIsReportedWithTheStepAndTheReason) {
  Install in;
  // A folder where the log file should be, and a temporary folder that
  // does not exist: neither place can take the log.
  fs::create_directory(in.dir.file("dravon-sidecar.log"));
  auto env = in.env(freePort());
  env["TMPDIR"] = in.dir.file("no-such-folder");
  Process cmd({in.exe, "install"}, env, in.dir.str());
  ASSERT_EQ(cmd.wait(10s), 1) << cmd.output();  // no service manager here
  EXPECT_NE(cmd.output().find("Warning: could not open log file: open " + in.dir.file("no-such-folder") +
                              "/dravon-sidecar.log: no such file or directory\n"),
            std::string::npos)
      << cmd.output();
}

TEST(Process, LongRequestPathsLeaveTheLogAndTheLivePageSmall) {
  Install in;
  uint16_t port = freePort();
  Process run({in.exe, "run"}, in.env(port), in.dir.str());
  ASSERT_EQ(versionStatus(port, "k"), 200) << run.output();
  // 200 requests for 1 MiB paths, each with its own end.
  const std::string path(1 << 20, 'a');
  const auto floodStart = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    HttpClient c(port);
    ASSERT_EQ(c.request("GET", "/" + path + "-" + std::to_string(i)).status, 404);
  }
  // A refused request's line carries at most 200 bytes of its path, and a
  // flood of them a few lines a second; a request after it still has its
  // line once the second is over.
  // At most 5 lines in each second the flood lasted (on a busy machine it
  // lasts longer, and more seconds may each have their 5).
  const auto floodSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - floodStart).count() + 2;
  auto log = waitUntilMarked(in, port, "/after-long-paths");
  ASSERT_TRUE(log.found) << log.text.size() << " bytes of log";
  EXPECT_LT(log.text.size(), 64u << 10) << "the log kept the paths whole";
  EXPECT_GE(count(log.text, "aaaa\u2026 127.0.0.1:"), 1u);
  EXPECT_LE(count(log.text, "aaaa\u2026 127.0.0.1:"), static_cast<size_t>(5 * floodSeconds));
  EXPECT_LT(count(log.text, "aaaa\u2026 127.0.0.1:"), 200u) << "not a line for every refused request";

  // The live page's replay carries the same bounded lines.
  HttpClient stream(port);
  std::string ask = "GET /logs/stream HTTP/1.1\r\nHost: localhost\r\n\r\n";
  auto t0 = std::chrono::steady_clock::now();
  boost::asio::write(stream.socket(), boost::asio::buffer(ask));
  std::string replay = readStreamUntil(stream.socket(), "/after-long-paths 127.0.0.1:", 30s);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_NE(replay.find("aaaa\u2026 127.0.0.1:"), std::string::npos) << replay.substr(0, 500);
  EXPECT_LT(replay.size(), 2u << 20);
  std::cout << "[ measure  ] /logs/stream replay of a full ring: " << replay.size() << " bytes in "
            << std::chrono::duration<double, std::milli>(took).count() << " ms\n";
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
  // Each lookup fails at once (nothing is paired) and logs two lines: ~500
  // KiB of lines, several pipes full. (A poll would only be counted.)
  for (int i = 0; i < 3000; ++i)
    if (c.request("GET", "/api/vats?n=" + std::to_string(i), {{"Authorization", "Bearer k"}}).status == 502) ++ok;
  EXPECT_EQ(ok, 3000);
  // The log file got every line although the console did not: the last
  // request's line is there.
  markRequest(port, "/last-request");
  auto fileHasLast = waitForText(logOf(in), "[GET] /last-request 127.0.0.1:");
  EXPECT_TRUE(fileHasLast.found) << fileHasLast.text.size() << " bytes of log";
  ::close(reader);
}

// Help, the version and typos are answered before anything is touched: no
// log, no .env, no store appear in the program's folder.
TEST(Process, HelpVersionAndTyposAreAnsweredWithoutTouchingAnything) {
  struct Case {
    std::string arg;
    int status;
    std::string says;  // in what the process wrote
    bool usage;
  } cases[] = {
      {"--help", 0, "Usage: dravon-sidecar [install|uninstall|start|stop|run|tray|setup]\n", true},
      {"-h", 0, "Usage: dravon-sidecar [", true},
      {"/?", 0, "Usage: dravon-sidecar [", true},
      {"help", 0, "Usage: dravon-sidecar [", true},
      {"--version", 0, "Dravon Sidecar 1.3.2\n", false},
      {"--hepl", 2, "unknown argument \"--hepl\" (did you mean \"--help\"?)\n", true},
      {"-run", 2, "unknown argument \"-run\" (did you mean \"run\"?)\n", true},
      {"/install", 2, "unknown argument \"/install\" (did you mean \"install\"?)\n", true},
      {"Stop", 2, "unknown argument \"Stop\" (did you mean \"stop\"?)\n", true},
      {"INSTALL", 2, "unknown argument \"INSTALL\" (did you mean \"install\"?)\n", true},
      {"--zzzzzzzz", 2, "unknown argument \"--zzzzzzzz\"\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    Install in;
    Process p({in.exe, c.arg}, in.env(freePort()), in.dir.str());
    auto status = p.wait(10s);
    ASSERT_TRUE(status) << p.output();
    EXPECT_EQ(*status, c.status) << p.output();
    EXPECT_NE(p.output().find(c.says), std::string::npos) << p.output();
    if (c.usage) {
      for (const std::string& part : std::vector<std::string>{"run ", "tray", "setup --api-key KEY", "SIDECAR_PORT            9096",
                               "SIDECAR_DB              data/dravon-sidecar.db", "DRAVON_BRIDGE_API_KEY",
                               "DRAVON_AUTO_LOCATE", in.dir.file("dravon-sidecar.log"),
                               in.dir.file("data/dravon-sidecar.db"), "200 MiB"})
        EXPECT_NE(p.output().find(part), std::string::npos) << part;
    }
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(in.dir.path()))
      if (e.path() != in.exe) made.push_back(e.path().filename().string());
    EXPECT_TRUE(made.empty()) << made.front();
  }
}

TEST(Process, ServiceCommandsWithoutAServiceManagerSaySoAndFail) {
  for (std::string cmd : {"install", "uninstall", "start", "stop", "setup"}) {
    SCOPED_TRACE(cmd);
    Install in;
    Process p({in.exe, cmd}, in.env(freePort()), in.dir.str());
    auto status = p.wait(10s);
    ASSERT_TRUE(status) << p.output();
    EXPECT_EQ(*status, 1) << p.output();
    EXPECT_NE(p.output().find("not available on this platform"), std::string::npos) << p.output();
  }
}

TEST(Process, AStartSaysWhereTheKeyCameFromOrThatThereIsNone) {
  struct Case {
    const char* name;
    std::optional<std::string> envKey;
    std::string dotenv;  // next to the executable
    std::string says;
  } cases[] = {
      {"none", std::nullopt, "",
       "Warning: no API key configured \xE2\x80\x94 every /api request will be refused (set DRAVON_BRIDGE_API_KEY)\n"},
      {"a .env with a bad line before the key", std::nullopt,
       "SIDECAR_PORT=1\r\nthis line has no equals sign\r\nDRAVON_BRIDGE_API_KEY=from-file\r\n",
       "API key: DRAVON_BRIDGE_API_KEY from "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install in;
    if (!c.dotenv.empty()) writeFile(in.dir.file(".env"), c.dotenv);
    uint16_t port = freePort();
    auto env = in.env(port);
    env["DRAVON_BRIDGE_API_KEY"] = c.envKey;
    Process p({in.exe, "run"}, env, in.dir.str());
    auto log = waitForText(logOf(in), c.says);
    EXPECT_TRUE(log.found) << log.text;
    if (!c.dotenv.empty()) {
      EXPECT_NE(log.text.find("Warning: " + in.dir.file(".env") +
                              " line 2: no \"=\" in it \xE2\x80\x94 line ignored\n"),
                std::string::npos)
          << log.text;
      EXPECT_EQ(versionStatus(port, "from-file"), 200);  // the lines after the bad one still count
    } else {
      HttpClient h(port);
      EXPECT_EQ(versionStatus(port, ""), 401);
    }
  }
}

TEST(Process, AStoreThatCannotBeMadeNamesTheSettingAndTheWholePath) {
  Install in;
  writeFile(in.dir.file("afile"), "in the way");
  auto env = in.env(freePort());
  env["SIDECAR_DB"] = "afile/dravon-sidecar.db";
  Process p({in.exe, "run"}, env, in.dir.str());
  auto status = p.wait(15s);
  ASSERT_TRUE(status) << p.output();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(p.output().find("failed to create store dir: mkdir " + in.dir.file("afile") + ": file exists \xE2\x80\x94 "
                            "SIDECAR_DB is " + in.dir.file("afile/dravon-sidecar.db")),
            std::string::npos)
      << p.output();
}

// A full disk under the log: lines are lost and counted, the bridge answers.
TEST(Process, ALogThatCannotBeWrittenCostsLinesNotService) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not available";
  Install in;
  fs::create_symlink("/dev/full", in.dir.file("dravon-sidecar.log"));
  uint16_t port = freePort();
  Process p({in.exe, "run"}, in.env(port), in.dir.str());
  ASSERT_EQ(versionStatus(port, "k"), 200) << p.output();
  for (int i = 0; i < 20; ++i) markRequest(port, "/while-the-disk-is-full");
  auto lost = waitUntil(
      [&]() -> std::optional<long> {
        HttpClient c(port);
        auto m = c.request("GET", "/metrics", {{"Authorization", "Bearer k"}});
        auto at = m.body.find("\ndravon_log_lines_lost_total ");
        if (m.status != 200 || at == std::string::npos) return std::nullopt;
        long n = std::stol(m.body.substr(at + 29));
        return n > 0 ? std::optional<long>(n) : std::nullopt;
      },
      10s, 50ms);
  ASSERT_TRUE(lost) << p.output();
  EXPECT_EQ(versionStatus(port, "k"), 200);
  EXPECT_FALSE(p.wait(0ms));
}

// A fresh bridge's first scrape, with the monitoring key: every series of a
// closed label set is there at 0 (an alert on the first timeout sees it
// rise from 0), and neither key reaches the log.
TEST(Process, AFreshBridgeShowsEveryClosedSeriesAtZeroToTheMonitoringKey) {
  Install in;
  uint16_t port = freePort();
  auto env = in.env(port, "api-k3y");
  env["DRAVON_METRICS_KEY"] = "mon-k3y";
  Process p({in.exe, "run"}, env, in.dir.str());
  ASSERT_EQ(versionStatus(port, "api-k3y"), 200);
  HttpClient c(port);
  auto r = c.request("GET", "/metrics", {{"Authorization", "Bearer mon-k3y"}});
  ASSERT_EQ(r.status, 200);
  const std::string zeros[] = {
      "dravon_terminal_operations_total{operation=\"batch_sale\",result=\"timeout\"} 0\n",
      "dravon_terminal_operations_total{operation=\"z_report\",result=\"not_sent\"} 0\n",
      "dravon_terminal_operation_duration_seconds_count{operation=\"batch_sale\"} 0\n",
      "dravon_terminal_failures_total{operation=\"batch_sale\",code=\"DRAVON_PAYMENT_FAILED\"} 0\n",
      "dravon_terminal_failures_total{operation=\"get_vats\",code=\"unclassified\"} 0\n",
      "dravon_http_request_duration_seconds_count{route=\"/api/sale\"} 0\n",
      "dravon_lost_sale_oldest_pending_age_seconds 0\n",
      "dravon_awaiting_home_screen 0\n",
  };
  for (const auto& z : zeros) EXPECT_NE(r.body.find(z), std::string::npos) << z;
  EXPECT_EQ(r.body.find("\ndravon_terminal_info{"), std::string::npos) << "unpaired";
  EXPECT_EQ(c.request("GET", "/api/version", {{"Authorization", "Bearer mon-k3y"}}).status, 403);
  auto log = waitForText(logOf(in), "Monitoring key: DRAVON_METRICS_KEY set (opens /metrics only)");
  EXPECT_TRUE(log.found) << log.text;
  auto later = waitForText(logOf(in), "/api/version 127.0.0.1:");
  EXPECT_TRUE(later.found) << later.text;
  EXPECT_EQ(later.text.find("mon-k3y"), std::string::npos);
  EXPECT_EQ(later.text.find("api-k3y"), std::string::npos);
}
