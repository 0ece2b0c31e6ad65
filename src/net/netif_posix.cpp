// Adapter listing on Linux: getifaddrs for the addresses, the kernel's IPv4
// routing table for each adapter's default gateway, and the kernel driver's
// name (asked over the ethtool interface) for the description.
//
// Everything is asked through the calling thread's own network namespace:
// the routing table is read from /proc/thread-self and the driver is asked
// over a socket, never through /sys/class/net, whose view belongs to
// whichever namespace mounted /sys.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "net/netif.hpp"

namespace dravon {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;

namespace {

// Kernel drivers of USB network gadgets, in the words adapter descriptions
// use, so that isUSBAdapter's keyword rule recognises them.
std::string describeDriver(const std::string& driver) {
  static const std::map<std::string, std::string> words = {
      {"rndis_host", "RNDIS"},
      {"cdc_ether", "CDC Ether"},
      {"cdc_ncm", "USB NCM"},
      {"cdc_eem", "USB Ethernet (CDC EEM)"},
  };
  if (driver.empty()) return {};
  auto it = words.find(driver);
  if (it == words.end()) return driver;
  return it->second + " (" + driver + ")";
}

std::string driverOf(int fd, const std::string& ifname) {
  if (fd < 0 || ifname.size() >= IFNAMSIZ) return {};
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
  ifr.ifr_data = reinterpret_cast<char*>(&info);
  if (ioctl(fd, SIOCETHTOOL, &ifr) != 0) return {};
  return std::string(info.driver, strnlen(info.driver, sizeof info.driver));
}

// Default-route gateways per interface, in routing-table order. A default
// route without a gateway (on-link) is reported as 0.0.0.0, which describes
// the adapter but raises no warning.
std::map<std::string, std::vector<address>> defaultGateways() {
  std::map<std::string, std::vector<address>> out;
  std::ifstream in("/proc/thread-self/net/route");
  if (!in) in.open("/proc/self/net/route");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string iface;
    unsigned long dest = 0, gw = 0, flags = 0, refcnt = 0, use = 0, metric = 0, mask = 0;
    row >> iface >> std::hex >> dest >> gw >> flags >> std::dec >> refcnt >> use >> metric >> std::hex >> mask;
    if (!row || !(flags & RTF_UP) || dest != 0 || mask != 0) continue;
    // The table prints the network-order value as a host-order number.
    out[iface].push_back(address_v4(ntohl(static_cast<uint32_t>(gw))));
  }
  return out;
}

unsigned prefixOf(const sockaddr* mask) {
  if (!mask || mask->sa_family != AF_INET) return 0;
  uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  return static_cast<unsigned>(__builtin_popcount(m));
}

}  // namespace

Result<std::vector<localNet>> listLocalNets() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(std::error_code(errno, std::system_category()).message());

  std::vector<adapterInfo> adapters;
  auto adapterNamed = [&](const std::string& name) -> adapterInfo& {
    auto it = std::find_if(adapters.begin(), adapters.end(), [&](const adapterInfo& a) { return a.name == name; });
    if (it != adapters.end()) return *it;
    adapterInfo fresh;
    fresh.name = name;
    adapters.push_back(std::move(fresh));
    return adapters.back();
  };

  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    // Secondary addresses may carry a label ("eth0:1"); they belong to eth0.
    std::string name = i->ifa_name;
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    auto& ad = adapterNamed(name);
    ad.up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
    ad.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    ad.addresses.push_back({address_v4(ntohl(sin->sin_addr.s_addr)), prefixOf(i->ifa_netmask)});
  }
  freeifaddrs(list);

  auto gateways = defaultGateways();
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto& ad : adapters) {
    if (auto it = gateways.find(ad.name); it != gateways.end()) ad.gateways = it->second;
    ad.desc = describeDriver(driverOf(fd, ad.name));
  }
  if (fd >= 0) close(fd);
  return netsFromAdapters(adapters);
}

}  // namespace dravon
