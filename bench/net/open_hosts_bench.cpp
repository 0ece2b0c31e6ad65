// Wall time of openHosts over a whole /24 in two settings, each inside a
// network namespace made for the purpose (never on this machine's networks):
//   dropped: every connect goes out on an adapter whose far end drops it,
//            so each attempt runs into its time-out;
//   refused: every address of the /24 is local and has no listener, so each
//            attempt is refused at once.
// Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "net/netif.hpp"
#include "support/netns.hpp"

namespace {

using namespace dravon;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;

struct figures {
  std::vector<double> ms;
  scanStats stats;
  size_t found = 0;
};

figures measure(testing::NetNs& ns, const std::string& own, int runs) {
  localNet self;
  self.IP = make_address(own);
  self.Net = ipv4Net{make_address_v4(own), make_address_v4("255.255.255.0")};
  auto hosts = subnetHosts(self);
  figures f;
  for (int i = 0; i < runs; ++i) {
    ns.run([&] {
      auto t0 = std::chrono::steady_clock::now();
      auto open = testing::runLoop(openHosts(hosts, 3000, &f.stats));
      auto t1 = std::chrono::steady_clock::now();
      f.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      f.found = open.size();
    });
  }
  return f;
}

void print(const char* label, figures f) {
  std::sort(f.ms.begin(), f.ms.end());
  std::printf("%-8s /24 (253 hosts): min %7.1f ms  median %7.1f ms  max %7.1f ms  (runs %zu, open %zu, peak in flight %zu)\n",
              label, f.ms.front(), f.ms[f.ms.size() / 2], f.ms.back(), f.ms.size(), f.found, f.stats.maxInFlight);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (auto why = testing::netnsUnavailableReason(); !why.empty()) {
    std::printf("net_scan_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  std::printf("openHosts: %zu parallel, %lld ms per connect\n", kScanParallel,
              static_cast<long long>(kScanConnectTimeout.count()));
  {
    // Both ends of a veth pair in one namespace; the near end has ARP off,
    // so frames go out to its own hardware address and the far end, which
    // owns no address, drops them.
    testing::NetNs ns("bdrop");
    ns.ip("link add lan0 type veth peer name sink0");
    ns.ip("addr add 10.231.0.1/24 dev lan0");
    ns.ip("link set lan0 arp off");
    ns.ip("link set lan0 up");
    ns.ip("link set sink0 up");
    print("dropped", measure(ns, "10.231.0.1", runs));
  }
  {
    // The whole /24 routed locally: every connect meets a closed port.
    testing::NetNs ns("brefuse");
    ns.ip("route add local 10.232.0.0/24 dev lo");
    print("refused", measure(ns, "10.232.0.1", runs));
  }
  return 0;
}
