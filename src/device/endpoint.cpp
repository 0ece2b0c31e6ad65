#include "device/endpoint.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.hpp"
#include "device/pinning.hpp"
#include "net/dial.hpp"

namespace dravon {

namespace asio = boost::asio;

namespace {

std::string trimLower(std::string_view s) {
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // Full lower-casing, so "WİFİ" typed with a Turkish keyboard reads "wifi".
  return text::toLowerUtf8(s);
}

const char kNotFound[] = "device not found on the local links";
const char kNotPinned[] = "device identity not pinned yet — enter the IP shown on the device";

// Terminals on the USB links, one per adapter and host: an adapter with two
// addresses in one network lists its gateway twice and is still one
// terminal, while two adapters (two cables) are two terminals even when both
// use the same address; a dial to that address would reach whichever the
// route picks.
class usbCandidates {
 public:
  void add(const localNet& adapter, std::string host) {
    for (const auto& [name, h] : seen_)
      if (name == adapter.Name && h == host) return;
    seen_.emplace_back(adapter.Name, host);
    hosts_.push_back(std::move(host));
  }
  std::vector<std::string> take() { return std::move(hosts_); }

 private:
  std::vector<std::pair<std::string, std::string>> seen_;  // adapter, host
  std::vector<std::string> hosts_;
};

std::vector<std::string> usbLinkGateways(const std::vector<localNet>& nets) {
  usbCandidates out;
  for (const auto& n : nets) {
    if (!n.USB) continue;
    if (auto gw = linkGateway(n); !gw.empty()) out.add(n, std::move(gw));
  }
  return out.take();
}

}  // namespace

std::string normalizeConnection(std::string_view text) {
  std::string t = trimLower(text);
  if (t == "usb" || t == "rndis" || t == "cable" || t == "kablo") return "usb";
  if (t == "lan" || t == "wifi" || t == "wlan" || t == "wi-fi" || t == "network") return "wifi";
  return {};
}

namespace {
// A host name: dot-separated labels of letters, digits, hyphens (not at a
// label's ends) and underscores (Windows names have them), at most 63 bytes
// each and 253 in all, with one trailing dot allowed. The last label must not
// be all digits: the resolver reads "127.1" or "2130706433" as an address.
bool isHostName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
      if (!std::isalnum(c) && c != '-' && c != '_') return false;
    last = label;
    start = dot + 1;
  }
  return !std::all_of(last.begin(), last.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}
}  // namespace

Result<std::string> typedHost(std::string_view typed) {
  if (typed.empty()) return std::string();
  std::string_view bare = typed;
  bool bracketed = bare.size() >= 2 && bare.front() == '[' && bare.back() == ']';
  if (bracketed) bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code ec;
  // A zone ("%eth0") would need escaping in a URL; a terminal needs none.
  auto addr = asio::ip::make_address(std::string(bare), ec);
  if (!ec && bare.find('%') == std::string_view::npos && (addr.is_v6() || !bracketed)) return addr.to_string();
  if (!bracketed && isHostName(bare)) return std::string(bare);
  constexpr std::size_t kShown = 80;
  std::string shown = text::quote(typed.substr(0, kShown)) + (typed.size() > kShown ? "…" : "");
  return fail(ErrorKind::Invalid,
              fmt::format("ip must be the terminal's IP address or host name, without port or path (got {})", shown));
}

bool autoLocateEnabled() {
  const char* v = std::getenv("DRAVON_AUTO_LOCATE");
  if (!v) return true;
  std::string t = trimLower(v);
  return !(t == "0" || t == "false" || t == "off");
}

asio::awaitable<Result<std::string>> probeIdentity(std::string address, std::string rootPEM) {
  auto ctx = tlsConfigFromPEM(rootPEM);
  if (!ctx) co_return std::unexpected(ctx.error());

  auto authority = boost::urls::parse_authority(address);
  if (!authority || !authority->has_port() || authority->port().empty() || authority->encoded_host().empty()) {
    co_return fail(fmt::format("invalid device address {}", text::quote(address)));
  }
  std::string host = authority->host_address();
  int port = 0;
  {
    auto p = authority->port();
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || ptr != p.data() + p.size()) {
      co_return fail(fmt::format("invalid device address {}", text::quote(address)));
    }
  }

  auto ex = co_await asio::this_coro::executor;
  asio::ssl::stream<boost::beast::tcp_stream> stream(ex, *ctx);
  auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
  if (auto ec = co_await dialUntil(stream.next_layer(), host, port, deadline)) {
    // Callers classify errors by their text: a time-out must say "timeout".
    co_return fail(fmt::format("dial {}: {}", address, ec == asio::error::timed_out ? "i/o timeout" : ec.message()));
  }
  stream.next_layer().expires_at(deadline);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  if (hec) {
    std::string reason = peerCheckError(stream.native_handle());
    stream.next_layer().socket().close(ignored);
    if (reason.empty()) reason = hec == boost::beast::error::timeout ? "i/o timeout" : hec.message();
    co_return fail(fmt::format("tls handshake with {}: {}", address, reason));
  }
  std::string id = connIdentity(stream.native_handle());
  // Only the handshake was wanted: close without a TLS close alert.
  stream.next_layer().socket().close(ignored);
  if (id.empty()) co_return fail("no certificate presented by device");
  co_return id;
}

asio::awaitable<std::string> findByIdentity(std::vector<std::string> addresses, std::string rootPEM,
                                            std::string identity) {
  for (auto& a : addresses) {
    auto got = co_await probeIdentity(a, rootPEM);
    if (got && *got == identity) co_return a;
  }
  co_return std::string();
}

asio::awaitable<Result<std::string>> locateDevice(PairedDevice record, NetLister nets) {
  auto list = nets();
  if (!list) co_return std::unexpected(list.error());
  int port = urlPort(record.ReconnectURL);
  if (record.CertID.empty()) co_return co_await locateUnpinnedUSB(record, std::move(*list), port);

  // A terminal on a USB cable is its adapter's gateway: one probe each.
  for (auto& gw : usbLinkGateways(*list)) {
    std::vector<std::string> one{joinHostPort(gw, port)};
    auto hit = co_await findByIdentity(std::move(one), record.RootCAPEM, record.CertID);
    if (!hit.empty()) co_return gw;
  }

  for (const auto& n : scanOrder(*list)) {
    auto open = co_await openHosts(subnetHosts(n), port);
    std::vector<std::string> addresses;
    addresses.reserve(open.size());
    for (const auto& h : open) addresses.push_back(joinHostPort(h, port));
    auto hit = co_await findByIdentity(addresses, record.RootCAPEM, record.CertID);
    if (hit.empty()) continue;
    auto at = std::find(addresses.begin(), addresses.end(), hit);
    co_return open[static_cast<size_t>(at - addresses.begin())];
  }
  co_return fail(std::string(kNotFound));
}

asio::awaitable<Result<std::string>> locateUnpinnedUSB(PairedDevice record, std::vector<localNet> nets, int port) {
  if (record.Connection != "usb") co_return fail(std::string(kNotPinned));
  auto gateways = usbLinkGateways(nets);
  // With no identity to compare, only an unambiguous gateway will do; its
  // probe proves that its certificate chains to the pinned root.
  if (gateways.size() == 1) {
    auto probe = co_await probeIdentity(joinHostPort(gateways.front(), port), record.RootCAPEM);
    if (probe) co_return gateways.front();
  }
  co_return fail(std::string(kNotFound));
}

std::string linkGateway(const localNet& entry) {
  if (!entry.Gateway || !entry.Net || !entry.Net->contains(*entry.Gateway)) return {};
  if (entry.IP == asio::ip::address(*entry.Gateway)) return {};
  if (entry.IP.is_v6() && entry.IP.to_v6().is_v4_mapped() &&
      asio::ip::make_address_v4(asio::ip::v4_mapped, entry.IP.to_v6()) == *entry.Gateway) {
    return {};
  }
  return entry.Gateway->to_string();
}

asio::awaitable<Result<std::string>> findPairingHost(int port, NetLister nets) {
  auto list = nets();
  if (!list) co_return std::unexpected(list.error());

  std::vector<localNet> usb;
  for (const auto& n : *list) {
    if (n.USB && scannable(n)) usb.push_back(n);
  }
  if (usb.empty()) {
    co_return fail(sidecarError(
        ErrorCode::UsbNotFound,
        "Bilgisayarda USB ağ adaptörü (RNDIS) bulunamadı — USB-C kablosunu takın, cihazda Ayarlar > Harici "
        "Bağlantı Ayarları > Bağlantı Tipi = USB seçin ve adaptörün oluşmasını bekleyin (veya cihaz IP'sini "
        "girin)"));
  }

  // The terminal is the gateway of its USB link; only without any gateway
  // are the USB networks scanned for the pairing port.
  auto candidates = usbLinkGateways(usb);
  if (candidates.empty()) {
    usbCandidates found;
    for (const auto& n : usb) {
      for (auto& h : co_await openHosts(subnetHosts(n), port)) found.add(n, std::move(h));
    }
    candidates = found.take();
  }
  if (candidates.size() == 1) co_return candidates.front();
  if (candidates.size() > 1) {
    co_return fail(sidecarError(ErrorCode::DeviceOffline,
                                fmt::format("USB bağlantısında birden fazla cihaz var ({}) — cihaz ekranındaki IP'yi girin",
                                            fmt::join(candidates, ", ")),
                                false));
  }
  co_return fail(sidecarError(ErrorCode::DeviceOffline,
                              "USB bağlantısında eşleştirme ekranı açık cihaz bulunamadı — cihazda Harici Entegrasyon "
                              "ekranını açın (veya ekrandaki IP'yi girin)",
                              true));
}

std::string connectHint(const PairedDevice& record, const NetLister& nets) {
  std::string host = urlHostname(record.ReconnectURL);
  std::vector<localNet> list;
  if (auto got = nets()) list = std::move(*got);
  if (record.Connection == "usb") {
    bool anyUSB = std::any_of(list.begin(), list.end(), [](const localNet& n) { return n.USB; });
    if (!anyUSB) {
      return "Bilgisayarda USB ağ adaptörü (RNDIS) yok — USB-C kablosunu ve cihazda Ayarlar > Harici Bağlantı "
             "Ayarları > Bağlantı Tipi = USB seçimini kontrol edin";
    }
    return fmt::format(
        "USB bağlantısı var ama cihaz yanıt vermiyor — cihazın açık olduğunu ve Harici Entegrasyon ekranındaki IP'nin "
        "{} olduğunu kontrol edin (değiştiyse panelden 'Adresi güncelle')",
        host);
  }
  return fmt::format(
      "Cihaza ağ üzerinden ulaşılamıyor — cihazın açık ve bilgisayarla aynı ağda olduğunu, Harici Entegrasyon "
      "ekranındaki IP'nin {} olduğunu kontrol edin (değiştiyse panelden 'Adresi güncelle')",
      host);
}

bool isConnRefused(const boost::system::error_code& ec) {
  return ec == boost::system::errc::connection_refused || ec == boost::asio::error::connection_refused;
}

bool isConnRefused(const Error& err) {
  if (err.kind() == ErrorKind::Refused) return true;
  std::string t = text::toLowerUtf8(err.text());
  return t.find("connection refused") != std::string::npos || t.find("actively refused") != std::string::npos;
}

Result<std::string> withHost(std::string_view url, std::string_view host) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->encoded_host().empty()) {
    return fail(fmt::format("invalid reconnectUrl {}", text::quote(url)));
  }
  boost::urls::url u(*parsed);
  bool keepPort = u.has_port() && !u.port().empty();
  u.set_host_address(host);
  if (!keepPort) u.remove_port();
  return std::string(u.buffer());
}

std::string urlHostname(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  return parsed->host_address();
}

int urlPort(std::string_view url) {
  constexpr int kDefault = 3000;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_port()) return kDefault;
  auto p = parsed->port();
  if (p.empty()) return kDefault;
  int port = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || ptr != p.data() + p.size()) return kDefault;
  return port;
}

}  // namespace dravon
