/*
 * Runs a simulator for each test and talks to it as a client, turning replies into values a test
 * can compare. A request goes out through pair() or op(), is decoded with the bridge's codec, and
 * its Data string is then parsed afresh by each data helper. Helpers that return a value report
 * trouble with EXPECT and hand back an empty or partial result, since gtest's ASSERT needs a void
 * function; callers therefore check before they dereference. The log is the state shared with the
 * simulator's callback, guarded by logMu_.
 */
#include "sim_fixture.hpp"

#include <fmt/format.h>

namespace dravon::sim::testing {

namespace {

const json::Node* member(const json::Node& root, std::string_view key) {
  return root.kind == json::Kind::Object ? root.find(key) : nullptr;
}

}  // namespace

std::string dataText(const wsResponse& m, std::string_view key) {
  auto root = json::parseView(m.Data);
  if (!root) return {};
  const json::Node* n = member(*root, key);
  return n && n->kind == json::Kind::String ? n->str : std::string();
}

// A genuine -1 looks the same as a missing or unreadable number.
int64_t dataInt(const wsResponse& m, std::string_view key) {
  auto root = json::parseView(m.Data);
  if (!root) return -1;
  const json::Node* n = member(*root, key);
  int64_t v = -1;
  if (!n || n->kind != json::Kind::Number || !json::readInt(n, key, v)) return -1;
  return v;
}

// An empty key means the data itself is the array. An absent member and an empty array both give
// 0.
std::size_t dataArraySize(const wsResponse& m, std::string_view key) {
  auto root = json::parseView(m.Data);
  if (!root) return 0;
  const json::Node* n = key.empty() ? &*root : member(*root, key);
  return n && n->kind == json::Kind::Array ? n->items.size() : 0;
}

// Payments are not matched against the lines: saleData(2, {1500, 500}) happens to add up to 2 *
// 1000, while {} writes an empty "payments" array.
std::string saleData(int lines, const std::vector<int64_t>& payments) {
  json::Writer w;
  w.beginObject().key("orderNo").string("T-1").key("item").beginArray();
  for (int i = 0; i < lines; ++i) {
    w.beginObject().key("name").string(fmt::format("Ürün {}", i + 1)).key("price").integer(1000);
    w.key("quantityUnit").integer(0).key("quantity").number(1).key("vat").integer(20).endObject();
  }
  w.endArray().key("payments").beginArray();
  for (int64_t p : payments) w.beginObject().key("price").integer(p).key("type").integer(1).endObject();
  w.endArray().endObject();
  return w.take();
}

void SimTest::start(Options o) {
  o.log = [this](std::string_view line) {
    std::lock_guard lk(logMu_);
    log_.emplace_back(line);
  };
  // The old simulator goes before the new one starts. Its log lines stay in log_, which is not
  // cleared.
  sim.reset();
  auto started = SimulatorThread::start(std::move(o));
  ASSERT_TRUE(started) << started.error().text();
  sim = std::move(*started);
}

SimTest::Paired SimTest::pair() {
  std::string err;
  auto c = WsClient::plain(sim->sim().pairPort(), "/orders", &err);
  EXPECT_TRUE(c) << err;
  if (!c) return {};
  c->send(encodePairRequest(pairRequest{"pair", {"orbek-proxy", "3F:A0:7C:11:9B:E2"}}));
  auto text = c->next(5s);
  EXPECT_TRUE(text.has_value());
  if (!text) return {};
  auto answer = decodeWsResponse(*text);
  EXPECT_TRUE(answer.has_value()) << *text;
  if (!answer) return {};
  // Only a success has its data decoded; any other status comes back with default data for the
  // caller to judge.
  if (answer->Status != "success") return Paired{*answer, {}};
  auto data = decodePairResponseData(answer->Data);
  EXPECT_TRUE(data.has_value()) << answer->Data;
  return Paired{*answer, data.value_or(pairResponseData{})};
}

std::unique_ptr<WsClient> SimTest::operating() {
  std::string err;
  auto c = WsClient::secure(sim->sim().securePort(), sim->sim().rootPEM(), "/ws", &err);
  EXPECT_TRUE(c) << err;
  return c;
}

OpResult SimTest::op(WsClient& c, std::string_view type, std::optional<std::string> data, int payments,
                     milliseconds timeout) {
  OpResult r;
  EXPECT_TRUE(c.send(encodeRequest(type, data)));
  finalMessageRule rule(payments);
  // One deadline covers the whole operation, so a stream of messages cannot prolong it; each read
  // gets only the time left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!r.final) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto text = c.next(left);
    if (!text) break;
    auto m = decodeWsResponse(*text);
    EXPECT_TRUE(m.has_value()) << *text;
    if (!m) break;
    r.messages.push_back(*m);
    // Messages of other operations are kept in `messages` but never reach the rule, so they cannot
    // count as a payment or end the wait.
    if (belongsToOperation(*m, type)) r.final = rule.apply(*m);
  }
  return r;
}

std::vector<wsResponse> SimTest::drain(WsClient& c, milliseconds quiet, std::size_t max) {
  std::vector<wsResponse> out;
  while (out.size() < max) {
    // The quiet time starts anew with each message, so draining an idle link costs one full
    // `quiet`.
    auto text = c.next(quiet);
    if (!text) break;
    auto m = decodeWsResponse(*text);
    EXPECT_TRUE(m.has_value()) << *text;
    if (m) out.push_back(*m);
  }
  return out;
}

std::string SimTest::pollReceiptState(WsClient& c, const std::string& state, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string seen;
  while (std::chrono::steady_clock::now() < deadline) {
    // Asks again without a pause. The deadline is checked only between requests, and each may take
    // op's own 5 s.
    auto r = op(c, "receipt_status");
    if (!r.final) return "no answer";
    seen = dataText(*r.final, "status");
    if (seen == state) break;
  }
  return seen;
}

std::vector<std::string> SimTest::logLines() {
  std::lock_guard lk(logMu_);
  return log_;
}

}  // namespace dravon::sim::testing
