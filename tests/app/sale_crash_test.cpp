// The real bridge killed with SIGKILL at each point of a two-payment sale,
// and again right after a lost sale's late payment decided it, then started
// again on the same store file, against the simulator: the
// order is never sent a second time, the outcome is told truthfully, and a
// sale completed before the kill is answered from memory byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "sim/simulator.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace dravon;
using namespace dravon::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::map<std::string, std::string> kAuth{{"Authorization", "Bearer k"}};

std::string member(const HttpReply& r, std::string_view name) {
  auto doc = json::parse(r.body);
  if (!doc) return "<not JSON: " + r.body + ">";
  const json::Node* n = doc->root().find(name);
  if (!n) return "<absent>";
  return n->kind == json::Kind::String ? n->str : std::string(n->raw);
}

std::string twoPaymentSale(const std::string& orderNo) {
  return fmt::format(R"({{"data":{{"orderNo":"{}","item":[{{"name":"Çay","price":1000,"vat":1,"quantity":1}}],)"
                     R"("payments":[{{"type":1,"price":500}},{{"type":1,"price":500}}]}}}})",
                     orderNo);
}

// The bridge in a folder of its own; started and killed again and again on
// the same store file.
class Bridge {
 public:
  Bridge() : exe_(dir_.file("dravon-sidecar")), port_(freePort()) {
    fs::copy_file(builtBinary("dravon-sidecar"), exe_);
    fs::permissions(exe_, fs::perms::owner_all);
  }
  void start() {
    proc_ = std::make_unique<Process>(std::vector<std::string>{exe_, "run"},
                                      std::map<std::string, std::optional<std::string>>{
                                          {"SIDECAR_PORT", std::to_string(port_)},
                                          {"DRAVON_BRIDGE_API_KEY", "k"},
                                          {"BRIDGE_API_KEY", std::nullopt},
                                          {"SIDECAR_DB", std::nullopt},
                                          {"DRAVON_AUTO_LOCATE", "0"}},
                                      dir_.str());
    ASSERT_TRUE(waitUntil([&] { return call("GET", "/api/version").status == 200; }, 15s)) << log();
  }
  void kill() {
    proc_->kill(SIGKILL);
    proc_->wait(10s);
  }
  HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    try {
      HttpClient c(port_);
      return c.request(method, path, kAuth, body);
    } catch (const std::exception&) {
      return {};
    }
  }
  std::string log() const { return readFile(dir_.file("dravon-sidecar.log")); }
  int count(const std::string& needle) const {
    const std::string text = log();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  bool connected() { return member(call("GET", "/api/pair/status"), "connected") == "true"; }

 private:
  TempDir dir_;
  std::string exe_;
  uint16_t port_;
  std::unique_ptr<Process> proc_;
};

int sent(sim::Simulator& s, std::string_view type) {
  int n = 0;
  for (const auto& r : s.received())
    if (r.type == type) ++n;
  return n;
}

}  // namespace

TEST(SaleCrash, KilledAtEachPointOfASaleNeitherChargesTwiceNorLosesTheOutcome) {
  sim::Options o;
  o.pairPort = 0;
  o.controlPort = -1;
  o.timing.messageGap = 1ms;
  o.timing.payment = 5ms;
  o.timing.lateDelay = 20ms;
  auto simThread = sim::SimulatorThread::start(o);
  ASSERT_TRUE(simThread) << simThread.error().text();
  sim::Simulator& s = (*simThread)->sim();

  Bridge bridge;
  bridge.start();
  auto paired = bridge.call("POST", "/api/pair", fmt::format(R"({{"ip":"127.0.0.1","port":{}}})", s.pairPort()));
  ASSERT_EQ(paired.status, 200) << paired.body;
  ASSERT_TRUE(waitUntil([&] { return bridge.connected(); }, 20s)) << bridge.log();

  // A sale that completes, then a kill: its resend is answered from memory.
  {
    s.reset();
    auto first = bridge.call("POST", "/api/sale", twoPaymentSale("K-done"));
    ASSERT_EQ(first.status, 200) << first.body;
    bridge.kill();
    bridge.start();
    auto again = bridge.call("POST", "/api/sale", twoPaymentSale("K-done"));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body) << "the first answer, byte for byte";
    EXPECT_EQ(sent(s, "batch_sale"), 1);
  }

  // Killed while the receipt guard asks (nothing sent yet): the order was
  // never at the terminal, so its resend goes once.
  {
    s.reset();
    sim::Behaviour slow;
    slow.op = "receipt_status";
    slow.action = sim::Action::Silence;
    slow.after = 0;
    slow.pause = 2s;  // the terminal stays busy with it that long, link or not
    ASSERT_TRUE(s.next(slow));
    auto running = std::async(std::launch::async, [&] { return bridge.call("POST", "/api/sale", twoPaymentSale("K-guard")); });
    ASSERT_TRUE(waitUntil([&] { return sent(s, "receipt_status") == 1; }, 10s));
    bridge.kill();
    running.get();
    bridge.start();
    EXPECT_EQ(bridge.call("GET", "/api/sale-outcome?orderNo=K-guard").body, "{\"known\":false}\n");
    ASSERT_TRUE(waitUntil([&] { return bridge.connected(); }, 20s));
    s.reset();
    auto resend = bridge.call("POST", "/api/sale", twoPaymentSale("K-guard"));
    EXPECT_EQ(resend.status, 200) << resend.body;
    EXPECT_EQ(sent(s, "batch_sale"), 1);
  }

  // Killed after each of the terminal's messages (line, first payment,
  // second payment: the bridge answers the sale there); the rest of the
  // answer goes out on the next link.
  struct Row {
    int messages;
    const char* beforeLink;  // outcome while the terminal cannot be reached
    const char* paid;        // paidPayments then
  } rows[] = {{1, "pending", "0"}, {2, "pending", "1"}, {3, "completed", ""}};
  for (const auto& row : rows) {
    const std::string order = fmt::format("K-{}", row.messages);
    SCOPED_TRACE(order);
    ASSERT_TRUE(waitUntil([&] { return bridge.connected(); }, 20s));
    s.reset();
    sim::Behaviour cut;
    cut.op = "batch_sale";
    cut.action = sim::Action::Silence;
    cut.after = row.messages;
    cut.pause = 4s;  // the rest goes out on the next link once this has passed
    ASSERT_TRUE(s.next(cut));
    const int seen = bridge.count("] ← batch_sale ");
    auto running = std::async(std::launch::async, [&] { return bridge.call("POST", "/api/sale", twoPaymentSale(order)); });
    ASSERT_TRUE(waitUntil([&] { return bridge.count("] ← batch_sale ") >= seen + row.messages; }, 10s)) << bridge.log();
    bridge.kill();
    running.get();

    // Started again while the terminal refuses the link: what the store
    // file says is all the bridge knows.
    s.setRefuse(sim::Refuse::Secure);
    bridge.start();
    auto outcome = bridge.call("GET", "/api/sale-outcome?orderNo=" + order);
    if (std::string_view(row.beforeLink) == "completed") {
      // The kill lands after the sale's end record (a completed sale,
      // answered from memory) or, rarely, just before it.
      auto resend = bridge.call("POST", "/api/sale", twoPaymentSale(order));
      if (member(outcome, "outcome") == "pending") {
        // Killed before the end record: pending (the last payment is not
        // written apart from it) until the terminal tells the rest.
        EXPECT_EQ(member(resend, "code"), "DRAVON_SALE_PENDING") << resend.body;
        s.setRefuse(sim::Refuse::None);
        auto told = bridge.call("GET", "/api/sale-outcome?orderNo=" + order + "&wait=30");
        EXPECT_EQ(member(told, "outcome"), "paid") << told.body;
      } else {
        EXPECT_EQ(member(outcome, "outcome"), "paid") << outcome.body;
        EXPECT_EQ(member(outcome, "lostAt"), "null") << "answered, never lost: " << outcome.body;
        EXPECT_EQ(resend.status, 200) << resend.body;
        EXPECT_EQ(member(resend, "status"), "success") << "answered from memory: " << resend.body;
      }
      s.setRefuse(sim::Refuse::None);
      EXPECT_EQ(sent(s, "batch_sale"), 1);
      continue;
    }
    EXPECT_EQ(member(outcome, "outcome"), row.beforeLink) << outcome.body;
    EXPECT_EQ(member(outcome, "paidPayments"), row.paid) << outcome.body;
    auto resend = bridge.call("POST", "/api/sale", twoPaymentSale(order));
    EXPECT_EQ(member(resend, "code"), "DRAVON_SALE_PENDING") << resend.body;

    // The terminal reachable again: it tells the rest, and the sale is paid.
    s.setRefuse(sim::Refuse::None);
    auto told = bridge.call("GET", "/api/sale-outcome?orderNo=" + order + "&wait=30");
    EXPECT_EQ(member(told, "outcome"), "paid") << told.body;

    // Killed the moment the late payment was told: what decided the sale
    // was written when it was seen, so a restart that cannot reach the
    // terminal still knows it paid.
    bridge.kill();
    s.setRefuse(sim::Refuse::Secure);
    bridge.start();
    auto kept = bridge.call("GET", "/api/sale-outcome?orderNo=" + order);
    EXPECT_EQ(member(kept, "outcome"), "paid") << "after a kill right after the late payment: " << kept.body;
    auto after = bridge.call("POST", "/api/sale", twoPaymentSale(order));
    EXPECT_EQ(member(after, "fromJournal"), "true") << after.body;
    s.setRefuse(sim::Refuse::None);
    EXPECT_EQ(sent(s, "batch_sale"), 1) << "the order reached the terminal once";
    // An operation dials at once, where the keep-alive backs off after the
    // refused dials.
    EXPECT_EQ(bridge.call("GET", "/api/receipt-status").status, 200);
  }
  bridge.kill();
}
