#pragma once
// The sale tests' world: the bridge's real HTTP chain and the simulator
// behind it on short durations, with helpers to sell, script and look.
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/handler.hpp"
#include "api/http.hpp"
#include "link/link_fixture.hpp"
#include "support/http_client.hpp"

namespace dravon::testing {

using namespace std::chrono_literals;


inline device::Timings saleTimings() {
  device::Timings t = fastTimings();
  t.sale = 4s;
  t.report = 3s;
  t.receiptQuery = 2s;
  t.receiptStatusOp = 2s;
  t.manualCancel = 2s;
  t.probe = 2s;
  t.probeReuse = 150ms;
  t.paidReceiptWait = 400ms;
  t.receiptPoll = 20ms;
  t.cancelWindow = 1s;
  t.confirmGap = 250ms;
  t.saleMemory = 1500ms;
  return t;
}

inline sim::Options saleSimOptions() {
  sim::Options o = simOptions();
  // Late enough that the bridge sees the receipt closed first, early enough
  // that the second confirmation check sees it back.
  o.timing.reopenAfter = 300ms;
  return o;
}

inline std::string sale(const std::string& orderNo, int payments = 1) {
  std::string p;
  for (int i = 0; i < payments; ++i) p += fmt::format(R"({}{{"type":1,"price":{}}})", i ? "," : "", 1000 / payments);
  std::string order = orderNo.empty() ? "" : fmt::format(R"("orderNo":"{}",)", orderNo);
  return fmt::format(R"({{"data":{{{}"item":[{{"name":"Çay","price":1000,"vat":1,"quantity":1}}],"payments":[{}]}}}})",
                     order, p);
}

// One terminal message of a sale, as a terminal would send it: the status,
// the receipt it names (none when empty), more data members, the text.
inline std::string msg(std::string_view status, std::string_view receipt, std::string_view extra = "",
                       std::string_view text = "") {
  std::string data = receipt.empty() ? "" : fmt::format(R"("receiptId":"{}")", receipt);
  if (!extra.empty()) data += (data.empty() ? "" : ",") + std::string(extra);
  return fmt::format(R"({{"type":"batch_sale","status":"{}","message":"{}"{}}})", status, text,
                     data.empty() ? "" : fmt::format(R"(,"data":{{{}}})", data));
}
// The first line of sale() on `receipt`.
inline std::string item(std::string_view receipt) { return msg("itemSuccess", receipt, R"("itemIndex":0)"); }
inline std::string pay(std::string_view receipt, int index) {
  return msg("paymentSuccess", receipt, fmt::format(R"("paymentIndex":{})", index));
}
inline std::string refused(std::string_view receipt, int index) {
  return msg("paymentError", receipt, fmt::format(R"("paymentIndex":{})", index), "İşlem reddedildi");
}

inline json::Document parsed(const HttpReply& r) {
  auto doc = json::parse(r.body);
  if (!doc) throw std::runtime_error("not JSON: " + r.body);
  return std::move(*doc);
}
inline std::string member(const HttpReply& r, std::string_view name) {
  auto doc = parsed(r);
  const json::Node* n = doc.root().find(name);
  if (!n) return "<absent>";
  return n->kind == json::Kind::String ? n->str : std::string(n->raw);
}

inline sim::ReceiptSetup receipt(sim::ReceiptKind kind, std::string id) {
  sim::ReceiptSetup r;
  r.kind = kind;
  r.receiptId = std::move(id);
  return r;
}

class SaleFixture : public ::testing::Test {
 protected:
  // Pairs, then lets the keep-alive reopen the link after a drop (late
  // results arrive on the next link).
  void pair(bool keepAlive = true) {
    auto paired = bridge.pairReady(sim.sim(), keepAlive);
    ASSERT_TRUE(paired) << paired.error().text();
  }

  HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return api.call(method, path, body);
  }
  HttpReply post(const std::string& path, const std::string& body = "") { return call("POST", path, body); }
  HttpReply get(const std::string& path) { return call("GET", path); }

  // A sale that the bridge sees complete with its last payment: the
  // terminal still sends its own "success" a moment later, which reaches the
  // journal as a late message. Waiting for it keeps that message from
  // completing a receipt the next step of a test sets up.
  HttpReply sell(const std::string& orderNo, int payments = 1) {
    const int before = logs.count("[WSS] late batch_sale success");
    auto r = post("/api/sale", sale(orderNo, payments));
    if (r.status == 200) {
      EXPECT_TRUE(waitUntil([&] { return logs.count("[WSS] late batch_sale success") > before; })) << orderNo;
    }
    return r;
  }

  // Requests of one operation the terminal received since the last reset.
  int received(std::string_view type) {
    int n = 0;
    for (const auto& r : sim->received())
      if (r.type == type) ++n;
    return n;
  }

  LogCapture logs;
  SimRunner sim{saleSimOptions()};
  BridgeLoop bridge{saleTimings()};
  ApiServer api{bridge};
};


}  // namespace dravon::testing
