// The status page in a real browser against the bridge's real chain and the
// simulator: what it shows is read from the page's DOM, it follows a new sale
// without a reload, and only this PC may read it.
#include <cstdlib>
#include <filesystem>
#include <string>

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
  EXPECT_NE(top->find("|batch_sale|success|"), std::string::npos) << *top;
  // Nothing wider than the screen but the tables, which scroll inside.
  EXPECT_TRUE(cdp.evaluateTrue(page, "document.documentElement.scrollWidth <= window.innerWidth"))
      << cdp.evaluate(page, "document.documentElement.scrollWidth");

  // A lost sale shows in the journal table without a reload.
  cdp.evaluate(page, "window.sameDocument = true");
  sim->next(act("batch_sale", sim::Action::Close, 0));
  EXPECT_EQ(member(post("/api/sale", sale("ST-LOST")), "code"), "DRAVON_TIMEOUT");
  const std::string lostRow = "(() => { for (const r of document.querySelectorAll('#lostSales tr'))"
                              " if (r.cells[0].textContent === 'ST-LOST') return r.cells[1].textContent; return null; })()";
  EXPECT_TRUE(waitUntil([&] { return cdp.evaluateString(page, lostRow) == "pending"; }, 10s))
      << cdp.evaluate(page, "document.getElementById('lostSales').innerText");
  EXPECT_TRUE(cdp.evaluateTrue(page, "window.sameDocument === true"));  // no reload happened

  std::filesystem::create_directories(outputDir());
  auto shot = json::parse(cdp.call("Page.captureScreenshot", R"({"format":"png","captureBeyondViewport":true})",
                                   page.sessionId));
  ASSERT_TRUE(shot);
  const json::Node* data = shot->root().find("data");
  ASSERT_TRUE(data && data->kind == json::Kind::String);
  const std::string png = base64Decode(data->str);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  const auto file = outputDir() / "status_page.png";
  writeFile(file.string(), png);
  std::printf("status page screenshot: %s (%zu bytes)\n", file.string().c_str(), png.size());
}
