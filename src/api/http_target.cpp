// The names of a request: the peer's address as text and whether it is this
// computer, the Host header's name, and the decoded path of a target.
#include <cctype>
#include <optional>
#include <string>

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "api/http.hpp"

namespace dravon::http {
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

bool isLoopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

std::optional<std::string> targetPath(std::string_view target) {
  std::string_view rest = target;
  if (!target.starts_with('/')) {
    // Absolute form, "http://host:port/path?query".
    auto sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    for (char c : target.substr(0, sep))
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    rest = target.substr(sep + 3);
    size_t authEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authEnd);
    if (authority.empty() || !boost::urls::parse_authority(authority)) return std::nullopt;
    rest = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto path = percentDecode(rest);
  if (!path) return std::nullopt;
  if (path->empty()) *path = "/";
  return path;
}

bool isLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = name.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    name = name.substr(1, close - 1);
  } else if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  if (name.size() == 9) {
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost") return true;
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(name), ec);
  return !ec && isLoopback(addr);
}

}  // namespace dravon::http
