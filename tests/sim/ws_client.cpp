/*
 * Drives an asynchronous Beast WebSocket from blocking calls on the caller's own thread. Each
 * operation goes through runOp, which starts it and has runUntil turn the event loop until its
 * handler has fired. Once open has finished the handshakes, armRead keeps a read pending, so
 * messages that arrive during a send or ping land in the inbox too. Handlers run only while one of
 * these calls turns the loop, so the shared state needs no lock.
 */
#include "ws_client.hpp"

#include <deque>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/x509.h>

namespace dravon::sim::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainWS = websocket::stream<beast::tcp_stream>;
using SecureWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Limit for each single operation, not for a whole open: a secure one has three steps and may take
// up to 15 s.
constexpr milliseconds kStepTimeout{5000};

// Exactly one of plainWs and secureWs is set, by the factory that builds the Impl. The loop and
// the TLS context are declared first so that they outlive the streams using them.
struct WsClient::Impl {
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  std::unique_ptr<PlainWS> plainWs;
  std::unique_ptr<SecureWS> secureWs;
  beast::flat_buffer buf;
  std::deque<std::string> inbox;
  bool over = false;
  beast::error_code endEc;

  template <class F>
  void withWs(F&& f) {
    if (plainWs) {
      f(*plainWs);
    } else {
      f(*secureWs);
    }
  }

  // Runs the loop until done() or the time is up; false on time-out.
  bool runUntil(const std::function<bool()>& done, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // The loop stops once it runs out of work, as after a finished connect, and then runs
      // nothing until restarted.
      if (io.stopped()) io.restart();
      // At most one handler runs per turn, so done() is tested after each. A stopped loop that ran
      // nothing has no work left to wait for.
      if (io.run_one_for(deadline - now) == 0 && io.stopped() && !done()) return done();
    }
    return true;
  }

  // One operation to its end; its error, or timed_out.
  template <class Start>
  beast::error_code runOp(Start&& start) {
    bool finished = false;
    beast::error_code result;
    start([&](beast::error_code ec, auto&&...) {
      finished = true;
      result = ec;
    });
    if (!runUntil([&] { return finished; }, kStepTimeout)) return asio::error::timed_out;
    return result;
  }

  void armRead() {
    withWs([this](auto& ws) {
      ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
        // No new read is started after an error, so over and endEc keep these values.
        if (ec) {
          over = true;
          endEc = ec;
          return;
        }
        inbox.push_back(beast::buffers_to_string(buf.data()));
        // The next read appends to the buffer, so without this it would deliver both messages as
        // one.
        buf.consume(buf.size());
        armRead();
      });
    });
  }

  template <class WS>
  std::string open(WS& ws, uint16_t port, const std::string& path) {
    auto ec = runOp([&](auto h) {
      beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), h);
    });
    if (ec) return "connect: " + ec.message();
    if constexpr (std::is_same_v<WS, SecureWS>) {
      ec = runOp([&](auto h) { ws.next_layer().async_handshake(asio::ssl::stream_base::client, h); });
      if (ec) return "TLS: " + ec.message();
    }
    ec = runOp([&](auto h) { ws.async_handshake("127.0.0.1:" + std::to_string(port), path, h); });
    if (ec) return "WebSocket: " + ec.message();
    armRead();
    return {};
  }

  X509* peer() const {
    // The get1 call adds a reference, so the caller owns the result and must free it.
    return secureWs ? SSL_get1_peer_certificate(const_cast<SecureWS&>(*secureWs).next_layer().native_handle())
                    : nullptr;
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
  impl_->withWs([](auto& ws) {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  });
}

std::unique_ptr<WsClient> WsClient::plain(uint16_t port, const std::string& path, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->plainWs = std::make_unique<PlainWS>(impl->io);
  std::string err = impl->open(*impl->plainWs, port, path);
  if (error) *error = err;
  if (!err.empty()) return nullptr;
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

std::unique_ptr<WsClient> WsClient::secure(uint16_t port, const std::string& rootPEM, const std::string& path,
                                           std::string* error) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  impl->ssl.add_certificate_authority(asio::buffer(rootPEM), ec);
  // Set before the stream is made, because an SSL object copies its verify mode from the context
  // at creation.
  impl->ssl.set_verify_mode(asio::ssl::verify_peer);
  impl->secureWs = std::make_unique<SecureWS>(impl->io, impl->ssl);
  std::string err = ec ? "root PEM: " + ec.message() : impl->open(*impl->secureWs, port, path);
  if (error) *error = err;
  if (!err.empty()) return nullptr;
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

bool WsClient::send(const std::string& text, bool binary) {
  beast::error_code ec;
  impl_->withWs([&](auto& ws) {
    ws.binary(binary);
    ec = impl_->runOp([&](auto h) { ws.async_write(asio::buffer(text), h); });
  });
  return !ec;
}

// True means the ping was written; the pong is not waited for.
bool WsClient::ping() {
  beast::error_code ec;
  impl_->withWs([&](auto& ws) { ec = impl_->runOp([&](auto h) { ws.async_ping({}, h); }); });
  return !ec;
}

std::optional<std::string> WsClient::next(milliseconds timeout) {
  // The result is ignored because the inbox decides: messages queued before the end still come out
  // after it. A zero timeout returns only what is already queued.
  impl_->runUntil([&] { return !impl_->inbox.empty() || impl_->over; }, timeout);
  if (impl_->inbox.empty()) return std::nullopt;
  std::string m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

bool WsClient::ended(milliseconds timeout) {
  return impl_->runUntil([&] { return impl_->over; }, timeout);
}

int WsClient::closeCode() const {
  // A cut link, or one that has not ended yet, gives 0.
  if (impl_->endEc != websocket::error::closed) return 0;
  int code = 0;
  const_cast<Impl&>(*impl_).withWs([&](auto& ws) { code = ws.reason().code; });
  return code;
}

std::string WsClient::peerCN() const {
  X509* x = impl_->peer();
  if (!x) return {};
  char buf[256] = {};
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  X509_free(x);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string WsClient::peerKeyDER() const {
  X509* x = impl_->peer();
  if (!x) return {};
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output, which is freed below. The key is borrowed from x,
  // so x is freed only afterwards.
  int len = i2d_PUBKEY(X509_get0_pubkey(x), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len > 0 ? len : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

}  // namespace dravon::sim::testing
