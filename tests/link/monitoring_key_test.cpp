// The monitoring key against the bridge's whole route table: it opens
// /metrics and nothing else, and the API key still opens everything.
#include <string>

#include <gtest/gtest.h>

#include "link/sale_fixture.hpp"

using namespace dravon;
using namespace dravon::testing;

namespace {
using MonitoringKey = SaleFixture;
}  // namespace

TEST_F(MonitoringKey, OpensMetricsAndIsRefusedOnEveryOtherRoute) {
  pair();
  api::Handler h;  // the table only: no handler of it runs
  h.apiKey = "k3y";
  h.metricsKey = "m0n";
  const api::Router router = api::buildRouter(h);
  const size_t receivedBefore = sim->received().size();
  int monitoringRoutes = 0;
  for (const auto& route : router.routes()) {
    SCOPED_TRACE(route.path);
    if (route.rules.monitoring) {
      ++monitoringRoutes;
      HttpClient c(api.port());
      auto r = c.request("GET", route.path, kMonitoringAuth);
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(r.body.find("dravon_build_info"), std::string::npos);
      continue;
    }
    if (!route.rules.key) {
      // A page of this PC takes no key: the monitoring key does not open it
      // to a name that is not this PC's.
      HttpClient c(api.port());
      auto r = c.raw("GET " + route.path + " HTTP/1.1\r\nHost: shop-pc.example\r\nAuthorization: Bearer m0n\r\n\r\n");
      EXPECT_EQ(r.status, 403);
      continue;
    }
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(method);
      HttpClient c(api.port());
      auto r = c.request(method, route.path, kMonitoringAuth, R"({"data":{}})");
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(member(r, "success"), "false");
      EXPECT_EQ(r.body.find("m0n"), std::string::npos);
    }
  }
  EXPECT_EQ(monitoringRoutes, 1);
  // Nothing the monitoring key knocked at reached the terminal.
  EXPECT_EQ(sim->received().size(), receivedBefore);
  // The API key keeps opening /metrics, and the monitoring key never appears
  // in the log.
  EXPECT_EQ(get("/metrics").status, 200);
  EXPECT_EQ(logs.count("m0n"), 0);
}

TEST_F(MonitoringKey, AWrongOrMissingKeyOnMetricsIsStill401) {
  for (const char* auth : {"", "Bearer M0N", "bearer m0n", "Bearer k3ym0n"}) {
    SCOPED_TRACE(auth);
    HttpClient c(api.port());
    std::map<std::string, std::string> headers;
    if (*auth) headers["Authorization"] = auth;
    EXPECT_EQ(c.request("GET", "/metrics", headers).status, 401);
  }
}
