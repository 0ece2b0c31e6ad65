#include "windows/probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "common/json.hpp"

namespace dravon::tray {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The bridge's version answer is a few dozen bytes; anything near this is
// not the bridge.
constexpr uint64_t kBodyLimit = 64 * 1024;

asio::awaitable<std::optional<std::string>> fetchVersion(int port, std::string key,
                                                         std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  // One deadline for connect, request and answer.
  stream.expires_after(timeout);
  auto tuple = asio::as_tuple(asio::use_awaitable);
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  if (auto [ec] = co_await stream.async_connect(ep, tuple); ec) co_return std::nullopt;

  http::request<http::empty_body> req{http::verb::get, "/api/version", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!key.empty()) req.set(http::field::authorization, "Bearer " + key);
  if (auto [ec, n] = co_await http::async_write(stream, req, tuple); ec) co_return std::nullopt;

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  if (auto [ec, n] = co_await http::async_read(stream, buf, parser, tuple); ec) co_return std::nullopt;
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);

  const auto& res = parser.get();
  if (res.result() != http::status::ok) co_return std::nullopt;
  auto doc = json::parse(res.body());
  if (!doc || doc->root().kind != json::Kind::Object) co_return std::nullopt;
  const json::Node* version = doc->root().find("version");
  // Missing or null reads as no version; any other kind does not decode as
  // the version answer.
  if (!version || version->kind == json::Kind::Null) co_return std::string();
  if (version->kind != json::Kind::String) co_return std::nullopt;
  co_return version->str;
}

}  // namespace

std::optional<std::string> probeSidecar(int port, const std::string& key, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return std::nullopt;
  asio::io_context io;
  auto result = asio::co_spawn(io, fetchVersion(port, key, timeout), asio::use_future);
  io.run();
  return result.get();
}

}  // namespace dravon::tray
