// The bridge's real answers against docs/openapi.yaml. The bridge's HTTP
// chain and the simulator behind it run every route, its errors included;
// each answer (method, target, status, content type, body) is kept, and
// tests/openapi/check.mjs holds them to the document's schemas, whose answer
// objects admit no member they do not name. A member or a route the code
// gains and the document lacks therefore fails here.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device/error_code.hpp"
#include "link/sale_fixture.hpp"
#include "support/process.hpp"

namespace dravon::testing {
namespace {

using namespace std::chrono_literals;

// Where the build put the checker, the document and the route table.
const std::string kNode = DRAVON_NODE;
const std::string kChecker = DRAVON_OPENAPI_CHECKER;
const std::string kDocument = DRAVON_OPENAPI_DOCUMENT;
const std::string kApiSources = DRAVON_API_SOURCES;
const std::string kPackages = DRAVON_OPENAPI_PACKAGES;  // package.json, node_modules, client.mts

// Long enough that a request waiting for the terminal behind a silent sale
// is refused well before that sale times out.
device::Timings contractTimings() {
  device::Timings t = saleTimings();
  t.silence = 1500ms;
  return t;
}

struct Answer {
  std::string what, method, target, contentType, body;
  int status = 0;
  bool bodyCut = false;
};

std::string answersJSON(const std::vector<Answer>& answers) {
  std::string out = "[\n";
  for (size_t i = 0; i < answers.size(); ++i) {
    const Answer& a = answers[i];
    out += i ? ",\n{" : "{";
    auto field = [&](std::string_view name, std::string_view value) {
      json::appendString(out, name);
      out += ':';
      json::appendString(out, value);
      out += ',';
    };
    field("what", a.what);
    field("method", a.method);
    field("target", a.target);
    field("contentType", a.contentType);
    field("body", a.body);
    out += fmt::format(R"("status":{},"bodyCut":{}}})", a.status, a.bodyCut);
  }
  return out + "\n]\n";
}

struct CheckRun {
  int status = -1;
  std::string output;
};

CheckRun runChecker(std::vector<std::string> args) {
  std::vector<std::string> argv{kNode, kChecker};
  argv.insert(argv.end(), args.begin(), args.end());
  Process node(argv);
  auto status = node.wait(120s);
  if (!status) node.kill();
  return {status.value_or(-1), node.output()};
}

class ApiContract : public ::testing::Test {
 protected:
  // One request on a connection of its own, kept with its answer; the
  // status is the one the step means to produce.
  HttpReply call(const std::string& what, int expected, const std::string& method, const std::string& target,
                 const std::string& body = "", const std::map<std::string, std::string>& headers = kAuth) {
    HttpClient c(server.port());
    HttpReply r = c.request(method, target, headers, body);
    EXPECT_EQ(r.status, expected) << what << ": " << method << " " << target << " " << r.body;
    answers.push_back({what, method, target, r.header("content-type"), r.body, r.status});
    return r;
  }
  // The same with a code the envelope must carry.
  HttpReply expectCode(const std::string& what, const std::string& code, const std::string& method,
                       const std::string& target, const std::string& body = "") {
    HttpReply r = call(what, 502, method, target, body);
    EXPECT_EQ(member(r, "code"), code) << what << ": " << r.body;
    return r;
  }
  // A request with a Host header of its own (the live log's check).
  void withHost(const std::string& what, int expected, const std::string& target, const std::string& host,
                const std::string& method = "GET") {
    rawCall(what, expected, method, target, fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n\r\n", method, target, host));
  }
  // A request written byte for byte, kept with its answer.
  void rawCall(const std::string& what, int expected, const std::string& method, const std::string& target,
               const std::string& bytes) {
    HttpClient c(server.port());
    HttpReply r = c.raw(bytes);
    EXPECT_EQ(r.status, expected) << what << ": " << method << " " << target << " " << r.body;
    answers.push_back({what, method, target, r.header("content-type"), r.body, r.status});
  }
  void oversized();
  // The live log's stream never ends: its header and first event are kept.
  void streamHead(const std::string& method) {
    HttpClient c(server.port());
    const std::string request = fmt::format("{} /logs/stream HTTP/1.1\r\nHost: localhost\r\n\r\n", method);
    boost::asio::write(c.socket(), boost::asio::buffer(request));
    std::string got = c.readUntil("\r\n\r\n");
    auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    std::smatch status, type;
    const std::string head = got.substr(0, end);
    ASSERT_TRUE(std::regex_search(head, status, std::regex(R"(^HTTP/1\.1 (\d{3}))"))) << head;
    std::regex_search(head, type, std::regex(R"((?:^|\r\n)[Cc]ontent-[Tt]ype:\s*([^\r\n]*))"));
    answers.push_back({"the live log's stream", method, "/logs/stream", type.size() > 1 ? type[1].str() : "",
                       got.substr(end + 4), std::stoi(status[1]), true});
    EXPECT_EQ(std::stoi(status[1]), 200) << head;
  }

  void pairThroughApi() {
    call("pairing", 200, "POST", "/api/pair", fmt::format(R"({{"ip":"127.0.0.1","port":{}}})", sim->pairPort()));
    call("pairing status while the terminal is still in its menu", 200, "GET", "/api/pair/status");
    bridge.call([this] {
      bridge.dc().endAwaitingHome();
      bridge.dc().StartKeepAlive();
      return 0;
    });
  }

  // A sale the bridge answered at its last payment is followed by the
  // terminal's own "success"; the next scripted step waits for it.
  void awaitTrailingSuccess(int before) {
    EXPECT_TRUE(waitUntil([&] { return logs.count("[WSS] late batch_sale success") > before; }));
  }
  int trailing() { return logs.count("[WSS] late batch_sale success"); }
  int received(std::string_view type) {
    int n = 0;
    for (const auto& r : sim->received())
      if (r.type == type) ++n;
    return n;
  }

  void idempotencyKeys();
  void unpairedRoutes();
  void pairedRoutes();
  void lostSales();
  std::filesystem::path writeAnswers();

  LogCapture logs;
  SimRunner sim{saleSimOptions()};
  BridgeLoop bridge{contractTimings()};
  ApiServer server{bridge};  // the same chain as the sale tests'; requests choose their own key and Host
  std::vector<Answer> answers;
};

// Every route refuses a missing or wrong key before anything else.
const std::vector<std::string> kKeyRoutes{
    "/api/pair",  "/api/pair/status", "/api/unpair",      "/api/endpoint",    "/api/sale",
    "/api/receipt-status", "/api/cancel-receipt", "/api/sale-outcome", "/api/vats", "/api/departments",
    "/api/banks", "/api/x-report",    "/api/z-report",    "/api/health",      "/api/version",
    "/api/sale-outcome/settle"};

void ApiContract::unpairedRoutes() {
  for (const auto& route : kKeyRoutes) {
    call("no key", 401, "GET", route, "", {});
    call("a wrong key", 401, "POST", route, "", {{"Authorization", "Bearer nope"}});
  }
  call("a trailing slash", 404, "GET", "/api/sale/");
  call("no such route", 404, "POST", "/api/nothing");
  for (const char* route :
       {"/api/pair", "/api/endpoint", "/api/sale", "/api/x-report", "/api/z-report", "/api/sale-outcome/settle"})
    call("a POST route asked with GET", 405, "GET", route);

  for (const char* method : {"GET", "POST"}) {
    call("version", 200, method, "/api/version");
    call("pairing status, not paired", 200, method, "/api/pair/status");
    call("health, not paired", 200, method, "/api/health");
    call("unpairing with nothing paired", 200, method, "/api/unpair");
    call("outcome of an order never lost", 200, method, "/api/sale-outcome?orderNo=NEVER-LOST");
    call("outcome without an order number", 400, method, "/api/sale-outcome");
    expectCode("lookup, not paired", "DRAVON_NOT_PAIRED", method, "/api/vats");
    expectCode("lookup, not paired", "DRAVON_NOT_PAIRED", method, "/api/departments");
    expectCode("lookup, not paired", "DRAVON_NOT_PAIRED", method, "/api/banks");
    expectCode("receipt status, not paired", "DRAVON_NOT_PAIRED", method, "/api/receipt-status");
    expectCode("manual cancel, not paired", "DRAVON_NOT_PAIRED", method, "/api/cancel-receipt");
  }
  call("outcome with a blank order number", 400, "GET", "/api/sale-outcome?orderNo=%20");
  call("settling an order never lost", 404, "POST", "/api/sale-outcome/settle", R"({"orderNo":"NEVER-LOST","outcome":"paid"})");
  call("settling with another outcome", 400, "POST", "/api/sale-outcome/settle", R"({"orderNo":"X","outcome":"cancelled"})");
  call("settling without a JSON body", 400, "POST", "/api/sale-outcome/settle", "not json");
  expectCode("X report, not paired", "DRAVON_NOT_PAIRED", "POST", "/api/x-report");
  call("Z report, not paired", 502, "POST", "/api/z-report");
  expectCode("sale, not paired", "DRAVON_NOT_PAIRED", "POST", "/api/sale", sale("U-1"));

  const std::string longOrder(1025, 'x');
  for (const auto& [what, body] : std::vector<std::pair<std::string, std::string>>{
           {"sale without data", "{}"},
           {"sale with a fractional price", R"({"data":{"item":[{"name":"Su","price":1.5}]}})"},
           {"sale with an order number too long", sale(longOrder)}}) {
    auto r = call(what, 400, "POST", "/api/sale", body);
    EXPECT_EQ(member(r, "code"), "DRAVON_JSON_ERROR") << what;
  }
  for (const char* route : {"/api/pair", "/api/endpoint"}) {
    for (const char* body : {"", "[1", R"({"ip":"127.0.0.1","connection":"bluetooth"})", R"({"ip":"127.0.0.1/x"})"})
      call("a refused address request", 400, "POST", route, body);
  }
  call("pairing with a port out of range", 400, "POST", "/api/pair", R"({"ip":"127.0.0.1","port":70000})");
  call("pairing without an address", 400, "POST", "/api/pair", R"({"ip":""})");
  expectCode("pairing with nothing listening", "DRAVON_DEVICE_OFFLINE", "POST", "/api/pair",
             fmt::format(R"({{"ip":"127.0.0.1","port":{}}})", freePort()));
  expectCode("address update, not paired", "DRAVON_NOT_PAIRED", "POST", "/api/endpoint", R"({"ip":"127.0.0.1"})");

  for (const char* method : {"GET", "POST"}) call("the live log page", 200, method, "/logs", "", {});
  withHost("the live log page for another host", 403, "/logs", "shop.example");
  withHost("the live log's stream for another host", 403, "/logs/stream", "shop.example");
  streamHead("GET");
  streamHead("POST");
  call("metrics", 200, "GET", "/metrics");
  call("metrics without the key", 401, "GET", "/metrics", "", {});
  call("metrics with a wrong key", 401, "POST", "/metrics", "", {{"Authorization", "Bearer nope"}});
  for (const char* method : {"GET", "POST"}) call("metrics with the monitoring key", 200, method, "/metrics", "", kMonitoringAuth);
  for (const auto& route : kKeyRoutes) {
    call("the monitoring key on another route", 403, "GET", route, "", kMonitoringAuth);
    call("the monitoring key on another route", 403, "POST", route, "", kMonitoringAuth);
  }
  call("the status page", 200, "GET", "/status", "", {});
  call("the status page's data", 200, "GET", "/status/data", "", {});
  withHost("the status page for another host", 403, "/status", "shop.example");
}

// What the server refuses before any handler, on every route and method
// the document lists: a header over its limit (431) and, once the key has
// passed, a body over its limit (413, refused from its announced length);
// and a page of this PC asked under another name (403).
void ApiContract::oversized() {
  api::Handler h;  // the table only
  h.apiKey = "k3y";
  const std::string fill(1100u << 10, 'a');
  const api::Router router = api::buildRouter(h);
  for (const auto& route : router.routes()) {
    std::vector<std::string> methods{"POST"};
    if (!route.rules.postOnly) methods.push_back("GET");
    for (const auto& m : methods) {
      rawCall("a header over the limit", 431, m, route.path,
              fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: {}\r\n\r\n", m, route.path, fill));
      if (route.rules.key)
        rawCall("a body over the limit", 413, m, route.path,
                fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer k3y\r\n"
                            "Content-Length: {}\r\n\r\n",
                            m, route.path, 9u << 20));
      else
        withHost("a page of this PC asked under another name", 403, route.path, "shop.example", m);
    }
  }
}

void ApiContract::pairedRoutes() {
  pairThroughApi();
  call("pairing status, paired", 200, "POST", "/api/pair/status");
  auto health = call("health, paired", 200, "GET", "/api/health");
  EXPECT_EQ(member(health, "connected"), "true") << health.body;
  for (const char* method : {"GET", "POST"}) {
    call("VAT table", 200, method, "/api/vats");
    call("departments", 200, method, "/api/departments");
    call("banks", 200, method, "/api/banks");
    call("receipt status", 200, method, "/api/receipt-status");
  }

  int before = trailing();
  call("a sale", 200, "POST", "/api/sale", sale("C-1", 2));
  awaitTrailingSuccess(before);
  call("the same sale again, answered from memory", 200, "POST", "/api/sale", sale("C-1", 2));
  idempotencyKeys();
  call("X report", 200, "POST", "/api/x-report");
  call("Z report", 200, "POST", "/api/z-report");
  call("manual cancel with nothing open", 502, "GET", "/api/cancel-receipt");

  sim->setReceipt(receipt(sim::ReceiptKind::Unpaid, "R-UNPAID"));
  call("receipt status with a receipt open", 200, "GET", "/api/receipt-status");
  expectCode("Z report over an open receipt", "DRAVON_RECEIPT_OPEN", "POST", "/api/z-report");
  call("manual cancel", 200, "POST", "/api/cancel-receipt");

  sim->setReceipt(receipt(sim::ReceiptKind::Paid, "R-PAID"));
  auto paidOpen = expectCode("sale over a paid receipt", "DRAVON_RECEIPT_OPEN", "POST", "/api/sale", sale("C-2"));
  EXPECT_NE(member(paidOpen, "openReceipt"), "<absent>");
  call("manual cancel of a paid receipt", 200, "GET", "/api/cancel-receipt");
  sim->setReceipt(receipt(sim::ReceiptKind::Unprintable, "R-PAPER"));
  expectCode("sale over an unprintable receipt", "DRAVON_RECEIPT_OPEN", "POST", "/api/sale", sale("C-3"));
  call("manual cancel of an unprintable receipt", 200, "GET", "/api/cancel-receipt");

  sim->next(act("batch_sale", sim::Action::PaymentError));
  auto declined = expectCode("a declined card", "DRAVON_PAYMENT_FAILED", "POST", "/api/sale", sale("C-4"));
  EXPECT_EQ(member(declined, "retryable"), "true") << "nothing taken, nothing left open";
  sim::Behaviour line = act("batch_sale", sim::Action::Fail);
  line.status = "itemError";
  line.message = "Geçersiz departman";
  sim->next(line);
  expectCode("a line the terminal refuses", "", "POST", "/api/sale", sale("C-5"));
  sim::Behaviour app = act("get_vats", sim::Action::Fail);
  app.message = "Uygulama ön planda değil";
  sim->next(app);
  expectCode("lookup while the application is not in front", "DRAVON_APP_NOT_READY", "GET", "/api/vats");

  call("address update to the same address", 200, "POST", "/api/endpoint", R"({"ip":"127.0.0.1"})");
  expectCode("address update to an address with nothing listening", "DRAVON_DEVICE_OFFLINE", "POST", "/api/endpoint",
             R"({"ip":"127.0.0.2"})");
}

// Sales under an Idempotency-Key: the first answer, its replay, the key
// with another body, a repeat while the first runs, a key that is not one.
void ApiContract::idempotencyKeys() {
  auto keyed = [](const std::string& key) {
    auto h = kAuth;
    h.emplace("Idempotency-Key", key);
    return h;
  };
  int before = trailing();
  auto first = call("a sale under an idempotency key", 200, "POST", "/api/sale", sale("I-1"), keyed("till-1/I-1"));
  awaitTrailingSuccess(before);
  auto answered = call("its outcome, answered paid", 200, "GET", "/api/sale-outcome?orderNo=I-1");
  EXPECT_EQ(member(answered, "outcome"), "paid") << answered.body;
  EXPECT_NE(member(answered, "closing"), "null") << "the trailing success was awaited: " << answered.body;
  auto replay = call("its repeat, replayed", 200, "POST", "/api/sale", sale("I-1"), keyed("till-1/I-1"));
  EXPECT_EQ(replay.body, first.body);
  EXPECT_EQ(replay.header("idempotent-replayed"), "true");
  auto reused = call("the key with another sale", 422, "POST", "/api/sale", sale("I-2"), keyed("till-1/I-1"));
  EXPECT_EQ(member(reused, "code"), "DRAVON_IDEMPOTENCY_KEY_REUSED");
  call("a key that is not one", 400, "POST", "/api/sale", sale("I-2"), keyed("two words"));

  sim::Behaviour slow = act("batch_sale", sim::Action::Silence, 1);
  slow.pause = 600ms;
  sim->next(slow);
  const int sales = received("batch_sale");
  before = trailing();
  auto running = std::async(std::launch::async, [&] {
    HttpClient c(server.port());
    return c.request("POST", "/api/sale", keyed("till-1/I-3"), sale("I-3"));
  });
  ASSERT_TRUE(waitUntil([&] { return received("batch_sale") == sales + 1; }));
  auto early = call("its repeat while it runs", 409, "POST", "/api/sale", sale("I-3"), keyed("till-1/I-3"));
  EXPECT_EQ(member(early, "code"), "DRAVON_IDEMPOTENCY_KEY_IN_PROGRESS");
  EXPECT_EQ(running.get().status, 200);
  awaitTrailingSuccess(before);
}

void ApiContract::lostSales() {
  // The terminal shows one line, then nothing for longer than the bridge
  // waits: the answer is lost, the rest arrives late and decides it.
  sim::Behaviour silent = act("batch_sale", sim::Action::Silence, 1);
  silent.pause = 3s;
  sim->next(silent);
  int before = trailing();
  expectCode("a sale whose answer is lost", "DRAVON_TIMEOUT", "POST", "/api/sale", sale("L-1"));
  expectCode("its resend while the outcome is open", "DRAVON_SALE_PENDING", "POST", "/api/sale", sale("L-1"));
  auto pending = call("its outcome, pending", 200, "GET", "/api/sale-outcome?orderNo=L-1");
  EXPECT_EQ(member(pending, "outcome"), "pending") << pending.body;
  auto paid = call("its outcome, decided", 200, "POST", "/api/sale-outcome?orderNo=L-1&wait=10");
  EXPECT_EQ(member(paid, "outcome"), "paid") << paid.body;
  auto journal = call("its resend, answered from the journal", 200, "POST", "/api/sale", sale("L-1"));
  EXPECT_EQ(member(journal, "fromJournal"), "true") << journal.body;
  expectCode("another sale under its order number", "DRAVON_ORDER_PAID", "POST", "/api/sale", sale("L-1", 2));
  awaitTrailingSuccess(before);

  // The link drops after one line.
  sim->next(act("batch_sale", sim::Action::Drop, 1));
  before = trailing();
  auto dropped = expectCode("a sale whose link drops", "DRAVON_TIMEOUT", "POST", "/api/sale", sale("L-2"));
  EXPECT_EQ(member(dropped, "disconnected"), "true") << dropped.body;
  auto decided = call("its outcome", 200, "GET", "/api/sale-outcome?orderNo=L-2&wait=10");
  EXPECT_EQ(member(decided, "outcome"), "paid") << decided.body;
  awaitTrailingSuccess(before);

  // A lookup and a health call while a sale holds the terminal.
  sim->next(silent);
  before = trailing();
  const int salesBefore = received("batch_sale");
  auto running = std::async(std::launch::async, [this] {
    HttpClient c(server.port());
    return c.request("POST", "/api/sale", kAuth, sale("L-3"));
  });
  ASSERT_TRUE(waitUntil([&] { return received("batch_sale") > salesBefore; }));
  expectCode("lookup while a sale runs", "DRAVON_BUSY", "GET", "/api/vats");
  call("health while a sale runs", 200, "POST", "/api/health");
  HttpReply lost = running.get();
  answers.push_back({"a sale that held the terminal", "POST", "/api/sale", lost.header("content-type"), lost.body,
                     lost.status});
  call("its outcome", 200, "GET", "/api/sale-outcome?orderNo=L-3&wait=10");
  awaitTrailingSuccess(before);

  // A sale whose link closes after one line and whose rest never comes:
  // an operator settles it once, and only once.
  sim->next(act("batch_sale", sim::Action::Close, 1));
  expectCode("a sale whose rest is never told", "DRAVON_TIMEOUT", "POST", "/api/sale", sale("L-4"));
  auto settled = call("its settle by an operator", 200, "POST", "/api/sale-outcome/settle",
                      R"({"orderNo":"L-4","outcome":"failed"})");
  EXPECT_EQ(member(settled, "outcome"), "failed") << settled.body;
  call("its second settle", 409, "POST", "/api/sale-outcome/settle", R"({"orderNo":"L-4","outcome":"paid"})");

  sim->next(act("pair", sim::Action::Fail));
  call("a pairing the terminal refuses", 502, "POST", "/api/pair",
       fmt::format(R"({{"ip":"127.0.0.1","port":{}}})", sim->pairPort()));
  for (const char* method : {"GET", "POST"}) call("unpairing", 200, method, "/api/unpair");
}

std::filesystem::path ApiContract::writeAnswers() {
  // Kept beside the test's other output, for a person to read after a failure.
  auto file = std::filesystem::current_path() / "openapi-answers.json";
  std::ofstream(file, std::ios::binary) << answersJSON(answers);
  return file;
}

// The ErrorCode schema's enum, in the document's order.
std::vector<std::string> documentedErrorCodes() {
  std::ifstream in(kDocument);
  std::vector<std::string> codes;
  std::string line;
  bool inSchema = false, inEnum = false;
  while (std::getline(in, line)) {
    if (line == "    ErrorCode:") inSchema = true;
    if (!inSchema) continue;
    if (line == "      enum:") {
      inEnum = true;
      continue;
    }
    if (!inEnum) continue;
    if (!line.starts_with("        - ")) break;
    std::string code = line.substr(10);
    if (code == "''") code.clear();
    codes.push_back(code);
  }
  return codes;
}

TEST(ErrorCodes, TheDocumentListsEveryCodeAnAnswerCarriesAndNoOther) {
  std::vector<std::string> answered;
  for (const auto& row : kErrorCodes)
    if (row.answered) answered.emplace_back(row.text);
  std::vector<std::string> documented = documentedErrorCodes();
  ASSERT_FALSE(documented.empty()) << "no ErrorCode enum found in " << kDocument;
  std::sort(answered.begin(), answered.end());
  std::sort(documented.begin(), documented.end());
  EXPECT_EQ(documented, answered);
}

TEST_F(ApiContract, EveryRouteAnswersAsTheDocumentSays) {
  unpairedRoutes();
  oversized();
  pairedRoutes();
  lostSales();
  const auto file = writeAnswers();
  auto run = runChecker({"answers", kDocument, kApiSources, file.string()});
  std::cout << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
}

// The check can fail: an answer with a member the document does not name, a
// route of the code the document lacks.
TEST_F(ApiContract, AMemberOrARouteTheDocumentLacksFailsTheCheck) {
  call("version", 200, "GET", "/api/version");
  auto& a = answers.back();
  a.body.insert(a.body.rfind('}'), R"(,"uptime":1)");
  const auto file = writeAnswers();
  auto run = runChecker({"answers", kDocument, kApiSources, file.string()});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("must NOT have additional properties"), std::string::npos) << run.output;
  // A refusal the document lists and the run never produced.
  EXPECT_NE(run.output.find("GET /api/version 431 is documented but was not produced in this run"), std::string::npos)
      << run.output;

  // The document without /api/banks, against the code that serves it.
  std::ifstream in(kDocument, std::ios::binary);
  std::string doc((std::istreambuf_iterator<char>(in)), {});
  auto at = doc.find("\n  /api/banks:\n");
  ASSERT_NE(at, std::string::npos);
  doc.replace(at, 14, "\n  /api/banks-renamed:\n");
  TempDir dir;
  std::ofstream(dir.file("openapi.yaml"), std::ios::binary) << doc;
  run = runChecker({"document", dir.file("openapi.yaml"), kApiSources});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("route /api/banks (handler.cpp) is not in the document"), std::string::npos) << run.output;
}

// The document serves a client: openapi-typescript makes its types, tsc
// --strict compiles a client written against them, and the client sells
// once through the running bridge and asks that sale's outcome.
TEST_F(ApiContract, AClientGeneratedFromTheDocumentSellsAndAsksTheOutcome) {
  auto paired = bridge.pairWith(sim.sim());
  ASSERT_TRUE(paired) << paired.error().text();
  bridge.call([this] {
    bridge.dc().endAwaitingHome();
    return 0;
  });
  TempDir dir;
  const std::filesystem::path packages = std::filesystem::path(kPackages) / "node_modules";
  ASSERT_TRUE(std::filesystem::exists(packages / "openapi-typescript")) << "run scripts/setup.sh test";
  std::filesystem::create_directory_symlink(packages, dir.path() / "node_modules");
  std::filesystem::copy_file(std::filesystem::path(kPackages) / "client.mts", dir.path() / "client.mts");

  auto step = [](std::vector<std::string> argv, const std::string& cwd) {
    Process p(std::move(argv), {}, cwd);
    auto status = p.wait(120s);
    if (!status) p.kill();
    return CheckRun{status.value_or(-1), p.output()};
  };
  auto generated = step({kNode, (packages / "openapi-typescript/bin/cli.js").string(), kDocument, "-o",
                         dir.file("dravon-api.d.ts")},
                        dir.str());
  ASSERT_EQ(generated.status, 0) << generated.output;
  auto compiled = step({kNode, (packages / "typescript/bin/tsc").string(), "--strict", "--target", "es2022",
                        "--module", "nodenext", "--moduleResolution", "nodenext", "--lib", "es2022,dom",
                        "--skipLibCheck", "client.mts"},
                       dir.str());
  ASSERT_EQ(compiled.status, 0) << compiled.output;

  const int before = received("batch_sale");
  auto run = step({kNode, dir.file("client.mjs"), std::to_string(server.port()), "k3y", "GEN-1"}, dir.str());
  std::cout << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("sold GEN-1: Ödeme alındı"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("outcome: paid"), std::string::npos) << run.output;
  // The sale reached the terminal once, under the client's order number.
  int sales = 0;
  for (const auto& r : sim->received())
    if (r.type == "batch_sale" && r.data.find("\"GEN-1\"") != std::string::npos) ++sales;
  EXPECT_EQ(received("batch_sale"), before + 1);
  EXPECT_EQ(sales, 1);
}

}  // namespace
}  // namespace dravon::testing
