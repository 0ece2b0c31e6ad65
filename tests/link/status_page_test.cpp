// The status page in a real browser against the bridge's real chain and the
// simulator: what it shows is read from the page's DOM, it follows a new sale
// without a reload, and only this PC may read it.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "link/sale_fixture.hpp"
#include "support/cdp_client.hpp"
#include "support/process.hpp"

using namespace dravon;
using namespace dravon::testing;
using namespace std::chrono_literals;

namespace {

using StatusPage = SaleFixture;

std::string base64Decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Where the screenshots go: $DRAVON_TEST_OUTPUT_DIR, or test-output in the
// build folder.
std::filesystem::path outputDir() {
  if (const char* d = std::getenv("DRAVON_TEST_OUTPUT_DIR"); d && *d) return d;
  return std::filesystem::path(builtBinary("x")).parent_path().parent_path() / "test-output";
}

// Saves a screenshot of the whole page into the test output.
void screenshot(CdpClient& cdp, const CdpClient::Page& page, const std::string& name) {
  std::filesystem::create_directories(outputDir());
  auto shot = json::parse(cdp.call("Page.captureScreenshot", R"({"format":"png","captureBeyondViewport":true})",
                                   page.sessionId));
  ASSERT_TRUE(shot);
  const json::Node* data = shot->root().find("data");
  ASSERT_TRUE(data && data->kind == json::Kind::String);
  const std::string png = base64Decode(data->str);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  const auto file = outputDir() / name;
  writeFile(file.string(), png);
  std::printf("screenshot: %s (%zu bytes)\n", file.string().c_str(), png.size());
}

void setWidth(CdpClient& cdp, const CdpClient::Page& page, int width, int height) {
  cdp.call("Emulation.setDeviceMetricsOverride",
           fmt::format(R"({{"width":{},"height":{},"deviceScaleFactor":1,"mobile":{}}})", width, height,
                       width < 600 ? "true" : "false"),
           page.sessionId);
}

// No element whose text is cut: every block's content fits its box.
constexpr const char* kNothingCut =
    "Array.from(document.querySelectorAll('td,th,p,.card,.sale,.log-line,label'))"
    ".filter(e => e.clientWidth > 0 && e.scrollWidth > e.clientWidth + 1).map(e => e.textContent.slice(0, 40))";

// The text of an element, or null while the page has not made it yet.
std::string textOf(const std::string& id) {
  return "(() => { const e = document.getElementById('" + id + "'); return e ? e.textContent : null; })()";
}

}  // namespace

TEST_F(StatusPage, OnlyThisComputerMayReadIt) {
  struct Row {
    const char* path;
    const char* host;
    int status;
  };
  const Row rows[] = {
      {"/status", "127.0.0.1", 200},   {"/status/data", "localhost", 200}, {"/status", "evil.example", 403},
      {"/status/data", "evil.example", 403}, {"/status/data", "10.0.0.5", 403},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " Host " + row.host);
    HttpClient c(api.port());
    // No key: these routes take none.
    auto r = c.raw(std::string("GET ") + row.path + " HTTP/1.1\r\nHost: " + row.host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, row.status) << r.body;
  }
}

TEST_F(StatusPage, ShowsThePairingTheOperationsAndFollowsANewSaleWithoutReload) {
  if (!HeadlessChromium::installed())
    GTEST_SKIP() << HeadlessChromium::kPath << " is not installed (Debian package chromium); the browser test needs it";
  pair();
  ASSERT_EQ(sell("ST-1").status, 200);

  HeadlessChromium chromium;
  CdpClient cdp(chromium.devtoolsUrl(), 20s);
  auto page = cdp.openPage("http://127.0.0.1:" + std::to_string(api.port()) + "/status");
  // A small screen, as on a support person's phone.
  cdp.call("Emulation.setDeviceMetricsOverride", R"({"width":390,"height":844,"deviceScaleFactor":1,"mobile":true})",
           page.sessionId);

  ASSERT_TRUE(waitUntil([&] { return cdp.evaluateString(page, textOf("paired")) == "Eşleşmiş"; }, 20s))
      << cdp.evaluate(page, "document.body.innerText");
  struct Shown {
    const char* id;
    std::string text;
  };
  const Shown shown[] = {
      {"serial", sim::kDefaultSerial},
      {"connection", "(wifi)"},
      {"link", "Açık"},
      {"version", "1.3.2"},
  };
  for (const auto& s : shown) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(cdp.evaluateString(page, textOf(s.id)), s.text);
  }
  EXPECT_NE(cdp.evaluateString(page, textOf("address")).value_or("").find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(cdp.evaluateString(page, "document.getElementById('logs').getAttribute('href')"), "/logs");
  // The newest operation first: the sale, after its receipt check.
  const std::string firstOp = "(() => { const r = document.querySelector('#operations tr');"
                              " return r ? Array.from(r.cells, c => c.textContent).join('|') : null; })()";
  auto top = cdp.evaluateString(page, firstOp);
  ASSERT_TRUE(top);
  EXPECT_NE(top->find("|Satış|Başarılı|"), std::string::npos) << *top;
  // Nothing wider than the screen.
  EXPECT_TRUE(cdp.evaluateTrue(page, "document.documentElement.scrollWidth <= window.innerWidth"))
      << cdp.evaluate(page, "document.documentElement.scrollWidth");

  // A lost sale shows in the journal table without a reload.
  cdp.evaluate(page, "window.sameDocument = true");
  sim->next(act("batch_sale", sim::Action::Close, 0));
  EXPECT_EQ(member(post("/api/sale", sale("ST-LOST")), "code"), "DRAVON_TIMEOUT");
  const std::string lostRow = "(() => { for (const r of document.querySelectorAll('#lostSales tr'))"
                              " if (r.cells[0].textContent === 'ST-LOST') return r.cells[1].textContent; return null; })()";
  EXPECT_TRUE(waitUntil([&] { return cdp.evaluateString(page, lostRow) == "Sonuç bekleniyor"; }, 10s))
      << cdp.evaluate(page, "document.getElementById('lostSales').innerText");
  EXPECT_TRUE(cdp.evaluateTrue(page, "window.sameDocument === true"));  // no reload happened

  screenshot(cdp, page, "status_page.png");
}

// What a cashier sees first, on a phone and on the shop PC: whether a sale
// is possible and the sale with money at risk, above the fold, in Turkish,
// without a protocol word and without sideways scrolling or cut text.
TEST_F(StatusPage, TheSummaryForShopStaffFitsAPhoneAndADesktop) {
  if (!HeadlessChromium::installed())
    GTEST_SKIP() << HeadlessChromium::kPath << " is not installed (Debian package chromium); the browser test needs it";
  pair();
  ASSERT_EQ(sell("ST-OK").status, 200);
  // A sale whose link closes after one payment: its outcome stays pending.
  sim->next(act("batch_sale", sim::Action::Close, 2));
  ASSERT_EQ(member(post("/api/sale", sale("ST-AT-RISK-0001", 2)), "code"), "DRAVON_TIMEOUT");

  HeadlessChromium chromium;
  CdpClient cdp(chromium.devtoolsUrl(), 20s);
  auto page = cdp.openPage("http://127.0.0.1:" + std::to_string(api.port()) + "/status");
  struct Screen {
    int width, height;
    const char* shot;
  };
  for (const Screen screen : {Screen{360, 740, "status_360.png"}, Screen{1366, 768, "status_desktop.png"}}) {
    SCOPED_TRACE(screen.width);
    setWidth(cdp, page, screen.width, screen.height);
    ASSERT_TRUE(waitUntil([&] {
      return cdp.evaluateString(page, textOf("pendingSales")).value_or("").find("ST-AT-RISK-0001") != std::string::npos;
    }, 20s)) << cdp.evaluate(page, "document.body.innerText");
    cdp.evaluate(page, "document.getElementById('details').open = false; window.scrollTo(0, 0)");
    auto canSell = cdp.evaluateString(page, textOf("canSell")).value_or("");
    EXPECT_EQ(canSell.rfind("\u2714 Satış yapabilirsiniz", 0), 0u) << canSell;
    auto money = cdp.evaluateString(page, textOf("money")).value_or("");
    for (const char* shown : {"Parası belirsiz 1 satış var", "Sipariş ST-AT-RISK-0001", "1/2 ödeme", "tekrar satmayın"})
      EXPECT_NE(money.find(shown), std::string::npos) << shown << " in " << money;
    // Above the fold: the verdict and the sale at risk.
    EXPECT_TRUE(cdp.evaluateTrue(page, "document.querySelector('#pendingSales .sale').getBoundingClientRect().bottom"
                                       " <= window.innerHeight"))
        << cdp.evaluate(page, "document.querySelector('#pendingSales .sale').getBoundingClientRect().bottom");
    // No protocol words outside the details fold.
    auto summary = cdp.evaluateString(page, "document.getElementById('summary').innerText").value_or("");
    for (const char* raw : {"batch_sale", "receipt_status", "pending", "success", "cancelled", "wss", "dial", "DRAVON_"})
      EXPECT_EQ(summary.find(raw), std::string::npos) << raw << " in " << summary;
    // Folded open, everything still fits the width, nothing is cut.
    cdp.evaluate(page, "document.getElementById('details').open = true");
    EXPECT_TRUE(cdp.evaluateTrue(page, "document.documentElement.scrollWidth <= window.innerWidth"))
        << cdp.evaluate(page, "document.documentElement.scrollWidth");
    EXPECT_EQ(cdp.evaluate(page, kNothingCut), "[]");
    screenshot(cdp, page, screen.shot);
  }
}

// The live log on a phone: it fits the width, and the lines of polls are
// hidden until the switch shows them.
TEST_F(StatusPage, TheLiveLogFitsAPhoneAndHidesPollingLinesUntilAsked) {
  if (!HeadlessChromium::installed())
    GTEST_SKIP() << HeadlessChromium::kPath << " is not installed (Debian package chromium); the browser test needs it";
  HeadlessChromium chromium;
  CdpClient cdp(chromium.devtoolsUrl(), 20s);
  auto page = cdp.openPage("http://127.0.0.1:" + std::to_string(api.port()) + "/logs");
  // Straight into the ring the page streams, as the log writes them.
  for (const char* line : {"2026/12/18 10:00:00 [GET] /metrics 127.0.0.1:50000 200 1.2ms",
                           "2026/12/18 10:00:01 [HTTP] 1,204 \u00d7 GET /status/data from 127.0.0.1: 200",
                           "2026/12/18 10:00:02 [OP #7] \u2190 batch_sale success: Satış tamamlandı, a line long "
                           "enough to wrap on a phone's narrow screen"})
    logging::theLogStream().Write(line);
  const std::string visible =
      "Array.from(document.querySelectorAll('.log-line')).filter(e => e.offsetParent !== null).map(e => e.textContent).join('\\n')";
  for (int width : {360, 1366}) {
    SCOPED_TRACE(width);
    setWidth(cdp, page, width, 740);
    ASSERT_TRUE(waitUntil([&] { return cdp.evaluateString(page, visible).value_or("").find("[OP #7]") != std::string::npos; }, 20s))
        << cdp.evaluate(page, "document.body.innerText");
    auto shown = cdp.evaluateString(page, visible).value_or("");
    EXPECT_EQ(shown.find("/metrics 127.0.0.1:50000"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("GET /status/data from"), std::string::npos) << shown;
    EXPECT_TRUE(cdp.evaluateTrue(page, "document.documentElement.scrollWidth <= window.innerWidth"))
        << cdp.evaluate(page, "document.documentElement.scrollWidth");
    EXPECT_EQ(cdp.evaluate(page, kNothingCut), "[]");
    screenshot(cdp, page, width < 600 ? "logs_360.png" : "logs_desktop.png");
  }
  cdp.evaluate(page, "document.getElementById('hidePolls').click()");
  auto all = cdp.evaluateString(page, visible).value_or("");
  EXPECT_NE(all.find("/metrics 127.0.0.1:50000"), std::string::npos) << all;
  EXPECT_NE(all.find("GET /status/data from"), std::string::npos) << all;
}
