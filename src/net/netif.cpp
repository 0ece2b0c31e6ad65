// Platform-neutral part of the network inventory and the host scan.
#include "net/netif.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>

#include "common/signals.hpp"
#include "common/text.hpp"
#include "net/dial.hpp"

namespace dravon {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::address_v4;
using boost::system::error_code;

namespace {

// IPv4 of an address given as IPv4 or as IPv4-mapped IPv6.
std::optional<address_v4> asV4(const address& a) {
  if (a.is_v4()) return a.to_v4();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return std::nullopt;
}

// The shared address space of carrier-grade NAT (RFC 6598), never scanned.
constexpr uint32_t kSharedNet = 0x64400000;   // 100.64.0.0
constexpr uint32_t kSharedMask = 0xFFC00000;  // /10
constexpr uint32_t kLinkLocalNet = 0xA9FE0000;   // 169.254.0.0
constexpr uint32_t kLinkLocalMask = 0xFFFF0000;  // /16

uint32_t maskOf(unsigned prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

}  // namespace

bool ipv4Net::contains(const address_v4& a) const {
  if (!IP || !Mask) return false;
  uint32_t m = Mask->to_uint();
  return (a.to_uint() & m) == (IP->to_uint() & m);
}

std::vector<localNet> netsFromAdapters(const std::vector<adapterInfo>& adapters) {
  std::vector<localNet> out;
  for (const auto& ad : adapters) {
    if (!ad.up || ad.loopback) continue;
    std::optional<address_v4> gateway;
    for (const auto& g : ad.gateways) {
      if (auto v4 = asV4(g)) {
        gateway = v4;
        break;
      }
    }
    const bool usb = isUSBAdapter(ad.name, ad.desc);
    for (const auto& u : ad.addresses) {
      auto v4 = asV4(u.ip);
      if (!v4) continue;
      ipv4Net net;
      if (u.prefix <= 32) {
        uint32_t m = maskOf(u.prefix);
        net.Mask = address_v4(m);
        net.IP = address_v4(v4->to_uint() & m);
      }
      out.push_back(localNet{ad.name, ad.desc, address(*v4), net, gateway, usb});
    }
  }
  return out;
}

bool isUSBAdapter(std::string_view name, std::string_view desc) {
  std::string both = text::toLowerUtf8(std::string(name) + " " + std::string(desc));
  for (std::string_view word : {"rndis", "remote ndis", "usb ethernet", "usb ncm", "cdc ether"}) {
    if (both.find(word) != std::string::npos) return true;
  }
  std::string n = text::toLowerUtf8(name);
  return n.starts_with("usb") || n.starts_with("enx");
}

bool scannable(const localNet& n) {
  auto v4 = asV4(n.IP);
  if (!v4) return true;  // not IPv4: nothing to exclude (subnetHosts yields nothing anyway)
  uint32_t a = v4->to_uint();
  if ((a & kSharedMask) == kSharedNet) return false;
  if ((a & kLinkLocalMask) == kLinkLocalNet) return false;
  return true;
}

asio::awaitable<std::optional<address_v4>> routeLocalIP(std::string host) {
  // Port 3000 only makes the address complete; connecting a UDP socket sends
  // nothing, it only lets the kernel pick a route and a source address.
  constexpr unsigned short kAnyPort = 3000;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::endpoint target;
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    if (!literal.is_v4()) co_return std::nullopt;
    target = {literal, kAnyPort};
  } else {
    // getaddrinfo may wait seconds for a name server: the resolver runs it
    // on a thread of its own while the loop goes on.
    asio::ip::udp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(asio::ip::udp::v4(), host, std::to_string(kAnyPort),
                                                          asio::as_tuple(asio::use_awaitable));
    if (rec || results.empty()) co_return std::nullopt;
    target = results.begin()->endpoint();
  }
  asio::ip::udp::socket sock(ex);
  sock.open(asio::ip::udp::v4(), ec);
  if (ec) co_return std::nullopt;
  sock.connect(target, ec);  // a route lookup in the kernel, no waiting
  if (ec) co_return std::nullopt;
  auto local = sock.local_endpoint(ec);
  if (ec || !local.address().is_v4()) co_return std::nullopt;
  co_return local.address().to_v4();
}

asio::awaitable<std::optional<localNet>> linkTo(std::vector<localNet> nets, std::string host) {
  auto src = co_await routeLocalIP(std::move(host));
  if (!src) co_return std::nullopt;
  for (auto& n : nets) {
    if (asV4(n.IP) == src) co_return std::move(n);
  }
  co_return std::nullopt;
}

std::vector<usbAdapterInfo> describeUSB(const std::vector<localNet>& nets) {
  std::vector<usbAdapterInfo> out;
  for (const auto& n : nets) {
    if (!n.USB) continue;
    usbAdapterInfo info{n.Name, n.Desc, {}, {}};
    if (auto v4 = asV4(n.IP)) info.IP = v4->to_string();
    if (n.Gateway) info.Gateway = n.Gateway->to_string();
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<std::string> usbGatewayWarnings(const std::vector<localNet>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) {
    if (!n.USB || !n.Gateway || n.Gateway->is_unspecified()) continue;
    out.push_back(fmt::format(
        "USB adaptörü \"{0}\" varsayılan ağ geçidi ({1}) sunuyor — bilgisayarın internet trafiği cihaz üzerinden "
        "gidebilir. Önlemek için (yönetici): netsh interface ipv4 set interface \"{0}\" metric=9999",
        n.Name, n.Gateway->to_string()));
  }
  return out;
}

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::vector<localNet> scanOrder(const std::vector<localNet>& nets) {
  std::vector<localNet> out;
  for (const auto& n : nets) {
    if (scannable(n)) out.push_back(n);
  }
  std::stable_partition(out.begin(), out.end(), [](const localNet& n) { return n.USB; });
  return out;
}

std::vector<std::string> subnetHosts(const localNet& n) {
  std::vector<std::string> out;
  auto own = asV4(n.IP);
  if (!own || !n.Net) return out;
  unsigned prefix = 0;
  if (n.Net->Mask) {
    uint32_t m = n.Net->Mask->to_uint();
    unsigned ones = static_cast<unsigned>(std::countl_one(m));
    if (maskOf(ones) == m) prefix = ones;  // canonical masks only
  }
  if (prefix < 24) prefix = 24;
  if (prefix > 30) return out;
  uint32_t self = own->to_uint();
  uint32_t base = self & maskOf(prefix);
  uint32_t size = uint32_t{1} << (32 - prefix);
  out.reserve(size - 2);
  for (uint32_t off = 1; off + 1 < size; ++off) {
    uint32_t a = base + off;
    if (a == self) continue;
    out.push_back(address_v4(a).to_string());
  }
  return out;
}

namespace {

asio::awaitable<bool> acceptsConnection(std::string host, int port) {
  auto ex = co_await asio::this_coro::executor;
  boost::beast::tcp_stream stream(ex);
  auto ec = co_await dialUntil(stream, host, port, std::chrono::steady_clock::now() + kScanConnectTimeout);
  if (ec) co_return false;
  error_code ignored;
  stream.socket().close(ignored);
  co_return true;
}

}  // namespace

asio::awaitable<std::vector<std::string>> openHosts(std::vector<std::string> hosts, int port, scanStats* stats) {
  std::vector<std::string> found;
  if (hosts.empty()) co_return found;

  auto ex = co_await asio::this_coro::executor;
  // Each task writes only its own flag; the flags are read after every task
  // has ended. Everything runs on the one executor, so the counters need no
  // lock and no wake-up can slip in between a check and the wait after it.
  // The state is shared with the tasks' completions, so that a caller that
  // abandons the scan (a cancelled wait unwinds this frame) leaves nothing
  // behind that they could write into.
  // A signal left pending by an earlier end only costs one more look.
  struct State {
    explicit State(asio::any_io_executor ex, std::size_t n) : open(n, 0), ended(ex) {}
    std::vector<char> open;
    std::size_t inFlight = 0, done = 0, started = 0, peak = 0;
    WakeSignal ended;
  };
  auto st = std::make_shared<State>(ex, hosts.size());
  auto waitForAnEnd = [st]() -> asio::awaitable<void> {
    co_await st->ended.wait(std::chrono::steady_clock::duration::zero());
  };

  for (std::size_t i = 0; i < hosts.size(); ++i) {
    while (st->inFlight >= kScanParallel) co_await waitForAnEnd();
    ++st->inFlight;
    ++st->started;
    st->peak = std::max(st->peak, st->inFlight);
    asio::co_spawn(ex, acceptsConnection(hosts[i], port), [st, i](std::exception_ptr e, bool ok) {
      if (!e && ok) st->open[i] = 1;
      --st->inFlight;
      ++st->done;
      st->ended.notify();
    });
  }
  while (st->done < st->started) co_await waitForAnEnd();

  if (stats) {
    stats->started = st->started;
    stats->maxInFlight = st->peak;
  }
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (st->open[i]) found.push_back(std::move(hosts[i]));
  }
  co_return found;
}

}  // namespace dravon
