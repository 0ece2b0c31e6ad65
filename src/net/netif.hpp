#pragma once
// The PC's own IPv4 networks (which adapters, which addresses, which of them
// are USB links to a terminal) and the mechanical steps of a host search:
// which networks to search, which hosts each holds, which hosts accept a TCP
// connection.
//
// Nothing here keeps state between calls; the adapter list is asked of the
// operating system afresh at every call.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "common/error.hpp"

namespace dravon {

// An on-link IPv4 network. Both parts are empty when the adapter reported a
// prefix length over 32; such a network contains no address.
struct ipv4Net {
  std::optional<boost::asio::ip::address_v4> IP;    // network address: IP with host bits cleared
  std::optional<boost::asio::ip::address_v4> Mask;  // prefix-length mask

  bool contains(const boost::asio::ip::address_v4& a) const;
};

// One IPv4 address of one adapter of this PC. The entries of one adapter
// share its Name, Desc, Gateway and USB; the name tells adapters apart.
struct localNet {
  std::string Name;  // friendly name (the interface name on Linux)
  std::string Desc;  // driver or device text
  // This PC's address on the adapter: IPv4, or an IPv4-mapped IPv6 address.
  boost::asio::ip::address IP;
  std::optional<ipv4Net> Net;  // none only for hand-built entries
  std::optional<boost::asio::ip::address_v4> Gateway;  // the adapter's first IPv4 gateway
  bool USB = false;
};

// One USB adapter address as the pairing status reports it.
struct usbAdapterInfo {
  std::string Name;
  std::string Desc;     // "description"; left out of JSON when empty
  std::string IP;       // dotted decimal
  std::string Gateway;  // dotted decimal; left out of JSON when empty
};

// ---------------------------------------------------------------- listing

// What the platform layer reports of one adapter, in the operating system's
// order. Addresses and gateways may be IPv4 or IPv4-mapped IPv6; anything
// else is passed over.
struct adapterInfo {
  struct unicast {
    boost::asio::ip::address ip;
    unsigned prefix = 0;  // on-link prefix length
  };
  std::string name;
  std::string desc;
  bool up = false;
  bool loopback = false;
  std::vector<unicast> addresses;
  std::vector<boost::asio::ip::address> gateways;
};

// Turns the platform's adapter list into entries: adapters that are up and
// not loopback, one entry per IPv4 address, in the order given.
std::vector<localNet> netsFromAdapters(const std::vector<adapterInfo>& adapters);

// The PC's IPv4 networks now, or the operating system's error. Implemented
// per platform (netif_posix.cpp, netif_windows.cpp).
Result<std::vector<localNet>> listLocalNets();

// Where the searches get their network list from; tests hand in fixed lists.
using NetLister = std::function<Result<std::vector<localNet>>()>;

// ------------------------------------------------------------ classifying

// True when the adapter's name and description denote a USB network adapter
// (RNDIS, NCM or CDC Ethernet gadget).
bool isUSBAdapter(std::string_view name, std::string_view desc);

// True when the entry's network may be searched: its own address is neither
// in the shared address space 100.64.0.0/10 nor IPv4 link-local.
bool scannable(const localNet& n);

// The IPv4 address the operating system would use as source toward `host`
// (an IPv4 address or a name), or none: no route, a name that does not
// resolve, an IPv6 host. Sends nothing. A name is looked up with the
// resolver of the caller's executor, which waits off the event loop's
// thread, so a slow name server holds up this caller only.
boost::asio::awaitable<std::optional<boost::asio::ip::address_v4>> routeLocalIP(std::string host);

// The entry of `nets` through which this PC reaches `host` (the first entry
// whose address is routeLocalIP's answer), or none.
boost::asio::awaitable<std::optional<localNet>> linkTo(std::vector<localNet> nets, std::string host);

// The USB entries of `nets`, in order, as the pairing status reports them.
std::vector<usbAdapterInfo> describeUSB(const std::vector<localNet>& nets);

// One warning per USB entry that offers a real default gateway: the PC's
// internet traffic may then be routed through the terminal.
std::vector<std::string> usbGatewayWarnings(const std::vector<localNet>& nets);

// ------------------------------------------------------------------ search

// host:port, with an IPv6 host in square brackets.
std::string joinHostPort(std::string_view host, int port);

// The scannable entries, USB entries first, the order kept otherwise.
std::vector<localNet> scanOrder(const std::vector<localNet>& nets);

// Candidate hosts of the entry's network, ascending, without network,
// broadcast and own address. A network wider than /24 is searched only in
// the /24 around the own address; /31 and /32 give nothing.
std::vector<std::string> subnetHosts(const localNet& n);

// Figures of one openHosts run, for tests and benchmarks.
struct scanStats {
  std::size_t started = 0;      // connection attempts started
  std::size_t maxInFlight = 0;  // most attempts in flight at one moment
};

inline constexpr std::size_t kScanParallel = 64;
inline constexpr std::chrono::milliseconds kScanConnectTimeout{400};

// The hosts that accept a TCP connection on `port`, in the order of `hosts`.
// At most kScanParallel connects are in flight, each limited to
// kScanConnectTimeout (name resolution included). Connections are closed at
// once without sending anything. Runs on the caller's executor, which must
// be single-threaded (the bridge's one event loop).
boost::asio::awaitable<std::vector<std::string>> openHosts(std::vector<std::string> hosts, int port,
                                                           scanStats* stats = nullptr);

}  // namespace dravon
