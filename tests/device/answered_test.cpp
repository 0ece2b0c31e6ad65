// The memory of sales answered paid: a day, the newest orders, an order's
// newest sale, and the records it gives back to drop.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "device/answered.hpp"

using namespace dravon::device;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

namespace {

const SysClock::time_point kNow = SysClock::time_point(1'800'000'000s);

answeredSale sale(std::string order, int n, SysClock::time_point at, bool owns = true) {
  answeredSale s;
  s.orderKey = std::move(order);
  s.receiptId = fmt::format("R{}", n);
  s.payments = 1;
  s.paidPayments = 1;
  s.at = at;
  s.recordKey = fmt::format("s-{:020}", n);
  s.ownsRecord = owns;
  return s;
}

}  // namespace

TEST(AnsweredSales, AnOrdersNewestSaleAnswersAndItsOlderRecordIsDropped) {
  answeredSales m;
  EXPECT_TRUE(m.add(sale("A", 1, kNow), kNow).empty());
  EXPECT_EQ(m.add(sale("A", 2, kNow), kNow), (std::vector<std::string>{"s-00000000000000000001"}));
  ASSERT_NE(m.find("A", kNow), nullptr);
  EXPECT_EQ(m.find("A", kNow)->receiptId, "R2");
  // An older record rebuilt after a newer one never replaces it.
  EXPECT_EQ(m.add(sale("A", 1, kNow), kNow), (std::vector<std::string>{"s-00000000000000000001"}));
  EXPECT_EQ(m.find("A", kNow)->receiptId, "R2");
  // A keyed sale's record is not this memory's to drop.
  EXPECT_TRUE(m.add(sale("K", 3, kNow, false), kNow).empty());
  EXPECT_TRUE(m.add(sale("K", 4, kNow), kNow).empty());
  EXPECT_EQ(m.find("nobody", kNow), nullptr);
}

TEST(AnsweredSales, ADayOfWallClockAndTheNewestThousandOrders) {
  answeredSales m;
  m.add(sale("OLD", 1, kNow - answeredSales::kLife + 1s), kNow);
  m.add(sale("AHEAD", 2, kNow + 5h), kNow);  // stored before the clock was set back
  ASSERT_NE(m.find("OLD", kNow), nullptr);
  EXPECT_EQ(m.find("OLD", kNow + 1s), nullptr) << "a day old";
  EXPECT_EQ(m.prune(kNow + 1s), (std::vector<std::string>{"s-00000000000000000001"}));
  EXPECT_NE(m.find("AHEAD", kNow + 1s), nullptr) << "a time ahead of the clock counts as now";

  for (int i = 3; i < 3 + static_cast<int>(answeredSales::kKept); ++i) m.add(sale(fmt::format("O{}", i), i, kNow), kNow);
  EXPECT_EQ(m.size(), answeredSales::kKept);
  EXPECT_EQ(m.find("AHEAD", kNow), nullptr) << "the oldest order went first";
  EXPECT_NE(m.find("O3", kNow), nullptr);
}

TEST(AnsweredSales, TheClosingFiguresGoToTheNewestSaleOfTheirReceiptOnce) {
  answeredSales m;
  auto a = sale("A", 1, kNow);
  auto b = sale("B", 2, kNow);
  b.receiptId = "R1";  // receipt ids start again on the terminal
  m.add(a, kNow);
  m.add(b, kNow);
  EXPECT_EQ(m.close("R1", {7, 3, 1500}), "s-00000000000000000002");
  ASSERT_TRUE(m.find("B", kNow)->closing);
  EXPECT_EQ(m.find("B", kNow)->closing->receiptNo, 7);
  EXPECT_FALSE(m.find("A", kNow)->closing);
  EXPECT_EQ(m.close("R1", {8, 3, 1500}), std::nullopt) << "a second closing changes nothing";
  EXPECT_EQ(m.close("R9", {8, 3, 1500}), std::nullopt);

  EXPECT_TRUE(closingOf(R"({"receiptNo":7,"zNo":3,"total":1500})"));
  for (const char* data : {"", "false", R"({"receiptNo":7,"zNo":3})", R"({"receiptNo":"7","zNo":3,"total":1})",
                           R"({"receiptNo":7.5,"zNo":3,"total":1})"})
    EXPECT_FALSE(closingOf(data)) << data;
}
