// The sale as the terminal receives it and the fingerprint that recognises a
// resend: each row is the proxy's "data" and the bytes that must reach the
// terminal.
#include <gtest/gtest.h>

#include "device/sale_data.hpp"
#include "device/sale_text.hpp"

namespace dravon {
namespace {

struct EncodeRow {
  const char* name;
  const char* proxy;
  const char* terminal;
};

TEST(SaleData, ReachesTheTerminalInItsFixedShape) {
  const EncodeRow rows[] = {
      {"no lists at all", R"({})", R"({"item":null,"payments":null})"},
      {"empty lists stay lists", R"({"item":[],"payments":[]})", R"({"item":[],"payments":[]})"},
      {"null lists are absent", R"({"item":null,"payments":null,"receiptOps":null})", R"({"item":null,"payments":null})"},
      {"vat 0 and price 0 are kept, zero plain members dropped, quantityUnit always",
       R"({"item":[{"vat":0,"price":0,"departmentNo":0,"quantity":0,"pluNo":0,"knvActive":false}]})",
       R"({"item":[{"vat":0,"price":0,"quantityUnit":0}],"payments":null})"},
      {"members in declaration order, keys in any case, unknown keys dropped",
       R"({"PAYMENTS":[{"acquireID":"7","TYPE":2,"price":150,"tip":5}],"Item":[{"name":"Çay","quantity":1.5,"Foo":1,"itemId":"a"}],"orderno":"A1"})",
       R"({"orderNo":"A1","item":[{"itemId":"a","name":"Çay","quantityUnit":0,"quantity":1.5}],"payments":[{"price":150,"type":2,"acquireId":"7"}]})"},
      {"a payment without acquireId gets an empty one", R"({"payments":[{"price":1}]})",
       R"({"item":null,"payments":[{"price":1,"type":0,"acquireId":""}]})"},
      {"quantities in their shortest form", R"({"item":[{"quantity":2},{"quantity":0.001},{"quantity":1e-7},{"quantity":1e21},{"quantity":123456789.25}]})",
       R"({"item":[{"quantityUnit":0,"quantity":2},{"quantityUnit":0,"quantity":0.001},{"quantityUnit":0,"quantity":1e-7},{"quantityUnit":0,"quantity":1e+21},{"quantityUnit":0,"quantity":123456789.25}],"payments":null})"},
      {"a quantity too small for a double is zero, as the smallest double is itself",
       R"({"item":[{"quantity":1e-400},{"quantity":-1e-400},{"quantity":5e-324}]})",
       R"({"item":[{"quantityUnit":0},{"quantityUnit":0},{"quantityUnit":0,"quantity":5e-324}],"payments":null})"},
      {"operations: optional zero kept, absent left out",
       R"({"item":[{"itemOps":[{"type":"discount","percent":0}]}],"receiptOps":[{"operationType":"inc","amount":5}]})",
       R"({"item":[{"quantityUnit":0,"itemOps":[{"type":"discount","percent":0}]}],"payments":null,"receiptOps":[{"operationType":"inc","amount":5}]})"},
      {"texts, invoice and the escaped characters",
       R"({"headerMessages":["<b>&"],"footerMessages":[],"invoice":{"docType":"E","taxId":"1","invoiceAmount":0,"commissionAmount":3}})",
       R"({"item":null,"payments":null,"headerMessages":["\u003cb\u003e\u0026"],"invoice":{"docType":"E","taxId":"1","commissionAmount":3}})"},
      {"null elements are zero-valued records", R"({"payments":[null]})",
       R"({"item":null,"payments":[{"type":0,"acquireId":""}]})"},
  };
  for (const auto& row : rows) {
    auto sale = decodeSale(row.proxy);
    ASSERT_TRUE(sale) << row.name << ": " << sale.error().text();
    EXPECT_EQ(encodeSale(*sale), row.terminal) << row.name;
  }
}

TEST(SaleData, RefusesWhatDoesNotFitTheRecords) {
  const char* rows[] = {
      R"("a sale")",                      // a text, not an object
      R"([1,2])",                         //
      R"({"item":[{"price":1.5}]})",      // a fraction in an integer member
      R"({"item":[{"vat":9223372036854775808}]})",  // out of range
      R"({"payments":[{"type":"1"}]})",   // a text where a number belongs
      R"({"item":{"price":1}})",          // an object where a list belongs
      R"({"item":[5]})",                  // a number where a line belongs
      R"({"orderNo":5})",                 //
      R"({"item":[{"knvActive":1}]})",    //
      R"({"invoice":"x"})",               //
      R"({"item":[{"price":1e3}]})",      // exponent form is a fraction to an integer
      R"({"item":[{"quantity":1e400}]})", // too large for a double
  };
  for (const char* row : rows) EXPECT_FALSE(decodeSale(row)) << row;
}

TEST(SaleKey, SameSaleSameKeyWhateverItsForm) {
  auto key = [](const char* json) {
    auto sale = decodeSale(json);
    EXPECT_TRUE(sale) << json;
    return sale ? saleKey(*sale) : std::string("?");
  };
  const std::string base = key(R"({"orderNo":"A1","item":[{"name":"Su","price":500,"vat":1}],"payments":[{"type":1,"price":500}]})");
  ASSERT_EQ(base.substr(0, 3), "A1|");
  EXPECT_EQ(base.size(), 3u + 16u);

  // The same sale: other key order and case, white space, unknown keys,
  // zero members written out, other header, footer and invoice.
  EXPECT_EQ(base, key(R"({ "PAYMENTS": [ {"price":500, "type":1, "foo":true} ], "item":[{"VAT":1,"Price":500,"name":"Su","pluNo":0}],"orderNo":"A1"})"));
  EXPECT_EQ(base, key(R"({"orderNo":"A1","item":[{"name":"Su","price":500,"vat":1}],"payments":[{"type":1,"price":500}],"headerMessages":["x"],"footerMessages":["y"],"invoice":{"docType":"F"}})"));

  // Another sale: another order number, line order, amount, or receipt operation.
  EXPECT_NE(base, key(R"({"orderNo":"A2","item":[{"name":"Su","price":500,"vat":1}],"payments":[{"type":1,"price":500}]})"));
  EXPECT_NE(base, key(R"({"orderNo":"A1","item":[{"name":"Su","price":501,"vat":1}],"payments":[{"type":1,"price":500}]})"));
  EXPECT_NE(base, key(R"({"orderNo":"A1","item":[{"name":"Su","price":500,"vat":1}],"payments":[{"type":1,"price":500}],"receiptOps":[{"operationType":"d"}]})"));
  EXPECT_NE(key(R"({"orderNo":"A","item":[{"name":"a"},{"name":"b"}]})"), key(R"({"orderNo":"A","item":[{"name":"b"},{"name":"a"}]})"));
  // A "vat" of 0 is not the same as no "vat".
  EXPECT_NE(key(R"({"orderNo":"A","item":[{"vat":0}]})"), key(R"({"orderNo":"A","item":[{}]})"));

  // No order number: no fingerprint, never a resend.
  EXPECT_EQ(key(R"({"item":[{"name":"Su"}]})"), "");
  EXPECT_EQ(key(R"({"orderNo":"","item":[{"name":"Su"}]})"), "");
}

TEST(SaleKey, IsTheDigestOfLinesPaymentsAndReceiptOperations) {
  // The expected digests come from sha256sum over the texts in the comments.
  auto sale = decodeSale(R"({"orderNo":"X"})");
  ASSERT_TRUE(sale);
  EXPECT_EQ(saleKey(*sale), "X|0151f6a0b180f457");  // {"i":null,"p":null,"r":null}
  sale = decodeSale(R"({"orderNo":"X","item":[{}],"payments":[{}],"headerMessages":["h"]})");
  ASSERT_TRUE(sale);
  EXPECT_EQ(saleKey(*sale), "X|ca32d232a6ab34f5");  // {"i":[{"quantityUnit":0}],"p":[{"type":0,"acquireId":""}],"r":null}
}

TEST(DeviceStateCode, OnlyTheApplicationNotReadyTexts) {
  struct Row {
    const char* text;
    ErrorCode code;
  };
  const Row rows[] = {
      {"Uygulama ön planda değil", ErrorCode::AppNotReady},
      {"Lütfen satış ekranına dönün", ErrorCode::AppNotReady},
      {"Satış ekranı açık değil", ErrorCode::AppNotReady},
      {"SATIŞ EKRANI", ErrorCode::None},  // lower-cases to "satiş ekrani", with dotted i
      {"Kağıt bitti", ErrorCode::None},
      {"", ErrorCode::None},
  };
  for (const auto& row : rows) EXPECT_EQ(deviceStateCode(row.text), row.code) << row.text;
}

TEST(StillHeldByOldReceipt, OnlyARefusedFirstLineWithNothingTaken) {
  const wsResponse held{"batch_sale", "itemError", "Ödeme işlemi başladıktan sonra ürün eklenemez", ""};
  const wsResponse item{"batch_sale", "itemSuccess", "", ""};
  const wsResponse paid{"batch_sale", "paymentSuccess", "", ""};
  EXPECT_TRUE(stillHeldByOldReceipt({held}, held));
  // Capitals lower-case without the Turkish rule: "BAŞLADIKTAN" becomes
  // "başladiktan", which is not the terminal's phrase.
  EXPECT_FALSE(stillHeldByOldReceipt({}, wsResponse{"batch_sale", "itemError", "ÖDEME İŞLEMİ BAŞLADIKTAN SONRA", ""}));
  EXPECT_FALSE(stillHeldByOldReceipt({item, held}, held));
  EXPECT_FALSE(stillHeldByOldReceipt({paid, held}, held));
  EXPECT_FALSE(stillHeldByOldReceipt({held}, std::nullopt));
  EXPECT_FALSE(stillHeldByOldReceipt({}, wsResponse{"batch_sale", "error", held.Message, ""}));
  EXPECT_FALSE(stillHeldByOldReceipt({}, wsResponse{"batch_sale", "itemError", "Ürün bulunamadı", ""}));
}

}  // namespace
}  // namespace dravon
