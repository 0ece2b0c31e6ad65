// Adapter listing on Windows: GetAdaptersAddresses, IPv4 only, with the
// gateways. The platform-neutral part (which adapters count, one entry per
// address, the USB rule) is netsFromAdapters.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "common/wide_windows.hpp"
#include "net/netif.hpp"

namespace dravon {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

namespace {

constexpr ULONG kFamily = AF_INET;
// Skip anycast, multicast and DNS servers; include the gateways (0x8E).
constexpr ULONG kFlags =
    GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_GATEWAYS;
constexpr ULONG kFirstBuffer = 16384;
constexpr int kMaxCalls = 3;

// An IPv4 address, or an IPv6 one (netsFromAdapters keeps the IPv4-mapped
// ones); none for anything else or a length too short for its family.
std::optional<address> addressOf(const SOCKET_ADDRESS& sa) {
  if (!sa.lpSockaddr) return std::nullopt;
  if (sa.lpSockaddr->sa_family == AF_INET && sa.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa.lpSockaddr);
    address_v4::bytes_type b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return address(address_v4(b));
  }
  if (sa.lpSockaddr->sa_family == AF_INET6 && sa.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa.lpSockaddr);
    address_v6::bytes_type b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return address(address_v6(b));
  }
  return std::nullopt;
}

adapterInfo adapterOf(const IP_ADAPTER_ADDRESSES& a) {
  adapterInfo ad;
  if (a.FriendlyName) ad.name = win::narrow(a.FriendlyName);
  if (a.Description) ad.desc = win::narrow(a.Description);
  ad.up = a.OperStatus == IfOperStatusUp;
  ad.loopback = a.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
  for (auto* u = a.FirstUnicastAddress; u; u = u->Next)
    if (auto ip = addressOf(u->Address)) ad.addresses.push_back({*ip, u->OnLinkPrefixLength});
  for (auto* g = a.FirstGatewayAddress; g; g = g->Next)
    if (auto ip = addressOf(g->Address)) ad.gateways.push_back(*ip);
  return ad;
}

}  // namespace

Result<std::vector<localNet>> listLocalNets() {
  // The list may grow between the call that reports its size and the next
  // one; a few tries are enough for that race.
  std::vector<unsigned char> buf(kFirstBuffer);
  ULONG size = kFirstBuffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int call = 0; call < kMaxCalls; ++call) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(kFamily, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc != ERROR_BUFFER_OVERFLOW) break;
  }
  if (rc != ERROR_SUCCESS) return fail(win::errorText(rc));

  std::vector<adapterInfo> adapters;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next)
    adapters.push_back(adapterOf(*a));
  return netsFromAdapters(adapters);
}

}  // namespace dravon
