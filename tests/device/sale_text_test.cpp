// Readings of a sale's messages: card-error wording for the point of sale,
// the data member names logged by the engine, and the made-up completion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/sale_text.hpp"
#include "logging/log.hpp"

namespace dravon {
namespace {

TEST(CardErrorMessage, FirstMatchingRowOfTheLowerCasedText) {
  const std::string kDeclined = "Kart reddedildi";
  const std::string kUnread = "Kart okunamadı — kartı tekrar okutun";
  const std::string kTimeout = "Kart işlemi zaman aşımına uğradı";
  const std::string kCancelled = "Kart işlemi cihazda iptal edildi";
  const std::string kNothing = "Kart ödemesi alınamadı";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"İşlem reddedildi", kDeclined},
      {"Hata açıklaması bulunamadı (05)", kDeclined},
      {"Provizyon onaylanmadı", kDeclined},
      {"Kart okuma hatası", kUnread},
      {"kart okunamadı", kUnread},
      {"Zaman aşımı oluştu", kTimeout},
      {"İşlem iptal edildi", kCancelled},
      {"Müşteri vazgeçti", kCancelled},
      // Capitals go through the default mapping: İ becomes i and matches,
      // I becomes a dotted i and does not match a dotless ı.
      {"İŞLEM REDDEDİLDİ", kDeclined},
      {"İPTAL", kCancelled},
      {"IPTAL", kCancelled},
      {"VAZGEÇ", kCancelled},
      {"KART OKUNAMADI", "KART OKUNAMADI"},
      {"KART OKUMA HATASI", "KART OKUMA HATASI"},
      {"ZAMAN AŞIMI", "ZAMAN AŞIMI"},
      {"ONAYLANMADI", "ONAYLANMADI"},
      {"HATA AÇIKLAMASI BULUNAMADI", "HATA AÇIKLAMASI BULUNAMADI"},
      // The Kelvin sign is a capital whose small letter is k.
      {"\u212Aart okunamadı", kUnread},
      // The rows are tried in order.
      {"zaman aşımı: işlem reddedildi", kDeclined},
      {"iptal — zaman aşımı", kTimeout},
      // Nothing matches: the terminal's own words, or the fallback when it
      // said nothing.
      {"Yetersiz bakiye", "Yetersiz bakiye"},
      {"\xff bozuk", "\xff bozuk"},
      {"\u200B", "\u200B"},  // zero width, not white space
      {"", kNothing},
      {" \t\r\n\v\f", kNothing},
      {"\u00A0\u3000\u2003\u0085", kNothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cardErrorMessage(c.in), c.want);
  }
}

TEST(DataKeys, SortedMemberNamesOrAMarkForNonObjects) {
  struct Case {
    const char* data;
    const char* want;
  } cases[] = {
      {"", "(not an object)"},
      {"{", "(not an object)"},
      {"[1,2]", "(not an object)"},
      {R"("x")", "(not an object)"},
      {"false", "(not an object)"},
      {"12", "(not an object)"},
      {"null", ""},
      {"{}", ""},
      {R"({"b":1,"a":{"z":1},"C":3})", "C,a,b"},
      {R"({"a":1,"a":2})", "a"},
      {R"({"ö":1,"z":2})", "z,ö"},
      {R"( {"receiptId":"R1"} )", "receiptId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(dataKeys(c.data), c.want);
  }
}

TEST(CompletedSale, CopiesThePaymentAsASuccessAndSaysSo) {
  std::vector<std::string> lines;
  logging::setTargets({[&](std::string_view l) { lines.emplace_back(l.substr(20)); }});
  wsResponse payment{"batch_sale", "paymentSuccess", "Ödeme alındı", R"({"receiptId":"R1","amount":10})"};
  wsResponse done = completedSale(17, payment);
  logging::setTargets({});
  EXPECT_EQ(done.Status, "success");
  EXPECT_EQ(done.Type, payment.Type);
  EXPECT_EQ(done.Message, payment.Message);
  EXPECT_EQ(done.Data, payment.Data);
  EXPECT_EQ(lines, std::vector<std::string>{"[OP #17] all payments succeeded — sale complete\n"});
}

}  // namespace
}  // namespace dravon
