// The names of a request: the peer's address as text and whether it is this
// computer, the Host header's name, and the decoded path of a target.
#include <cctype>
#include <optional>
#include <string>

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "api/http.hpp"
#include "common/text.hpp"

namespace dravon::http {
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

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
  auto path = text::percentDecode(rest, false);
  if (!path) return std::nullopt;
  if (path->empty()) path->push_back('/');  // (not `= "/"`: g++ 12 warns falsely on that assignment)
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
    if (text::toLowerAscii(name) == "localhost") return true;
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(name), ec);
  return !ec && isLoopback(addr);
}

}  // namespace dravon::http
