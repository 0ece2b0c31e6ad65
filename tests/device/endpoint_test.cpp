// Terminal discovery: the pure helpers, identity probes on loopback, and the
// USB-link searches against real adapters inside network namespaces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "support/local_nets.hpp"
#include "device/endpoint.hpp"
#include "support/netns.hpp"
#include "support/tls_fixtures.hpp"

namespace dravon {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::make_address_v4;
using testing::certs;
using testing::runLoop;

using testing::entry;

NetLister fixed(std::vector<localNet> nets) {
  return [nets] { return Result<std::vector<localNet>>(nets); };
}

const SidecarHttpError& coded(const Error& e) {
  static const SidecarHttpError none;
  EXPECT_NE(e.sidecar(), nullptr) << "not a coded error: " << e.text();
  return e.sidecar() ? *e.sidecar() : none;
}

const char kUSBNotFound[] =
    "Bilgisayarda USB ağ adaptörü (RNDIS) bulunamadı — USB-C kablosunu takın, cihazda Ayarlar > Harici Bağlantı "
    "Ayarları > Bağlantı Tipi = USB seçin ve adaptörün oluşmasını bekleyin (veya cihaz IP'sini girin)";

TEST(NormalizeConnection, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"usb", "usb"},    {"  Kablo \t", "usb"}, {"RNDIS", "usb"},  {"cable", "usb"},   {"Wi-Fi", "wifi"},
      {"LAN", "wifi"},   {"wlan", "wifi"},      {"network", "wifi"}, {" wifi\n", "wifi"}, {"bluetooth", ""},
      {"", ""},          {"usb0", ""},          {"wi fi", ""},      {"WİFİ", "wifi"},   {"RNDİS", "usb"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeConnection(c.in), c.want) << '"' << c.in << '"';
}

TEST(AutoLocateEnabled, ReadsTheVariableEveryTime) {
  const char* before = std::getenv("DRAVON_AUTO_LOCATE");
  std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  struct Case {
    std::optional<const char*> value;
    bool enabled;
  } cases[] = {
      {std::nullopt, true}, {"", true},       {"0", false},    {"false", false}, {"OFF", false},
      {" off ", false},     {"False", false}, {"no", true},    {"disabled", true}, {"1", true},
      {"true", true},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("DRAVON_AUTO_LOCATE", *c.value, 1);
    } else {
      unsetenv("DRAVON_AUTO_LOCATE");
    }
    EXPECT_EQ(autoLocateEnabled(), c.enabled) << (c.value ? *c.value : "(unset)");
  }
  if (saved) {
    setenv("DRAVON_AUTO_LOCATE", saved->c_str(), 1);
  } else {
    unsetenv("DRAVON_AUTO_LOCATE");
  }
}

TEST(URLs, PortHostnameAndHostReplacement) {
  struct PortCase {
    const char* url;
    int port;
    const char* host;
  } ports[] = {
      {"wss://10.0.0.5:8443/ws", 8443, "10.0.0.5"},
      {"wss://10.0.0.5/ws", 3000, "10.0.0.5"},
      {"not a url", 3000, ""},
      {"wss://[fe80::1]:9000/ws", 9000, "fe80::1"},
      {"wss://terminal.local:1/", 1, "terminal.local"},
      {"wss://10.0.0.5:/ws", 3000, "10.0.0.5"},
      {"", 3000, ""},
  };
  for (const auto& c : ports) {
    EXPECT_EQ(urlPort(c.url), c.port) << c.url;
    EXPECT_EQ(urlHostname(c.url), c.host) << c.url;
  }

  struct HostCase {
    const char* url;
    const char* host;
    const char* want;  // the new URL, or the error text
    bool ok;
  } hosts[] = {
      {"wss://10.0.0.5:3000/ws", "192.168.42.129", "wss://192.168.42.129:3000/ws", true},
      {"wss://10.0.0.5:3000/ws", "fe80::1", "wss://[fe80::1]:3000/ws", true},
      {"wss://[fe80::1]:3000/ws?x=1", "10.1.1.1", "wss://10.1.1.1:3000/ws?x=1", true},
      {"wss://10.0.0.5/ws", "10.1.1.1", "wss://10.1.1.1/ws", true},
      {"wss://10.0.0.5/ws", "fe80::2", "wss://[fe80::2]/ws", true},
      {"wss://10.0.0.5:/ws", "10.1.1.1", "wss://10.1.1.1/ws", true},
      {"wss:///ws", "10.1.1.1", "invalid reconnectUrl \"wss:///ws\"", false},
      {"/ws", "10.1.1.1", "invalid reconnectUrl \"/ws\"", false},
      {"wss://\x01", "10.1.1.1", "invalid reconnectUrl \"wss://\\x01\"", false},
  };
  for (const auto& c : hosts) {
    auto got = withHost(c.url, c.host);
    ASSERT_EQ(got.has_value(), c.ok) << c.url;
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
  }
}

TEST(IsConnRefused, CodesAndTexts) {
  EXPECT_TRUE(isConnRefused(asio::error::make_error_code(asio::error::connection_refused)));
  EXPECT_FALSE(isConnRefused(asio::error::make_error_code(asio::error::timed_out)));
  EXPECT_FALSE(isConnRefused(boost::system::error_code()));
  struct Case {
    const char* text;
    bool refused;
  } cases[] = {
      {"dial tcp 10.0.0.5:3000: connect: connection refused", true},
      {"Connection Refused", true},
      {"dial tcp 10.0.0.5:3000: connectex: No connection could be made because the target machine actively refused "
       "it.",
       true},
      {"i/o timeout", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isConnRefused(Error(c.text)), c.refused) << c.text;

  // A real refusal from a loopback port nobody listens on.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  probe.close();
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(isConnRefused(ec)) << ec.message();
}

TEST(LinkGateway, GatewayInsideTheNetworkAndNotOwn) {
  struct Case {
    const char* ip;
    unsigned prefix;
    std::optional<const char*> gw;
    const char* want;
  } cases[] = {
      {"192.168.42.10", 24, "192.168.42.129", "192.168.42.129"},
      {"192.168.42.10", 24, "192.168.43.1", ""},
      {"192.168.42.10", 24, "192.168.42.10", ""},
      {"192.168.42.10", 24, std::nullopt, ""},
      {"192.168.42.10", 40, "192.168.42.129", ""},  // empty network holds nothing
      {"192.168.42.10", 24, "0.0.0.0", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linkGateway(entry("usb0", c.ip, c.prefix, true, c.gw ? std::optional<std::string>(*c.gw) : std::nullopt)),
              c.want)
        << c.ip << "/" << c.prefix;
  }
}

TEST(ConnectHint, ByConnectionKindAndAdapters) {
  PairedDevice usbRec;
  usbRec.ReconnectURL = "wss://192.168.42.129:3000/ws";
  usbRec.Connection = "usb";
  PairedDevice wifiRec = usbRec;
  wifiRec.Connection = "wifi";
  auto usb = entry("usb0", "192.168.42.10", 24, true, "192.168.42.129");
  auto eth = entry("eth0", "192.168.1.5", 24, false, "192.168.1.1");
  NetLister broken = [] { return Result<std::vector<localNet>>(fail("listing failed")); };

  const std::string noAdapter =
      "Bilgisayarda USB ağ adaptörü (RNDIS) yok — USB-C kablosunu ve cihazda Ayarlar > Harici Bağlantı Ayarları > "
      "Bağlantı Tipi = USB seçimini kontrol edin";
  const std::string usbSilent =
      "USB bağlantısı var ama cihaz yanıt vermiyor — cihazın açık olduğunu ve Harici Entegrasyon ekranındaki IP'nin "
      "192.168.42.129 olduğunu kontrol edin (değiştiyse panelden 'Adresi güncelle')";
  const std::string network =
      "Cihaza ağ üzerinden ulaşılamıyor — cihazın açık ve bilgisayarla aynı ağda olduğunu, Harici Entegrasyon "
      "ekranındaki IP'nin 192.168.42.129 olduğunu kontrol edin (değiştiyse panelden 'Adresi güncelle')";
  struct Case {
    const char* label;
    const PairedDevice& rec;
    NetLister nets;
    const std::string& want;
  } cases[] = {
      {"usb, no adapter", usbRec, fixed({eth}), noAdapter},
      {"usb, listing failed", usbRec, broken, noAdapter},
      {"usb, adapter present", usbRec, fixed({eth, usb}), usbSilent},
      {"wifi", wifiRec, fixed({eth, usb}), network},
  };
  for (const auto& c : cases) EXPECT_EQ(connectHint(c.rec, c.nets), c.want) << c.label;
}

TEST(FindPairingHost, FromGivenListsWithoutNetwork) {
  auto linkLocal = entry("usb0", "169.254.10.20", 16, true, std::nullopt);
  auto eth = entry("eth0", "192.168.1.5", 24, false, "192.168.1.1");
  auto usbA = entry("usb0", "192.168.42.10", 24, true, "192.168.42.129");
  auto usbA2 = entry("usb0", "192.168.42.11", 24, true, "192.168.42.129");  // usb0's second address
  auto usbB = entry("enx02aa", "192.168.43.10", 24, true, "192.168.43.1");
  // A second cable whose terminal uses the same address as usb0's.
  auto usbC = entry("usb1", "192.168.42.20", 24, true, "192.168.42.129");
  const std::string several = "USB bağlantısında birden fazla cihaz var ({}) — cihaz ekranındaki IP'yi girin";

  struct Case {
    const char* label;
    std::vector<localNet> nets;
    const char* host;  // the answer; empty when it fails
    ErrorCode code;
    bool retryable;
    std::string text;
  } cases[] = {
      {"only link-local USB", {eth, linkLocal}, "", ErrorCode::UsbNotFound, true, kUSBNotFound},
      {"no adapter at all", {}, "", ErrorCode::UsbNotFound, true, kUSBNotFound},
      {"one cable", {eth, usbA}, "192.168.42.129", ErrorCode::None, false, ""},
      {"one cable, two addresses", {usbA, eth, usbA2}, "192.168.42.129", ErrorCode::None, false, ""},
      {"two cables", {usbB, eth, usbA}, "", ErrorCode::DeviceOffline, false,
       fmt::format(fmt::runtime(several), "192.168.43.1, 192.168.42.129")},
      {"two cables, one gateway address", {usbA, eth, usbC}, "", ErrorCode::DeviceOffline, false,
       fmt::format(fmt::runtime(several), "192.168.42.129, 192.168.42.129")},
      {"two cables, one with two addresses", {usbA, usbA2, usbC}, "", ErrorCode::DeviceOffline, false,
       fmt::format(fmt::runtime(several), "192.168.42.129, 192.168.42.129")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = runLoop(findPairingHost(3001, fixed(c.nets)));
    if (*c.host) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.host);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(coded(got.error()).Code, c.code);
    EXPECT_EQ(coded(got.error()).Retryable, c.retryable);
    EXPECT_EQ(got.error().text(), c.text);
  }

  NetLister broken = [] { return Result<std::vector<localNet>>(fail("adapter listing failed")); };
  auto err = runLoop(findPairingHost(3001, broken));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(), "adapter listing failed");
  EXPECT_EQ(err.error().sidecar(), nullptr) << "passed on unchanged";
}

TEST(LocateUnpinnedUSB, OnlyOneCableIsProbed) {
  // The loopback network stands in for USB links whose terminal, the
  // gateway, is a TLS listener on 127.0.0.1.
  const auto& f = certs();
  testing::TlsListener term(f.leaf);
  auto cable = [](const char* name, const char* ip) { return entry(name, ip, 8, true, "127.0.0.1"); };
  auto eth = entry("eth0", "192.168.1.5", 24, false, "192.168.1.1");
  PairedDevice rec;
  rec.ReconnectURL = fmt::format("wss://127.0.0.9:{}/ws", term.port());
  rec.RootCAPEM = f.root.certPEM;
  rec.Connection = "usb";

  struct Case {
    const char* label;
    std::vector<localNet> nets;
    bool found;
  } cases[] = {
      {"one cable", {eth, cable("usb0", "127.0.0.2")}, true},
      {"one cable, two addresses", {cable("usb0", "127.0.0.2"), cable("usb0", "127.0.0.3")}, true},
      {"two cables, one gateway address", {cable("usb0", "127.0.0.2"), eth, cable("usb1", "127.0.0.4")}, false},
      {"no cable", {eth}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t before = term.connections();
    auto got = runLoop(locateUnpinnedUSB(rec, c.nets, term.port()));
    if (c.found) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, "127.0.0.1");
      EXPECT_EQ(term.connections(), before + 1) << "one probe";
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text(), "device not found on the local links");
      EXPECT_EQ(term.connections(), before) << "nothing probed";
    }
  }
}

TEST(LocateDevice, WithoutIdentityOrListing) {
  PairedDevice rec;
  rec.ReconnectURL = "wss://192.168.1.50:3000/ws";
  rec.RootCAPEM = certs().root.certPEM;
  rec.Connection = "wifi";
  auto eth = entry("eth0", "192.168.1.5", 24, false, "192.168.1.1");
  auto got = runLoop(locateDevice(rec, fixed({eth})));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "device identity not pinned yet — enter the IP shown on the device");

  // A USB pairing without identity and without any USB gateway: nothing to probe.
  rec.Connection = "usb";
  got = runLoop(locateDevice(rec, fixed({eth})));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "device not found on the local links");

  NetLister broken = [] { return Result<std::vector<localNet>>(fail("adapter listing failed")); };
  rec.CertID = "TERM-0001";
  got = runLoop(locateDevice(rec, broken));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "adapter listing failed");
}

TEST(ProbeIdentity, LoopbackHandshakes) {
  const auto& f = certs();
  testing::TlsListener term(f.leaf);
  testing::TlsListener other(f.otherLeaf);
  testing::TlsListener foreign(f.foreign);
  const std::string root = f.root.certPEM;
  auto addr = [](const testing::TlsListener& l) { return joinHostPort("127.0.0.1", l.port()); };

  auto id = runLoop(probeIdentity(addr(term), root));
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(*id, "TERM-0001");

  auto refused = runLoop(probeIdentity(addr(foreign), root));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("device certificate is not signed by the pinned rootCAPEM"), std::string::npos)
      << refused.error().text();

  auto badRoot = runLoop(probeIdentity(addr(term), "no pem here"));
  ASSERT_FALSE(badRoot.has_value());
  EXPECT_EQ(badRoot.error().text(), "rootCAPEM could not be parsed (keep the BEGIN/END CERTIFICATE lines verbatim)");

  // A port nobody listens on.
  asio::io_context io;
  asio::ip::tcp::acceptor closed(io, {make_address("127.0.0.1"), 0});
  auto closedAddr = joinHostPort("127.0.0.1", closed.local_endpoint().port());
  closed.close();
  auto none = runLoop(probeIdentity(closedAddr, root));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(isConnRefused(none.error())) << none.error().text();

  // Probed one after another; failures and other identities are skipped.
  auto hit = runLoop(findByIdentity({closedAddr, addr(foreign), addr(other), addr(term)}, root, "TERM-0001"));
  EXPECT_EQ(hit, addr(term));
  EXPECT_EQ(runLoop(findByIdentity({addr(other), closedAddr}, root, "TERM-0001")), "");
  EXPECT_EQ(term.connections(), 2u);
}

TEST(ProbeIdentity, SilentPeerEndsAtTheLimit) {
  // Accepts the connection and never answers the handshake.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {make_address("127.0.0.1"), 0});
  auto got = runLoop(probeIdentity(joinHostPort("127.0.0.1", silent.local_endpoint().port()), certs().root.certPEM));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text().find("timeout"), std::string::npos) << got.error().text();
}

// ------------------------------------------------------ network namespaces

// The PC's namespace and a far namespace per USB cable; each cable is a veth
// pair named like a USB gadget on the PC's side, whose far end is the
// terminal and the adapter's gateway.
class USBLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::netnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    pc_.emplace("pc");
  }

  // Adds a cable: the PC's adapter `ifname` at pcAddr/24, the terminal's end
  // at termAddr in namespace `term`; with `gateway`, a default route through
  // the terminal.
  void cable(testing::NetNs& term, const std::string& ifname, const std::string& pcAddr, const std::string& termAddr,
             bool gateway, int metric) {
    pc_->ip("link add " + ifname + " type veth peer name t0 netns " + term.name());
    pc_->ip("addr add " + pcAddr + " dev " + ifname);
    pc_->ip("link set " + ifname + " up");
    term.ip("addr add " + termAddr + " dev t0");
    term.ip("link set t0 up");
    if (gateway) {
      pc_->ip(fmt::format("route add default via {} dev {} metric {}", termAddr.substr(0, termAddr.find('/')), ifname,
                          metric));
    }
  }

  template <class T>
  T inPC(asio::awaitable<T> coro) {
    return pc_->run([&] { return runLoop(std::move(coro)); });
  }

  std::optional<testing::NetNs> pc_;
};

TEST_F(USBLinkTest, PairingHostIsTheGatewayWithoutScanning) {
  testing::NetNs term("trm");
  cable(term, "usb0", "10.213.1.2/24", "10.213.1.1/24", true, 100);
  // Nothing listens anywhere: the gateway is returned without testing its port.
  auto got = inPC(findPairingHost(3001, listLocalNets));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "10.213.1.1");
}

TEST_F(USBLinkTest, PairingHostWithoutGatewayIsFoundByScanning) {
  testing::NetNs term("trm");
  cable(term, "enx02aabbccdd01", "10.213.5.2/24", "10.213.5.20/24", false, 0);
  testing::TlsListener pairing(certs().leaf, "10.213.5.20", 0, term.name());
  auto got = inPC(findPairingHost(pairing.port(), listLocalNets));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "10.213.5.20");
}

TEST_F(USBLinkTest, TwoCablesNameBothCandidates) {
  testing::NetNs termA("trma");
  testing::NetNs termB("trmb");
  cable(termA, "usb0", "10.213.1.2/24", "10.213.1.1/24", true, 100);
  cable(termB, "enx02aabbccdd01", "10.213.2.2/24", "10.213.2.1/24", true, 200);
  auto got = inPC(findPairingHost(3001, listLocalNets));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(coded(got.error()).Code, ErrorCode::DeviceOffline);
  EXPECT_FALSE(coded(got.error()).Retryable);
  EXPECT_EQ(got.error().text(),
            "USB bağlantısında birden fazla cihaz var (10.213.1.1, 10.213.2.1) — cihaz ekranındaki IP'yi girin");
}

TEST_F(USBLinkTest, OnlyLinkLocalMeansNoUSBAdapter) {
  testing::NetNs term("trm");
  cable(term, "usb0", "169.254.10.20/16", "169.254.10.1/16", false, 0);
  pc_->ip("link add lan0 type veth peer name l0 netns " + term.name());
  pc_->ip("addr add 10.213.9.2/24 dev lan0");
  pc_->ip("link set lan0 up");
  term.ip("link set l0 up");
  auto got = inPC(findPairingHost(3001, listLocalNets));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(coded(got.error()).Code, ErrorCode::UsbNotFound);
  EXPECT_TRUE(coded(got.error()).Retryable);
  EXPECT_EQ(got.error().text(), kUSBNotFound);
}

TEST_F(USBLinkTest, LocateFindsThePinnedIdentityAtTheGateway) {
  testing::NetNs term("trm");
  cable(term, "usb0", "10.213.1.2/24", "10.213.1.1/24", true, 100);
  const auto& f = certs();
  testing::TlsListener srv(f.leaf, "10.213.1.1", 8443, term.name());
  PairedDevice rec;
  rec.ReconnectURL = "wss://10.213.1.77:8443/ws";  // where it was before
  rec.RootCAPEM = f.root.certPEM;
  rec.CertID = "TERM-0001";
  rec.Connection = "usb";
  auto got = inPC(locateDevice(rec, listLocalNets));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "10.213.1.1");
  EXPECT_EQ(srv.connections(), 1u) << "one probe, no scan";

  // Not pinned yet: a single USB gateway whose certificate chains to the root.
  rec.CertID.clear();
  got = inPC(locateDevice(rec, listLocalNets));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "10.213.1.1");
}

TEST_F(USBLinkTest, AnotherIdentityAtTheGatewayIsSkipped) {
  testing::NetNs term("trm");
  cable(term, "usb0", "10.213.1.2/24", "10.213.1.1/24", true, 100);
  term.ip("addr add 10.213.1.9/24 dev t0");
  const auto& f = certs();
  testing::TlsListener stranger(f.otherLeaf, "10.213.1.1", 8443, term.name());
  testing::TlsListener ours(f.leaf, "10.213.1.9", 8443, term.name());
  PairedDevice rec;
  rec.ReconnectURL = "wss://10.213.1.1:8443/ws";
  rec.RootCAPEM = f.root.certPEM;
  rec.CertID = "TERM-0001";
  rec.Connection = "usb";
  auto got = inPC(locateDevice(rec, listLocalNets));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "10.213.1.9");
  EXPECT_GE(stranger.handshakes(), 1u) << "the gateway was probed first";

  // No host of the link has the identity: not found.
  rec.CertID = "TERM-9999";
  got = inPC(locateDevice(rec, listLocalNets));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "device not found on the local links");
}

}  // namespace
}  // namespace dravon
