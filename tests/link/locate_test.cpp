// Following a terminal whose address moved, with the bridge and the simulator
// in network namespaces of their own: the PC's namespace holds the bridge and
// its adapter, the terminal's namespace the simulator. Nothing here touches
// the machine's own networks.
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "device/endpoint.hpp"
#include "link/link_fixture.hpp"
#include "support/netns_fixture.hpp"

using namespace dravon;
using namespace dravon::testing;
using namespace std::chrono_literals;

namespace {

// Sets DRAVON_AUTO_LOCATE for a scope. The suite runs with it off; these
// tests search only inside their own namespaces.
class AutoLocate {
 public:
  explicit AutoLocate(const char* value) {
    if (const char* v = std::getenv(kName)) saved_ = v;
    setenv(kName, value, 1);
  }
  ~AutoLocate() {
    if (saved_)
      setenv(kName, saved_->c_str(), 1);
    else
      unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "DRAVON_AUTO_LOCATE";
  std::optional<std::string> saved_;
};

device::Timings locateTimings() {
  device::Timings t = fastTimings();
  t.dial = 1s;
  t.locateGrace = 100ms;
  t.locateFirst = 200ms;
  t.locateMax = 400ms;
  return t;
}

// The PC (10.213.7.2) and the terminal (10.213.7.1, the adapter's gateway
// on a USB cable) on one /28. The terminal also answers at 10.213.7.9 with
// nothing listening: the address it was paired at, refused at once.
class Locate : public NetnsTest {
 protected:
  static constexpr const char* kTerminal = "10.213.7.1";
  static constexpr const char* kOldAddress = "10.213.7.9";

  void TearDown() override {
    bridge.reset();
    sim.reset();
  }

  // `adapter` names the PC's side: "usb0" is a USB cable, "lan0" a network.
  void build(const std::string& adapter) {
    pc.emplace("loc");
    term.emplace("loct");
    pc->ip("link add " + adapter + " type veth peer name t0 netns " + term->name());
    pc->ip("addr add 10.213.7.2/28 dev " + adapter);
    pc->ip("link set " + adapter + " up");
    term->ip(std::string("addr add ") + kTerminal + "/28 dev t0");
    term->ip(std::string("addr add ") + kOldAddress + "/28 dev t0");
    term->ip("link set t0 up");
    if (adapter == "usb0") pc->ip(std::string("route add default via ") + kTerminal + " dev usb0");

    sim::Options o = simOptions();
    o.host = kTerminal;
    sim = term->run([&] { return std::make_unique<SimRunner>(o); });
    bridge = pc->run([] { return std::make_unique<BridgeLoop>(locateTimings()); });
  }

  // A pairing made when the terminal was at kOldAddress, its identity pinned.
  void storePairing(const std::string& connection) {
    PairedDevice rec;
    rec.SerialNumber = std::string(sim::kDefaultSerial);
    rec.PairingID = "loc-test";
    rec.ReconnectURL = url(kOldAddress);
    rec.RootCAPEM = (*sim)->rootPEM();
    rec.CertID = (*sim)->identity();
    rec.Connection = connection;
    auto st = bridge->call([&] { return bridge->store().SaveDevice(rec); });
    ASSERT_TRUE(st) << st.error().text();
  }

  std::string url(const std::string& host) { return fmt::format("wss://{}:{}/ws", host, (*sim)->securePort()); }
  std::string storedURL() {
    return bridge->call([this] { return (*bridge->store().GetPrimary())->ReconnectURL; });
  }
  Result<OpOutcome> vats() {
    return bridge->run([this] { return bridge->dc().SimpleOp("get_vats"); });
  }
  bool linkOpen() {
    return bridge->run([this] { return bridge->dc().ConnState(); }).connected;
  }
  void startKeepAlive() {
    bridge->call([this] {
      bridge->dc().StartKeepAlive();
      return 0;
    });
  }
  uint64_t ticks() {
    return bridge->call([this] { return bridge->dc().keepAliveTicks(); });
  }

  LogCapture logs;
  std::optional<NetNs> pc, term;
  std::unique_ptr<SimRunner> sim;
  std::unique_ptr<BridgeLoop> bridge;
};

TEST_F(Locate, AnOperationFollowsTheUSBGatewayUnlessSearchingIsOff) {
  build("usb0");
  storePairing("usb");
  {
    AutoLocate off("0");
    auto r = vats();
    ASSERT_FALSE(r);
    EXPECT_EQ(sidecar(r.error()).Code, ErrorCode::AppNotReady) << r.error().text();
    EXPECT_EQ(logs.count("[LOCATE]"), 0);
    EXPECT_EQ(storedURL(), url(kOldAddress));
  }
  AutoLocate on("1");
  auto r = vats();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(logs.count(fmt::format("[LOCATE] {}: USB gateway moved {} → {}", sim::kDefaultSerial, kOldAddress,
                                   kTerminal)),
            1);
  EXPECT_EQ(storedURL(), url(kTerminal));
  EXPECT_EQ((*sim)->counters().operatingLinks, 1u);
}

// A network pairing whose terminal moved: after the grace time the
// keep-alive searches the PC's networks, backs off while the terminal is not
// found, and moves the pairing when it answers.
TEST_F(Locate, TheKeepAliveSearchesBacksOffAndMoves) {
  build("lan0");
  storePairing("wifi");
  (*sim)->setRefuse(sim::Refuse::Secure);
  AutoLocate on("1");
  startKeepAlive();
  ASSERT_TRUE(waitUntil([&] { return logs.count("— next scan in") >= 4; }, 20s));
  std::vector<std::string> waits;
  for (auto line : logs.lines("— next scan in")) {
    while (!line.empty() && line.back() == '\n') line.pop_back();
    waits.push_back(line.substr(line.rfind(' ') + 1));
  }
  waits.resize(4);
  EXPECT_EQ(waits, (std::vector<std::string>{"200ms", "400ms", "400ms", "400ms"}));
  EXPECT_EQ(storedURL(), url(kOldAddress));

  (*sim)->setRefuse(sim::Refuse::None);
  ASSERT_TRUE(waitUntil([&] { return linkOpen(); }, 20s));
  EXPECT_EQ(logs.count(fmt::format("[LOCATE] {} answers at {} (stored address {} unreachable)", sim::kDefaultSerial,
                                   kTerminal, kOldAddress)),
            1);
  EXPECT_EQ(storedURL(), url(kTerminal));
}

TEST_F(Locate, TheKeepAliveDoesNotSearchWhenSearchingIsOff) {
  build("lan0");
  storePairing("wifi");
  AutoLocate off("0");
  startKeepAlive();
  // Long past the grace time: ticks of 150, 300, then 600 ms.
  ASSERT_TRUE(waitUntil([&] { return ticks() >= 6; }, 20s));
  EXPECT_EQ(logs.count("[LOCATE]"), 0);
  EXPECT_EQ((*sim)->counters().secureConnections, 0u) << "nothing probed the terminal";
  EXPECT_EQ(storedURL(), url(kOldAddress));
}

TEST_F(Locate, AnAddressUpdateWithoutAnAddressSearches) {
  build("lan0");
  storePairing("wifi");
  AutoLocate on("1");
  (*sim)->setRefuse(sim::Refuse::Secure);
  auto missing = bridge->run([this] { return bridge->dc().MoveTo("", ""); });
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(sidecar(*missing.error).Code, ErrorCode::DeviceOffline);
  EXPECT_TRUE(sidecar(*missing.error).Retryable);
  EXPECT_EQ(sidecar(*missing.error).Msg.rfind("Cihaz bu bilgisayarın ağlarında / USB bağlantısında bulunamadı — ", 0),
            0u)
      << sidecar(*missing.error).Msg;
  EXPECT_EQ(storedURL(), url(kOldAddress));

  (*sim)->setRefuse(sim::Refuse::None);
  auto found = bridge->run([this] { return bridge->dc().MoveTo("", ""); });
  ASSERT_TRUE(found.device);
  EXPECT_FALSE(found.error) << found.error->text();
  EXPECT_EQ(found.device->ReconnectURL, url(kTerminal));
  EXPECT_EQ(storedURL(), url(kTerminal));
  EXPECT_TRUE(linkOpen());
}

}  // namespace
