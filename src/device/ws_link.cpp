#include "device/ws_link.hpp"

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "common/text.hpp"
#include "device/pinning.hpp"
#include "common/signals.hpp"
#include "net/dial.hpp"

namespace dravon::device {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

struct Target {
  std::string host;     // without brackets, for dialling
  int port = 0;
  std::string hostHeader;  // host:port, an IPv6 host in brackets
  std::string resource;    // path and query, "/" when empty
};

Result<Target> parseTarget(std::string_view url, int defaultPort) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->host().empty()) return fail(ErrorKind::Invalid, fmt::format("malformed ws or wss URL {}", text::quote(url)));
  Target t;
  t.host = u->host_address();
  t.port = u->has_port() ? static_cast<int>(u->port_number()) : defaultPort;
  t.hostHeader = fmt::format("{}:{}", u->host(), t.port);
  t.resource = std::string(u->encoded_resource());
  if (t.resource.empty()) t.resource = "/";
  return t;
}

Error dialError(const Target& t, const error_code& ec) {
  std::string where = fmt::format("dial tcp {}", t.hostHeader);
  if (ec == asio::error::timed_out || ec == beast::error::timeout)
    return Error(ErrorKind::Timeout, where + ": i/o timeout");
  if (ec == asio::error::connection_refused) return Error(ErrorKind::Refused, where + ": connect: connection refused");
  return Error(where + ": " + text::toLowerAscii(ec.message()));
}

Error handshakeError(std::string_view layer, const error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out)
    return Error(ErrorKind::Timeout, fmt::format("{}: i/o timeout", layer));
  if (ec == asio::error::connection_reset || ec == asio::error::eof || ec == beast::http::error::end_of_stream)
    return Error(ErrorKind::Closed, fmt::format("{}: {}", layer, text::toLowerAscii(ec.message())));
  return Error(fmt::format("{}: {}", layer, text::toLowerAscii(ec.message())));
}

std::string closeName(uint16_t code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    default: return "";
  }
}

// "websocket: close 1009 (message too big)", the way WebSocket clients name a close.
std::string closeText(uint16_t code) {
  std::string name = closeName(code);
  return name.empty() ? fmt::format("websocket: close {}", code) : fmt::format("websocket: close {} ({})", code, name);
}

// The close code the bridge sends when the terminal breaks the protocol
// (Beast sends it, then tears the link down); 0 for other errors.
uint16_t closeSentFor(const error_code& ec) {
  if (ec == websocket::error::message_too_big) return 1009;
  if (ec == websocket::error::bad_frame_payload) return 1007;  // a text message that is not UTF-8
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category() && ec != websocket::error::closed)
    return 1002;
  return 0;
}

// What ended a read, in the words a WebSocket client uses for it: the
// terminal's close frame (code and reason), the close the bridge sent for a
// broken rule, or a connection that ended without a close. A terminal that
// closed half-way through a message is told apart from one that closed
// between messages.
struct ReadEnd {
  Error error;
  uint16_t code = 0;  // the close code that ended the link; 1006 without a close frame; 0 for other errors
};

template <class Ws>
ReadEnd readEnd(const Ws& ws, const error_code& ec, std::size_t partial) {
  std::string midMessage = partial == 0 ? std::string()
                                        : fmt::format(" in the middle of a message ({} bytes of it received)", partial);
  if (ec == websocket::error::closed) {
    const auto& r = ws.reason();
    uint16_t code = r.code == websocket::close_code::none ? 1005 : static_cast<uint16_t>(r.code);
    std::string reason = r.reason.empty() ? std::string() : ": " + std::string(r.reason.data(), r.reason.size());
    return {Error(ErrorKind::Closed, closeText(code) + reason + midMessage), code};
  }
  if (uint16_t sent = closeSentFor(ec)) {
    std::string why = sent == 1009   ? fmt::format("a message over {} bytes", kMaxTerminalMessage)
                      : sent == 1007 ? std::string("a text message that is not valid UTF-8")
                                     : text::toLowerAscii(ec.message());
    return {Error(sent == 1002 ? ErrorKind::Other : ErrorKind::Corrupt,
                  fmt::format("{} sent by the bridge: {}", closeText(sent), why)),
            sent};
  }
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == beast::http::error::end_of_stream ||
      ec == asio::ssl::error::stream_truncated)
    return {Error(ErrorKind::Closed, closeText(1006) + ": unexpected EOF" + midMessage), 1006};
  if (ec == beast::error::timeout) return {Error(ErrorKind::Timeout, "i/o timeout"), 0};
  return {Error(text::toLowerAscii(ec.message()) + midMessage), 0};
}

// The error of a failed write.
template <class Ws>
Error writeError(const Ws& ws, const error_code& ec) {
  return readEnd(ws, ec, 0).error;
}

// A stream layer whose WebSocket teardown only closes the TCP connection.
// Beast's own teardown of a TLS layer waits for the terminal's close_notify,
// which a hostile terminal may never send (or answer with more data); and
// the error of that wait would replace the reason the link ended: the
// 1009 or 1007 the bridge sent, or the terminal's own close code.
template <class Next>
class ClosingLayer : public Next {
 public:
  using Next::Next;
};

template <class Next>
void teardown(beast::role_type, ClosingLayer<Next>& s, error_code& ec) {
  beast::get_lowest_layer(s).socket().close(ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type, ClosingLayer<Next>& s, Handler&& handler) {
  error_code ec;
  beast::get_lowest_layer(s).socket().close(ec);
  asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

template <class Ws>
void readyForMessages(Ws& ws) {
  // The opening's deadline is over; reads wait as long as the link lives.
  beast::get_lowest_layer(ws).expires_never();
  // Requests and pings are small and each waits for an answer: without
  // this, a write behind an unacknowledged one waits for the peer's delayed
  // ACK (40 ms on Linux) on every operation.
  error_code ignored;
  beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  ws.read_message_max(kMaxTerminalMessage);
  ws.text(true);
}

}  // namespace

std::string displayURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::string(url);
  std::string out(u->encoded_host_and_port());
  out += std::string(u->encoded_path());
  return out;
}

// ------------------------------------------------------------ SecureLink

struct SecureLink::Impl {
  Impl(asio::any_io_executor ex, asio::ssl::context c) : tls(std::move(c)), ws(ex, tls), writeMu(ex) {}
  asio::ssl::context tls;  // must outlive the stream
  websocket::stream<ClosingLayer<beast::ssl_stream<beast::tcp_stream>>> ws;
  beast::flat_buffer readBuf;
  // A ping and a message must not interleave their frames.
  TimedLock writeMu;
  std::chrono::steady_clock::duration writeLimit = kWriteLimit;
};

namespace {
// Closes the link if it is still alive at `deadline`: a write stuck behind a
// terminal that reads nothing ends with the connection. (Not the stream's
// own expiry: the reader task waits on the same stream without a limit.)
class WriteWatchdog {
 public:
  WriteWatchdog(asio::any_io_executor ex, std::chrono::steady_clock::time_point deadline,
                std::weak_ptr<SecureLink> link)
      : timer_(ex, deadline) {
    timer_.async_wait([link](error_code ec) {
      if (auto s = link.lock(); s && !ec) s->close();
    });
  }
  ~WriteWatchdog() { timer_.cancel(); }
  WriteWatchdog(const WriteWatchdog&) = delete;
  WriteWatchdog& operator=(const WriteWatchdog&) = delete;

 private:
  asio::steady_timer timer_;
};
}  // namespace

SecureLink::SecureLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SecureLink::~SecureLink() { close(); }

asio::awaitable<Result<std::shared_ptr<SecureLink>>> SecureLink::dial(std::string url, asio::ssl::context tls,
                                                                    std::chrono::steady_clock::duration limit,
                                                                    std::chrono::steady_clock::duration writeLimit) {
  auto target = parseTarget(url, 3000);
  if (!target) co_return std::unexpected(target.error());
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto impl = std::make_unique<Impl>(co_await asio::this_coro::executor, std::move(tls));
  impl->writeLimit = writeLimit;
  auto& tcp = beast::get_lowest_layer(impl->ws);
  if (auto ec = co_await dialUntil(tcp, target->host, target->port, deadline)) co_return std::unexpected(dialError(*target, ec));

  auto& ssl = impl->ws.next_layer();
  error_code notLiteral;
  asio::ip::make_address(target->host, notLiteral);
  if (notLiteral) SSL_set_tlsext_host_name(ssl.native_handle(), target->host.c_str());
  tcp.expires_at(deadline);
  auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, nothrow);
  if (hec) {
    std::string reason = peerCheckError(ssl.native_handle());
    if (!reason.empty()) co_return fail(fmt::format("tls: {}", reason));
    co_return std::unexpected(handshakeError("tls", hec));
  }
  tcp.expires_at(deadline);
  auto [wec] = co_await impl->ws.async_handshake(target->hostHeader, target->resource, nothrow);
  if (wec) co_return std::unexpected(handshakeError("websocket", wec));
  readyForMessages(impl->ws);
  std::string id = connIdentity(ssl.native_handle());
  auto link = std::shared_ptr<SecureLink>(new SecureLink(std::move(impl)));
  link->identity_ = std::move(id);
  co_return link;
}

asio::awaitable<Result<std::string>> SecureLink::read() {
  auto& buf = impl_->readBuf;
  buf.clear();
  auto [ec, n] = co_await impl_->ws.async_read(buf, nothrow);
  if (ec) co_return std::unexpected(readEnd(impl_->ws, ec, buf.size()).error);
  co_return beast::buffers_to_string(buf.data());
}

asio::awaitable<Status> SecureLink::write(std::string text) {
  auto self = shared_from_this();
  const auto deadline = std::chrono::steady_clock::now() + impl_->writeLimit;
  if (!co_await impl_->writeMu.lock(impl_->writeLimit)) {
    close();
    co_return fail(ErrorKind::Timeout, "i/o timeout");
  }
  LockRelease held{impl_->writeMu};
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  {
    WriteWatchdog watchdog(ex, deadline, self);
    std::tie(ec, std::ignore) = co_await impl_->ws.async_write(asio::buffer(text), nothrow);
  }
  if (ec && std::chrono::steady_clock::now() >= deadline) co_return fail(ErrorKind::Timeout, "i/o timeout");
  if (ec) co_return std::unexpected(writeError(impl_->ws, ec));
  co_return Status{};
}

asio::awaitable<Status> SecureLink::ping(std::chrono::steady_clock::duration limit) {
  auto self = shared_from_this();
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (!co_await impl_->writeMu.lock(limit)) {
    close();
    co_return fail(ErrorKind::Timeout, "i/o timeout");
  }
  LockRelease held{impl_->writeMu};
  // A ping stuck behind a terminal that reads nothing ends the link.
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  {
    WriteWatchdog watchdog(ex, deadline, self);
    std::tie(ec) = co_await impl_->ws.async_ping({}, nothrow);
  }
  bool late = std::chrono::steady_clock::now() >= deadline;
  if (ec && late) co_return fail(ErrorKind::Timeout, "i/o timeout");
  if (ec) co_return std::unexpected(writeError(impl_->ws, ec));
  co_return Status{};
}

void SecureLink::close() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

// ------------------------------------------------------------ PairingLink

struct PairingLink::Impl {
  explicit Impl(asio::any_io_executor ex) : ws(ex) {}
  websocket::stream<ClosingLayer<beast::tcp_stream>> ws;
  beast::flat_buffer readBuf;
  uint16_t closeCode = 0;
  std::chrono::steady_clock::duration writeLimit = kWriteLimit;
};

PairingLink::PairingLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PairingLink::~PairingLink() { close(); }

asio::awaitable<Result<std::unique_ptr<PairingLink>>> PairingLink::dial(std::string url,
                                                                       std::chrono::steady_clock::duration limit,
                                                                       std::chrono::steady_clock::duration writeLimit) {
  auto target = parseTarget(url, 80);
  if (!target) co_return std::unexpected(target.error());
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto impl = std::make_unique<Impl>(co_await asio::this_coro::executor);
  impl->writeLimit = writeLimit;
  auto& tcp = beast::get_lowest_layer(impl->ws);
  if (auto ec = co_await dialUntil(tcp, target->host, target->port, deadline)) co_return std::unexpected(dialError(*target, ec));
  tcp.expires_at(deadline);
  auto [wec] = co_await impl->ws.async_handshake(target->hostHeader, target->resource, nothrow);
  if (wec) co_return std::unexpected(handshakeError("websocket", wec));
  readyForMessages(impl->ws);
  co_return std::unique_ptr<PairingLink>(new PairingLink(std::move(impl)));
}

asio::awaitable<Status> PairingLink::write(std::string text) {
  // Nothing reads while the pairing request is written: the stream's own
  // expiry can time the write.
  auto& tcp = beast::get_lowest_layer(impl_->ws);
  tcp.expires_after(impl_->writeLimit);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text), nothrow);
  tcp.expires_never();
  if (ec) co_return std::unexpected(writeError(impl_->ws, ec));
  co_return Status{};
}

asio::awaitable<Result<std::string>> PairingLink::read(std::chrono::steady_clock::duration wait) {
  auto& tcp = beast::get_lowest_layer(impl_->ws);
  tcp.expires_after(wait);
  impl_->readBuf.clear();
  auto [ec, n] = co_await impl_->ws.async_read(impl_->readBuf, nothrow);
  tcp.expires_never();
  if (ec) {
    auto end = readEnd(impl_->ws, ec, impl_->readBuf.size());
    impl_->closeCode = end.code;
    co_return std::unexpected(end.error);
  }
  co_return beast::buffers_to_string(impl_->readBuf.data());
}

uint16_t PairingLink::closeCode() const { return impl_->closeCode; }

void PairingLink::close() {
  error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

}  // namespace dravon::device
