// A terminal (or anything at its address) that misbehaves on purpose: the
// link must end cleanly and say why, the background tasks must survive, and
// nothing the terminal sends may flood or forge the log.
#include <algorithm>
#include <charconv>
#include <new>

#include <gtest/gtest.h>

#include "device/msg_queue.hpp"
#include "link/link_fixture.hpp"

using namespace dravon;
using namespace dravon::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

class HostileTerminal : public ::testing::Test {
 protected:
  Result<OpOutcome> simpleOp(std::string name) {
    return bridge.run([this, name] { return bridge.dc().SimpleOp(name); });
  }
  bool linkOpen() {
    return bridge.call([this] { return bridge.dc().snapshot().up; });
  }
  ConnStateView state() {
    return bridge.run([this] { return bridge.dc().ConnState(); });
  }
  // Makes the background task at `step` throw once, as memory running out would.
  void failOnce(std::string step) {
    auto armed = std::make_shared<std::atomic<bool>>(true);
    bridge.call([this, step, armed] {
      bridge.dc().failureProbe = [step, armed](std::string_view at) {
        if (at == step && armed->exchange(false)) throw std::bad_alloc();
      };
      return 0;
    });
  }
  void startKeepAlive() {
    bridge.call([this] {
      bridge.dc().StartKeepAlive();
      return 0;
    });
  }
  uint64_t ticks() {
    return bridge.call([this] { return bridge.dc().keepAliveTicks(); });
  }

  LogCapture logs;
  SimRunner sim{simOptions()};
  BridgeLoop bridge;
};

// The number in `line` right after `key`, or -1.
long long numberAfter(const std::string& line, std::string_view key) {
  auto at = line.find(key);
  if (at == std::string::npos) return -1;
  long long n = -1;
  const char* p = line.data() + at + key.size();
  std::from_chars(p, line.data() + line.size(), n);
  return n;
}

}  // namespace

TEST_F(HostileTerminal, AReadLoopThatThrowsLeavesTheLinkDownAndTheNextOperationDialsAgain) {
  ApiServer api{bridge};
  ASSERT_TRUE(bridge.pairWith(sim.sim()));
  ASSERT_TRUE(simpleOp("get_vats"));
  ASSERT_TRUE(linkOpen());

  failOnce("read");
  ASSERT_TRUE(sim->sendNow({R"({"type":"batch_sale","status":"progress"})"}));
  ASSERT_TRUE(waitUntil([&] { return !linkOpen(); })) << "the link outlived its reader";
  EXPECT_EQ(logs.count("[WSS] connection closed: read loop failed: std::bad_alloc"), 1);
  // The pairing status says so, and the closed queue was handed on.
  auto status = json::parse(api.call("GET", "/api/pair/status").body);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->root().find("connected")->boolean);
  EXPECT_TRUE(bridge.call([this] { return bridge.dc().linkQueue() == nullptr; }));

  auto again = simpleOp("get_departments");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(sim->counters().operatingLinks, 2u);
  EXPECT_TRUE(linkOpen());
}

TEST_F(HostileTerminal, AKeepAliveTickThatThrowsIsAProblemAndTheLoopGoesOn) {
  ASSERT_TRUE(bridge.pairWith(sim.sim()));
  startKeepAlive();
  ASSERT_TRUE(waitUntil([&] { return linkOpen(); }));
  ASSERT_TRUE(waitUntil([&] { return state().lastErr.empty(); }));

  failOnce("tick");
  ASSERT_TRUE(waitUntil([&] { return logs.count("[WSS] keepalive: keep-alive tick failed: std::bad_alloc") == 1; }));
  uint64_t after = ticks();
  // The loop lives on: it dials afresh (the failed tick dropped the link) and
  // the problem clears.
  ASSERT_TRUE(waitUntil([&] { return ticks() >= after + 3; })) << "the keep-alive loop died with its tick";
  ASSERT_TRUE(waitUntil([&] { return sim->counters().operatingLinks == 2u && linkOpen(); }));
  EXPECT_TRUE(waitUntil([&] { return state().lastErr.empty(); }));
}

TEST_F(HostileTerminal, TheCloseThatEndedTheLinkIsLogged) {
  ASSERT_TRUE(bridge.pairWith(sim.sim()));
  const std::string fiveMiB = R"({"type":"batch_sale","status":")" + std::string(5u << 20, 'x') + R"("})";
  struct Case {
    std::string name;
    std::function<bool()> provoke;
    std::string logged;  // the whole text after "[WSS] connection closed: "
  } cases[] = {
      {"a message over the limit", [&] { return sim->sendNow({fiveMiB}); },
       "websocket: close 1009 (message too big) sent by the bridge: a message over 4194304 bytes"},
      {"a text message that is not UTF-8",
       [&] { return sim->sendNow({"{\"type\":\"batch_sale\",\"status\":\"\xff\xfe\"}"}); },
       "websocket: close 1007 (invalid payload data) sent by the bridge: a text message that is not valid UTF-8"},
      {"a close in the middle of a message", [&] { return sim->closeLink(R"({"type":"batch_sale",)", 1001, "restarting"); },
       "websocket: close 1001 (going away): restarting in the middle of a message (21 bytes of it received)"},
      {"a close between messages, with a code of the terminal's own",
       [&] { return sim->closeLink("", 4000, "bye\n[WSS] forged"); },
       "websocket: close 4000: bye\\n[WSS] forged"},
      {"a cut without a close", [&] { return sim->dropLink(); },
       "websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  uint64_t links = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(simpleOp("get_vats"));
    ++links;
    ASSERT_EQ(sim->counters().operatingLinks, links);
    ASSERT_TRUE(c.provoke());
    ASSERT_TRUE(waitUntil([&] { return !linkOpen(); }));
    auto closed = logs.lines("[WSS] connection closed: ");
    ASSERT_FALSE(closed.empty());
    std::string text = closed.back().substr(closed.back().find("closed: ") + 8);
    EXPECT_EQ(text, c.logged + "\n");
  }
  EXPECT_EQ(logs.count("after close notify"), 0);
  EXPECT_EQ(logs.count("\n["), 0);
}

TEST_F(HostileTerminal, AFloodOfUnsolicitedMessagesGivesAFewBufferFullLines) {
  ASSERT_TRUE(bridge.pairWith(sim.sim()));
  ASSERT_TRUE(simpleOp("get_vats"));
  constexpr int kSent = 20'000;
  constexpr int kQueued = 64;
  std::vector<std::string> flood;
  flood.reserve(kSent);
  for (int i = 0; i < kSent; ++i) flood.push_back(fmt::format(R"({{"type":"batch_sale","status":"s{}"}})", i));

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(sim->sendNow(std::move(flood)));
  // Every line names one message and counts the others it stands for.
  auto accounted = [&] {
    long long n = 0;
    for (const auto& l : logs.lines("[WSS] buffer full — dropped ")) {
      long long more = numberAfter(l, " and ");
      n += 1 + (more > 0 ? more : 0);
    }
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return accounted() >= kSent - kQueued; }, 60s)) << accounted();
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto lines = logs.lines("[WSS] buffer full — dropped ");
  std::cout << "[ FIGURES  ] " << kSent - kQueued << " messages dropped in " << seconds << " s: " << lines.size()
            << " \"buffer full\" lines\n";
  EXPECT_EQ(accounted(), kSent - kQueued);
  // The first drop is named at once; after it, at most one line per second.
  EXPECT_NE(lines.front().find("dropped batch_sale s64\n"), std::string::npos) << lines.front();
  EXPECT_LE(lines.size(), 2u + static_cast<size_t>(seconds)) << lines.size();
  EXPECT_NE(lines.back().find("dropped batch_sale s19999"), std::string::npos) << lines.back();
  EXPECT_EQ(bridge.call([this] { return bridge.dc().linkQueue()->size(); }), static_cast<size_t>(kQueued));
  EXPECT_TRUE(linkOpen());
}

TEST(TerminalTexts, CannotForgeLogLines) {
  LogCapture logs;
  auto opts = simOptions();
  opts.serial = "K2600\n[ERR] forged serial";
  opts.leafCN = "CN\r\n[WSS] forged name\x1b[2J";
  SimRunner sim(opts);
  BridgeLoop bridge;
  ApiServer api(bridge);
  auto paired = api.call("POST", "/api/pair", fmt::format(R"({{"ip":"127.0.0.1","port":{}}})", sim->pairPort()));
  ASSERT_EQ(paired.status, 200) << paired.body;
  // The first connection pins the certificate's name.
  ASSERT_EQ(api.call("GET", "/api/vats").status, 200);
  // The terminal's error text reaches the "[ERR]" line.
  sim::Behaviour fail;
  fail.op = "get_departments";
  fail.action = sim::Action::Fail;
  fail.message = "Kağıt yok\n[ERR] forged message";
  sim->next(fail);
  EXPECT_EQ(api.call("GET", "/api/departments").status, 502);
  // A move names the serial number.
  EXPECT_EQ(api.call("POST", "/api/endpoint", R"({"ip":"localhost"})").status, 200);

  struct Case {
    const char* line;
    const char* escaped;
  } cases[] = {
      {"[WSS] device identity pinned: ", "CN\\r\\n[WSS] forged name\\x1b[2J (K2600\\n[ERR] forged serial)"},
      {"[ERR] ", "Kağıt yok\\n[ERR] forged message"},
      {"[ENDPOINT] ", "K2600\\n[ERR] forged serial moved 127.0.0.1 → localhost"},
      {"[PAIR] paired serial=", "K2600\\n[ERR] forged serial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto found = logs.lines(c.escaped);
    EXPECT_EQ(std::count_if(found.begin(), found.end(), [&](const std::string& l) { return l.find(c.line) != l.npos; }), 1);
  }
  EXPECT_EQ(logs.count("\n["), 0);
  EXPECT_EQ(logs.count("\r"), 0);
  EXPECT_EQ(logs.count("\x1b"), 0);
}
