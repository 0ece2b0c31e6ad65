// The adapter list through GetAdaptersAddresses against the system's older
// address table (GetIpAddrTable, another path through the IP helper): both
// must name the same IPv4 addresses, loopback aside. Windows only; the Linux
// listing is tested in its own network namespaces.
#ifdef _WIN32
#include <winsock2.h>
#include <iphlpapi.h>

#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/netif.hpp"

using namespace dravon;

namespace {

TEST(WindowsAdapters, ListsTheIPv4AddressesTheSystemReports) {
  auto nets = listLocalNets();
  ASSERT_TRUE(nets) << nets.error().text();

  ULONG size = 0;
  ASSERT_EQ(::GetIpAddrTable(nullptr, &size, FALSE), ULONG(ERROR_INSUFFICIENT_BUFFER));
  std::vector<unsigned char> buf(size);
  auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(buf.data());
  ASSERT_EQ(::GetIpAddrTable(table, &size, FALSE), ULONG(NO_ERROR));
  std::set<std::string> want;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    boost::asio::ip::address_v4 a(::ntohl(table->table[i].dwAddr));
    if (!a.is_loopback() && !a.is_unspecified()) want.insert(a.to_string());
  }

  std::set<std::string> got;
  for (const auto& n : *nets) {
    // An address may come as IPv4-mapped IPv6.
    ASSERT_TRUE(n.IP.is_v4() || n.IP.to_v6().is_v4_mapped()) << n.IP.to_string();
    const auto ip = n.IP.is_v4() ? n.IP.to_v4()
                                 : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, n.IP.to_v6());
    got.insert(ip.to_string());
    ASSERT_TRUE(n.Net) << n.Name;
    EXPECT_TRUE(n.Net->contains(ip)) << n.Name << " " << ip.to_string();
    std::cout << "adapter \"" << n.Name << "\" (" << n.Desc << "): " << ip.to_string() << " on "
              << (n.Net->IP ? n.Net->IP->to_string() : "?") << (n.USB ? ", USB" : "") << "\n";
  }
  EXPECT_EQ(got, want);
}

}  // namespace
#endif
