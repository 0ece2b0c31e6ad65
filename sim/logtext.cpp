/*
 * Makes text from outside fit for one log line, and addresses fit for a URL. Control characters,
 * line breaks and invalid bytes become escapes, while other UTF-8 passes unchanged.
 */
#include <fmt/format.h>

#include "common/text.hpp"
#include "sim/impl.hpp"

namespace dravon::sim {

std::string logText(std::string_view s, std::size_t max) {
  std::string out;
  std::size_t i = 0;
  // The limit is tested before each character, so the last one may overshoot it: with max 10 and 9
  // bytes written, a newline still adds its four-byte escape.
  while (i < s.size() && out.size() < max) {
    char32_t cp = 0;
    const std::size_t n = text::decodeUtf8(s, i, cp);
    if (n == 0) {  // an invalid byte
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
    } else if (cp < 0x20 || cp == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
      i += n;
    } else if ((cp >= 0x80 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029) {
      // C1 controls and the Unicode line breaks end lines in some viewers.
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  if (i < s.size()) out += fmt::format("… ({} bytes)", s.size());
  return out;
}

std::string urlHost(const asio::ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    return "[" + a.to_string() + "]";
  }
  return a.to_string();
}

}  // namespace dravon::sim
