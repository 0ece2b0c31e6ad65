// Polls take turns; the work a client waits for does not wait behind them.
// The requests are all in the server's sockets before its event loop first
// runs, so the order in which they are served does not depend on timing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/handler.hpp"
#include "api/http_turns.hpp"
#include "common/metrics.hpp"

using namespace dravon;
namespace asio = boost::asio;

namespace {

int connectTo(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

void sendAll(int s, const std::string& bytes) {
  ASSERT_EQ(::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// The status line of the answer on `s`.
std::string statusLine(int s) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

std::string request(const std::string& method, const std::string& path, const std::string& name, bool key) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Name: " + name + "\r\n";
  if (key) r += "Authorization: Bearer k\r\n";
  return r + "Content-Length: 0\r\n\r\n";
}

// A server whose router has "/api/poll" (a poll) and what the test adds,
// and which records each request it starts to serve by its X-Name header,
// refusals included. Its event loop runs only from run() on, so that every
// request can be in its socket before the server sees any.
struct RecordingServer {
  asio::io_context io{1};
  std::vector<std::string> served;  // touched on the loop only, read after stop()
  api::Router router{"k"};
  std::unique_ptr<http::Server> srv;
  // Wraps the router's handler (the /metrics middleware, say).
  std::function<http::HandlerFunc(http::HandlerFunc)> wrap;

  RecordingServer() {
    router.handle("/api/poll", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
      api::writeJSON(w, 200, json::map({{"ok", true}}));
      co_return;
    }, {.poll = true});
  }
  ~RecordingServer() { stop(); }

  // `keyless` strangers at most; the accept loop takes a sixteenth of that
  // at a time.
  void listen(size_t keyless) {
    auto inner = wrap ? wrap(router.handler()) : router.handler();
    http::HandlerFunc recording = [this, inner](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      served.push_back(std::string(r.msg["X-Name"]));
      co_await inner(w, r);
    };
    http::Limits limits;
    limits.keylessConnections = keyless;
    srv = std::make_unique<http::Server>(io.get_executor(), http::Service(recording, router.gate(), api::refuse),
                                         limits);
    auto st = srv->listen("127.0.0.1", 0);
    ASSERT_TRUE(st) << st.error().text();
    srv->start({});
  }
  // A client that has sent its request.
  int send(const std::string& method, const std::string& path, const std::string& name, bool key) {
    int s = connectTo(srv->port());
    sendAll(s, request(method, path, name, key));
    return s;
  }
  void run() {
    loop_ = std::thread([this] {
      while (!done_) io.run_for(std::chrono::milliseconds(20));
    });
  }
  void stop() {
    done_ = true;
    if (loop_.joinable()) loop_.join();
    srv.reset();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread loop_;
};

}  // namespace

// Forty polls, then a request of the terminal's kind in three steps (each
// step a turn of the loop, as when it waits on the terminal), with a keyless
// request for the same route among the polls. Served as they came, every
// poll would run before the work's first step, and the keyless request
// would wait for the twenty polls before it.
TEST(Turns, WorkGoesBeforeQueuedPollsAndEachOfItsStepsWaitsForAtMostOne) {
  constexpr int kPolls = 40;
  constexpr int kStrangerAfter = 20;  // the keyless request comes after this many polls
  RecordingServer rs;
  rs.router.handle("/api/work", [&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    for (int step = 0; step < 3; ++step) {
      rs.served.push_back("work-" + std::to_string(step));
      if (step < 2) co_await asio::post(rs.io, asio::use_awaitable);
    }
    api::writeJSON(w, 200, json::map({{"ok", true}}));
  }, {.postOnly = true});
  rs.listen(1024);  // every test connection taken in one go

  std::vector<int> polls;
  int stranger = -1;
  for (int i = 0; i < kPolls; ++i) {
    polls.push_back(rs.send("GET", "/api/poll", "poll-" + std::to_string(i), true));
    if (i + 1 == kStrangerAfter) stranger = rs.send("POST", "/api/work", "stranger", false);
  }
  int work = rs.send("POST", "/api/work", "work", true);
  rs.run();
  for (int s : polls) EXPECT_EQ(statusLine(s), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(stranger), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(statusLine(work), "HTTP/1.1 200 OK");
  rs.stop();
  for (int s : polls) ::close(s);
  ::close(stranger);
  ::close(work);

  const auto& served = rs.served;
  auto at = [&](const std::string& name) {
    return std::find(served.begin(), served.end(), name) - served.begin();
  };
  // The work came last and started first.
  EXPECT_EQ(at("work"), 0);
  EXPECT_EQ(at("work-0"), 1);
  // Between its steps, at most one poll.
  EXPECT_LE(at("work-1") - at("work-0"), 2);
  EXPECT_LE(at("work-2") - at("work-1"), 2);
  // The keyed polls in the order they came; the stranger, in a lane of its
  // own, at the next turn that lane has: the second.
  std::vector<std::string> queued;
  for (const auto& s : served)
    if (!s.starts_with("work")) queued.push_back(s);
  std::vector<std::string> expected;
  for (int i = 0; i < kPolls; ++i) {
    expected.push_back("poll-" + std::to_string(i));
    if (i == 0) expected.push_back("stranger");
  }
  EXPECT_EQ(queued, expected);
}

// Strangers waiting for their turn when newer strangers take their room are
// closed at once, and leave the queue: none holds its request's memory until
// its turn, and no handler runs for a client that is gone. The keyed request
// sent last looks at the queue once every stranger has been taken in: only
// strangers that are still open may be in it.
TEST(Turns, AStrangerClosedForRoomWhileItWaitsLeavesAndIsNotServed) {
  constexpr int kClients = 120;
  constexpr size_t kRoom = kClients / 2;  // the later half closes the earlier
  RecordingServer rs;
  std::optional<size_t> waitingAtWork;
  rs.router.handle("/api/work", [&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    waitingAtWork = rs.srv->waitingForTurn();
    api::writeJSON(w, 200, json::map({{"ok", true}}));
    co_return;
  }, {.postOnly = true});
  rs.listen(kRoom);

  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(rs.send("GET", "/api/poll", "client-" + std::to_string(i), false));
  int work = rs.send("POST", "/api/work", "work", true);
  rs.run();
  std::vector<std::string> answered;
  for (int i = 0; i < kClients; ++i) {
    std::string status = statusLine(clients[i]);
    if (!status.empty()) {
      EXPECT_EQ(status, "HTTP/1.1 401 Unauthorized");
      answered.push_back("client-" + std::to_string(i));
    }
  }
  EXPECT_EQ(statusLine(work), "HTTP/1.1 200 OK");
  rs.stop();
  for (int s : clients) ::close(s);
  ::close(work);

  EXPECT_LT(answered.size(), static_cast<size_t>(kClients)) << "no stranger was closed for room";
  ASSERT_TRUE(waitingAtWork.has_value());
  EXPECT_LE(*waitingAtWork, kRoom) << "strangers closed for room still wait for their turn";
  std::vector<std::string> served = rs.served;
  served.erase(std::remove(served.begin(), served.end(), "work"), served.end());
  EXPECT_EQ(served, answered);
}

// The queue itself: each lane starts its waiters in the order they came,
// the lanes take turns, and a dismissed waiter wakes at once.
TEST(Turns, LanesAlternateAndADismissedWaiterWakesAtOnce) {
  asio::io_context io{1};
  auto turns = std::make_shared<http::Turns>(io.get_executor());
  using Lane = http::Turns::Lane;
  http::TurnPlace a(io.get_executor()), b(io.get_executor()), c(io.get_executor());
  http::TurnPlace s(io.get_executor()), t(io.get_executor());
  std::vector<std::string> woke;
  auto waiter = [&](http::TurnPlace& place, Lane lane, std::string name) -> asio::awaitable<void> {
    co_await turns->wait(place, lane);
    woke.push_back(name);
  };
  asio::co_spawn(io, waiter(a, Lane::keyed, "a"), asio::detached);
  asio::co_spawn(io, waiter(b, Lane::keyed, "b"), asio::detached);
  asio::co_spawn(io, waiter(c, Lane::keyed, "c"), asio::detached);
  asio::co_spawn(io, waiter(s, Lane::strangers, "s"), asio::detached);
  asio::co_spawn(io, waiter(t, Lane::strangers, "t"), asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(turns->waiting(), 5u);
    turns->dismiss(c);
    EXPECT_EQ(turns->waiting(), 4u);
    co_return;
  }, asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(woke, (std::vector<std::string>{"c", "a", "s", "b", "t"}));
  EXPECT_EQ(turns->waiting(), 0u);
}

// A poll's time in /metrics runs from the arrival of its head: the turns it
// waited while the loop ran a sale's steps are part of what its client
// waited. Each step of the work here holds the loop for 100 ms, as a busy
// loop would; every poll arrived before the work started (the work is served
// first, above), so the polls served after its last step waited 200 ms or
// more, and count above the 0.1 s bound.
TEST(Turns, APollsMeasuredTimeIncludesItsWaitForATurn) {
  constexpr int kPolls = 10;
  RecordingServer rs;
  rs.router.handle("/api/work", [&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    for (int step = 0; step < 3; ++step) {
      rs.served.push_back("work-" + std::to_string(step));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (step < 2) co_await asio::post(rs.io, asio::use_awaitable);
    }
    api::writeJSON(w, 200, json::map({{"ok", true}}));
  }, {.postOnly = true});
  auto routes = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"/api/poll", "/api/work"});
  rs.wrap = [routes](http::HandlerFunc h) { return api::metered(routes, std::move(h)); };
  auto& hist = metrics::registry().httpDuration.at({"/api/poll"});
  const auto before = hist.cumulative();
  rs.listen(1024);

  std::vector<int> polls;
  for (int i = 0; i < kPolls; ++i) polls.push_back(rs.send("GET", "/api/poll", "poll-" + std::to_string(i), true));
  int work = rs.send("POST", "/api/work", "work", true);
  rs.run();
  for (int s : polls) EXPECT_EQ(statusLine(s), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(work), "HTTP/1.1 200 OK");
  rs.stop();
  for (int s : polls) ::close(s);
  ::close(work);

  const auto& served = rs.served;
  ASSERT_EQ(served.front(), "work");
  const auto lastStep = std::find(served.begin(), served.end(), "work-2") - served.begin();
  const auto after = hist.cumulative();
  const auto tenth = std::find(metrics::kLatencyBuckets.begin(), metrics::kLatencyBuckets.end(), 0.1) -
                     metrics::kLatencyBuckets.begin();
  const uint64_t counted = after.back() - before.back();
  const uint64_t quick = after[tenth] - before[tenth];
  EXPECT_EQ(counted, static_cast<uint64_t>(kPolls));
  // Polls served after the last step: the whole list minus the work's four
  // entries and the polls before that step.
  const auto lateStart = static_cast<uint64_t>(served.size() - lastStep - 1);
  EXPECT_GE(counted - quick, lateStart);
  EXPECT_GE(lateStart, 1u);
}
