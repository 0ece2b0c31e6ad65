// Scripting the simulator: the scenario format, the HTTP control API, the
// awaitable wait on a shared loop, and the dravon-sim program itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sim_fixture.hpp"
#include "support/wait.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace dravon::sim::testing {
namespace {

using dravon::testing::HttpClient;

// The example of dravon-sim --help.
const char kExample[] = R"({
  "next": [
    {"op":"batch_sale","do":"silence","after":1,"ms":90000},
    {"op":"pair","do":"fail","message":"Eşleşme reddedildi"},
    {"do":"drop","after":2,"times":1}
  ],
  "receipt": {"state":"paid","items":3,"payments":1,"closeAfterMs":3000},
  "refuse": "secure",
  "identity": "otherLeaf",
  "late": [{"type":"batch_sale","status":"success","message":""}],
  "timing": {"messageGapMs":300,"paymentMs":3000,"reportMs":2000,
             "silenceMs":100000,"lateDelayMs":2000,"reopenAfterMs":1500,
             "openDelayMs":0}
})";

TEST(SimScenario, ParsesTheDocumentedForms) {
  auto s = parseScenario(kExample);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->next.size(), 3u);
  EXPECT_EQ(s->next[0].action, Action::Silence);
  EXPECT_EQ(s->next[0].after, 1);
  EXPECT_EQ(s->next[0].pause, Millis(90000));
  EXPECT_EQ(s->next[1].op, "pair");
  EXPECT_EQ(s->next[1].message, "Eşleşme reddedildi");
  EXPECT_EQ(s->next[2].action, Action::Drop);
  ASSERT_TRUE(s->receipt);
  EXPECT_EQ(s->receipt->kind, ReceiptKind::Paid);
  EXPECT_EQ(s->receipt->closeAfter, Millis(3000));
  EXPECT_EQ(s->refuse, Refuse::Secure);
  EXPECT_EQ(s->identity, Identity::OtherLeaf);
  EXPECT_EQ(s->late, std::vector<std::string>{R"({"type":"batch_sale","status":"success","message":""})"});
  ASSERT_TRUE(s->timing);
  EXPECT_EQ(s->timing->payment, Millis(3000));
  EXPECT_EQ(s->timing->handshake, Timing{}.handshake);  // not given: the default
  auto slow = parseScenario(R"({"timing":{"openDelayMs":1500}})");
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_EQ(slow->timing->openDelay, Millis(1500));

  auto lone = parseScenario(R"({"do":"burst","count":3})");
  ASSERT_TRUE(lone);
  ASSERT_EQ(lone->next.size(), 1u);
  EXPECT_EQ(lone->next[0].after, -1);  // a burst goes after the answer unless told
  auto list = parseScenario(R"([{"do":"garbage","text":"x"},{"do":"reply","messages":[{"a":1},"raw"]}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->next.size(), 2u);
  EXPECT_EQ(list->next[0].frames, std::vector<std::string>{"x"});
  EXPECT_EQ(list->next[1].frames, (std::vector<std::string>{R"({"a":1})", "raw"}));
}

TEST(SimScenario, MistakesAreNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"{", "scenario is not JSON"},
      {"42", "must be a JSON object"},
      {R"({"nexts":[]})", R"(unknown member "nexts")"},
      {R"({"next":[{"do":"dance"}]})", R"("do" must be one of)"},
      {R"({"do":"close","after":-1})", R"("after" must be from 0)"},
      {R"({"do":"close","times":0})", R"("times" must be from 1)"},
      {R"({"do":"silence","ms":"long"})", R"("ms" must be a number)"},
      {R"({"do":"close","closeFrame":1})", R"("closeFrame" must be true or false)"},
      {R"({"receipt":{"state":"half"}})", R"("state" must be one of)"},
      {R"({"receipt":{"colour":"red"}})", R"(unknown member "colour" in "receipt")"},
      {R"({"timing":{"paymentMs":1.5}})", R"(paymentMs)"},
      {R"({"refuse":"some"})", R"("refuse" must be one of)"},
      {R"({"late":{}})", R"("late" must be an array)"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    auto s = parseScenario(input);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find(want), std::string::npos) << s.error().text();
  }
}

json::Document parsed(const dravon::testing::HttpReply& r) {
  auto d = json::parse(r.body);
  EXPECT_TRUE(d) << r.body;
  return d ? std::move(*d) : json::Document{};
}

std::size_t requestsIn(const dravon::testing::HttpReply& r) {
  auto d = parsed(r);
  const json::Node* list = d.root().find("requests");
  return list ? list->items.size() : 0;
}

TEST_F(SimTest, ControlApiScriptsAndReports) {
  HttpClient http(sim->sim().controlPort());
  auto next = http.request("POST", "/next", {}, R"({"op":"batch_sale","do":"paymentError","message":"Yetersiz bakiye"})");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "{\"queued\":1}\n");

  auto link = operating();
  ASSERT_TRUE(link);
  auto sale = op(*link, "batch_sale", saleData(1, {1000}), 1);
  ASSERT_TRUE(sale.final);
  EXPECT_EQ(sale.final->Status, "paymentError");
  EXPECT_EQ(sale.final->Message, "Yetersiz bakiye");

  auto received = http.request("GET", "/received");
  EXPECT_EQ(received.status, 200);
  EXPECT_NE(received.body.find(R"("seq":1,"link":"operating","type":"batch_sale","data":{"orderNo":"T-1")"),
            std::string::npos)
      << received.body;
  EXPECT_NE(received.body.find(R"("operatingLinks":1,"linksOpen":1,"requests":1)"), std::string::npos)
      << received.body;
  EXPECT_EQ(requestsIn(http.request("GET", "/received?since=1")), 0u);

  // The failed sale left its receipt open and unpaid.
  auto state = http.request("GET", "/state");
  EXPECT_NE(state.body.find(R"("status":"OPEN")"), std::string::npos) << state.body;

  EXPECT_EQ(http.request("POST", "/send", {}, R"({"type":"batch_sale","status":"success","message":"geç"})").status, 200);
  auto pushed = link->next(5s);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(*pushed, R"({"type":"batch_sale","status":"success","message":"geç"})");

  EXPECT_EQ(http.request("POST", "/drop").status, 200);
  EXPECT_TRUE(link->ended(5s));
  ASSERT_TRUE(sim->sim().waitUntil([](const Counters& c) { return c.linksOpen == 0; }, 5s));
  EXPECT_EQ(http.request("POST", "/drop").status, 409);
  EXPECT_EQ(http.request("POST", "/send", {}, "{}").status, 409);

  // Frames scripted as late go out when the next operating link opens.
  EXPECT_EQ(http.request("POST", "/next", {}, R"({"late":[{"type":"batch_sale","status":"paymentSuccess"}]})").status,
            200);
  auto later = operating();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->next(5s), std::optional<std::string>(R"({"type":"batch_sale","status":"paymentSuccess"})"));

  EXPECT_EQ(http.request("POST", "/reset").status, 200);
  EXPECT_EQ(requestsIn(http.request("GET", "/received")), 0u);
  EXPECT_NE(http.request("GET", "/state").body.find(R"("status":"IDLE")"), std::string::npos);
}

TEST_F(SimTest, ControlApiClosesTheLinkWithACloseFrameEvenInTheMiddleOfAMessage) {
  HttpClient http(sim->sim().controlPort());
  struct Case {
    std::string body;
    int code;
    std::string unfinished;  // logged as sent before the close
  } cases[] = {
      {R"({"code":1001,"reason":"bakım","partial":"{\"type\":"})", 1001, R"({"type":)"},
      {"", 1000, ""},
      {R"({"code":4000})", 4000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto link = operating();
    ASSERT_TRUE(link);
    auto r = http.request("POST", "/close", {}, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, fmt::format("{{\"closed\":{}}}\n", c.code));
    EXPECT_TRUE(link->ended(5s));
    EXPECT_EQ(link->closeCode(), c.code);
    EXPECT_FALSE(link->next(0ms));  // nothing whole arrived
    ASSERT_TRUE(sim->sim().waitUntil([](const Counters& k) { return k.linksOpen == 0; }, 5s));
    const auto lines = logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         fmt::format("[WSS] link closed: closed by the simulator (close frame {})", c.code)),
              1);
    if (!c.unfinished.empty()) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "[WSS] → (start of a message, never finished) " + c.unfinished),
                1);
    }
    sim->sim().reset();
  }
}

TEST_F(SimTest, ControlApiRefusesWhatItCannotDo) {
  HttpClient http(sim->sim().controlPort());
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"POST", "/next", "{", 400, "scenario is not JSON"},
      {"POST", "/next", R"({"do":"dance"})", 400, R"(\"do\" must be one of)"},
      {"GET", "/next", "", 405, "method not allowed"},
      {"DELETE", "/received", "", 405, "method not allowed"},
      {"GET", "/nothing", "", 404, "not found"},
      {"POST", "/send", "not json", 400, "body is not JSON"},
      {"POST", "/close", R"({"code":999})", 400, "code must be between 1000 and 4999"},
      {"POST", "/close", R"({"code":1000,"colour":"red"})", 400, R"(unknown member \"colour\")"},
      {"POST", "/close", R"({"reason":")" + std::string(124, 'r') + "\"}", 400, "reason must be at most 123 bytes"},
      {"POST", "/close", "{}", 409, "no operating link is open"},
      {"GET", "/close", "", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    HttpClient conn(sim->sim().controlPort());
    auto r = conn.request(c.method, c.target, {}, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
  }
  EXPECT_EQ(http.request("GET", "/").status, 200);
  // A body announced larger than 1 MiB is refused before it is read.
  HttpClient big(sim->sim().controlPort());
  auto r = big.raw("POST /next HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n");
  EXPECT_EQ(r.status, 413);
  EXPECT_NE(r.body.find("larger than 1 MiB"), std::string::npos) << r.body;
}

TEST(SimWait, AwaitableWaitOnTheSimulatorsOwnLoop) {
  boost::asio::io_context io;
  Simulator sim(io.get_executor(), fastOptions());
  ASSERT_TRUE(sim.start());
  std::optional<bool> reached, timedOut;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        timedOut = co_await sim.asyncWaitUntil([](const Counters& c) { return c.requests >= 5; }, 100ms);
        reached = co_await sim.asyncWaitUntil([](const Counters& c) { return c.requests >= 1; }, 10s);
        sim.stop();
      },
      boost::asio::detached);
  // The request comes from another thread while the loop runs here.
  std::thread client([&] {
    std::string err;
    auto link = WsClient::secure(sim.securePort(), sim.rootPEM(), "/ws", &err);
    EXPECT_TRUE(link) << err;
    if (link) link->send(encodeRequest("receipt_status"));
  });
  io.run_for(20s);
  client.join();
  EXPECT_EQ(timedOut, std::optional<bool>(false));
  EXPECT_EQ(reached, std::optional<bool>(true));
}

TEST(SimProgram, StartsPrintsItsAddressesAndPairs) {
  const std::string bin = dravon::testing::builtBinary("dravon-sim");
  {
    dravon::testing::Process help({bin, "--help"});
    EXPECT_EQ(help.wait(10s), std::optional<int>(0));
    EXPECT_NE(help.output().find("Control API (127.0.0.1 only)"), std::string::npos);
    dravon::testing::Process bad({bin, "--pair-port", "70000"});
    EXPECT_EQ(bad.wait(10s), std::optional<int>(2));
  }
  dravon::testing::Process p({bin, "--pair-port", "0", "--secure-port", "0", "--control-port", "0", "--serial", "TEST-9",
                              "--no-cn"});
  const std::regex pairLine(R"(pairing link: +ws://127\.0\.0\.1:(\d+)/orders)");
  std::smatch m;
  std::string out;
  dravon::testing::waitUntil(
      [&] {
        out = p.output();
        return std::regex_search(out, m, pairLine) && out.find("root SHA-256:") != std::string::npos;
      },
      10s, 20ms);
  ASSERT_TRUE(std::regex_search(out, m, pairLine)) << out;
  EXPECT_NE(out.find("identity:        spki:"), std::string::npos) << out;
  auto link = WsClient::plain(static_cast<uint16_t>(std::stoi(m[1].str())));
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->send(encodePairRequest(pairRequest{"pair", {"orbek-proxy", "00:11:22:33:44:55"}})));
  auto answer = link->next(5s);
  ASSERT_TRUE(answer);
  auto data = decodePairResponseData(decodeWsResponse(*answer).value_or(wsResponse{}).Data);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->DeviceSerial, "TEST-9");
  p.kill(15);
  EXPECT_TRUE(p.wait(10s).has_value());
  EXPECT_NE(p.output().find("[PAIR] ← {\"type\":\"pair\""), std::string::npos) << p.output();
}

}  // namespace
}  // namespace dravon::sim::testing
