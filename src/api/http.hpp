#pragma once
// A small HTTP/1.1 server on Boost.Beast: one coroutine per connection on the
// caller's event loop, keep-alive, buffered answers, and streamed (chunked)
// answers for handlers that flush.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/http_arena.hpp"
#include "common/error.hpp"

namespace dravon::http {

// The header fields of a request and of its answer, kept in the
// connection's arena while the request is served (see http_arena.hpp).
using Fields = boost::beast::http::basic_fields<FieldAllocator<char>>;
// A request as the server reads it: what a Gate sees (the header, with the
// body still empty) and what a handler gets.
using RequestMessage = boost::beast::http::request<boost::beast::http::string_body, Fields>;

struct Request {
  RequestMessage msg;
  std::string path;  // decoded path, without the query
  boost::asio::ip::tcp::endpoint peer;
  // When its header had arrived whole: what it waited for its turn after
  // that counts in its time.
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();

  std::string_view method() const { return msg.method_string(); }
  // First value of a header; empty when absent.
  std::string_view header(boost::beast::http::field f) const;
  const std::string& body() const { return msg.body(); }
};

class Connection;

// What a handler writes its answer to. Until the first flush the answer is
// buffered and sent whole (with Content-Length); a flush sends the header
// and switches to a chunked stream.
class ResponseWriter {
 public:
  // `fields` is where the answer's header fields live (the heap by default).
  explicit ResponseWriter(std::shared_ptr<Connection> conn, FieldAllocator<char> fields = {})
      : conn_(std::move(conn)), fields_(fields) {}
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  Fields& header() { return fields_; }
  // Records the status; only the first call counts.
  void writeHeader(int status);
  void write(std::string_view bytes);
  // The buffer write() appends to, for a body produced in place (a JSON
  // answer encoded straight into it, without a string of its own). Taking
  // it counts as a write; what is appended is sent like write()'s bytes.
  std::string& bodyBuffer() {
    headerWritten_ = true;
    return body_;
  }
  // Sends what is buffered now. False when the client is gone.
  boost::asio::awaitable<bool> flush();
  // Completes when the client closes its side (meaningful once streaming).
  boost::asio::awaitable<void> clientGone();
  bool gone() const;

  int status() const { return status_; }
  // Marks the answer as a report that nothing has changed (an outcome still
  // undecided): the request log may sum it up with others like it.
  void markRoutine() { routine_ = true; }
  bool routine() const { return routine_; }
  // Marks the answer as an operation's failure with this error code (a
  // text of the code table, which outlives every answer), for /metrics.
  void markFailure(std::string_view code) {
    failed_ = true;
    failureCode_ = code;
  }
  bool failed() const { return failed_; }
  std::string_view failureCode() const { return failureCode_; }

 private:
  friend class Connection;
  std::shared_ptr<Connection> conn_;
  Fields fields_;
  std::string body_;
  int status_ = 200;
  bool headerWritten_ = false;
  bool streaming_ = false;
  unsigned version_ = 11;  // of the request: a 1.0 client gets no chunks
  bool head_ = false;      // a HEAD request: headers only, and a stream ends after them
  bool routine_ = false;
  bool failed_ = false;
  std::string_view failureCode_;
};

// What answers a request: a plain function of the writer and the request.
using HandlerFunc = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

// What the server may do with a request of which only the header has been
// read. A request that will be refused anyway (unknown path, no key, wrong
// method) must not make the server buffer its body, and a connection that
// never presented the key must not be held open for long.
struct Admission {
  bool readBody = true;       // false: answered from the header alone; an unread body closes the connection
  bool keyPresented = false;  // the request carried the valid key
  // The request waits for its turn among others like it before it is
  // served (http_turns.hpp): polls, and anything refused, go after the
  // steps of the work a client is waiting for.
  bool waitsTurn = false;
};
// Sees the header only (the body is empty) and the decoded path.
using Gate = std::function<Admission(const RequestMessage& head, std::string_view path)>;

// How the server answers a request that its gate admitted but that it then
// refuses itself (a body over the limit, a malformed body): the API answers
// in its error envelope, like its own refusals. Without one the answer is
// plain text.
using Refusal = std::function<void(ResponseWriter& w, int status, std::string_view message)>;

// Told of what the server refused itself, before any handler (a header or
// body over its limit, a malformed request, a stranger closed to make room
// for others), for the request log. `method` and `path` are the client's
// bytes, empty when the request never got that far; status 0 for a close.
using RefusalNote = std::function<void(const boost::asio::ip::tcp::endpoint& peer, int status,
                                       std::string_view method, std::string_view path, std::string_view why)>;

// A handler, its gate and its refusal. Without a gate every body is read and
// no connection counts as having presented the key.
struct Service {
  Service(HandlerFunc h, Gate g = {}, Refusal r = {}, RefusalNote n = {})
      : handle(std::move(h)), admit(std::move(g)), refuse(std::move(r)), noteRefusal(std::move(n)) {}
  HandlerFunc handle;
  Gate admit;
  Refusal refuse;
  RefusalNote noteRefusal;
};

// The server's bounds on what a client may hold (the README's table "What a
// client may hold"). The header and body sizes are the classic server
// defaults (1 MiB of header plus slack; bodies far beyond any sale).
//
// A connection that never presented the key is a stranger: its waits are
// short, it counts against a bound on such connections and on the request
// memory they hold together, and at either bound the oldest stranger is
// closed to make room (never a connection that presented the key, so the
// proxy always gets in). A connection that presented the key may idle between
// requests without limit, because the proxy's pooled connections rely on it.
struct Limits {
  using duration = std::chrono::steady_clock::duration;
  size_t headerBytes = (1u << 20) + 4096;
  size_t bodyBytes = 8u << 20;
  // Waits for a request. Both run on the clock, whatever arrives meanwhile
  // (empty lines before a request do not restart them).
  duration firstRequest = std::chrono::seconds(10);  // connect to the first byte of a request
  duration keylessIdle = std::chrono::seconds(10);   // end of an answer to the next request, no key yet
  duration header = std::chrono::seconds(10);        // first byte to the whole header
  duration body = std::chrono::seconds(60);          // end of the header to the whole body
  // Each write of an answer (a whole answer, or one piece of a stream). A
  // client that does not read is dropped, and its connection reset so that
  // the kernel frees what it buffered.
  duration keylessWrite = std::chrono::seconds(10);
  duration keyedWrite = std::chrono::seconds(60);
  // The kernel's send and receive buffer of each connection (each way). A
  // stranger's are small, so that one that sends requests and never reads
  // the answers fills them soon and meets the write deadline (the kernel
  // would otherwise grow them to megabytes, and keep answering for minutes).
  size_t keylessSocketBuffer = 64u << 10;
  size_t keyedSocketBuffer = 1u << 20;
  duration lingerClose = std::chrono::seconds(2);  // draining an unread body
  // Connections that have not presented the key, and the request memory
  // (buffered bytes and parsed headers) they hold together.
  size_t keylessConnections = 256;
  size_t keylessMemory = 64u << 20;
};

class Server {
 public:
  Server(boost::asio::any_io_executor ex, Service service, Limits limits = {});
  ~Server();
  // Binds "host:port" ("" host: every interface, IPv6 and IPv4). Errors are
  // worded like "listen tcp :9096: bind: address already in use".
  Status listen(std::string_view host, uint16_t port);
  uint16_t port() const;
  // Accepts connections until the listener fails; `onError` gets the reason
  // (never called for a normal stop()).
  void start(std::function<void(const Error&)> onError);
  void stop();
  // Requests waiting for their turn now (http_turns.hpp).
  std::size_t waitingForTurn() const;
  // Test seam: runs before each accepted connection starts; what it throws
  // stands for a start that failed.
  void beforeConnectionStart(std::function<void()> fn);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// "host:port" of an endpoint, IPv6 in brackets, IPv4-mapped shown as IPv4.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);
// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool isLoopback(const boost::asio::ip::address& a);
// True when a Host header value names this computer: "localhost", a
// loopback address literal ("127.0.0.1", "[::1]"), with or without a port.
bool isLoopbackHost(std::string_view host);
// The decoded path of a request target (origin or absolute form, query and
// fragment dropped, "/" when empty), or nothing when the target cannot be
// one. The query is not looked at: clients send all kinds of bytes there.
std::optional<std::string> targetPath(std::string_view target);

}  // namespace dravon::http
