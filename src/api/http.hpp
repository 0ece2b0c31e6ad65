#pragma once
// A small HTTP/1.1 server on Boost.Beast: one coroutine per connection on the
// caller's event loop, keep-alive, buffered answers, and streamed (chunked)
// answers for handlers that flush.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/error.hpp"

namespace dravon::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct Request {
  bhttp::request<bhttp::string_body> msg;
  std::string path;  // decoded path, without the query
  tcp::endpoint peer;

  std::string_view method() const { return msg.method_string(); }
  // First value of a header; empty when absent.
  std::string_view header(bhttp::field f) const;
  const std::string& body() const { return msg.body(); }
};

class Connection;

// What a handler writes its answer to. Until the first flush the answer is
// buffered and sent whole (with Content-Length); a flush sends the header
// and switches to a chunked stream.
class ResponseWriter {
 public:
  explicit ResponseWriter(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  bhttp::fields& header() { return fields_; }
  // Records the status; only the first call counts.
  void writeHeader(int status);
  void write(std::string_view bytes);
  // Sends what is buffered now. False when the client is gone.
  asio::awaitable<bool> flush();
  // Completes when the client closes its side (meaningful once streaming).
  asio::awaitable<void> clientGone();
  bool gone() const;

  int status() const { return status_; }

 private:
  friend class Connection;
  std::shared_ptr<Connection> conn_;
  bhttp::fields fields_;
  std::string body_;
  int status_ = 200;
  bool headerWritten_ = false;
  bool streaming_ = false;
  unsigned version_ = 11;  // of the request: a 1.0 client gets no chunks
  bool head_ = false;      // a HEAD request: headers only
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

// Limits kept from the classic server defaults: 1 MiB of header (plus slack),
// and a cap on bodies so that a stray upload cannot exhaust memory.
struct Limits {
  size_t headerBytes = (1u << 20) + 4096;
  size_t bodyBytes = 8u << 20;
};

class Server {
 public:
  Server(asio::any_io_executor ex, Handler handler, Limits limits = {});
  ~Server();
  // Binds "host:port" ("" host: every interface, IPv6 and IPv4). Errors are
  // worded like "listen tcp :9096: bind: address already in use".
  Status listen(std::string_view host, uint16_t port);
  uint16_t port() const;
  // Accepts connections until the listener fails; `onError` gets the reason
  // (never called for a normal stop()).
  void start(std::function<void(const Error&)> onError);
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// "host:port" of an endpoint, IPv6 in brackets, IPv4-mapped shown as IPv4.
std::string endpointText(const tcp::endpoint& ep);
// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool isLoopback(const asio::ip::address& a);

}  // namespace dravon::http
