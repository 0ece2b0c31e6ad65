#include "api/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace dravon::http {
namespace beast = boost::beast;
namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::string_view Request::header(bhttp::field f) const {
  auto it = msg.find(f);
  if (it == msg.end()) return {};
  return {it->value().data(), it->value().size()};
}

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

// ------------------------------------------------------------ Connection

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket s, std::shared_ptr<const Handler> h, Limits lim)
      : stream_(std::move(s)), handler_(std::move(h)), limits_(lim), goneTimer_(stream_.get_executor()) {
    goneTimer_.expires_at(std::chrono::steady_clock::time_point::max());
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    beast::error_code ec;
    tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
      parser.body_limit(limits_.bodyBytes);
      auto [rec, rn] = co_await bhttp::async_read_header(stream_, buf_, parser, nothrow);
      if (!rec) {
        if (parser.get()[bhttp::field::expect] == "100-continue" && parser.get().version() >= 11) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(kContinue), nothrow);
          if (wec) break;
        }
        if (!parser.is_done()) std::tie(rec, rn) = co_await bhttp::async_read(stream_, buf_, parser, nothrow);
      }
      if (rec) {
        co_await answerBadRequest(rec);
        break;
      }
      Request req;
      req.msg = parser.release();
      req.peer = peer;
      bool keepAlive = req.msg.keep_alive();
      std::string_view target(req.msg.target().data(), req.msg.target().size());
      if (target == "*") {
        // "OPTIONS *" asks about the server itself; nothing else may use "*".
        if (req.msg.method() != bhttp::verb::options) {
          co_await sendPlain(400, "400 Bad Request", false);
          break;
        }
        bhttp::response<bhttp::empty_body> res{bhttp::status::ok, req.msg.version()};
        res.content_length(0);
        res.keep_alive(keepAlive);
        auto [wec, wn] = co_await bhttp::async_write(stream_, res, nothrow);
        if (wec || !keepAlive) break;
        continue;
      }
      // Origin form ("/path?q") as a rule; the absolute form
      // ("http://host/path") is accepted too, as HTTP/1.1 requires.
      auto origin = boost::urls::parse_origin_form(target);
      if (origin) {
        req.path = std::string(origin->path());
      } else if (auto abs = boost::urls::parse_absolute_uri(target)) {
        req.path = std::string(abs->path());
      } else {
        co_await sendPlain(400, "400 Bad Request", false);
        break;
      }
      if (req.path.empty()) req.path = "/";

      ResponseWriter w(self);
      w.version_ = req.msg.version();
      w.head_ = req.msg.method() == bhttp::verb::head;
      bool crashed = false;
      try {
        co_await (*handler_)(w, req);
      } catch (const std::exception& e) {
        // A failing handler costs its own request, never the server.
        logf("[ERROR] handler for {} {} failed: {}", req.method(), req.path, e.what());
        crashed = true;
      }
      if (crashed) {
        if (!w.streaming_) co_await sendPlain(500, "500 Internal Server Error", false);
        break;
      }
      bool ok = co_await finish(w, keepAlive, req.msg.version());
      if (!ok || !keepAlive || w.streaming_) break;
    }
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
    markGone();
  }

  // Sends the buffered answer (or ends the chunked stream). False when the
  // connection cannot be used further.
  asio::awaitable<bool> finish(ResponseWriter& w, bool keepAlive, unsigned version) {
    if (w.streaming_) {
      if (gone_) co_return false;
      if (!co_await writeStreamed(w, w.body_)) co_return false;
      w.body_.clear();
      if (w.version_ < 11) co_return true;  // the close ends a 1.0 stream
      auto [ec, n] = co_await asio::async_write(stream_, bhttp::make_chunk_last(), nothrow);
      co_return !ec;
    }
    if (w.head_) {
      // The length the body would have, without the body.
      bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(w.status_), version};
      for (const auto& f : w.fields_) res.insert(f.name_string(), f.value());
      res.content_length(w.body_.size());
      res.keep_alive(keepAlive);
      auto [ec, n] = co_await bhttp::async_write(stream_, res, nothrow);
      co_return !ec;
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(w.status_), version};
    for (const auto& f : w.fields_) res.insert(f.name_string(), f.value());
    res.body() = std::move(w.body_);
    res.keep_alive(keepAlive);
    res.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(stream_, res, nothrow);
    co_return !ec;
  }

  // Writes part of a streamed body: a chunk, or the bare bytes for a 1.0
  // client (which cannot read chunks; its stream ends with the connection).
  asio::awaitable<bool> writeStreamed(ResponseWriter& w, const std::string& bytes) {
    if (bytes.empty() || w.head_) co_return true;
    boost::system::error_code ec;
    if (w.version_ < 11)
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(bytes), nothrow);
    else
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(bytes)), nothrow);
    co_return !ec;
  }

  asio::awaitable<bool> flush(ResponseWriter& w) {
    if (gone_) co_return false;
    if (!w.streaming_) {
      w.streaming_ = true;
      bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(w.status_), w.version_ < 11 ? 10u : 11u};
      for (const auto& f : w.fields_) res.insert(f.name_string(), f.value());
      if (w.version_ < 11)
        res.keep_alive(false);
      else
        res.chunked(true);
      bhttp::response_serializer<bhttp::empty_body> sr{res};
      auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, nothrow);
      if (ec) {
        markGone();
        co_return false;
      }
      startGoneWatch();
    }
    if (!w.body_.empty()) {
      std::string chunk = std::move(w.body_);
      w.body_.clear();
      if (!co_await writeStreamed(w, chunk)) {
        markGone();
        co_return false;
      }
    }
    co_return true;
  }

  asio::awaitable<void> waitGone() {
    if (gone_) co_return;
    auto [ec] = co_await goneTimer_.async_wait(nothrow);
  }

  bool gone() const { return gone_; }

 private:
  // While a stream is open the client sends nothing more; a read that ends
  // means it went away (the stream's connection is closed afterwards anyway).
  void startGoneWatch() {
    auto self = shared_from_this();
    asio::co_spawn(
        stream_.get_executor(),
        [self]() -> asio::awaitable<void> {
          char scratch[512];
          for (;;) {
            auto [ec, n] = co_await self->stream_.socket().async_read_some(asio::buffer(scratch), nothrow);
            if (ec || self->gone_) break;
          }
          self->markGone();
        },
        asio::detached);
  }

  void markGone() {
    gone_ = true;
    goneTimer_.cancel();
  }

  asio::awaitable<void> answerBadRequest(beast::error_code ec) {
    // Connection-level failures (closed, reset) get no answer.
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted || ec == asio::error::broken_pipe)
      co_return;
    if (ec == bhttp::error::header_limit) {
      co_await sendPlain(431, "431 Request Header Fields Too Large", false);
    } else if (ec == bhttp::error::body_limit) {
      co_await sendPlain(413, "413 Request Entity Too Large", false);
    } else {
      co_await sendPlain(400, "400 Bad Request", false);
    }
  }

  asio::awaitable<void> sendPlain(int status, std::string_view body, bool keepAlive) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(keepAlive);
    res.body() = std::string(body);
    res.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(stream_, res, nothrow);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::shared_ptr<const Handler> handler_;
  Limits limits_;
  asio::steady_timer goneTimer_;
  bool gone_ = false;
};

void ResponseWriter::writeHeader(int status) {
  if (headerWritten_) return;
  headerWritten_ = true;
  status_ = status;
}

void ResponseWriter::write(std::string_view bytes) {
  headerWritten_ = true;
  body_.append(bytes);
}

asio::awaitable<bool> ResponseWriter::flush() {
  headerWritten_ = true;
  co_return co_await conn_->flush(*this);
}

asio::awaitable<void> ResponseWriter::clientGone() { co_await conn_->waitGone(); }

bool ResponseWriter::gone() const { return conn_->gone(); }

// ------------------------------------------------------------ Server

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor ex, Handler h, Limits l)
      : ex(ex), acceptor(ex), handler(std::make_shared<const Handler>(std::move(h))), limits(l) {}
  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  std::shared_ptr<const Handler> handler;
  Limits limits;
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
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
            ec.value() == ENFILE) {
          delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
          backoff.expires_after(delay);
          co_await backoff.async_wait(nothrow);
          continue;
        }
        if (onError) onError(Error(fmt::format("accept tcp: {}", ec.message())));
        co_return;
      }
      delay = std::chrono::milliseconds(0);
      beast::error_code ig;
      sock.set_option(tcp::no_delay(true), ig);
      auto conn = std::make_shared<Connection>(std::move(sock), handler, limits);
      asio::co_spawn(ex, conn->run(), asio::detached);
    }
  }
};

Server::Server(asio::any_io_executor ex, Handler handler, Limits limits)
    : impl_(std::make_shared<Impl>(ex, std::move(handler), limits)) {}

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
    std::string msg = ec.message();
    for (auto& c : msg) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return fmt::format("listen tcp {}:{}: {}: {}", host, port, op, msg);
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
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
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
  return {};
}

uint16_t Server::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Server::start(std::function<void(const Error&)> onError) {
  asio::co_spawn(impl_->ex, impl_->acceptLoop(std::move(onError)), asio::detached);
}

void Server::stop() {
  if (!impl_) return;
  impl_->stopped = true;
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace dravon::http
