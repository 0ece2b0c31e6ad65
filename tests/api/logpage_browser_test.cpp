// The live log page in a real browser: headless Chromium opens /logs from the
// real handler chain, and the test watches what the page's own script shows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/handler.hpp"
#include "logging/log.hpp"
#include "logging/logstream.hpp"
#include "support/cdp_client.hpp"
#include "support/server_fixture.hpp"
#include "support/wait.hpp"

using namespace dravon;
using dravon::testing::CdpClient;
using dravon::testing::HeadlessChromium;
using dravon::testing::ServerFixture;

namespace {

constexpr auto kWait = std::chrono::seconds(20);

// Every log line goes into the process's ring and nowhere else.
struct RingOnly {
  RingOnly() {
    logging::setTargets({[](std::string_view l) { logging::theLogStream().Write(l); }});
  }
  ~RingOnly() { logging::setTargets({}); }
};

std::string uniqueMarker(const char* what) {
  auto t = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(t);
}

// JavaScript: the textContent of the first .log-line that contains `needle`,
// or null while there is none.
std::string lineWith(const std::string& needle) {
  std::string q;
  json::appendString(q, needle);
  return "(() => { for (const e of document.querySelectorAll('.log-line'))"
         " if (e.textContent.includes(" + q + ")) return e.textContent; return null; })()";
}

std::string countLinesWith(const std::string& needle) {
  std::string q;
  json::appendString(q, needle);
  return "Array.from(document.querySelectorAll('.log-line')).filter(e => e.textContent.includes(" + q +
         ")).length";
}

}  // namespace

TEST(LogPageBrowser, ReplaysHistoryThenShowsLiveLinesAsText) {
  if (!HeadlessChromium::installed())
    GTEST_SKIP() << HeadlessChromium::kPath << " is not installed (Debian package chromium); the browser test needs it";

  RingOnly ring;
  ASSERT_EQ(logging::theLogStream().subscriberCount(), 0u);
  const std::string before = uniqueMarker("before-page");
  logf("history line {}", before);

  api::Handler h{nullptr, nullptr, "browser-key"};
  ServerFixture srv{api::buildHandlerChain(h)};
  // Declared after the server, so the browser is killed first, also when an
  // assertion below fails.
  HeadlessChromium chromium;
  CdpClient cdp(chromium.devtoolsUrl(), kWait);

  const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/logs";
  auto page = cdp.openPage(url);

  // Connected: the server sees the page's event source subscribe, and the
  // page's own open handler has switched the status bar.
  ASSERT_TRUE(dravon::testing::waitUntil([] { return logging::theLogStream().subscriberCount() == 1; }, kWait))
      << "the page never subscribed to /logs/stream";
  ASSERT_TRUE(dravon::testing::waitUntil([&] { return cdp.evaluateTrue(page, "document.getElementById('status').className === 'ok'"); }, kWait))
      << "status bar: " << cdp.evaluate(page, "document.getElementById('status').outerHTML");
  auto statusText = cdp.evaluateString(page, "document.getElementById('status').textContent");
  ASSERT_TRUE(statusText);
  EXPECT_NE(statusText->find("Canlı log akışına bağlandı"), std::string::npos) << *statusText;
  EXPECT_EQ(cdp.evaluate(page, "document.title"), "\"Dravon Sidecar Logs\"");

  // The line logged before the page opened came with the replay.
  auto replayed = dravon::testing::waitUntil([&] { return cdp.evaluateString(page, lineWith(before)); }, kWait);
  ASSERT_TRUE(replayed) << "replayed history line missing";
  EXPECT_NE(replayed->find("history line " + before), std::string::npos) << *replayed;

  // A live line with markup in it shows as the literal text.
  const std::string live = uniqueMarker("live");
  logf("markup <b>x</b> {}", live);
  auto shown = dravon::testing::waitUntil([&] { return cdp.evaluateString(page, lineWith(live)); }, kWait);
  ASSERT_TRUE(shown) << "live line never appeared; page lines: "
                     << cdp.evaluate(page, "Array.from(document.querySelectorAll('.log-line'), e => e.textContent)");
  EXPECT_NE(shown->find("markup <b>x</b> " + live), std::string::npos) << *shown;
  EXPECT_TRUE(cdp.evaluateTrue(page, "document.querySelector('.log-line b') === null"))
      << cdp.evaluate(page, "document.getElementById('log').innerHTML");
  EXPECT_TRUE(cdp.evaluateTrue(page, "document.getElementsByTagName('b').length === 0"));
  EXPECT_EQ(cdp.evaluate(page, countLinesWith(live)), "1");
  // Order on the page: history first, then the live line.
  EXPECT_TRUE(cdp.evaluateTrue(page,
                               "(() => { const t = Array.from(document.querySelectorAll('.log-line'), e => e.textContent);"
                               " const a = t.findIndex(s => s.includes('" + before + "'));"
                               " const b = t.findIndex(s => s.includes('" + live + "'));"
                               " return a >= 0 && b > a; })()"));

  // Closing the tab ends the stream on the server: the subscription goes
  // away and the request line for the stream is logged when it ends.
  cdp.closePage(page);
  EXPECT_TRUE(dravon::testing::waitUntil([] { return logging::theLogStream().subscriberCount() == 0; }, kWait))
      << "the stream outlived the closed tab";
  EXPECT_TRUE(dravon::testing::waitUntil([] {
    for (const auto& l : logging::theLogStream().recentLines())
      if (l.find("[GET] /logs/stream 127.0.0.1:") != std::string::npos && l.find(" 200 ") != std::string::npos)
        return true;
    return false;
  }, kWait)) << "no request line for the ended stream";
}

TEST(LogPageBrowser, AMultiLineMessageShowsWholeAndCarriesNoEventFields) {
  if (!HeadlessChromium::installed())
    GTEST_SKIP() << HeadlessChromium::kPath << " is not installed (Debian package chromium); the browser test needs it";

  RingOnly ring;
  ASSERT_EQ(logging::theLogStream().subscriberCount(), 0u);
  api::Handler h{nullptr, nullptr, "browser-key"};
  ServerFixture srv{api::buildHandlerChain(h)};
  HeadlessChromium chromium;
  CdpClient cdp(chromium.devtoolsUrl(), kWait);
  auto page = cdp.openPage("http://127.0.0.1:" + std::to_string(srv.port()) + "/logs");
  ASSERT_TRUE(dravon::testing::waitUntil([] { return logging::theLogStream().subscriberCount() == 1; }, kWait))
      << "the page never subscribed to /logs/stream";
  ASSERT_TRUE(dravon::testing::waitUntil([&] { return cdp.evaluateTrue(page, "document.getElementById('status').className === 'ok'"); }, kWait));
  // Beside the page's own handler: every event's id and type, to see that
  // no line of a message became a field of the stream.
  cdp.evaluate(page,
               "window.seen = []; es.addEventListener('message', e => window.seen.push([e.lastEventId, e.type]));"
               " es.addEventListener('other', () => window.seen.push(['', 'other'])); true");

  const std::string first = uniqueMarker("first");
  const std::string injected = uniqueMarker("injected");
  // Every way a line could end: LF, CR LF, an empty line (the end of an
  // event), and lines that look like the stream's own fields.
  const std::string message = "[TEST] " + first + "\nid: forged-id\r\nretry: 1\nevent: other\n\ndata: " + injected +
                              "\n\ttabbed last line";
  logLine(message);
  auto shown = dravon::testing::waitUntil([&] { return cdp.evaluateString(page, lineWith(first)); }, kWait);
  ASSERT_TRUE(shown) << "message never appeared; page lines: "
                     << cdp.evaluate(page, "Array.from(document.querySelectorAll('.log-line'), e => e.textContent)");
  // Shown whole, in one block, with its line breaks (CR LF as LF).
  ASSERT_GE(shown->size(), 20u);
  EXPECT_EQ(shown->substr(20), "[TEST] " + first + "\nid: forged-id\nretry: 1\nevent: other\n\ndata: " + injected +
                                   "\n\ttabbed last line")
      << *shown;
  EXPECT_EQ(cdp.evaluate(page, countLinesWith(injected)), "1");
  EXPECT_EQ(cdp.evaluate(page, countLinesWith(first)), "1");
  // The line after the message still arrives as a line of its own.
  const std::string next = uniqueMarker("next");
  logf("next {}", next);
  auto after = dravon::testing::waitUntil([&] { return cdp.evaluateString(page, lineWith(next)); }, kWait);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->find(first), std::string::npos) << *after;
  // No event got an id or another type from the message's lines.
  EXPECT_TRUE(cdp.evaluateTrue(page, "window.seen.length >= 2 && window.seen.every(s => s[0] === '' && s[1] === 'message')"))
      << cdp.evaluate(page, "window.seen");
  cdp.closePage(page);
  EXPECT_TRUE(dravon::testing::waitUntil([] { return logging::theLogStream().subscriberCount() == 0; }, kWait));
}
