#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/write.hpp>

#include "api/handler.hpp"
#include "logging/log.hpp"
#include "logging/logstream.hpp"
#include "support/http_client.hpp"
#include "support/server_fixture.hpp"

using namespace dravon;
using dravon::testing::HttpClient;
using dravon::testing::ServerFixture;

namespace {

// Routes every log line into the process's ring only, so tests can read it.
struct RingLog {
  RingLog() {
    logging::setTargets({[](std::string_view l) { logging::theLogStream().Write(l); }});
  }
  ~RingLog() { logging::setTargets({}); }
  static bool seen(const std::string& needle) {
    for (auto& l : logging::theLogStream().recentLines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

template <class F>
bool eventually(F f, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

const std::map<std::string, std::string> kAuth{{"Authorization", "Bearer s3cret"}};

// The real chain plus routes that answer with the envelope helpers.
http::Handler testChain(const api::Handler& h) {
  api::Router r;
  auto wrap = [&](std::string p, http::Handler fn) { r.handle(std::move(p), api::authRequired(h, std::move(fn))); };
  wrap("/api/version", api::handleVersion);
  wrap("/api/post-only", [](http::ResponseWriter& w, http::Request& req) -> boost::asio::awaitable<void> {
    if (api::requirePost(w, req)) api::writeJSON(w, 200, json::map({{"ok", true}}));
    co_return;
  });
  wrap("/t/op-error", [](http::ResponseWriter& w, http::Request& req) -> boost::asio::awaitable<void> {
    const std::string& b = req.body();
    if (b == "plain-timeout") {
      api::opError(w, Error("read tcp 10.0.0.2:3000: i/o timeout"));
    } else if (b == "plain") {
      api::opError(w, Error("something broke"));
    } else if (b == "bare") {
      api::opError(w, toError({"DRAVON_BUSY", "Cihaz meşgul", true, std::nullopt, false, {}}));
    } else {
      api::opError(w, toError({"DRAVON_TIMEOUT", "Zaman aşımı <x>", true, openReceiptInfo{"R7", 2, 1, ""}, true,
                               {wsResponse{"batch_sale", "itemSuccess", "", ""}}}));
    }
    co_return;
  });
  wrap("/t/op-result", [](http::ResponseWriter& w, http::Request& req) -> boost::asio::awaitable<void> {
    const std::string& b = req.body();
    std::vector<wsResponse> msgs{{"x_report", "progress", "", ""}};
    if (b == "none") {
      api::writeOpResult(w, {}, std::nullopt);
    } else if (b == "success-no-data") {
      wsResponse fin{"get_vats", "success", "", ""};
      msgs.push_back(fin);
      api::writeOpResult(w, msgs, fin);
    } else if (b == "payment-error") {
      wsResponse fin{"batch_sale", "paymentError", "Kart reddedildi", R"({"code":"05"})"};
      msgs.push_back(fin);
      api::writeOpResult(w, msgs, fin);
    } else {
      wsResponse fin{"batch_sale", "error", "Uygulama ön planda değil", ""};
      api::writeOpResultWith(w, {}, fin, openReceiptInfo{"R9", 1, 0, "PRINTER"});
    }
    co_return;
  });
  r.handle("/logs", api::handleLogPage);
  r.handle("/logs/stream", api::handleLogSSE);
  return api::loggingMiddleware(r.handler());
}

class Frame : public ::testing::Test {
 protected:
  RingLog ring;
  api::Handler h{nullptr, nullptr, "s3cret"};
  ServerFixture srv{testChain(h)};
};

}  // namespace

TEST_F(Frame, VersionAndTheKeyCheck) {
  HttpClient c(srv.port());
  auto ok = c.request("GET", "/api/version", kAuth);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"protocol\":\"dravon-ws-v1\",\"version\":\"1.3.2\"}\n");
  EXPECT_EQ(ok.header("content-type"), "application/json");

  const std::string unauthorized = "{\"code\":\"\",\"error\":\"unauthorized\",\"retryable\":false,\"success\":false}\n";
  for (std::string bad : {"", "bearer s3cret", "Bearer  s3cret", "Bearer s3cre", "Bearer S3CRET",
                          "Basic s3cret", "s3cret"}) {
    std::map<std::string, std::string> hd;
    if (!bad.empty()) hd["Authorization"] = bad;
    auto r = c.request("GET", "/api/version", hd);
    EXPECT_EQ(r.status, 401) << bad;
    EXPECT_EQ(r.body, unauthorized) << bad;
  }
  // Header names match without case; the key check runs before the method check.
  EXPECT_EQ(c.request("GET", "/api/version", {{"AUTHORIZATION", "Bearer s3cret"}}).status, 200);
  EXPECT_EQ(c.request("GET", "/api/post-only").status, 401);
  auto m = c.request("GET", "/api/post-only", kAuth);
  EXPECT_EQ(m.status, 405);
  EXPECT_EQ(m.body, "{\"code\":\"\",\"error\":\"method not allowed\",\"retryable\":false,\"success\":false}\n");
  EXPECT_EQ(c.request("POST", "/api/post-only", kAuth).status, 200);
  EXPECT_TRUE(eventually([] { return RingLog::seen("[GET] /api/post-only 127.0.0.1:") && RingLog::seen(" 405 "); }));
}

TEST(FrameEmptyKey, RefusesEveryApiRequestButServesTheLog) {
  RingLog ring;
  api::Handler h{nullptr, nullptr, ""};
  ServerFixture srv{api::buildHandlerChain(h)};
  HttpClient c(srv.port());
  EXPECT_EQ(c.request("GET", "/api/version", {{"Authorization", "Bearer "}}).status, 401);
  EXPECT_EQ(c.request("GET", "/api/version").status, 401);
  auto page = c.request("GET", "/logs");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Dravon Sidecar Logs</title>"), std::string::npos);
}

TEST_F(Frame, UnknownPathsGetThePlainTextNotFound) {
  HttpClient c(srv.port());
  for (std::string p : {"/api/version/", "/api", "/", "/nope", "/API/VERSION", "/logs/"}) {
    auto r = c.request("GET", p, kAuth);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << p;
    EXPECT_EQ(r.body.find('{'), std::string::npos) << p;
  }
  // The path is matched decoded and without its query.
  EXPECT_EQ(c.request("GET", "/api/%76ersion?x=1", kAuth).status, 200);
}

TEST_F(Frame, OperationErrorEnvelopes) {
  HttpClient c(srv.port());
  struct Case {
    std::string body, want;
  } cases[] = {
      {"bare", R"({"code":"DRAVON_BUSY","error":"Cihaz meşgul","retryable":true,"success":false})"},
      {"plain-timeout",
       R"({"code":"DRAVON_TIMEOUT","error":"read tcp 10.0.0.2:3000: i/o timeout","retryable":true,"success":false})"},
      {"plain", R"({"code":"","error":"something broke","retryable":false,"success":false})"},
      {"full",
       R"({"code":"DRAVON_TIMEOUT","disconnected":true,"error":"Zaman aşımı \u003cx\u003e",)"
       R"("messages":[{"type":"batch_sale","status":"itemSuccess"}],)"
       R"("openReceipt":{"receiptId":"R7","items":2,"payments":1},"retryable":true,"success":false})"},
  };
  for (auto& cs : cases) {
    auto r = c.request("POST", "/t/op-error", kAuth, cs.body);
    EXPECT_EQ(r.status, 502) << cs.body;
    EXPECT_EQ(r.body, cs.want + "\n") << cs.body;
  }
  EXPECT_TRUE(eventually([] { return RingLog::seen("[ERR] something broke"); }));
}

TEST_F(Frame, OperationResultEnvelopes) {
  HttpClient c(srv.port());
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"none", 502,
       R"({"code":"DRAVON_TIMEOUT","error":"operation produced no final message","retryable":true,"success":false})"},
      {"success-no-data", 200,
       R"({"data":null,"message":"","messages":[{"type":"x_report","status":"progress"},)"
       R"({"type":"get_vats","status":"success"}],"status":"success","success":true})"},
      {"payment-error", 502,
       R"({"code":"DRAVON_PAYMENT_FAILED","error":"Kart reddedildi","message":"Kart reddedildi",)"
       R"("messages":[{"type":"x_report","status":"progress"},{"type":"batch_sale","status":"paymentError",)"
       R"("message":"Kart reddedildi","data":{"code":"05"}}],"status":"paymentError","success":false})"},
      {"app-not-ready", 502,
       R"({"code":"DRAVON_APP_NOT_READY","error":"Uygulama ön planda değil","message":"Uygulama ön planda değil",)"
       R"("messages":[],"openReceipt":{"receiptId":"R9","items":1,"payments":0,"receiptError":"PRINTER"},)"
       R"("status":"error","success":false})"},
  };
  for (auto& cs : cases) {
    auto r = c.request("POST", "/t/op-result", kAuth, cs.body);
    EXPECT_EQ(r.status, cs.status) << cs.body;
    EXPECT_EQ(r.body, cs.want + "\n") << cs.body;
  }
}

TEST_F(Frame, BadRequestsAreAnsweredAndTheServerKeepsServing) {
  struct Case {
    std::string bytes;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /api/version HTTP/9.9\r\n\r\n", 400},
      {"GET /api/version HTTP/1.1\r\nBad Header Line\r\n\r\n", 400},
      {"GET /api/version HTTP/1.1\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n", 431},
      {"POST /api/version HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {"POST /api/version HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"GET http://[::1 HTTP/1.1\r\n\r\n", 400},
  };
  for (auto& cs : cases) {
    HttpClient c(srv.port());
    auto r = c.raw(cs.bytes);
    EXPECT_EQ(r.status, cs.status) << cs.bytes.substr(0, 60);
    EXPECT_TRUE(c.closedByPeer()) << cs.bytes.substr(0, 60);
  }
  // Abrupt disconnects mid-request are no problem either.
  {
    HttpClient c(srv.port());
    boost::asio::write(c.socket(), boost::asio::buffer(std::string("POST /api/version HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc")));
  }
  HttpClient again(srv.port());
  EXPECT_EQ(again.request("GET", "/api/version", kAuth).status, 200);
}

TEST_F(Frame, HeadOptionsAndAbsoluteTargets) {
  HttpClient c(srv.port());
  // HEAD: the length of the body, not the body; the connection stays usable.
  boost::asio::write(c.socket(), boost::asio::buffer(std::string(
                                     "HEAD /api/version HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n\r\n")));
  std::string head = c.readUntil("\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 46\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
  auto next = c.request("GET", "/api/version", kAuth);
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "{\"protocol\":\"dravon-ws-v1\",\"version\":\"1.3.2\"}\n");

  EXPECT_EQ(c.raw("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  EXPECT_EQ(c.request("GET", "http://localhost:9096/api/version?x=1", kAuth).status, 200);
  EXPECT_EQ(c.request("GET", "http://localhost:9096/api/version/", kAuth).status, 404);
  HttpClient d(srv.port());
  EXPECT_EQ(d.raw("GET * HTTP/1.1\r\nHost: x\r\n\r\n").status, 400);
}

TEST_F(Frame, AnHttp10ClientGetsTheStreamWithoutChunks) {
  logf("before-the-1.0-stream");
  HttpClient c(srv.port());
  boost::asio::write(c.socket(), boost::asio::buffer(std::string("GET /logs/stream HTTP/1.0\r\n\r\n")));
  std::string got = c.readUntil("before-the-1.0-stream\n\n");
  EXPECT_EQ(got.rfind("HTTP/1.0 200", 0), 0u) << got;
  EXPECT_EQ(got.find("chunked"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\ndata: "), std::string::npos) << got;  // bare event lines after the header
}

TEST_F(Frame, KeepAliveServesManyRequestsOnOneConnection) {
  HttpClient c(srv.port());
  for (int i = 0; i < 20; ++i) ASSERT_EQ(c.request("GET", "/api/version", kAuth).status, 200);
  // An HTTP/1.0 request without keep-alive is answered and the connection closed.
  auto r = c.raw("GET /api/version HTTP/1.0\r\nAuthorization: Bearer s3cret\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(Frame, LiveStreamReplaysThenFollowsAndEndsWithTheClient) {
  for (int i = 0; i < 50; ++i) logf("replay-{:02d}", i);
  HttpClient c(srv.port());
  boost::asio::write(c.socket(), boost::asio::buffer(std::string("GET /logs/stream HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string got = c.readUntil("replay-49");
  EXPECT_NE(got.find("text/event-stream"), std::string::npos);
  EXPECT_NE(got.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(got.find(" replay-00\n\n"), std::string::npos);
  ASSERT_TRUE(eventually([] { return logging::theLogStream().subscriberCount() == 1; }));

  // A second page gets the same live lines; closing one leaves the other.
  HttpClient c2(srv.port());
  boost::asio::write(c2.socket(), boost::asio::buffer(std::string("GET /logs/stream HTTP/1.1\r\nHost: x\r\n\r\n")));
  c2.readUntil("replay-49");
  ASSERT_TRUE(eventually([] { return logging::theLogStream().subscriberCount() == 2; }));
  logf("live <b>x</b>");
  EXPECT_NE(c.readUntil("live <b>x</b>").find("data: "), std::string::npos);
  EXPECT_NE(c2.readUntil("live <b>x</b>").find("live <b>x</b>"), std::string::npos);

  c2.close();
  ASSERT_TRUE(eventually([] { return logging::theLogStream().subscriberCount() == 1; }));
  EXPECT_TRUE(eventually([] { return RingLog::seen("[GET] /logs/stream 127.0.0.1:"); }));
  logf("still-live");
  EXPECT_NE(c.readUntil("still-live").find("still-live"), std::string::npos);
  c.close();
  EXPECT_TRUE(eventually([] { return logging::theLogStream().subscriberCount() == 0; }));
}

TEST(FrameLoopback, OnlyLoopbackPeersMayReadTheLog) {
  namespace ip = boost::asio::ip;
  struct Case {
    const char* addr;
    bool loop;
  } cases[] = {{"127.0.0.1", true},      {"127.8.9.10", true},  {"::1", true},       {"::ffff:127.0.0.1", true},
               {"192.168.1.5", false},   {"10.0.0.1", false},   {"::ffff:10.0.0.1", false}, {"fe80::1", false},
               {"0.0.0.0", false}};
  for (auto& c : cases) EXPECT_EQ(http::isLoopback(ip::make_address(c.addr)), c.loop) << c.addr;
}
