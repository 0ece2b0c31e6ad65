// The report sentence for the point of sale, and the query values that the
// sale-outcome endpoint reads from targets typed by shops.
#include <gtest/gtest.h>

#include "api/handler.hpp"

namespace dravon::api {
namespace {

TEST(ReportSummary, TheZReportSentenceFromWhatTheTerminalGave) {
  struct Row {
    const char* kind;
    const char* data;
    const char* text;
  };
  const Row rows[] = {
      {"x_report", R"({"zNo":12})", "X raporu yazdırıldı"},
      {"z_report", R"({"zNo":12,"receiptNo":345,"fiscal":{"totalFmt":"1.234,50","vatFmt":"205,75"}})",
       "Z raporu yazdırıldı — Z No 12, fiş sayacı 345, mali toplam 1.234,50 TL (KDV 205,75 TL)"},
      {"z_report", R"({"zNo":12})", "Z raporu yazdırıldı — Z No 12, fiş sayacı 0"},
      {"z_report", R"({"ZNO":12,"receiptNo":1,"fiscal":{"vatFmt":"5,00"}})",
       "Z raporu yazdırıldı — Z No 12, fiş sayacı 1 (KDV 5,00 TL)"},
      {"z_report", R"({"receiptNo":3})", "Z raporu yazdırıldı"},
      {"z_report", R"({"zNo":"12"})", "Z raporu yazdırıldı"},
      {"z_report", R"([12])", "Z raporu yazdırıldı"},
      {"z_report", "", "Z raporu yazdırıldı"},
      {"z_report", R"({"zNo":0,"receiptNo":3})", "Z raporu yazdırıldı"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(reportSummary(row.kind, wsResponse{row.kind, "success", "", row.data}), row.text) << row.data;
}

TEST(QueryValue, FirstValueDecodedBrokenPairsSkipped) {
  EXPECT_EQ(queryValue("/api/sale-outcome?orderNo=A-1&wait=5", "orderNo"), "A-1");
  EXPECT_EQ(queryValue("/api/sale-outcome?orderNo=A+1&orderNo=B", "orderNo"), "A 1");
  EXPECT_EQ(queryValue("/x?orderNo=%C3%87ay%7C1", "orderNo"), "Çay|1");
  EXPECT_EQ(queryValue("/x?orderNo=%zz&orderNo=B", "orderNo"), "B");
  EXPECT_EQ(queryValue("/x?orderNo=%4", "orderNo"), std::nullopt);
  EXPECT_EQ(queryValue("/x?orderno=A", "orderNo"), std::nullopt);  // names are exact
  EXPECT_EQ(queryValue("/x?orderNo", "orderNo"), "");
  EXPECT_EQ(queryValue("/x", "orderNo"), std::nullopt);
  EXPECT_EQ(queryValue("/x?a=1#orderNo=2", "orderNo"), std::nullopt);
}

TEST(WaitSeconds, ADecimalIntegerWithItsSignAtMostThirty) {
  struct Row {
    const char* target;
    int64_t seconds;
  };
  const Row rows[] = {
      {"/api/sale-outcome?orderNo=A&wait=5", 5},
      {"/api/sale-outcome?orderNo=A&wait=+5", 5},    // the "+" arrives as a space
      {"/api/sale-outcome?orderNo=A&wait=%2B5", 5},  // an encoded sign
      {"/api/sale-outcome?wait=%205%20", 5},
      {"/api/sale-outcome?wait=007", 7},
      {"/api/sale-outcome?wait=30", 30},
      {"/api/sale-outcome?wait=100", 30},
      {"/api/sale-outcome?wait=+99999999999999999999", 30},
      {"/api/sale-outcome?wait=5&wait=9", 5},
      {"/api/sale-outcome?orderNo=A", 0},
      {"/api/sale-outcome?wait=", 0},
      {"/api/sale-outcome?wait=+", 0},
      {"/api/sale-outcome?wait=0", 0},
      {"/api/sale-outcome?wait=-1", 0},
      {"/api/sale-outcome?wait=%2B-5", 0},
      {"/api/sale-outcome?wait=%2B%2B5", 0},
      {"/api/sale-outcome?wait=-99999999999999999999", 0},
      {"/api/sale-outcome?wait=5s", 0},
      {"/api/sale-outcome?wait=1.5", 0},
      {"/api/sale-outcome?wait=abc", 0},
      {"/api/sale-outcome?wait=5+5", 0},
  };
  for (const auto& row : rows) EXPECT_EQ(waitSeconds(queryValue(row.target, "wait")), row.seconds) << row.target;
}

}  // namespace
}  // namespace dravon::api
