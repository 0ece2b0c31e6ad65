// The request log's sums and limits: with a clock the test moves, and with
// a stranger flooding a real server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/handler.hpp"
#include "api/request_log.hpp"
#include "support/http_client.hpp"
#include "support/log_lines.hpp"
#include "support/server_fixture.hpp"
#include "support/wait.hpp"

using namespace dravon;
using namespace std::chrono_literals;
using api::RequestKind;
using api::RequestLog;
using dravon::testing::HttpClient;
using dravon::testing::LogLines;
using dravon::testing::ServerFixture;
namespace ip = boost::asio::ip;

namespace {

ip::tcp::endpoint peer(const char* address, uint16_t port = 50000) { return {ip::make_address(address), port}; }

// A request log whose clock the test moves.
struct Clocked {
  std::shared_ptr<RequestLog::Clock::time_point> now =
      std::make_shared<RequestLog::Clock::time_point>(RequestLog::Clock::time_point{} + 1h);
  RequestLog log;
  explicit Clocked(api::RequestLogLimits limits = {}) : log(limits, [now = now] { return *now; }) {}

  void note(RequestKind kind, const char* from, std::string path = "/api/health", int status = 200,
            std::string method = "GET") {
    log.note(kind, method, path, peer(from), status, [&](std::string_view p) {
      return "[" + method + "] " + std::string(p) + " " + from + ":50000 " + std::to_string(status) + " 1ms";
    });
  }
};

}  // namespace

TEST(RequestLog, SuccessfulPollsAreSummedPerRouteAndPeerOnceAMinute) {
  LogLines lines;
  Clocked c;
  for (int i = 0; i < 5400; ++i) c.note(RequestKind::Poll, "10.0.0.5");
  for (int i = 0; i < 3; ++i) c.note(RequestKind::Poll, "10.0.0.6");
  c.note(RequestKind::Poll, "::ffff:10.0.0.5", "/metrics");
  c.note(RequestKind::Own, "10.0.0.5", "/api/sale", 200, "POST");
  EXPECT_EQ(lines.count("[POST] /api/sale 10.0.0.5:50000 200"), 1);  // every other request at once
  EXPECT_EQ(lines.count("[HTTP]"), 0);
  *c.now += 59s;
  c.log.flushDue();
  EXPECT_EQ(lines.count("[HTTP]"), 0);
  *c.now += 1s;
  c.log.flushDue();
  EXPECT_EQ(lines.count("[HTTP] 5,400 \u00d7 GET /api/health from 10.0.0.5: 200\n"), 1);
  EXPECT_EQ(lines.count("[HTTP] 3 \u00d7 GET /api/health from 10.0.0.6: 200\n"), 1);
  EXPECT_EQ(lines.count("[HTTP] 1 \u00d7 GET /metrics from 10.0.0.5: 200\n"), 1);
  EXPECT_EQ(lines.count("[GET] /api/health"), 0);
  // The next minute starts from nothing.
  *c.now += 60s;
  c.log.flushDue();
  EXPECT_EQ(lines.count("[HTTP]"), 3);
}

TEST(RequestLog, TheSumsOfAnUnfinishedMinuteAreWrittenWhenTheLogEnds) {
  LogLines lines;
  {
    Clocked c;
    for (int i = 0; i < 7; ++i) c.note(RequestKind::Poll, "10.0.0.5");
    for (int i = 0; i < 40; ++i) c.note(RequestKind::Refused, "10.0.0.9", "/x", 401);
    *c.now += 10s;
    EXPECT_EQ(lines.count("[HTTP] 7"), 0);
  }
  EXPECT_EQ(lines.count("[HTTP] 7 \u00d7 GET /api/health from 10.0.0.5: 200\n"), 1);
  EXPECT_EQ(lines.count("refused requests from 10.0.0.9 in the last minute"), 1);
}

TEST(RequestLog, RefusedRequestsGetAFewLinesASecondPerPeerAndOneSumAMinute) {
  LogLines lines;
  Clocked c;
  const std::string longPath = "/" + std::string(4000, 'a');
  for (int i = 0; i < 12'350; ++i) c.note(RequestKind::Refused, "10.0.0.7", longPath, 404);
  for (int i = 0; i < 3; ++i) c.note(RequestKind::Refused, "10.0.0.8", "/x", 401);
  EXPECT_EQ(lines.count(" 10.0.0.7:50000 404"), 5);
  EXPECT_EQ(lines.count(" 10.0.0.8:50000 401"), 3);  // another address has its own allowance
  for (const auto& l : lines.lines(" 10.0.0.7:50000 404")) {
    EXPECT_LT(l.size(), 300u) << l;  // the path is cut to 200 bytes
    EXPECT_NE(l.find(std::string(200 - 1, 'a') + "\u2026 "), std::string::npos) << l;
  }
  *c.now += 1s;
  c.note(RequestKind::Refused, "10.0.0.7", "/next-second", 404);
  EXPECT_EQ(lines.count("[GET] /next-second "), 1);
  *c.now += 59s;
  c.log.flushDue();
  EXPECT_EQ(lines.count("\u2026 12,345 refused requests from 10.0.0.7 in the last minute\n"), 1);
  EXPECT_EQ(lines.count("refused requests from 10.0.0.8"), 0);  // nothing was left out there
}

TEST(RequestLog, ManyAddressesShareOneBoundedEntry) {
  LogLines lines;
  Clocked c({.peers = 4, .pollSeries = 2});
  // A flood from a thousand addresses: four are counted one by one, the
  // rest share one allowance and one sum.
  for (int i = 0; i < 1000; ++i) c.note(RequestKind::Refused, ("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str(), "/x", 404);
  EXPECT_EQ(lines.count(" 404 1ms"), 4 + 5);
  // Past the bound on poll series, a poll gets its own line.
  c.note(RequestKind::Poll, "10.0.0.1");
  c.note(RequestKind::Poll, "10.0.0.2");
  c.note(RequestKind::Poll, "10.0.0.3");
  EXPECT_EQ(lines.count("[GET] /api/health 10.0.0.3:50000 200"), 1);
  *c.now += 60s;
  c.log.flushDue();
  EXPECT_EQ(lines.count("\u2026 991 refused requests from other addresses in the last minute"), 1);
  EXPECT_EQ(lines.count("[HTTP] 1 \u00d7 GET /api/health from"), 2);
}

TEST(RequestLog, CountsAreWrittenWithThousandsSeparators) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {12345, "12,345"}, {1234567, "1,234,567"}};
  for (const auto& c : cases) EXPECT_EQ(api::withThousands(c.n), c.want);
}

TEST(RequestLog, AStrangersFloodOfRefusedRequestsLeavesAFewLinesAndTheirSum) {
  LogLines lines;
  api::Router r("s3cret");
  r.handle("/api/version", api::handleVersion);
  auto log = std::make_shared<RequestLog>(api::RequestLogLimits{.summaryEvery = 300ms});
  ServerFixture srv{http::Service(api::loggingMiddleware(r.handler(), log), r.gate(), api::refuse)};
  const std::string longPath = "/flood/" + std::string(3000, 'z');
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  for (; sent < 400; ++sent) {
    HttpClient c(srv.port());
    ASSERT_EQ(c.request("GET", sent % 2 ? longPath : "/api/version").status, sent % 2 ? 404 : 401);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // At most five lines a second (a window of the sums may straddle two).
  const int written = lines.count("[GET] /flood/") + lines.count("[GET] /api/version ");
  EXPECT_LE(written, 5 * (seconds.count() + 2));
  EXPECT_GE(written, 5);
  for (const auto& l : lines.lines("[GET] /flood/")) EXPECT_LT(l.size(), 320u);
  ASSERT_TRUE(dravon::testing::waitUntil(
      [&] { return lines.count("refused requests from 127.0.0.1 in the last minute") > 0; }, 5s));
  // The server still answers the key's holder.
  HttpClient c(srv.port());
  EXPECT_EQ(c.request("GET", "/api/version", {{"Authorization", "Bearer s3cret"}}).status, 200);
}

TEST(RequestLog, WhatTheServerRefusesItselfIsLoggedUnderTheSameLimit) {
  LogLines lines;
  api::Router r("s3cret");
  r.handle("/api/echo", [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    api::writeJSON(w, 200, json::map({{"ok", true}}));
    co_return;
  });
  auto log = std::make_shared<RequestLog>();
  http::Limits limits;
  limits.headerBytes = 2048;
  limits.bodyBytes = 16;
  limits.keylessConnections = 2;
  ServerFixture srv{http::Service(api::loggingMiddleware(r.handler(), log), r.gate(), api::refuse,
                                  api::refusalNote(log)),
                    limits};
  {
    HttpClient c(srv.port());
    auto tooLarge = c.raw("POST /api/echo?q=1 HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nContent-Length: 100\r\n\r\n");
    EXPECT_EQ(tooLarge.status, 413);
  }
  ASSERT_TRUE(dravon::testing::waitUntil(
      [&] { return lines.count("[POST] /api/echo 127.0.0.1:") == 1 && lines.count(" 413 (request body too large)") == 1; }));
  {
    // Three strangers where two may be: the oldest is closed.
    HttpClient a(srv.port()), b(srv.port()), c(srv.port());
    EXPECT_TRUE(a.closedByPeer());
  }
  ASSERT_TRUE(dravon::testing::waitUntil([&] { return lines.count(" closed to make room for others") >= 1; }));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) {
    HttpClient c(srv.port());
    EXPECT_EQ(c.raw("GET /x HTTP/1.1\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n").status, 431);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(dravon::testing::waitUntil([&] { return lines.count("[-] - 127.0.0.1:") >= 1; }));
  EXPECT_EQ(lines.count(" 431 (request header fields too large)"), lines.count("[-] - 127.0.0.1:"));
  EXPECT_LE(lines.count(" 431 (request header fields too large)"), 5 * (seconds.count() + 1));
}
