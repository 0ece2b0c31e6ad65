#include "net/dial.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravon {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

asio::awaitable<error_code> dialUntil(boost::beast::tcp_stream& stream, std::string_view host, int port,
                                      std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  if (port < 0 || port > 65535) co_return asio::error::make_error_code(asio::error::invalid_argument);

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto literal = asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    endpoints.emplace_back(literal, static_cast<unsigned short>(port));
  } else {
    // The resolver and the timer that cancels it are shared with the timer's
    // handler, which may run after this frame has moved on.
    auto resolver = std::make_shared<tcp::resolver>(ex);
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    timer->async_wait([resolver](error_code e) {
      if (!e) resolver->cancel();
    });
    auto [rec, results] = co_await resolver->async_resolve(std::string(host), std::to_string(port),
                                                           asio::as_tuple(asio::use_awaitable));
    timer->cancel();
    // A lookup the timer cancelled is a time-out, not an abort.
    if (std::chrono::steady_clock::now() >= deadline) co_return asio::error::make_error_code(asio::error::timed_out);
    if (rec) co_return rec;
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty()) co_return asio::error::make_error_code(asio::error::host_not_found);
  }

  stream.expires_at(deadline);
  auto [cec, ep] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec == boost::beast::error::timeout) co_return asio::error::make_error_code(asio::error::timed_out);
  co_return cec;
}

}  // namespace dravon
