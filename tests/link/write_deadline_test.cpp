// A terminal that stops reading: every write to it ends by its deadline, so
// that an operation cannot hold the terminal (and the operation slot) until
// some later read gives up.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "device/pinning.hpp"
#include "device/ws_link.hpp"
#include "support/tls_fixtures.hpp"

using namespace dravon;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Accepts one connection on loopback, completes the opening (TLS and the
// WebSocket upgrade, or the upgrade alone), and then never reads again.
// Its receive buffer is small, so the bridge's writes back up soon.
class DeafTerminal {
 public:
  explicit DeafTerminal(bool secure) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    th_ = std::thread([this, secure] { secure ? serveSecure() : servePlain(); });
  }
  ~DeafTerminal() {
    done_.set_value();
    th_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serveSecure() {
    const auto& leaf = dravon::testing::certs().leaf;
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.use_certificate_chain(asio::buffer(leaf.chainPEM));
    ctx.use_private_key(asio::buffer(leaf.keyPEM), asio::ssl::context::pem);
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io_, ctx);
    acceptor_.accept(beast::get_lowest_layer(ws).socket());
    ws.next_layer().handshake(asio::ssl::stream_base::server);
    ws.accept();
    done_.get_future().wait();
  }
  void servePlain() {
    beast::websocket::stream<beast::tcp_stream> ws(io_);
    acceptor_.accept(beast::get_lowest_layer(ws).socket());
    ws.accept();
    done_.get_future().wait();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::promise<void> done_;
  std::thread th_;
};

// Writes messages of 1 MiB until one fails (at most 256 of them, far more
// than the kernel's buffers hold); returns the error of the failed one.
template <class Link>
asio::awaitable<std::optional<Error>> writeUntilStuck(Link& link) {
  const std::string message(1u << 20, 'x');
  for (int i = 0; i < 256; ++i)
    if (auto st = co_await link.write(message); !st) co_return st.error();
  co_return std::nullopt;
}

asio::awaitable<std::optional<Error>> stuckSecure(uint16_t port) {
  auto tls = dravon::tlsConfigFromPEM(dravon::testing::certs().root.certPEM);
  if (!tls) co_return tls.error();
  auto link = co_await device::SecureLink::dial("wss://127.0.0.1:" + std::to_string(port) + "/", std::move(*tls), 3s,
                                                300ms);
  if (!link) co_return link.error();
  co_return co_await writeUntilStuck(**link);
}

asio::awaitable<std::optional<Error>> stuckPairing(uint16_t port) {
  auto link = co_await device::PairingLink::dial("ws://127.0.0.1:" + std::to_string(port) + "/orders", 3s, 300ms);
  if (!link) co_return link.error();
  co_return co_await writeUntilStuck(**link);
}

}  // namespace

TEST(TerminalLink, AWriteToATerminalThatStopsReadingEndsByItsDeadline) {
  struct Case {
    const char* name;
    bool secure;
  } cases[] = {{"the operating link (wss)", true}, {"the pairing link (ws)", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeafTerminal terminal(c.secure);
    asio::io_context io;
    auto result = asio::co_spawn(io, c.secure ? stuckSecure(terminal.port()) : stuckPairing(terminal.port()),
                                 asio::use_future);
    std::thread th([&] { io.run(); });
    // A write without a deadline would wait here for as long as the
    // terminal lives; this guard only keeps a broken build from hanging.
    bool ended = result.wait_for(60s) == std::future_status::ready;
    if (!ended) io.stop();
    th.join();
    ASSERT_TRUE(ended) << "a write to a terminal that stopped reading did not end";
    auto err = result.get();
    ASSERT_TRUE(err) << "every write went through: the terminal read after all";
    EXPECT_EQ(err->kind(), ErrorKind::Timeout) << err->text();
    EXPECT_EQ(err->text(), "i/o timeout");
  }
}
