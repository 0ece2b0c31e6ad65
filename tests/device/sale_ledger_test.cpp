// The sale records in the store file: their bytes, what load() makes of
// what a crash left behind, damaged records, and times from a clock that
// was set back. Real store files in a temporary folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "device/sale_ledger.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

using namespace dravon;
using namespace dravon::device;
using namespace std::chrono_literals;
using dravon::testing::TempDir;

namespace {

using SysClock = std::chrono::system_clock;

inFlightSale flight(std::string key, std::string order, int64_t payments, int64_t paid, std::string receipt = "R1") {
  inFlightSale s;
  s.key = std::move(key);
  s.orderKey = std::move(order);
  s.fingerprint = s.orderKey + "|0011223344556677";
  s.payments = payments;
  s.paid = paid;
  for (int64_t i = 0; i < paid; ++i) s.paidIndexes.push_back(i);
  s.receiptId = std::move(receipt);
  s.sentAt = SysClock::now() - 5s;
  return s;
}

struct Files {
  TempDir dir;
  std::string path = dir.file("store.db");
  Store open() { return NewStore(path); }
};

}  // namespace

TEST(SaleRecords, EveryKindComesBackAsItWasWritten) {
  const wsResponse paid{"batch_sale", "paymentSuccess", "Ödeme alındı", R"({ "receiptId" : "R1", "x":[1, 2] })"};
  completedSaleRecord done{"", "A-1", "A-1|ff", SysClock::now(), {paid, {"batch_sale", "itemSuccess", "", ""}}, paid};
  lostSale lost;
  lost.OrderNo = "L-1";
  lost.Fingerprint = "L-1|aa";
  lost.ReceiptID = "R7";
  lost.Payments = 2;
  lost.Paid = 1;
  lost.PaidIndexes = {0};
  lost.Outcome = saleOutcome::Failed;
  lost.Restored = true;
  lost.PendingFor = std::chrono::hours(5) + std::chrono::nanoseconds(7);
  lost.Detail = "Kart reddedildi <&>";
  lost.LostAt = SysClock::now() - 1min;
  lost.DecidedAt = SysClock::now();
  lost.Messages = {paid};

  auto back = decodeSaleRecord(encodeSaleRecord(done));
  ASSERT_TRUE(back) << back.error().text();
  const auto& d = std::get<completedSaleRecord>(*back);
  EXPECT_EQ(d.collected.size(), 2u);
  EXPECT_EQ(d.final.Data, paid.Data) << "the terminal's data byte for byte, white space included";
  EXPECT_EQ(d.collected[1].Data, "");
  EXPECT_EQ(d.at, done.at);

  auto l = decodeSaleRecord(encodeSaleRecord(lost));
  ASSERT_TRUE(l) << l.error().text();
  const auto& e = std::get<lostSale>(*l);
  EXPECT_EQ(e.Detail, lost.Detail);
  EXPECT_EQ(e.PaidIndexes, lost.PaidIndexes);
  EXPECT_EQ(e.DecidedAt, lost.DecidedAt);
  EXPECT_EQ(e.LostAt, lost.LostAt);
  EXPECT_EQ(e.Messages[0].Message, "Ödeme alındı");
  EXPECT_EQ(e.Outcome, saleOutcome::Failed);
  EXPECT_TRUE(e.Restored);
  EXPECT_EQ(e.PendingFor, lost.PendingFor);

  auto f = decodeSaleRecord(encodeSaleRecord(flight("k", "F-1", 2, 1)));
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<inFlightSale>(*f).paidIndexes, std::vector<int64_t>{0});
}

TEST(SaleRecords, DamagedOrUnknownRecordsAreRefused) {
  const std::string good = encodeSaleRecord(flight("k", "F-1", 2, 1));
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      R"({"v":2,"kind":"inflight"})",
      R"({"kind":"inflight"})",
      R"({"v":1,"kind":"future"})",
      good.substr(0, good.size() / 2),
      R"({"v":1,"kind":"lost","orderKey":"x","fingerprint":"","payments":1,"paid":0,"paidIndexes":[],)"
      R"("receiptId":"","outcome":"maybe","detail":"","at":1,"decidedAt":null,"messages":[]})",
      R"({"v":1,"kind":"inflight","orderKey":"x","fingerprint":"","payments":"2","paid":0,"paidIndexes":[],)"
      R"("receiptId":"","at":1})",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto r = decodeSaleRecord(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
  }
}

TEST(SaleRecords, AnyChangedByteFailsTheChecksumAndOldRecordsWithoutOneStillRead) {
  lostSale lost;
  lost.OrderNo = "L-1";
  lost.ReceiptID = "R7";
  lost.Payments = 2;
  lost.Paid = 1;
  const std::string good = encodeSaleRecord(lost);
  ASSERT_TRUE(decodeSaleRecord(good));
  // Every single changed byte, including ones that leave valid JSON behind
  // (a digit of a count, a letter of the order number).
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] == '1' ? '2' : bad[i] ^ 0x01);
    EXPECT_FALSE(decodeSaleRecord(bad)) << "byte " << i << ": " << bad;
  }
  EXPECT_FALSE(decodeSaleRecord(std::string(good.size(), '\0')));
  // A record written before the checksum existed: the member is simply absent.
  const std::string old = R"({"v":1,"kind":"lost","orderKey":"x","fingerprint":"","payments":1,"paid":0,)"
                          R"("paidIndexes":[],"receiptId":"","outcome":"pending","detail":"","at":1,)"
                          R"("decidedAt":null,"messages":[]})";
  auto r = decodeSaleRecord(old);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::get<lostSale>(*r).OrderNo, "x");
}

TEST(SaleLedger, WhatACrashLeftInFlightBecomesJournalEntries) {
  Files files;
  {
    Store store = files.open();
    saleLedger ledger(&store);
    ASSERT_TRUE(ledger.begin(flight(ledger.newKey(), "ALL", 2, 2)));
    ASSERT_TRUE(ledger.begin(flight(ledger.newKey(), "HALF", 2, 1)));
    ASSERT_TRUE(ledger.begin(flight(ledger.newKey(), "NONE", 2, 0, "")));
    ASSERT_TRUE(store.ApplyRecords(kSalesBucket, {{"s-bad", std::string("{broken")}}));
    store.Close();
  }
  Store store = files.open();
  saleLedger ledger(&store);
  auto loaded = ledger.load(60s);
  EXPECT_EQ(loaded.damaged, 1) << "a damaged record is counted, never fatal";
  ASSERT_EQ(loaded.journal.size(), 3u);
  std::map<std::string, lostSale> byOrder;
  for (auto& e : loaded.journal) byOrder[e.OrderNo] = e;
  EXPECT_EQ(byOrder["ALL"].Outcome, saleOutcome::Paid) << "every payment reported: nothing more can come";
  EXPECT_TRUE(byOrder["ALL"].DecidedAt);
  EXPECT_EQ(byOrder["HALF"].Outcome, saleOutcome::Pending);
  EXPECT_TRUE(byOrder["HALF"].Restored) << "what the bridge saw of its end is unknown";
  EXPECT_EQ(byOrder["HALF"].Paid, 1);
  EXPECT_EQ(byOrder["HALF"].ReceiptID, "R1");
  EXPECT_EQ(byOrder["NONE"].Outcome, saleOutcome::Pending);
  EXPECT_EQ(byOrder["NONE"].Fingerprint, "NONE|0011223344556677");

  // The conversion was written back: a second start finds journal entries,
  // not sales in flight.
  auto records = store.Records(kSalesBucket);
  ASSERT_TRUE(records);
  for (const auto& [key, bytes] : *records) {
    if (key == "s-bad") continue;
    auto r = decodeSaleRecord(bytes);
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<lostSale>(*r)) << key;
  }
  EXPECT_GT(ledger.newKey(), byOrder["NONE"].RecordKey) << "keys keep rising after a restart";
}

// The resend memory is a minute; a paid sale with an order number stays a
// day longer to answer outcome questions, and nothing else does.
TEST(SaleLedger, CompletedSalesOutsideTheirMemoriesAreDroppedAndAFutureClockCountsAsNow) {
  Files files;
  Store store = files.open();
  saleLedger ledger(&store);
  const wsResponse paid{"batch_sale", "success", "", ""};
  const wsResponse declined{"batch_sale", "paymentError", "", ""};
  auto completed = [&](std::string order, SysClock::time_point at, const wsResponse& final) {
    completedSaleRecord r{ledger.newKey(), order, order + "|ff", at, {}, final};
    if (order == "CLOSED") r.closing = saleClosing{41, 7, 1250};
    ledger.completed(r, {});
  };
  completed("NEW", SysClock::now() - 10s, paid);
  completed("ANSWERS", SysClock::now() - 61s, paid);
  completed("CLOSED", SysClock::now() - 23h, paid);
  completed("DECLINED", SysClock::now() - 61s, declined);
  completed("", SysClock::now() - 61s, paid);
  completed("DAY-OLD", SysClock::now() - 25h, paid);
  completed("FUTURE", SysClock::now() + 24h, paid);  // the clock was set back since
  auto loaded = ledger.load(60s);
  std::vector<std::string> orders;
  for (const auto& c : loaded.completed) orders.push_back(c.orderKey);
  EXPECT_EQ(orders, (std::vector<std::string>{"NEW", "ANSWERS", "CLOSED", "FUTURE"}));
  ASSERT_EQ(loaded.completed.size(), 4u);
  ASSERT_TRUE(loaded.completed[2].closing) << "the closing figures come back";
  EXPECT_EQ(loaded.completed[2].closing->receiptNo, 41);
  EXPECT_EQ(loaded.completed[2].closing->zNo, 7);
  EXPECT_EQ(loaded.completed[2].closing->total, 1250);
  auto records = store.Records(kSalesBucket);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 4u) << "the expired records are deleted";
}

TEST(SaleLedger, TheEndOfASaleReplacesItsRecordAndDropsOthersInOneWrite) {
  Files files;
  Store store = files.open();
  saleLedger ledger(&store);
  auto a = flight(ledger.newKey(), "A", 1, 0);
  auto b = flight(ledger.newKey(), "B", 1, 0);
  ASSERT_TRUE(ledger.begin(a));
  ASSERT_TRUE(ledger.begin(b));
  lostSale e;
  e.OrderNo = "B";
  e.RecordKey = b.key;
  ledger.lost(e, {a.key});
  auto records = store.Records(kSalesBucket);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].first, b.key);
  EXPECT_TRUE(std::holds_alternative<lostSale>(*decodeSaleRecord((*records)[0].second)));
}
