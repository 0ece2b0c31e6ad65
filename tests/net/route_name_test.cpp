// routeLocalIP with a host name, against a name server of the test's own on
// the loopback of a network namespace: the lookup must not hold the event
// loop while the name server is slow to answer.
//
// The test thread gets a mount namespace of its own in which a resolv.conf
// naming that server covers /etc/resolv.conf; the resolver's helper thread,
// started from the test thread, sees the same.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/netif.hpp"
#include "support/netns_fixture.hpp"
#include "support/temp_dir.hpp"

namespace dravon {
namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::make_address_v4;
using namespace std::chrono_literals;

constexpr auto kWaitLimit = 10s;  // for any one event the test waits for

// A name server on 127.0.0.1:53 that knows one name (an A record) and
// answers every other name with "no such name". Until release() it holds
// each query it receives without answering, as a slow server would. Create
// it on a thread inside the namespace it should serve.
class heldNameServer {
 public:
  heldNameServer(std::string name, address_v4 addr) : name_(std::move(name)), addr_(addr) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw std::runtime_error(std::string("name server socket: ") + std::strerror(errno));
    thread_ = std::thread([this] { serve(); });
  }
  ~heldNameServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int queries() const { return queries_.load(); }
  void release() { released_ = true; }

 private:
  struct query {
    std::vector<unsigned char> packet;
    sockaddr_in from{};
  };

  void serve() {
    std::vector<query> held;
    const auto giveUpAt = std::chrono::steady_clock::now() + kWaitLimit;
    while (!stop_) {
      if (released_ || std::chrono::steady_clock::now() > giveUpAt) {
        for (auto& q : held) answer(q);
        held.clear();
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      query q;
      q.packet.resize(512);
      socklen_t len = sizeof q.from;
      ssize_t n = ::recvfrom(fd_, q.packet.data(), q.packet.size(), 0, reinterpret_cast<sockaddr*>(&q.from), &len);
      if (n < 12) continue;
      q.packet.resize(static_cast<size_t>(n));
      ++queries_;
      held.push_back(std::move(q));
    }
  }

  // The answer to one query: its header and question, then one A record
  // when the question is our name's A record, or "no such name" otherwise.
  void answer(const query& q) {
    const auto& in = q.packet;
    size_t at = 12;
    std::string qname;
    while (at < in.size() && in[at] != 0) {
      size_t len = in[at];
      if (at + 1 + len > in.size()) return;
      if (!qname.empty()) qname += '.';
      qname.append(reinterpret_cast<const char*>(&in[at + 1]), len);
      at += 1 + len;
    }
    if (at + 5 > in.size()) return;
    const unsigned qtype = unsigned{in[at + 1]} << 8 | in[at + 2];
    const size_t questionEnd = at + 5;
    const bool known = qname == name_;

    std::vector<unsigned char> out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(questionEnd));
    out[2] = 0x81;                 // an answer; recursion wanted
    out[3] = known ? 0x80 : 0x83;  // recursion available; "no such name"
    out[4] = 0;  // one question
    out[5] = 1;
    out[6] = 0;  // one answer, or none
    out[7] = known && qtype == 1 ? 1 : 0;
    for (int i = 8; i < 12; ++i) out[i] = 0;
    if (out[7] == 1) {
      const auto ip = addr_.to_bytes();
      const unsigned char rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, ip[0], ip[1], ip[2], ip[3]};
      out.insert(out.end(), std::begin(rr), std::end(rr));
    }
    ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
  }

  std::string name_;
  address_v4 addr_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false}, released_{false};
  std::atomic<int> queries_{0};
};

// Gives the calling thread a mount namespace of its own in which
// /etc/resolv.conf reads `resolvConf`. Throws when it cannot.
void useResolvConf(const std::string& resolvConf) {
  if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error(std::string("unshare: ") + std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw std::runtime_error(std::string("mount private: ") + std::strerror(errno));
  if (::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error(std::string("bind resolv.conf: ") + std::strerror(errno));
}

class RouteNameTest : public testing::NetnsTest {
 protected:
  void SetUp() override {
    testing::NetnsTest::SetUp();
    if (IsSkipped()) return;
    // A name-service cache daemon would look the name up in the machine's
    // own namespaces, on the machine's real name servers.
    if (::access("/var/run/nscd/socket", F_OK) == 0) GTEST_SKIP() << "nscd runs: lookups would leave the namespace";
    testing::writeFile(dir_.file("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n");
    pc_.emplace("rtn");
    far_.emplace("rtnf");
    testing::vethPair(*pc_, "lan0", *far_, "p0", "10.217.0.2/24");
  }

  testing::TempDir dir_;
  std::optional<testing::NetNs> pc_, far_;
};

TEST_F(RouteNameTest, ASlowNameServerDoesNotHoldTheLoop) {
  struct outcome {
    std::optional<address_v4> source;
    bool resolvedBeforeRelease = false;
    bool queryHeldWhileLoopRan = false;
  };
  auto got = pc_->run([&] {
    useResolvConf(dir_.file("resolv.conf"));
    heldNameServer server("terminal.dravon.test", make_address_v4("10.217.0.77"));
    outcome o;
    bool resolved = false;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          o.source = co_await routeLocalIP("terminal.dravon.test");
          resolved = true;
        },
        asio::detached);
    // Runs on the same loop: it can only see the held query if the lookup
    // above left the loop free while it waited.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer tick(io);
          const auto until = std::chrono::steady_clock::now() + kWaitLimit;
          while (server.queries() == 0 && !resolved && std::chrono::steady_clock::now() < until) {
            tick.expires_after(2ms);
            co_await tick.async_wait(asio::use_awaitable);
          }
          o.queryHeldWhileLoopRan = server.queries() > 0 && !resolved;
          o.resolvedBeforeRelease = resolved;
          server.release();
        },
        asio::detached);
    io.run();
    return o;
  });
  EXPECT_FALSE(got.resolvedBeforeRelease) << "the lookup ended while the name server held its query";
  EXPECT_TRUE(got.queryHeldWhileLoopRan) << "the loop did not run while the lookup waited";
  EXPECT_EQ(got.source, make_address_v4("10.217.0.2")) << "the source toward the name's address";
}

TEST_F(RouteNameTest, UnknownNameIsNone) {
  auto got = pc_->run([&] {
    useResolvConf(dir_.file("resolv.conf"));
    heldNameServer server("terminal.dravon.test", make_address_v4("10.217.0.77"));
    server.release();
    std::vector<std::optional<address_v4>> answers;
    for (const char* host : {"other.dravon.test", "terminal.dravon.test"})
      answers.push_back(testing::runLoop(routeLocalIP(host)));
    return std::make_pair(answers, server.queries());
  });
  EXPECT_EQ(got.first[0], std::nullopt);
  EXPECT_EQ(got.first[1], make_address_v4("10.217.0.2"));
  EXPECT_GE(got.second, 2) << "both names were asked of the test's name server";
}

}  // namespace
}  // namespace dravon
