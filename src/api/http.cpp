// The server: the listener and its accept loop. Each connection is served by
// http_connection.cpp; the names of a request are in http_target.cpp.
#include "api/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "api/http_connection.hpp"
#include "api/http_os.hpp"
#include "api/http_strangers.hpp"
#include "common/text.hpp"
#include "logging/log.hpp"

namespace dravon::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor ex, Service s, Limits l)
      : ex(ex),
        acceptor(ex),
        service(std::make_shared<const Service>(std::move(s))),
        limits(l),
        strangers(std::make_shared<Strangers>(l.keylessConnections, l.keylessMemory)),
        turns(std::make_shared<Turns>(ex)) {}
  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  std::shared_ptr<const Service> service;
  Limits limits;
  std::shared_ptr<Strangers> strangers;
  std::shared_ptr<Turns> turns;
  std::function<void()> beforeStart;  // test seam: what a failing start would throw
  bool stopped = false;

  asio::awaitable<void> acceptLoop(std::function<void(const Error&)> onError) {
    auto self = shared_from_this();
    asio::steady_timer backoff(ex);
    std::chrono::milliseconds delay{0};
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(nothrow);
      if (stopped) co_return;
      if (ec) {
        // Running out of descriptors or memory is temporary: wait and retry,
        // as a server that must not go down for a burst of connections.
        if (acceptMayRecover(ec)) {
          if (delay.count() == 0) logf("Warning: accept tcp: {}; waiting to accept again", text::toLowerAscii(ec.message()));
          delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
          backoff.expires_after(delay);
          co_await backoff.async_wait(nothrow);
          continue;
        }
        if (onError) onError(Error(fmt::format("accept tcp: {}", ec.message())));
        co_return;
      }
      delay = std::chrono::milliseconds(0);
      startConnection(std::move(sock));
      // A few more of those queued are taken at once. One connection per
      // turn of the event loop left a client that connected behind a flood
      // waiting for seconds in the kernel's queue; taken a few at a time,
      // the flood's connections close each other (the oldest stranger makes
      // room) before they cost anything. Few enough that a new connection
      // lives for many turns (its first reads) before a flood could make it
      // the oldest stranger.
      for (size_t more = 1; more < acceptBatch(); ++more) {
        tcp::socket next(ex);
        beast::error_code nec;
        acceptor.accept(next, nec);  // the acceptor does not block: "would block" when none is queued
        if (nec) break;              // a lasting error comes back from the next async_accept
        startConnection(std::move(next));
      }
    }
  }

  // A new connection lives through at least 16 turns before a flood can
  // make it the oldest stranger.
  size_t acceptBatch() const { return std::max<size_t>(1, limits.keylessConnections / 16); }

  // One connection's start failing (no memory for its buffers, a socket
  // option refused) costs that connection, never the accept loop: a loop
  // that ended here would leave the port bound and no client served again.
  void startConnection(tcp::socket sock) {
    try {
      if (beforeStart) beforeStart();
      serveConnection(std::move(sock), service, limits, strangers, turns);
    } catch (const std::exception& e) {
      logf("[HTTP] a connection could not start: {}", e.what());
    } catch (...) {
      logf("[HTTP] a connection could not start");
    }
  }
};

Server::Server(asio::any_io_executor ex, Service service, Limits limits)
    : impl_(std::make_shared<Impl>(ex, std::move(service), limits)) {}

Server::~Server() { stop(); }

Status Server::listen(std::string_view host, uint16_t port) {
  beast::error_code ec;
  tcp::endpoint ep;
  bool dual = false;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), port);
    dual = true;
  } else {
    auto addr = asio::ip::make_address(std::string(host), ec);
    if (ec) return fail(fmt::format("listen tcp {}:{}: {}", host, port, ec.message()));
    ep = tcp::endpoint(addr, port);
  }
  auto failText = [&](std::string_view op) {
    return fmt::format("listen tcp {}:{}: {}: {}", host, port, op, text::toLowerAscii(ec.message()));
  };
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec && dual) {
    // No IPv6 on this machine: every IPv4 interface instead.
    ep = tcp::endpoint(tcp::v4(), port);
    dual = false;
    ec.clear();
    acc.open(ep.protocol(), ec);
  }
  if (ec) return fail(failText("socket"));
  if (dual) acc.set_option(asio::ip::v6_only(false), ec);
  setListenerAddressUse(acc, ec);
  acc.bind(ep, ec);
  if (ec) {
    auto t = failText("bind");
    acc.close(ec);
    return fail(t);
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    auto t = failText("listen");
    acc.close(ec);
    return fail(t);
  }
  acc.non_blocking(true, ec);  // the accept loop takes queued connections without waiting
  return {};
}

uint16_t Server::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Server::start(std::function<void(const Error&)> onError) {
  auto impl = impl_;
  asio::co_spawn(impl->ex, impl->acceptLoop(onError), [impl, onError](std::exception_ptr e) {
    // The loop ends by stop(), or with onError after a failure it cannot
    // recover from. Anything else it throws is such a failure too: a bridge
    // that no longer accepts must not look alive.
    if (!e || impl->stopped) return;
    std::string why = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      why = ex.what();
    } catch (...) {
    }
    logf("[HTTP] accept loop ended: {}", why);
    if (onError) onError(Error(fmt::format("accept loop: {}", why)));
  });
}

void Server::beforeConnectionStart(std::function<void()> fn) { impl_->beforeStart = std::move(fn); }

std::size_t Server::waitingForTurn() const { return impl_->turns->waiting(); }

void Server::stop() {
  if (!impl_) return;
  impl_->stopped = true;
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace dravon::http
