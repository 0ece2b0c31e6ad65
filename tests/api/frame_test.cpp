#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "api/handler.hpp"
#include "logging/log.hpp"
#include "logging/logstream.hpp"
#include "support/http_client.hpp"
#include "support/server_fixture.hpp"
#include "support/wait.hpp"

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

const std::map<std::string, std::string> kAuth{{"Authorization", "Bearer s3cret"}};

// The real chain plus routes that answer with the envelope helpers.
http::Service testChain(const api::Handler& h) {
  api::Router r(h.apiKey, h.metricsKey);
  r.handle("/api/version", api::handleVersion);
  r.handle("/t/scrape", [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    w.write("scraped\n");
    co_return;
  }, {.poll = true, .monitoring = true});
  r.handle("/api/post-only", [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    api::writeJSON(w, 200, json::map({{"ok", true}}));
    co_return;
  }, {.postOnly = true});
  r.handle("/api/echo", [](http::ResponseWriter& w, http::Request& req) -> boost::asio::awaitable<void> {
    api::writeJSON(w, 200, json::map({{"body", req.body()}}));
    co_return;
  });
  // What the handler got of the request's header: the number of fields and
  // the value of the last one.
  r.handle("/api/fields", [](http::ResponseWriter& w, http::Request& req) -> boost::asio::awaitable<void> {
    int64_t count = 0;
    std::string last;
    for (const auto& f : req.msg) {
      ++count;
      last.assign(f.value().data(), f.value().size());
    }
    api::writeJSON(w, 200, json::map({{"count", count}, {"last", last}}));
    co_return;
  });
  r.handle("/api/throws", [](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> {
    throw std::runtime_error("handler broke");
    co_return;
  });
  r.handle("/t/op-error", [](http::ResponseWriter& w, http::Request& req) -> boost::asio::awaitable<void> {
    const std::string& b = req.body();
    if (b == "plain-timeout") {
      api::opError(w, Error("read tcp 10.0.0.2:3000: i/o timeout"));
    } else if (b == "plain") {
      api::opError(w, Error("something broke"));
    } else if (b == "bare") {
      api::opError(w, toError(sidecarError(ErrorCode::Busy, "Cihaz meşgul")));
    } else {
      api::opError(w, toError(sidecarError(ErrorCode::Timeout, "Zaman aşımı <x>")
                                  .withMessages({wsResponse{"batch_sale", "itemSuccess", "", ""}}, true)
                                  .withOpenReceipt(openReceiptInfo{"R7", 2, 1, ""})));
    }
    co_return;
  });
  r.handle("/t/op-result", [](http::ResponseWriter& w, http::Request& req) -> boost::asio::awaitable<void> {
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
  r.handle("/t/big", [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    w.write(std::string(256u << 10, 'x'));
    co_return;
  }, {.key = false});
  r.handle("/logs", api::handleLogPage, {.key = false, .localOnly = true});
  r.handle("/logs/stream", api::handleLogSSE, {.key = false, .localOnly = true});
  // These tests look at every request's line: no refusal is left out.
  auto log = std::make_shared<api::RequestLog>(api::RequestLogLimits{.refusedPerSecond = 1'000'000});
  return http::Service(api::loggingMiddleware(r.handler(), log, !h.apiKey.empty()), r.gate(), api::refuse);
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
  EXPECT_TRUE(dravon::testing::waitUntil([] { return RingLog::seen("[GET] /api/post-only 127.0.0.1:") && RingLog::seen(" 405 "); }));
}

TEST(FrameEmptyKey, AnUnauthorizedAnswerNamesItsSchemeAndItsLineTheCaseButNeverTheKey) {
  struct Case {
    const char* name;
    std::string configured;
    std::string sent;  // "" for no header
    std::string why;
  } cases[] = {
      {"no key sent", "s3cret", "", "(no key sent)"},
      {"a wrong key", "s3cret", "Bearer wr0ng-k3y", "(wrong key)"},
      {"no key configured", "", "Bearer wr0ng-k3y", "(no key configured)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RingLog ring;
    api::Handler h{nullptr, nullptr, c.configured};
    ServerFixture srv{testChain(h)};
    HttpClient client(srv.port());
    std::map<std::string, std::string> hd;
    if (!c.sent.empty()) hd["Authorization"] = c.sent;
    const std::string path = "/api/echo?case=" + std::to_string(&c - cases);
    auto r = client.request("GET", path, hd);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("www-authenticate"), "Bearer");
    std::string line;
    ASSERT_TRUE(dravon::testing::waitUntil([&] {
      for (auto& l : logging::theLogStream().recentLines())
        if (l.find("[GET] /api/echo 127.0.0.1:") != std::string::npos && l.find(" 401 ") != std::string::npos) line = l;
      return !line.empty() && line.ends_with(c.why);
    })) << line;
    EXPECT_EQ(line.find("k3y"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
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
  EXPECT_TRUE(dravon::testing::waitUntil([] { return RingLog::seen("[ERR] something broke"); }));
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
      {"POST /api/echo HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {"POST /api/version HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"GET http://[::1 HTTP/1.1\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\n\r\n", 400},
      // Field names and values past what the header storage holds, and a
      // chunked trailer line of that size, cost the request, not the process.
      {"GET / HTTP/1.1\r\nX: " + std::string(65534, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\n" + std::string(65534, 'X') + ": a\r\n\r\n", 431},
      {"POST /api/echo HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\na\r\n0\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431},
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
  boost::asio::write(c.socket(), boost::asio::buffer(std::string("GET /logs/stream HTTP/1.0\r\nHost: localhost\r\n\r\n")));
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

// The header fields of a request and of its answer live in the
// connection's memory for one request at a time: on one connection, small
// and large headers follow each other and each is seen whole, and the
// header limit still holds after the connection has served others.
TEST_F(Frame, OneConnectionServesSmallManyAndLargeHeaderFieldsInTurn) {
  struct Row {
    const char* what;
    int fields;        // X-Fnnnn fields besides Host and Authorization
    size_t valueSize;  // bytes of each one's value
    int status;
  } rows[] = {
      {"small", 0, 0, 200},
      {"many small fields", 4000, 20, 200},
      {"small again", 1, 5, 200},
      {"one large field", 1, 60000, 200},
      {"several large fields", 12, 50000, 200},
      {"small after large", 2, 10, 200},
      {"past the header limit", 30, 50000, 431},
  };
  HttpClient c(srv.port());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string req = "GET /api/fields HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer s3cret\r\n";
    std::string last;
    for (int i = 0; i < row.fields; ++i) {
      // Values differ from field to field, so a mix-up shows.
      last.assign(row.valueSize, static_cast<char>('a' + i % 26));
      if (!last.empty()) last.front() = static_cast<char>('A' + i % 26);
      req += fmt::format("X-F{:04d}: {}\r\n", i, last);
    }
    req += "\r\n";
    auto r = c.raw(req);
    ASSERT_EQ(r.status, row.status);
    if (row.status != 200) {
      EXPECT_TRUE(c.closedByPeer());
      break;
    }
    EXPECT_EQ(r.header("content-type"), "application/json");
    std::string lastWant = row.fields == 0 ? "Bearer s3cret" : last;
    EXPECT_EQ(r.body, json::encode(json::map({{"count", int64_t{row.fields + 2}}, {"last", lastWant}})) + "\n");
  }
}

// A client still sending a header that the server refused for its size
// gets the answer: the server reads on for a while after answering, where
// closing at once would reset the connection under the client's writes.
TEST_F(Frame, AClientStillSendingARefusedHeaderGetsTheAnswerNotAReset) {
  HttpClient c(srv.port());
  auto send = [&c](const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(c.socket(), boost::asio::buffer(bytes), ec);
    return ec;
  };
  EXPECT_FALSE(send("GET /api/fields HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer s3cret\r\nX-Big: " +
                    std::string(1200u << 10, 'a')));
  std::string answer = c.readUntil("\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 80);
  // The rest of the header, after the answer came: more than the sockets'
  // buffers hold, so it only goes through if the server keeps reading.
  for (int i = 0; i < 16; ++i) ASSERT_FALSE(send(std::string(1u << 20, 'a'))) << "piece " << i;
  EXPECT_FALSE(send("\r\n\r\n"));
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(Frame, LiveStreamReplaysThenFollowsAndEndsWithTheClient) {
  for (int i = 0; i < 50; ++i) logf("replay-{:02d}", i);
  HttpClient c(srv.port());
  boost::asio::write(c.socket(), boost::asio::buffer(std::string("GET /logs/stream HTTP/1.1\r\nHost: 127.0.0.1:9096\r\n\r\n")));
  std::string got = c.readUntil("replay-49");
  EXPECT_NE(got.find("text/event-stream"), std::string::npos);
  EXPECT_NE(got.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(got.find(" replay-00\n\n"), std::string::npos);
  ASSERT_TRUE(dravon::testing::waitUntil([] { return logging::theLogStream().subscriberCount() == 1; }));

  // A second page gets the same live lines; closing one leaves the other.
  HttpClient c2(srv.port());
  boost::asio::write(c2.socket(), boost::asio::buffer(std::string("GET /logs/stream HTTP/1.1\r\nHost: [::1]\r\n\r\n")));
  c2.readUntil("replay-49");
  ASSERT_TRUE(dravon::testing::waitUntil([] { return logging::theLogStream().subscriberCount() == 2; }));
  logf("live <b>x</b>");
  EXPECT_NE(c.readUntil("live <b>x</b>").find("data: "), std::string::npos);
  EXPECT_NE(c2.readUntil("live <b>x</b>").find("live <b>x</b>"), std::string::npos);

  c2.close();
  ASSERT_TRUE(dravon::testing::waitUntil([] { return logging::theLogStream().subscriberCount() == 1; }));
  EXPECT_TRUE(dravon::testing::waitUntil([] { return RingLog::seen("[GET] /logs/stream 127.0.0.1:"); }));
  logf("still-live");
  EXPECT_NE(c.readUntil("still-live").find("still-live"), std::string::npos);
  c.close();
  EXPECT_TRUE(dravon::testing::waitUntil([] { return logging::theLogStream().subscriberCount() == 0; }));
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

TEST_F(Frame, BodiesWhoseEndIsUnknownAreRefusedNotParsedAsTheNextRequest) {
  const std::string smuggled = "GET /api/version HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n\r\n";
  for (std::string te : {"gzip", "identity", "chunked, gzip"}) {
    SCOPED_TRACE(te);
    HttpClient c(srv.port());
    auto r = c.raw("POST /api/echo HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nTransfer-Encoding: " + te +
                   "\r\n\r\n" + smuggled);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(c.closedByPeer());
  }
  HttpClient old(srv.port());
  auto r = old.raw("POST /api/echo HTTP/1.0\r\nAuthorization: Bearer s3cret\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(old.closedByPeer());

  // Chunks from an HTTP/1.1 client are read whole, and the empty line a
  // client may send after a body does not spoil its next request.
  HttpClient c(srv.port());
  auto ok = c.raw("POST /api/echo HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(ok.body, "{\"body\":\"abc\"}\n");
  EXPECT_EQ(c.raw("\r\n\r\n" + smuggled).status, 200);
}

// The README's rows on fields and refusals, at their edges.
TEST_F(Frame, AFieldJustUnderTheLimitIsServedAndARefusalWithoutABodyKeepsItsConnection) {
  HttpClient c(srv.port());
  auto atLimit = c.raw("GET /api/version HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nX: " + std::string(65533, 'a') +
                       "\r\n\r\n");
  EXPECT_EQ(atLimit.status, 200);
  // Refused before its handler, with no body left unread: the connection
  // goes on and serves the next request.
  EXPECT_EQ(c.request("GET", "/no-such-route").status, 404);
  EXPECT_EQ(c.request("GET", "/api/version").status, 401);
  EXPECT_EQ(c.request("GET", "/api/version", kAuth).status, 200);
}

TEST_F(Frame, QueriesAreNotJudgedOnlyThePathRoutes) {
  HttpClient c(srv.port());
  for (std::string q : {"?a=b|c", "?q={x}", "?x=\"y\"", "?a=%zz", "?a=%", "?^`[]", "#frag"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(c.request("GET", "/api/echo" + q, kAuth).status, 200);
  }
  EXPECT_TRUE(dravon::testing::waitUntil([] { return RingLog::seen("[GET] /api/echo 127.0.0.1:"); }));
}

TEST_F(Frame, TheLogIsOnlyServedUnderThisComputersName) {
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"localhost", 200}, {"LocalHost:9096", 200}, {"127.0.0.1", 200}, {"127.0.0.1:9096", 200},
      {"[::1]", 200},     {"[::1]:9096", 200},     {"attacker.example:9096", 403},
      {"attacker.example", 403}, {"localhost.attacker.example", 403}, {"10.0.0.5:9096", 403},
      {"[::1", 403},      {"", 403},
  };
  HttpClient c(srv.port());
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.host);
    std::string req = "GET /logs HTTP/1.1\r\n";
    if (!cs.host.empty()) req += "Host: " + cs.host + "\r\n";
    EXPECT_EQ(c.raw(req + "\r\n").status, cs.status);
  }
  EXPECT_EQ(http::isLoopbackHost("localhost"), true);
  EXPECT_EQ(http::isLoopbackHost("[::1]x"), false);
}

TEST_F(Frame, HeadOfTheStreamEndsWithItsHeaderAndThePipelinedRequestIsAnswered) {
  HttpClient c(srv.port());
  boost::asio::write(c.socket(), boost::asio::buffer(std::string(
                                     "HEAD /logs/stream HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                     "GET /api/version HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n\r\n")));
  std::string got = c.readUntil("\"version\":\"1.3.2\"}\n");
  ASSERT_NE(got.find("\"version\":\"1.3.2\"}\n"), std::string::npos) << got;
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("text/event-stream"), std::string::npos);
  // Nothing of a stream between the two answers: no events, no end chunk.
  std::string between = got.substr(0, got.find("HTTP/1.1 200", 1));
  EXPECT_EQ(between.find("data:"), std::string::npos) << between;
  EXPECT_EQ(between.find("0\r\n\r\n"), std::string::npos) << between;
  EXPECT_TRUE(dravon::testing::waitUntil([] { return logging::theLogStream().subscriberCount() == 0; }));
}

TEST_F(Frame, RefusedRequestsDoNotHaveTheirBodiesRead) {
  struct Case {
    std::string name, head;
    int status;
  } cases[] = {
      {"unknown path", "POST /nope HTTP/1.1\r\n", 404},
      {"no key", "POST /api/echo HTTP/1.1\r\n", 401},
      {"wrong method", "PUT /api/post-only HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n", 405},
      {"log route", "POST /logs HTTP/1.1\r\nHost: localhost\r\n", 200},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    HttpClient c(srv.port());
    // 8 MB announced, a few bytes sent: the answer comes without the rest,
    // without "100 Continue", and the connection is closed after it.
    auto r = c.raw(cs.head + "Content-Length: 8000000\r\nExpect: 100-continue\r\n\r\nabc");
    EXPECT_EQ(r.status, cs.status);
    EXPECT_TRUE(c.closedByPeer());
  }
  // With the key, the client is asked to go on and its body is read.
  HttpClient c(srv.port());
  boost::asio::write(c.socket(), boost::asio::buffer(std::string(
                                     "POST /api/echo HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n"
                                     "Content-Length: 3\r\nExpect: 100-continue\r\n\r\n")));
  EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  auto r = c.raw("abc");
  EXPECT_EQ(r.body, "{\"body\":\"abc\"}\n");
  EXPECT_EQ(c.request("GET", "/api/version", kAuth).status, 200);  // kept alive
}

// A body over the limit is refused in the error envelope, like the other
// refusals of an API request; only an admitted request has its length judged.
TEST_F(Frame, BodiesOverTheLimitAreRefusedInTheEnvelope) {
  const std::string keyed = "POST /api/echo HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n";
  const std::string tooLarge =
      "{\"code\":\"\",\"error\":\"request body too large\",\"retryable\":false,\"success\":false}\n";
  struct Row {
    const char* name;
    std::string bytes;
    int status;
    std::string body;
  } rows[] = {
      {"announced", keyed + "Content-Length: 9000000\r\n\r\n", 413, tooLarge},
      {"sent whole", keyed + "Content-Length: 8388609\r\n\r\n" + std::string(8388609, '0'), 413, tooLarge},
      {"a chunk past the limit", keyed + "Transfer-Encoding: chunked\r\n\r\n900001\r\nabc", 413, tooLarge},
      {"chunks that add up past it",
       keyed + "Transfer-Encoding: chunked\r\n\r\n400000\r\n" + std::string(0x400000, 'a') + "\r\n400001\r\n",
       413, tooLarge},
      {"without the key the length is not looked at", "POST /api/echo HTTP/1.1\r\nContent-Length: 9000000\r\n\r\n",
       401, "{\"code\":\"\",\"error\":\"unauthorized\",\"retryable\":false,\"success\":false}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpClient c(srv.port());
    auto r = c.raw(row.bytes);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, row.body);
    EXPECT_TRUE(c.closedByPeer());
  }
  HttpClient c(srv.port());
  EXPECT_EQ(c.request("POST", "/api/echo", kAuth, std::string(8u << 20, '0')).status, 200);  // the limit itself
}

TEST_F(Frame, AThrowingHandlerCostsItsRequestOnly) {
  HttpClient c(srv.port());
  auto r = c.request("GET", "/api/throws", kAuth);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(c.request("GET", "/api/version", kAuth).status, 200);
  EXPECT_TRUE(dravon::testing::waitUntil([] { return RingLog::seen("[ERROR] handler for GET /api/throws failed: handler broke"); }));
}

// The time bounds, shortened: what a client without the key can hold, and
// what a client with the key keeps.
TEST(FrameLimits, ClientsWithoutTheKeyCannotHoldConnections) {
  RingLog ring;
  api::Handler h{nullptr, nullptr, "s3cret"};
  http::Limits lim;
  lim.firstRequest = std::chrono::milliseconds(300);
  lim.header = std::chrono::milliseconds(300);
  lim.keylessIdle = std::chrono::milliseconds(300);
  ServerFixture srv{testChain(h), lim};

  HttpClient silent(srv.port());
  HttpClient slowHeader(srv.port());
  boost::asio::write(slowHeader.socket(), boost::asio::buffer(std::string("GET /api/version HTTP/1.1\r\nX: 1\r\n")));
  HttpClient keyless(srv.port());
  EXPECT_EQ(keyless.request("GET", "/api/version").status, 401);
  HttpClient keyed(srv.port());
  EXPECT_EQ(keyed.request("GET", "/api/version", kAuth).status, 200);

  EXPECT_TRUE(silent.closedByPeer(5000));
  EXPECT_TRUE(slowHeader.closedByPeer(5000));
  EXPECT_TRUE(keyless.closedByPeer(5000));
  // The keyed connection idled as long as the others, and more, and is
  // still served.
  EXPECT_FALSE(keyed.closedByPeer(1000));
  EXPECT_EQ(keyed.request("GET", "/api/version", kAuth).status, 200);
}

namespace {

using namespace std::chrono_literals;

// The client side's view of its connection, without reading from it.
bool established(HttpClient& c) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(c.socket().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return info.tcpi_state == TCP_ESTABLISHED;
}

// Sends `drip` every 50 ms for up to 5 s; true when the server closed the
// connection meanwhile.
bool closedWhileDripping(HttpClient& c, const std::string& drip) {
  for (int i = 0; i < 100; ++i) {
    boost::system::error_code ec;
    boost::asio::write(c.socket(), boost::asio::buffer(drip), ec);
    if (ec || c.closedByPeer(50)) return true;
  }
  return false;
}

// An unfinished header of about `bytes`, in fields small enough to be taken.
std::string unfinishedHeader(size_t bytes) {
  std::string h = "GET /api/version HTTP/1.1\r\n";
  for (int i = 0; h.size() < bytes; ++i) h += fmt::format("X-Pad-{}: {}\r\n", i, std::string(60000, 'a'));
  return h;
}

}  // namespace

// A client without the key cannot keep its connection by sending empty
// lines: the wait for a request runs on the clock whatever arrives.
TEST(FrameLimits, EmptyLinesDoNotRestartTheWaitForARequest) {
  RingLog ring;
  api::Handler h{nullptr, nullptr, "s3cret"};
  http::Limits lim;
  lim.firstRequest = 300ms;
  lim.keylessIdle = 300ms;
  ServerFixture srv{testChain(h), lim};
  struct Row {
    const char* name;
    std::string before, drip;
  } rows[] = {
      {"a new connection", "", "\n"},
      {"a new connection, CR LF", "", "\r\n"},
      {"after a refused request", "GET /api/version HTTP/1.1\r\n\r\n", "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpClient c(srv.port());
    if (!row.before.empty()) {
      ASSERT_EQ(c.raw(row.before).status, 401);
    }
    EXPECT_TRUE(closedWhileDripping(c, row.drip));
  }
}

// Answers that a client does not read cannot hold its connection: each write
// has a deadline, short until the key was shown, generous after.
TEST(FrameLimits, AClientThatDoesNotReadItsAnswersIsDropped) {
  RingLog ring;
  api::Handler h{nullptr, nullptr, "s3cret"};
  http::Limits lim;
  lim.keylessWrite = 200ms;
  ServerFixture srv{testChain(h), lim};
  HttpClient keyed(srv.port());
  ASSERT_EQ(keyed.request("GET", "/api/version", kAuth).status, 200);
  // 64 answers of 256 KiB: far more than the kernel buffers on both sides.
  std::string big;
  for (int i = 0; i < 64; ++i) big += "GET /t/big HTTP/1.1\r\n\r\n";
  boost::asio::write(keyed.socket(), boost::asio::buffer(big));

  // Without the key: small refusals, as many as the connection takes,
  // never a read.
  HttpClient keyless(srv.port());
  keyless.socket().non_blocking(true);
  std::string refused;
  for (int i = 0; i < 256; ++i) refused += "GET /api/version HTTP/1.1\r\n\r\n";
  EXPECT_TRUE(dravon::testing::waitUntil([&] {
    boost::system::error_code ec;
    while (keyless.socket().write_some(boost::asio::buffer(refused), ec) > 0) {
    }
    return !established(keyless);
  }, std::chrono::milliseconds(5000)));
  // The keyed connection waited as long and is still served, every answer.
  ASSERT_TRUE(established(keyed));
  for (int i = 0; i < 64; ++i) {
    auto r = keyed.raw("");
    ASSERT_EQ(r.status, 200) << i;
    ASSERT_EQ(r.body.size(), 256u << 10);
  }
}

// Connections that have not shown the key are bounded in number: the oldest
// of them makes room for a new one; a connection that showed the key is
// never closed for room, and the proxy always gets in.
TEST(FrameLimits, TheOldestStrangerMakesRoomNeverAKeyedConnection) {
  RingLog ring;
  api::Handler h{nullptr, nullptr, "s3cret"};
  http::Limits lim;
  lim.keylessConnections = 4;
  ServerFixture srv{testChain(h), lim};
  std::vector<std::unique_ptr<HttpClient>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<HttpClient>(srv.port()));
  HttpClient fifth(srv.port());
  EXPECT_TRUE(silent[0]->closedByPeer(3000));
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(silent[i]->closedByPeer(100)) << i;

  HttpClient keyed(srv.port());  // makes room too, until it shows the key
  EXPECT_EQ(keyed.request("GET", "/api/version", kAuth).status, 200);
  std::vector<std::unique_ptr<HttpClient>> more;
  for (int i = 0; i < 10; ++i) more.push_back(std::make_unique<HttpClient>(srv.port()));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(silent[i]->closedByPeer(3000)) << i;
  EXPECT_TRUE(fifth.closedByPeer(3000));
  EXPECT_EQ(keyed.request("GET", "/api/version", kAuth).status, 200);
  EXPECT_TRUE(dravon::testing::waitUntil([] { return RingLog::seen("Warning: closed 1 connection(s) that had not presented the key"); }));
}

// A monitoring system's connection is the proxy's kind, not a stranger's:
// at the bound on strangers, it is never the one closed to make room,
// whether its last request was a scrape or a route its key does not open.
TEST(FrameLimits, AConnectionThatShowedTheMonitoringKeyIsNeverClosedForRoom) {
  RingLog ring;
  api::Handler h{nullptr, nullptr, "s3cret", "m0n"};
  const std::map<std::string, std::string> monitoring{{"Authorization", "Bearer m0n"}};
  http::Limits lim;
  lim.keylessConnections = 2;
  ServerFixture srv{testChain(h), lim};
  HttpClient scraper(srv.port()), refused(srv.port());
  EXPECT_EQ(scraper.request("GET", "/t/scrape", monitoring).status, 200);
  EXPECT_EQ(refused.request("GET", "/api/version", monitoring).status, 403);
  std::vector<std::unique_ptr<HttpClient>> strangers;
  for (int i = 0; i < 6; ++i) strangers.push_back(std::make_unique<HttpClient>(srv.port()));
  EXPECT_TRUE(strangers[0]->closedByPeer(3000));
  EXPECT_FALSE(scraper.closedByPeer(100));
  EXPECT_FALSE(refused.closedByPeer(100));
  EXPECT_EQ(scraper.request("GET", "/t/scrape", monitoring).status, 200);
  // The API key still opens the monitoring route; a stranger's bytes do not.
  EXPECT_EQ(scraper.request("GET", "/t/scrape", kAuth).status, 200);
  EXPECT_EQ(scraper.request("GET", "/t/scrape", {{"Authorization", "Bearer m0n2"}}).status, 401);
}

// A keyed client whose connection arrives amid a burst of strangers is
// answered: the burst closes its own kind, not a connection whose request
// is already there to be read.
TEST(FrameLimits, AKeyedClientAmidABurstOfStrangersIsAnswered) {
  RingLog ring;
  api::Handler h{nullptr, nullptr, "s3cret"};
  http::Limits lim;
  lim.keylessConnections = 32;
  ServerFixture srv{testChain(h), lim};
  namespace asio = boost::asio;
  asio::io_context io;
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), srv.port());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    HttpClient keyed(srv.port());
    asio::write(keyed.socket(), asio::buffer(std::string(
                                    "GET /api/version HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n\r\n")));
    std::vector<asio::ip::tcp::socket> burst;
    for (int i = 0; i < 300; ++i) burst.emplace_back(io).connect(ep);
    EXPECT_EQ(keyed.raw("").status, 200);
  }
}

// The request memory that strangers hold together is bounded the same way:
// unfinished headers of the oldest are dropped for the newer ones.
TEST(FrameLimits, StrangersShareOneBoundOfHeaderMemory) {
  RingLog ring;
  api::Handler h{nullptr, nullptr, "s3cret"};
  http::Limits lim;
  lim.keylessMemory = 1u << 20;
  ServerFixture srv{testChain(h), lim};
  const std::string part = unfinishedHeader(300u << 10);
  std::vector<std::unique_ptr<HttpClient>> holders;
  for (int i = 0; i < 6; ++i) {
    holders.push_back(std::make_unique<HttpClient>(srv.port()));
    boost::asio::write(holders.back()->socket(), boost::asio::buffer(part));
  }
  // Each holds 300 KiB or more: no more than three fit in 1 MiB.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(holders[i]->closedByPeer(3000)) << i;
  // The newest finishes its header with the key and is answered.
  auto r = holders[5]->raw("Authorization: Bearer s3cret\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(holders[5]->request("GET", "/api/version", kAuth).status, 200);
}

// A keyed request whose body stops coming is not held for long.
TEST(FrameLimits, ABodyThatNeverArrivesIsNotWaitedFor) {
  RingLog ring;
  api::Handler h{nullptr, nullptr, "s3cret"};
  http::Limits lim;
  lim.body = 300ms;
  ServerFixture srv{testChain(h), lim};
  HttpClient c(srv.port());
  boost::asio::write(c.socket(), boost::asio::buffer(std::string(
                                     "POST /api/echo HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n"
                                     "Content-Length: 10\r\n\r\nabc")));
  EXPECT_TRUE(c.closedByPeer(5000));
  HttpClient again(srv.port());
  EXPECT_EQ(again.request("POST", "/api/echo", kAuth, "0123456789").status, 200);
}

// Out of descriptors, the accept loop waits instead of dying or spinning, and
// serves the connections queued meanwhile once descriptors are free again.
TEST(FrameAccept, RunningOutOfDescriptorsIsSurvived) {
  RingLog ring;
  api::Handler h{nullptr, nullptr, "s3cret"};
  ServerFixture srv{testChain(h)};
  namespace asio = boost::asio;
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> socks;
  for (int i = 0; i < 12; ++i) socks.emplace_back(io).open(asio::ip::tcp::v4());

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  size_t open = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  struct Restore {
    rlimit r;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &r); }
  } restore{old};
  rlimit low = old;
  low.rlim_cur = open + 3;  // room for three accepted connections
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), srv.port());
  for (auto& s : socks) s.connect(ep);  // the kernel queues what the server cannot take
  std::string req = "GET /api/version HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n\r\n";
  asio::write(socks.back(), asio::buffer(req));
  EXPECT_TRUE(dravon::testing::waitUntil([] { return RingLog::seen("Warning: accept tcp: too many open files; waiting to accept"); }));

  for (size_t i = 0; i + 1 < socks.size(); ++i) socks[i].close();
  setrlimit(RLIMIT_NOFILE, &old);

  // The queued connection's request is answered.
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  socks.back().non_blocking(true);
  while (got.find("1.3.2") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    char buf[512];
    boost::system::error_code ec;
    size_t n = socks.back().read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (ec) break;
    got.append(buf, n);
  }
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
  HttpClient c(srv.port());
  EXPECT_EQ(c.request("GET", "/api/version", kAuth).status, 200);
}
