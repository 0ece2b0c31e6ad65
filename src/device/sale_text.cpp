#include "device/sale_text.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "logging/log.hpp"

namespace dravon {
namespace {

// White space as Unicode defines it (the Latin-1 spaces, the Ogham space
// mark, the general-punctuation spaces, the line and paragraph separators,
// the ideographic space).
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = text::decodeUtf8(s, i, cp);
    if (n == 0 || !isUnicodeSpace(cp)) return false;
    i += n;
  }
  return true;
}

// The default Unicode lower-casing of each character (no Turkish rule: I
// becomes i, İ becomes i). text::toLowerUtf8 maps every capital whose small
// letter can occur in the table below except the Kelvin sign, whose small
// letter is k; it is mapped here first.
std::string lowerForMatching(std::string_view s) {
  constexpr std::string_view kKelvin = "\u212A";
  std::string in;
  in.reserve(s.size());
  for (size_t at = s.find(kKelvin); at != std::string_view::npos; at = s.find(kKelvin)) {
    in.append(s.substr(0, at));
    in += 'k';
    s.remove_prefix(at + kKelvin.size());
  }
  in.append(s);
  return text::toLowerUtf8(in);
}

struct CardErrorRow {
  std::vector<std::string_view> any;  // lower-case fragments; one is enough
  std::string_view answer;
};

}  // namespace

wsResponse completedSale(int64_t opSeq, const wsResponse& paymentSuccess) {
  logf("[OP #{}] all payments succeeded — sale complete", opSeq);
  wsResponse done = paymentSuccess;
  done.Status = "success";
  return done;
}

std::string dataKeys(std::string_view data) {
  constexpr std::string_view kNotAnObject = "(not an object)";
  auto root = json::parseView(data);
  if (!root) return std::string(kNotAnObject);
  if (root->isNull()) return {};
  if (root->kind != json::Kind::Object) return std::string(kNotAnObject);
  std::vector<std::string_view> names;
  names.reserve(root->members.size());
  for (const auto& m : root->members) names.push_back(m.first);
  std::sort(names.begin(), names.end());
  // A name given twice is one member of the object.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

std::string cardErrorMessage(std::string_view terminalText) {
  static const CardErrorRow kRows[] = {
      {{"hata açıklaması bulunamadı", "reddedildi", "onaylanmadı"}, "Kart reddedildi"},
      {{"kart okuma hatası", "kart okunamadı"}, "Kart okunamadı — kartı tekrar okutun"},
      {{"zaman aşımı"}, "Kart işlemi zaman aşımına uğradı"},
      {{"iptal", "vazgeç"}, "Kart işlemi cihazda iptal edildi"},
  };
  const std::string lower = lowerForMatching(terminalText);
  for (const auto& row : kRows)
    for (auto fragment : row.any)
      if (lower.find(fragment) != std::string::npos) return std::string(row.answer);
  if (isBlank(terminalText)) return "Kart ödemesi alınamadı";
  return std::string(terminalText);
}

ErrorCode deviceStateCode(std::string_view message) {
  std::string lower = lowerForMatching(message);
  if (lower.find("ön planda değil") != std::string::npos || lower.find("satış ekranı") != std::string::npos)
    return ErrorCode::AppNotReady;
  return ErrorCode::None;
}

bool stillHeldByOldReceipt(const std::vector<wsResponse>& collected, const std::optional<wsResponse>& final) {
  if (!final || final->Status != "itemError") return false;
  if (lowerForMatching(final->Message).find("ödeme işlemi başladıktan sonra") == std::string::npos) return false;
  return std::none_of(collected.begin(), collected.end(), [](const wsResponse& m) {
    return m.Status == "itemSuccess" || m.Status == "paymentSuccess";
  });
}

std::string paidThenErrorDetail(int64_t taken, int64_t payments, std::string_view why) {
  return fmt::format("{}/{} ödeme alındı, ardından cihaz hata bildirdi: {} — ödemeyi cihazdan kontrol edin", taken,
                     payments, why);
}

}  // namespace dravon
