// openHosts against real sockets: loopback, and a /24 inside a network
// namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "net/netif.hpp"
#include "support/netns_fixture.hpp"
#include "support/tls_fixtures.hpp"
#include "support/wait.hpp"

namespace dravon {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;

TEST(OpenHosts, EmptyListStartsNothing) {
  scanStats stats;
  auto got = testing::runLoop(openHosts({}, 1, &stats));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(stats.started, 0u);
}

TEST(OpenHosts, LoopbackListenersInInputOrder) {
  const auto& c = testing::certs();
  testing::TlsListener a(c.leaf, "127.0.0.3");
  testing::TlsListener b(c.leaf, "127.0.0.5", a.port());
  struct Case {
    std::vector<std::string> hosts;
    std::vector<std::string> want;
  } cases[] = {
      {{"127.0.0.9", "127.0.0.5", "127.0.0.2", "127.0.0.3"}, {"127.0.0.5", "127.0.0.3"}},
      {{"127.0.0.3", "127.0.0.5"}, {"127.0.0.3", "127.0.0.5"}},
      {{"127.0.0.3", "127.0.0.3"}, {"127.0.0.3", "127.0.0.3"}},  // positions, not a set
      {{"127.0.0.2", "::1"}, {}},
  };
  for (const auto& tc : cases) {
    scanStats stats;
    auto got = testing::runLoop(openHosts(tc.hosts, a.port(), &stats));
    EXPECT_EQ(got, tc.want);
    EXPECT_EQ(stats.started, tc.hosts.size());
  }
}

using ScanNamespaceTest = testing::NetnsTest;

// The PC sits at 10.213.3.2/24; the far namespace holds a few addresses of
// that /24 and listens on all of them. Every other host of the /24 does not
// exist (its address never resolves), so its connect runs into the time-out.
// One listening host (.7) appears only after the scan has tried it and so
// answers later than hosts after it in the input.
TEST_F(ScanNamespaceTest, FewListenersOfASlash24InInputOrderAtMost64InFlight) {
  testing::NetNs pc("scan");
  testing::NetNs far("scanf");
  testing::vethPair(pc, "lan0", far, "p0", "10.213.3.2/24");
  for (const char* a : {"10.213.3.50/24", "10.213.3.130/24", "10.213.3.254/24"}) {
    far.ip(std::string("addr add ") + a + " dev p0");
  }
  // Address resolution retries every 50 ms for 400 ms, so a host that
  // appears late is still found within one connect's time-out.
  pc.run([] {
    for (auto [key, value] : {std::pair{"retrans_time_ms", "50"}, std::pair{"mcast_solicit", "8"}}) {
      std::string path = std::string("/proc/sys/net/ipv4/neigh/lan0/") + key;
      FILE* f = fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr) << path;
      fputs(value, f);
      fclose(f);
    }
  });
  const auto& c = testing::certs();
  testing::TlsListener srv(c.leaf, "0.0.0.0", 0, far.name());

  localNet self;
  self.IP = make_address("10.213.3.2");
  self.Net = ipv4Net{make_address_v4("10.213.3.0"), make_address_v4("255.255.255.0")};
  auto hosts = subnetHosts(self);
  ASSERT_EQ(hosts.size(), 253u);

  scanStats stats;
  auto scan = std::async(std::launch::async, [&] {
    return pc.run([&] { return testing::runLoop(openHosts(hosts, srv.port(), &stats)); });
  });
  // Once the scan's connect to .7 is underway, the PC's neighbour table
  // holds an entry for it (not resolved yet): only then does .7 appear.
  auto tryingSeven = [&] {
    return pc.run([] {
      std::ifstream arp("/proc/thread-self/net/arp");
      std::string line;
      while (std::getline(arp, line))
        if (line.starts_with("10.213.3.7 ")) return true;
      return false;
    });
  };
  ASSERT_TRUE(testing::waitUntil(tryingSeven, std::chrono::seconds(5))) << "the scan never tried 10.213.3.7";
  far.ip("addr add 10.213.3.7/24 dev p0");
  auto got = scan.get();

  EXPECT_EQ(got, (std::vector<std::string>{"10.213.3.7", "10.213.3.50", "10.213.3.130", "10.213.3.254"}));
  EXPECT_EQ(stats.started, hosts.size());
  EXPECT_LE(stats.maxInFlight, kScanParallel);
  EXPECT_EQ(stats.maxInFlight, kScanParallel) << "the scan runs its connects in parallel";
  EXPECT_EQ(srv.handshakes(), 0u);

  // Reversed input gives reversed output: the order is the input's.
  std::vector<std::string> reversed(hosts.rbegin(), hosts.rend());
  auto back = pc.run([&] { return testing::runLoop(openHosts(reversed, srv.port())); });
  EXPECT_EQ(back, (std::vector<std::string>{"10.213.3.254", "10.213.3.130", "10.213.3.50", "10.213.3.7"}));
}

}  // namespace
}  // namespace dravon
