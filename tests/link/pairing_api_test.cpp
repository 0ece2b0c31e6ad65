// The pairing endpoints over HTTP, with the bridge's real chain and the
// simulator behind it.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "api/handler.hpp"
#include "api/http.hpp"
#include "link/link_fixture.hpp"
#include "support/http_client.hpp"

using namespace dravon;
using namespace dravon::testing;
using namespace std::chrono_literals;

namespace {

class PairingApi : public ::testing::Test {
 protected:
  HttpReply post(const std::string& path, const std::string& body) { return api.call("POST", path, body); }
  HttpReply get(const std::string& path) { return api.call("GET", path); }
  std::string pairBody(const std::string& extra = "") {
    return fmt::format(R"({{"ip":"  127.0.0.1 ","port":{}{}}})", sim->pairPort(), extra);
  }

  LogCapture logs;
  SimRunner sim{simOptions()};
  BridgeLoop bridge;
  ApiServer api{bridge};
};

}  // namespace

TEST_F(PairingApi, PairThenStatusThenUnpair) {
  EXPECT_EQ(get("/api/pair/status").body, "{\"paired\":false,\"usbAdapters\":[]}\n");

  auto paired = post("/api/pair", pairBody());
  ASSERT_EQ(paired.status, 200) << paired.body;
  EXPECT_EQ(paired.body, fmt::format("{{\"connection\":\"wifi\",\"deviceSerial\":\"K2600SIM0001\",\"pairingId\":\"{}\","
                                     "\"reconnectUrl\":\"{}\",\"success\":true,\"warnings\":[]}}\n",
                                     bridge.store().GetPrimary().value()->PairingID, sim->reconnectURL()));

  auto status = get("/api/pair/status");
  ASSERT_EQ(status.status, 200);
  auto doc = json::parse(status.body);
  ASSERT_TRUE(doc);
  const auto& n = doc->root();
  EXPECT_EQ(n.members.size(), 12u) << status.body;
  EXPECT_EQ(n.find("connection")->str, "wifi");
  EXPECT_EQ(n.find("transport")->str, "");
  EXPECT_EQ(n.find("deviceId")->str, "");
  EXPECT_TRUE(n.find("awaitingHome")->boolean);
  EXPECT_FALSE(n.find("connected")->boolean);
  EXPECT_NE(n.find("lastError")->str.find("Eşleşme tamamlandı"), std::string::npos);
  EXPECT_EQ(n.find("warnings")->raw, "[]");

  EXPECT_EQ(get("/api/unpair").body, "{\"success\":true}\n");  // any method
  EXPECT_EQ(get("/api/pair/status").body, "{\"paired\":false,\"usbAdapters\":[]}\n");
  EXPECT_EQ(get("/api/unpair").body, "{\"success\":true}\n");  // nothing paired: still a success
}

TEST_F(PairingApi, BadRequestsAreRefusedBeforeAnyTraffic) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "invalid JSON body"},
      {"{\"ip\":5}", 400, "invalid JSON body"},
      {"{\"ip\":\"1.2.3.4\",\"port\":1.5}", 400, "invalid JSON body"},
      {"{\"ip\":\"1.2.3.4\",\"connection\":\"bluetooth\"}", 400, "connection must be wifi or usb"},
      {"{}", 400, "ip is required for a Wi-Fi pairing (the IP shown on the Harici Entegrasyon screen)"},
      {"{\"connection\":\"lan\"}", 400,
       "ip is required for a Wi-Fi pairing (the IP shown on the Harici Entegrasyon screen)"},
      // A port that does not fit: 4294989307 would be 22011 cut to 32 bits.
      {"{\"ip\":\"127.0.0.1\",\"port\":4294989307}", 400, "port must be between 1 and 65535 (got 4294989307)"},
      {"{\"ip\":\"127.0.0.1\",\"port\":65536}", 400, "port must be between 1 and 65535 (got 65536)"},
      {"{\"ip\":\"127.0.0.1\",\"port\":0}", 400, "port must be between 1 and 65535 (got 0)"},
      {"{\"ip\":\"127.0.0.1\",\"port\":-1}", 400, "port must be between 1 and 65535 (got -1)"},
      // Past the JSON reader's bounds the text says which bound.
      {[] {
         std::string b = "[0";  // 100,001 numbers and the array
         for (int i = 0; i < 100000; ++i) b += ",0";
         return b + "]";
       }(),
       400, "invalid JSON body: too many JSON values (more than 100000)"},
      {std::string(1002, '[') + std::string(1002, ']'), 400, "invalid JSON body: exceeded max depth"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto r = post("/api/pair", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, fmt::format("{{\"code\":\"\",\"error\":\"{}\",\"retryable\":false,\"success\":false}}\n", c.error));
  }
  // An address that is neither an IP address nor a host name, on both
  // endpoints that take one.
  const char* badAddresses[] = {
      "127.0.0.1/x#", "127.0.0.1:3001", "ws://127.0.0.1", "1.2.3", "999.1.1.1", "4294989307",
      "[1.2.3.4]",    "[::1",           "fe80::1%eth0",   "exa mple.com", "-bad.example", "a..b",
      "x\\u0000y",    "term\\ninal",    "ünlü.example",
  };
  for (const char* ip : badAddresses) {
    SCOPED_TRACE(ip);
    for (const char* path : {"/api/pair", "/api/endpoint"}) {
      auto r = post(path, fmt::format(R"({{"ip":"{}","port":{}}})", ip, sim->pairPort()));
      EXPECT_EQ(r.status, 400) << path;
      EXPECT_NE(r.body.find("\"error\":\"ip must be the terminal's IP address or host name, without port or path (got "),
                std::string::npos)
          << r.body;
    }
  }
  EXPECT_EQ(sim->counters().pairingConnections, 0u);
  EXPECT_EQ(sim->counters().secureConnections, 0u);
  EXPECT_EQ(get("/api/pair").status, 405);
  EXPECT_EQ(get("/api/endpoint").status, 405);
  // USB without an address searches the USB link: this PC has none.
  auto usb = post("/api/pair", "{\"connection\":\"USB\"}");
  EXPECT_EQ(usb.status, 502);
  EXPECT_NE(usb.body.find("\"code\":\"DRAVON_USB_NOT_FOUND\""), std::string::npos) << usb.body;
}

TEST_F(PairingApi, AFailedPairingIsAnOperationError) {
  sim::Behaviour refuse;
  refuse.op = "pair";
  refuse.action = sim::Action::Reply;
  refuse.frames = {R"({"type":"pair","status":"success","data":{"success":false}})"};
  sim->next(refuse);
  auto r = post("/api/pair", pairBody());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body,
            "{\"code\":\"DRAVON_NOT_PAIRED\",\"error\":\"device rejected pairing\",\"retryable\":false,\"success\":false}\n");
  EXPECT_EQ(logs.count("[ERR] device rejected pairing"), 1);
}

TEST_F(PairingApi, AnOversizedPairingAnswerIsRefusedAndNothingStored) {
  const std::string big(64 * 1024 + 1, 'A');
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"a root certificate over 64 KiB",
       R"({"success":true,"reconnectUrl":"wss://127.0.0.1:1/x","deviceSerial":"S","rootCAPEM":")" + big + R"("})"},
      {"a serial number over 2 KiB", R"({"success":true,"reconnectUrl":"wss://127.0.0.1:1/x","rootCAPEM":"P","deviceSerial":")" +
                                         std::string(2049, 'S') + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Behaviour answer;
    answer.op = "pair";
    answer.action = sim::Action::Reply;
    answer.frames = {R"({"type":"pair","status":"success","data":)" + c.data + "}"};
    sim->next(answer);
    auto r = post("/api/pair", pairBody());
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_NE(r.body.find("pair response refused"), std::string::npos) << r.body;
    auto stored = bridge.store().GetPrimary();
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored) << "nothing was stored";
  }
}

TEST_F(PairingApi, AddressUpdate) {
  ASSERT_EQ(post("/api/pair", pairBody()).status, 200);
  // The stored kind is kept as stored (the status shows it as wifi only when empty).
  auto moved = post("/api/endpoint", "{\"ip\":\" localhost \"}");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body, fmt::format("{{\"connected\":true,\"connection\":\"wifi\",\"deviceId\":\"{}\","
                                    "\"deviceSerial\":\"K2600SIM0001\",\"reconnectUrl\":\"wss://localhost:{}/ws\","
                                    "\"success\":true}}\n",
                                    sim->identity(), sim->securePort()));
  auto away = post("/api/endpoint", "{\"ip\":\"127.0.0.9\"}");
  EXPECT_EQ(away.status, 502);
  EXPECT_NE(away.body.find("\"code\":\"DRAVON_DEVICE_OFFLINE\""), std::string::npos);
  EXPECT_EQ(post("/api/endpoint", "{\"ip\":\"x\",\"connection\":\"carrier pigeon\"}").status, 400);

  ASSERT_EQ(get("/api/unpair").status, 200);
  auto unpaired = post("/api/endpoint", "{\"ip\":\"127.0.0.1\"}");
  EXPECT_EQ(unpaired.status, 502);
  EXPECT_NE(unpaired.body.find("device not paired — pair it first"), std::string::npos);
}

TEST(PairingAddress, BracketedIPv6IsTheAddressInside) {
  LogCapture logs;
  auto opts = simOptions();
  opts.host = "::1";
  auto started = sim::SimulatorThread::start(opts);
  if (!started) GTEST_SKIP() << "no IPv6 loopback here: " << started.error().text();
  sim::Simulator& sim = (*started)->sim();
  BridgeLoop bridge;
  ApiServer api(bridge);
  for (const char* ip : {"[::1]", " ::1 "}) {
    SCOPED_TRACE(ip);
    auto r = api.call("POST", "/api/pair", fmt::format(R"({{"ip":"{}","port":{}}})", ip, sim.pairPort()));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(fmt::format("\"reconnectUrl\":\"wss://[::1]:{}/ws\"", sim.securePort())), std::string::npos)
        << r.body;
  }
  EXPECT_EQ(sim.counters().pairings, 2u);
  // The address update takes the same forms.
  auto moved = api.call("POST", "/api/endpoint", R"({"ip":"[::1]"})");
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_NE(moved.body.find("\"connected\":true"), std::string::npos) << moved.body;
}
