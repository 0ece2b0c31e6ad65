// GET /metrics with the bridge's real chain and the simulator: the key, the
// text format as Prometheus' own checker reads it, counters that follow
// what the bridge did, and a real Prometheus server scraping it.
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "link/sale_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace dravon;
using namespace dravon::testing;
using namespace std::chrono_literals;

namespace {

using Metrics = SaleFixture;

constexpr const char* kPromtool = "/usr/bin/promtool";
constexpr const char* kPrometheus = "/usr/bin/prometheus";

// The value of the sample whose name and labels are exactly `series`
// (`name{a="b",...}` as the bridge writes it), or none.
std::optional<double> sample(const std::string& text, const std::string& series) {
  size_t at = 0;
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
    at += series.size();
  }
  return std::nullopt;
}

// promtool's verdict on a scrape: its exit status and what it said.
std::pair<int, std::string> promtoolCheck(const std::string& body) {
  TempDir dir;
  writeFile(dir.file("scrape.txt"), body);
  Process p({"/bin/sh", "-c", fmt::format("{} check metrics < {}", kPromtool, dir.file("scrape.txt"))}, {}, "",
            dir.file("out.txt"));
  auto status = p.wait(30s);
  return {status.value_or(-1), p.output()};
}

}  // namespace

// Counters live for the whole process, which may run other tests first: the
// tests look at what changed between two scrapes.
TEST_F(Metrics, TheKeyIsRequiredAndTheFormatIsPrometheusText) {
  const std::string refusedSeries = "dravon_http_requests_total{route=\"/metrics\",status=\"401\"}";
  const double refusedBefore = sample(get("/metrics").body, refusedSeries).value_or(0);
  HttpClient anonymous(api.port());
  auto refused = anonymous.request("GET", "/metrics");
  EXPECT_EQ(refused.status, 401);
  auto wrong = anonymous.request("GET", "/metrics", {{"Authorization", "Bearer nope"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body.find("dravon_"), std::string::npos);

  auto r = get("/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4");
  EXPECT_NE(r.body.find("\ndravon_build_info{version=\"1.3.2\","), std::string::npos);
  EXPECT_EQ(sample(r.body, "dravon_paired"), 0.0);
  EXPECT_EQ(sample(r.body, "dravon_store_writable"), 1.0);
  EXPECT_EQ(sample(r.body, "dravon_link_up"), 0.0);
  EXPECT_GT(sample(r.body, "dravon_uptime_seconds").value_or(0), 0.0);
  EXPECT_EQ(sample(r.body, refusedSeries), refusedBefore + 2) << r.body;
}

TEST_F(Metrics, CountersFollowSalesResendsAndMadeUpPaths) {
  const std::vector<std::string> counted{
      "dravon_terminal_operations_total{operation=\"batch_sale\",result=\"success\"}",
      "dravon_terminal_operations_total{operation=\"receipt_status\",result=\"success\"}",
      "dravon_terminal_operation_duration_seconds_count{operation=\"batch_sale\"}",
      "dravon_http_requests_total{route=\"/api/sale\",status=\"200\"}",
      "dravon_http_requests_total{route=\"other\",status=\"404\"}",
      "dravon_sale_resends_total{answer=\"memory\"}",
      "dravon_sale_resends_total{answer=\"refused_pending\"}",
      "dravon_link_connections_total",
  };
  auto scrape = [&] {
    auto r = get("/metrics");
    EXPECT_EQ(r.status, 200);
    std::vector<double> v;
    for (const auto& series : counted) v.push_back(sample(r.body, series).value_or(0));
    return std::pair{v, r.body};
  };
  // Scraped before pairing: the link is opened once, by the keep-alive's
  // first tick or by the sale, whichever comes first.
  const auto [before, bodyBefore] = scrape();
  pair();
  ASSERT_EQ(sell("M-1").status, 200);
  ASSERT_EQ(post("/api/sale", sale("M-1")).status, 200);  // a resend, answered from memory
  for (const char* path : {"/nothing", "/api/made-up", "/%0aforged"}) EXPECT_EQ(get(path).status, 404);
  const auto [after, body] = scrape();

  // What each counter gained: one sale on the terminal (its receipt check
  // first), two answered sale requests, three unknown paths, one resend,
  // one link.
  const double gained[] = {1, 1, 1, 2, 3, 1, 0, 1};
  for (size_t i = 0; i < counted.size(); ++i) {
    SCOPED_TRACE(counted[i]);
    EXPECT_EQ(after[i] - before[i], gained[i]);
  }
  EXPECT_EQ(sample(body, "dravon_paired"), 1.0);
  EXPECT_EQ(sample(body, "dravon_link_up"), 1.0);
  EXPECT_EQ(sample(body, "dravon_lost_sales{outcome=\"pending\"}"), 0.0);
  // A made-up path never becomes a label.
  EXPECT_EQ(body.find("made-up"), std::string::npos);
  EXPECT_GE(sample(body, "dravon_store_commit_duration_seconds_count").value_or(0), 1.0);

  if (!std::filesystem::exists(kPromtool))
    GTEST_SKIP() << kPromtool << " is not installed (Debian package prometheus); the format check needs it";
  auto [status, said] = promtoolCheck(body);
  EXPECT_EQ(status, 0) << said;
}

TEST_F(Metrics, PromtoolRefusesWhatBreaksTheFormatOrTheNamingRules) {
  // The check above can fail: promtool refuses a broken line and a counter
  // named against the conventions.
  if (!std::filesystem::exists(kPromtool))
    GTEST_SKIP() << kPromtool << " is not installed (Debian package prometheus); the format check needs it";
  const std::string good = get("/metrics").body;
  EXPECT_EQ(promtoolCheck(good).first, 0);
  const std::string broken[] = {
      "dravon_broken{route=\"x\" 1\n",
      "# HELP dravon_sales Sales.\n# TYPE dravon_sales counter\ndravon_sales 1\n",
  };
  for (const auto& tail : broken) {
    SCOPED_TRACE(tail);
    auto [status, said] = promtoolCheck(good + tail);
    EXPECT_NE(status, 0) << said;
  }
}

TEST_F(Metrics, APrometheusServerScrapesTheBridgeAndSeesASaleCounterGoUp) {
  if (!std::filesystem::exists(kPrometheus))
    GTEST_SKIP() << kPrometheus << " is not installed (Debian package prometheus); this test needs it";
  pair();
  TempDir dir;
  writeFile(dir.file("prometheus.yml"), fmt::format(R"(global:
  scrape_interval: 500ms
  scrape_timeout: 500ms
scrape_configs:
  - job_name: dravon
    authorization:
      type: Bearer
      credentials: k3y
    static_configs:
      - targets: ["127.0.0.1:{}"]
)",
                                                    api.port()));
  const uint16_t port = freePort();
  Process prometheus({kPrometheus, "--config.file=" + dir.file("prometheus.yml"),
                      "--storage.tsdb.path=" + dir.file("data"), fmt::format("--web.listen-address=127.0.0.1:{}", port)},
                     {}, dir.str(), dir.file("prometheus.log"));

  const std::string series = "dravon_terminal_operations_total{operation=\"batch_sale\",result=\"success\"}";
  // The value Prometheus holds for the bridge's count of successful sales;
  // none while Prometheus is still starting and not listening yet.
  auto held = [&]() -> std::optional<double> {
    HttpReply r;
    try {
      HttpClient c(port);
      r = c.request("GET",
                    "/api/v1/query?query=dravon_terminal_operations_total%7Boperation%3D%22batch_sale%22%2C"
                    "result%3D%22success%22%7D");
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (r.status != 200) return std::nullopt;
    auto doc = json::parse(r.body);
    if (!doc) return std::nullopt;
    const json::Node* data = doc->root().find("data");
    const json::Node* result = data ? data->find("result") : nullptr;
    if (!result || result->kind != json::Kind::Array || result->items.empty()) return std::nullopt;
    const json::Node* value = result->items[0].find("value");
    if (!value || value->kind != json::Kind::Array || value->items.size() != 2) return std::nullopt;
    return std::stod(value->items[1].str);
  };

  ASSERT_EQ(sell("P-1").status, 200);
  const double first = sample(get("/metrics").body, series).value_or(0);
  ASSERT_GE(first, 1.0);
  EXPECT_TRUE(waitUntil([&] { return held() == first; }, 60s)) << prometheus.output();
  ASSERT_EQ(sell("P-2").status, 200);
  EXPECT_TRUE(waitUntil([&] { return held() == first + 1; }, 60s)) << prometheus.output();
  prometheus.kill(15);
  prometheus.wait(10s);
}

namespace {
// The series of one family as the scrape lists them (name and labels).
std::vector<std::string> seriesOf(const std::string& text, const std::string& family) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = text.find("\n" + family + "{", at)) != std::string::npos) {
    ++at;
    out.push_back(text.substr(at, text.find(' ', at) - at));
  }
  return out;
}
}  // namespace

TEST_F(Metrics, BuildAndTerminalIdentifyTheShopAndTheHomeScreenWaitShows) {
  auto before = get("/metrics").body;
  EXPECT_TRUE(std::regex_search(before, std::regex(R"(\ndravon_build_info\{version="1\.3\.2",commit="[0-9A-Za-z._+-]+",os="linux"\} 1\n)")))
      << before;
  EXPECT_EQ(before.find("\ndravon_terminal_info{"), std::string::npos);  // not paired yet
  EXPECT_NE(before.find("dravon_http_request_duration_seconds_bucket{route=\"/api/sale\",le=\"150\"}"),
            std::string::npos);

  // Paired, the terminal still on its pairing screen: the bridge waits for
  // its home screen.
  ASSERT_TRUE(bridge.pairWith(sim.sim()));
  auto waiting = get("/metrics").body;
  EXPECT_EQ(sample(waiting, "dravon_awaiting_home_screen"), 1.0);
  const std::string serial = sim::kDefaultSerial;
  EXPECT_EQ(sample(waiting, fmt::format("dravon_terminal_info{{serial=\"{}\",connection=\"wifi\"}}", serial)), 1.0)
      << waiting;
  bridge.call([this] {
    bridge.dc().endAwaitingHome();
    return 0;
  });
  EXPECT_EQ(sample(get("/metrics").body, "dravon_awaiting_home_screen"), 0.0);

  ASSERT_EQ(get("/api/unpair").status, 200);
  auto unpaired = get("/metrics").body;
  EXPECT_EQ(unpaired.find("\ndravon_terminal_info{"), std::string::npos);
}

// Failures by their code, the age of the oldest pending lost sale, and the
// closed label sets: what a sale, a declined card, a lost answer and a
// lookup while unpaired produce were all series at the first scrape.
TEST_F(Metrics, FailuresCountByCodeAndTheOldestPendingSaleHasAnAge) {
  const std::string declined = "dravon_terminal_failures_total{operation=\"batch_sale\",code=\"DRAVON_PAYMENT_FAILED\"}";
  const std::string lost = "dravon_terminal_failures_total{operation=\"batch_sale\",code=\"DRAVON_TIMEOUT\"}";
  const std::string unpaired = "dravon_terminal_failures_total{operation=\"get_vats\",code=\"DRAVON_NOT_PAIRED\"}";
  const std::string timeouts = "dravon_terminal_operations_total{operation=\"batch_sale\",result=\"timeout\"}";
  const auto first = get("/metrics").body;
  for (const auto& s : {declined, lost, unpaired, timeouts}) EXPECT_TRUE(sample(first, s)) << s;
  auto value = [](const std::string& body, const std::string& s) { return sample(body, s).value_or(-1); };

  ASSERT_EQ(get("/api/vats").status, 502);
  pair();
  ASSERT_EQ(sell("F-1").status, 200);
  sim->next(act("batch_sale", sim::Action::PaymentError));
  ASSERT_EQ(post("/api/sale", sale("F-2")).status, 502);
  EXPECT_EQ(sample(get("/metrics").body, "dravon_lost_sale_oldest_pending_age_seconds"), 0.0);
  // A sale whose link closes after one line and whose rest never comes.
  sim->next(act("batch_sale", sim::Action::Close, 1));
  ASSERT_EQ(member(post("/api/sale", sale("F-3")), "code"), "DRAVON_TIMEOUT");
  auto during = get("/metrics").body;
  EXPECT_EQ(value(during, declined) - value(first, declined), 1);
  EXPECT_EQ(value(during, lost) - value(first, lost), 1);
  EXPECT_EQ(value(during, unpaired) - value(first, unpaired), 1);
  EXPECT_EQ(value(during, timeouts) - value(first, timeouts), 1);
  // The age grows with the bridge's running time while the sale is pending.
  const double age = value(during, "dravon_lost_sale_oldest_pending_age_seconds");
  EXPECT_GT(age, 0.0);
  EXPECT_TRUE(waitUntil([&] { return value(get("/metrics").body, "dravon_lost_sale_oldest_pending_age_seconds") > age; }));

  for (const char* family : {"dravon_terminal_operations_total", "dravon_terminal_failures_total",
                             "dravon_terminal_operation_duration_seconds_count"}) {
    SCOPED_TRACE(family);
    EXPECT_EQ(seriesOf(during, family), seriesOf(first, family));
  }
  ASSERT_EQ(post("/api/sale-outcome/settle", R"({"orderNo":"F-3","outcome":"failed"})").status, 200);
  EXPECT_EQ(sample(get("/metrics").body, "dravon_lost_sale_oldest_pending_age_seconds"), 0.0);
}
