// The network inventory's pure rules, and the adapter listing read from a
// real network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/local_nets.hpp"
#include "net/netif.hpp"
#include "support/netns_fixture.hpp"

namespace dravon {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;

using testing::entry;

TEST(IsUSBAdapter, KeywordsInNameAndDescriptionThenNamePrefix) {
  struct Case {
    const char* name;
    const char* desc;
    bool usb;
  } cases[] = {
      {"usb0", "", true},
      {"USB1", "veth", true},
      {"enx00e04c680001", "r8152", true},
      {"Ethernet 2", "Remote NDIS based Internet Sharing Device", true},
      {"Ethernet 3", "USB Ethernet/RNDIS Gadget", true},
      {"eth1", "RNDIS (rndis_host)", true},
      {"eth1", "CDC Ether (cdc_ether)", true},
      {"eth2", "USB NCM (cdc_ncm)", true},
      {"Remote", "NDIS Adapter", true},  // the keyword may span name and description
      {"Ethernet", "Intel(R) Ethernet Connection", false},
      {"myusb0", "Realtek PCIe GbE Family Controller", false},
      {"wlan0", "iwlwifi", false},
      {"eth0", "Realtek USB GbE Family Controller", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isUSBAdapter(c.name, c.desc), c.usb) << c.name << " / " << c.desc;
  }
}

TEST(Scannable, SharedAddressSpaceAndLinkLocalAreExcluded) {
  struct Case {
    const char* ip;
    bool scannable;
  } cases[] = {
      {"100.100.5.7", false},   {"100.64.0.0", false},   {"100.127.255.255", false},
      {"169.254.10.20", false}, {"::ffff:169.254.1.1", false},
      {"100.128.0.1", true},    {"100.63.255.255", true}, {"192.168.1.5", true},
      {"10.0.0.1", true},
  };
  for (const auto& c : cases) {
    localNet n;
    n.IP = make_address(c.ip);
    EXPECT_EQ(scannable(n), c.scannable) << c.ip;
  }
  // Only the own address counts, not the gateway.
  auto n = entry("usb0", "192.168.42.10", 24, true, "169.254.0.1");
  EXPECT_TRUE(scannable(n));
}

TEST(NetsFromAdapters, KeepsUpNonLoopbackIPv4InOrder) {
  adapterInfo down;
  down.name = "eth9";
  down.addresses.push_back({make_address("10.9.9.9"), 24});
  adapterInfo lo;
  lo.name = "lo";
  lo.up = true;
  lo.loopback = true;
  lo.addresses.push_back({make_address("127.0.0.1"), 8});
  adapterInfo usb;
  usb.name = "usb0";
  usb.desc = "RNDIS (rndis_host)";
  usb.up = true;
  usb.addresses = {{make_address("fe80::1"), 64},
                   {make_address("192.168.42.10"), 24},
                   {make_address("::ffff:10.1.2.3"), 16},
                   {make_address("172.16.0.5"), 40}};
  usb.gateways = {make_address("fe80::1"), make_address("192.168.42.129"), make_address("192.168.42.1")};
  adapterInfo eth;
  eth.name = "eth0";
  eth.desc = "e1000e";
  eth.up = true;
  eth.addresses = {{make_address("192.168.1.5"), 24}};

  auto nets = netsFromAdapters({down, lo, usb, eth});
  struct Want {
    const char* name;
    const char* ip;
    const char* net;   // "" when empty
    const char* mask;  // "" when empty
    const char* gateway;
    bool usb;
  } want[] = {
      {"usb0", "192.168.42.10", "192.168.42.0", "255.255.255.0", "192.168.42.129", true},
      {"usb0", "10.1.2.3", "10.1.0.0", "255.255.0.0", "192.168.42.129", true},
      {"usb0", "172.16.0.5", "", "", "192.168.42.129", true},
      {"eth0", "192.168.1.5", "192.168.1.0", "255.255.255.0", "", false},
  };
  ASSERT_EQ(nets.size(), std::size(want));
  for (size_t i = 0; i < nets.size(); ++i) {
    const auto& n = nets[i];
    const auto& w = want[i];
    SCOPED_TRACE(w.ip);
    EXPECT_EQ(n.Name, w.name);
    EXPECT_EQ(n.IP, make_address(w.ip));
    ASSERT_TRUE(n.Net.has_value());
    EXPECT_EQ(n.Net->IP ? n.Net->IP->to_string() : "", w.net);
    EXPECT_EQ(n.Net->Mask ? n.Net->Mask->to_string() : "", w.mask);
    EXPECT_EQ(n.Gateway ? n.Gateway->to_string() : "", w.gateway);
    EXPECT_EQ(n.USB, w.usb);
  }
  EXPECT_EQ(nets[0].Desc, "RNDIS (rndis_host)");
}

TEST(SubnetHosts, CandidatesOfOneNetwork) {
  struct Case {
    const char* label;
    const char* ip;
    std::optional<const char*> mask;  // nullopt: the network's parts are empty
    size_t count;
    const char* first;
    const char* last;
  } cases[] = {
      {"/24", "192.168.1.37", "255.255.255.0", 253, "192.168.1.1", "192.168.1.254"},
      {"/16 clamps to the /24 of the own address", "10.20.30.40", "255.255.0.0", 253, "10.20.30.1", "10.20.30.254"},
      {"/8 clamps too", "10.20.30.40", "255.0.0.0", 253, "10.20.30.1", "10.20.30.254"},
      {"/25", "192.168.1.200", "255.255.255.128", 125, "192.168.1.129", "192.168.1.254"},
      {"/30", "192.168.50.6", "255.255.255.252", 1, "192.168.50.5", "192.168.50.5"},
      {"/30 own address low", "192.168.50.5", "255.255.255.252", 1, "192.168.50.6", "192.168.50.6"},
      {"/31", "192.168.50.6", "255.255.255.254", 0, "", ""},
      {"/32", "192.168.50.6", "255.255.255.255", 0, "", ""},
      {"empty mask searched as /24", "172.16.5.9", std::nullopt, 253, "172.16.5.1", "172.16.5.254"},
      {"non-canonical mask searched as /24", "172.16.5.9", "255.0.255.0", 253, "172.16.5.1", "172.16.5.254"},
      {"IPv4-mapped own address", "::ffff:192.168.1.37", "255.255.255.0", 253, "192.168.1.1", "192.168.1.254"},
      {"IPv6 own address", "fe80::1", "255.255.255.0", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    localNet n;
    n.IP = make_address(c.ip);
    ipv4Net net;
    if (c.mask) {
      net.Mask = make_address_v4(*c.mask);
      net.IP = make_address_v4("0.0.0.0");
    }
    n.Net = net;
    auto hosts = subnetHosts(n);
    ASSERT_EQ(hosts.size(), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(hosts.front(), c.first);
    EXPECT_EQ(hosts.back(), c.last);
    std::string own = n.IP.is_v4() ? c.ip : std::string(c.ip).substr(7);
    EXPECT_EQ(std::count(hosts.begin(), hosts.end(), own), 0) << "own address listed";
    EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end(), [](const std::string& a, const std::string& b) {
      return make_address_v4(a).to_uint() < make_address_v4(b).to_uint();
    }));
    EXPECT_EQ(std::adjacent_find(hosts.begin(), hosts.end()), hosts.end()) << "duplicates";
  }
  localNet noNet;
  noNet.IP = make_address("192.168.1.37");
  EXPECT_TRUE(subnetHosts(noNet).empty());
}

TEST(ScanOrder, ScannableOnlyUSBFirstStable) {
  auto eth = entry("Ethernet", "192.168.1.5", 24);
  auto usb1 = entry("usb0", "192.168.42.10", 24, true);
  auto linkLocal = entry("usb9", "169.254.3.4", 16, true);
  auto usb2 = entry("enx0011", "192.168.43.10", 24, true);
  auto cgnat = entry("tailscale0", "100.100.5.7", 32);
  auto eth2 = entry("Ethernet 2", "10.0.0.5", 24);
  auto got = scanOrder({eth, usb1, linkLocal, usb2, cgnat, eth2});
  std::vector<std::string> names;
  for (const auto& n : got) names.push_back(n.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"usb0", "enx0011", "Ethernet", "Ethernet 2"}));
  EXPECT_TRUE(scanOrder({}).empty());
}

TEST(DescribeUSB, GatewaysAndWarnings) {
  const std::string warn42 =
      "USB adaptörü \"usb0\" varsayılan ağ geçidi (192.168.42.129) sunuyor — bilgisayarın internet trafiği cihaz "
      "üzerinden gidebilir. Önlemek için (yönetici): netsh interface ipv4 set interface \"usb0\" metric=9999";
  struct Case {
    const char* label;
    std::optional<const char*> gateway;
    const char* desc;
    const char* describedGateway;
    std::vector<std::string> warnings;
  } cases[] = {
      {"no gateway", std::nullopt, "RNDIS (rndis_host)", "", {}},
      {"real gateway", "192.168.42.129", "RNDIS (rndis_host)", "192.168.42.129", {warn42}},
      {"unspecified gateway", "0.0.0.0", "RNDIS (rndis_host)", "0.0.0.0", {}},
      {"empty description", std::nullopt, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto usb = entry("usb0", "192.168.42.10", 24, true);
    usb.Desc = c.desc;
    if (c.gateway) usb.Gateway = make_address_v4(*c.gateway);
    auto other = entry("eth0", "192.168.1.5", 24, false, "192.168.1.1");
    std::vector<localNet> nets{other, usb};
    auto described = describeUSB(nets);
    ASSERT_EQ(described.size(), 1u);
    EXPECT_EQ(described[0].Name, "usb0");
    EXPECT_EQ(described[0].Desc, c.desc);
    EXPECT_EQ(described[0].IP, "192.168.42.10");
    EXPECT_EQ(described[0].Gateway, c.describedGateway);
    EXPECT_EQ(usbGatewayWarnings(nets), c.warnings);
  }
  EXPECT_TRUE(describeUSB({entry("eth0", "192.168.1.5", 24)}).empty());
}

TEST(JoinHostPort, BracketsIPv6) {
  struct Case {
    const char* host;
    int port;
    const char* want;
  } cases[] = {
      {"192.168.42.129", 3000, "192.168.42.129:3000"},
      {"fe80::1", 3000, "[fe80::1]:3000"},
      {"terminal.local", 8443, "terminal.local:8443"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinHostPort(c.host, c.port), c.want);
}

TEST(RouteLocalIP, LoopbackAndRefusedForms) {
  using testing::runLoop;
  // Loopback only: a UDP connect picks a source address and sends nothing.
  // Names are looked up in route_name_test.cpp, against a name server of the
  // test's own.
  struct Case {
    const char* host;
    std::optional<const char*> want;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.8.9.10", "127.0.0.1"},
      {"::1", std::nullopt},
      {"fe80::1", std::nullopt},
      {"::ffff:127.0.0.1", std::nullopt},  // IPv6 form, even of an IPv4 address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = runLoop(routeLocalIP(c.host));
    if (c.want)
      EXPECT_EQ(got, make_address_v4(*c.want));
    else
      EXPECT_EQ(got, std::nullopt);
  }

  localNet lo;
  lo.Name = "lo";
  lo.IP = make_address("127.0.0.1");
  auto other = entry("eth0", "192.168.1.5", 24);
  auto hit = runLoop(linkTo({other, lo}, "127.0.0.1"));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->Name, "lo");
  EXPECT_EQ(runLoop(linkTo({other}, "127.0.0.1")), std::nullopt) << "source address not in the list";
  EXPECT_EQ(runLoop(linkTo({other, lo}, "::1")), std::nullopt);
}

// ------------------------------------------------------ network namespaces

using NamespaceTest = testing::NetnsTest;

TEST_F(NamespaceTest, ListLocalNetsReadsAdaptersGatewaysAndDrivers) {
  testing::NetNs pc("lst");
  testing::NetNs far("lstf");
  // usb0: USB by its name, two addresses, a default route through the far end.
  pc.ip("link add usb0 type veth peer name gw0 netns " + far.name());
  pc.ip("addr add 10.213.7.2/24 dev usb0");
  pc.ip("addr add 10.213.8.2/25 dev usb0");
  pc.ip("link set usb0 up");
  far.ip("link set gw0 up");
  pc.ip("route add default via 10.213.7.1 dev usb0");
  // lan0: an ordinary adapter without a gateway.
  testing::vethPair(pc, "lan0", far, "lanpeer", "10.214.0.2/16");
  // down0: administratively down, so not listed.
  pc.ip("link add down0 type veth peer name downpeer netns " + far.name());
  pc.ip("addr add 10.215.0.2/24 dev down0");

  auto got = pc.run([] { return listLocalNets(); });
  ASSERT_TRUE(got.has_value()) << got.error().text();
  struct Want {
    const char* name;
    const char* ip;
    const char* mask;
    const char* gateway;
    bool usb;
  } want[] = {
      {"usb0", "10.213.7.2", "255.255.255.0", "10.213.7.1", true},
      {"usb0", "10.213.8.2", "255.255.255.128", "10.213.7.1", true},
      {"lan0", "10.214.0.2", "255.255.0.0", "", false},
  };
  ASSERT_EQ(got->size(), std::size(want));
  for (size_t i = 0; i < got->size(); ++i) {
    const auto& n = (*got)[i];
    SCOPED_TRACE(want[i].ip);
    EXPECT_EQ(n.Name, want[i].name);
    EXPECT_EQ(n.IP, make_address(want[i].ip));
    ASSERT_TRUE(n.Net && n.Net->Mask);
    EXPECT_EQ(n.Net->Mask->to_string(), want[i].mask);
    EXPECT_EQ(n.Gateway ? n.Gateway->to_string() : "", want[i].gateway);
    EXPECT_EQ(n.USB, want[i].usb);
    EXPECT_EQ(n.Desc, "veth");  // the kernel driver of a veth adapter
  }

  // The routing decisions of the namespace, not of this machine.
  auto routes = pc.run([&] {
    return std::make_pair(testing::runLoop(routeLocalIP("10.213.7.1")), testing::runLoop(routeLocalIP("192.0.2.1")));
  });
  EXPECT_EQ(routes.first, make_address_v4("10.213.7.2"));
  EXPECT_EQ(routes.second, make_address_v4("10.213.7.2")) << "the default route's source";
  auto link = pc.run([&] { return testing::runLoop(linkTo(*got, "10.214.3.3")); });
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->Name, "lan0");
}

TEST_F(NamespaceTest, RouteLocalIPWithoutRouteIsNone) {
  testing::NetNs pc("nrt");
  testing::NetNs far("nrtf");
  testing::vethPair(pc, "lan0", far, "p0", "10.216.0.2/24");
  auto r = pc.run([] {
    return std::make_pair(testing::runLoop(routeLocalIP("10.99.0.1")), testing::runLoop(routeLocalIP("10.216.0.77")));
  });
  EXPECT_EQ(r.first, std::nullopt);
  EXPECT_EQ(r.second, make_address_v4("10.216.0.2"));
}

}  // namespace
}  // namespace dravon
