#include "api/http.hpp"

#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "api/http_os.hpp"
#include "logging/log.hpp"

namespace dravon::http {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace beast = boost::beast;
namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

std::string lowerCased(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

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

// ------------------------------------------------------------ parsing

namespace {

// Beast's header storage throws std::length_error for a name or value of
// 64 KiB or more, from inside the read operation, where nothing could catch
// it but the event loop itself. Such a field is refused as too large here.
class RequestParser : public bhttp::request_parser<bhttp::string_body> {
  static constexpr size_t kMaxField = 0xFFFF - 2;

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (name.size() > kMaxField || value.size() > kMaxField) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(f, name, value);
  }
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// A Transfer-Encoding that does not end in chunked leaves the body's end
// unknown, and an HTTP/1.0 peer cannot send chunks at all: reading such a
// request as if it had no body would parse the body as the next request.
bool framingIsSound(const RequestParser& p) {
  const auto& m = p.get();
  if (m.find(bhttp::field::transfer_encoding) == m.end()) return true;
  return m.version() >= 11 && p.chunked();
}

// The allocator of a connection's read buffer: small buffers from the heap,
// large ones mapped from the system (see mapBuffer).
template <class T>
struct ReadBufferAllocator {
  using value_type = T;
  static constexpr size_t kMapFrom = 64u << 10;

  ReadBufferAllocator() = default;
  template <class U>
  ReadBufferAllocator(const ReadBufferAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n * sizeof(T) < kMapFrom) return std::allocator<T>().allocate(n);
    void* p = mapBuffer(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kMapFrom)
      std::allocator<T>().deallocate(p, n);
    else
      unmapBuffer(p, n * sizeof(T));
  }
  friend bool operator==(const ReadBufferAllocator&, const ReadBufferAllocator&) { return true; }
};
using ReadBuffer = beast::basic_flat_buffer<ReadBufferAllocator<char>>;

}  // namespace

// "*" is the target of "OPTIONS *"; anything else must be a path. (Not a
// conditional inside the connection's coroutine: g++ 12 destroys class
// temporaries of a conditional there twice.)
static std::optional<std::string> requestPath(std::string_view target) {
  if (target == "*") return std::string("*");
  return targetPath(target);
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
  auto path = percentDecode(rest);
  if (!path) return std::nullopt;
  if (path->empty()) *path = "/";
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
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost") return true;
  }
  beast::error_code ec;
  auto addr = asio::ip::make_address(std::string(name), ec);
  return !ec && isLoopback(addr);
}

// ------------------------------------------------------------ strangers

using Clock = std::chrono::steady_clock;

// The connections that have not presented the key ("strangers"), oldest
// first, and the request memory they hold together. A stranger that would
// take either past its bound makes room by closing the oldest strangers: a
// flood of clients without the key crowds out only its own kind, and the
// descriptors and memory it can take stay bounded.
class Strangers {
 public:
  explicit Strangers(const Limits& l) : maxCount_(l.keylessConnections), maxBytes_(l.keylessMemory) {}

  // A new connection: a stranger until it presents the key.
  void admit(Connection& c);
  // The connection presented the key, or ended.
  void leave(Connection& c);
  // The connection now holds `bytes` of request memory.
  void hold(Connection& c, size_t bytes);

 private:
  void makeRoom(const Connection* keep);
  void closeOldest();

  size_t maxCount_, maxBytes_;
  std::list<Connection*> order_;  // oldest first
  size_t count_ = 0, held_ = 0;
  size_t closedSinceLog_ = 0;
  Clock::time_point lastLog_{};
};

// ------------------------------------------------------------ Connection

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket s, std::shared_ptr<const Service> svc, Limits lim, std::shared_ptr<Strangers> strangers)
      : stream_(std::move(s)),
        buf_(lim.headerBytes + (64u << 10)),
        service_(std::move(svc)),
        limits_(lim),
        strangers_(std::move(strangers)),
        goneTimer_(stream_.get_executor()) {
    goneTimer_.expires_at(Clock::time_point::max());
    socketBuffers(limits_.keylessSocketBuffer);
    strangers_->admit(*this);
  }
  ~Connection() { strangers_->leave(*this); }

  // One request after another until the client or an error ends the
  // connection. Every read from the client runs under a deadline, except the
  // wait for the next request of a connection that presented the key.
  asio::awaitable<void> run() {
    auto self = shared_from_this();
    beast::error_code ec;
    peer_ = stream_.socket().remote_endpoint(ec);
    bool unreadBody = false;
    // The wait for a request runs from the connection's start, then from
    // the end of each answer.
    Clock::time_point requestDue = Clock::now() + limits_.firstRequest;
    for (;;) {
      if (!co_await awaitRequestStart(requestDue)) break;
      RequestParser parser;
      parser.header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
      // The body's size is judged after the gate: a request that is refused
      // anyway is refused for that, whatever length it announces.
      parser.body_limit(boost::none);
      if (auto rec = co_await readHeader(parser)) {
        co_await answerBadRequest(rec);
        break;
      }
      std::string_view target(parser.get().target().data(), parser.get().target().size());
      std::optional<std::string> path = requestPath(target);
      if (!path || !framingIsSound(parser)) {
        co_await sendPlain(400, "400 Bad Request", false);
        break;
      }
      Admission adm = service_->admit ? service_->admit(parser.get(), *path) : Admission{};
      if (adm.keyPresented && !keyPresented_) keyShown();
      unreadBody = !parser.is_done();
      if (unreadBody && adm.readBody) {
        if (!co_await readBody(parser)) break;  // answered, or the client is gone
        unreadBody = false;
      }
      Request req;
      req.msg = parser.release();
      req.path = std::move(*path);
      req.peer = peer_;
      bool keepAlive = req.msg.keep_alive() && !unreadBody;
      if (!co_await serve(req, keepAlive)) break;
      if (!keepAlive) break;
      requestDone();
      requestDue = keyPresented_ ? Clock::time_point::max() : Clock::now() + limits_.keylessIdle;
    }
    co_await closeGracefully(unreadBody);
    markGone();
    strangers_->leave(*this);
  }

  // Sends the buffered answer (or ends the chunked stream). False when the
  // connection cannot be used further.
  asio::awaitable<bool> finish(ResponseWriter& w, bool keepAlive, unsigned version) {
    if (w.streaming_) {
      if (w.head_) co_return true;  // the header was the whole answer
      if (gone_) co_return false;
      if (!co_await writeStreamed(w, w.body_)) co_return false;
      w.body_.clear();
      if (w.version_ < 11) co_return true;  // the close ends a 1.0 stream
      co_return co_await send(asio::async_write(stream_, bhttp::make_chunk_last(), nothrow));
    }
    if (w.head_) {
      // The length the body would have, without the body.
      bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(w.status_), version};
      for (const auto& f : w.fields_) res.insert(f.name_string(), f.value());
      res.content_length(w.body_.size());
      res.keep_alive(keepAlive);
      co_return co_await send(bhttp::async_write(stream_, res, nothrow));
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(w.status_), version};
    for (const auto& f : w.fields_) res.insert(f.name_string(), f.value());
    res.body() = std::move(w.body_);
    res.keep_alive(keepAlive);
    res.prepare_payload();
    co_return co_await send(bhttp::async_write(stream_, res, nothrow));
  }

  // Writes part of a streamed body: a chunk, or the bare bytes for a 1.0
  // client (which cannot read chunks; its stream ends with the connection).
  asio::awaitable<bool> writeStreamed(ResponseWriter& w, const std::string& bytes) {
    if (bytes.empty() || w.head_) co_return true;
    if (w.version_ < 11) co_return co_await send(asio::async_write(stream_, asio::buffer(bytes), nothrow));
    co_return co_await send(asio::async_write(stream_, bhttp::make_chunk(asio::buffer(bytes)), nothrow));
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
      if (!co_await send(bhttp::async_write_header(stream_, sr, nothrow))) {
        markGone();
        co_return false;
      }
      // A HEAD request gets the stream's header and nothing more: the
      // handler is told the stream is over, and the connection goes on.
      if (w.head_) co_return false;
      startGoneWatch();
    }
    if (w.head_) co_return false;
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
    co_await goneTimer_.async_wait(nothrow);  // ends when cancelled: the client is gone
  }

  bool gone() const { return gone_; }

  // Ends a stranger to make room for others: reset, not closed, so that
  // nothing it sent or was sent stays buffered in the kernel.
  void closeForRoom() { reset(); }

 private:
  friend class Strangers;

  // Waits for the first byte of the next request, skipping the empty lines
  // a client may send after a body, until `due` (the time point max: no
  // limit). False when the client went away or the time ran out.
  asio::awaitable<bool> awaitRequestStart(Clock::time_point due) {
    for (;;) {
      dropLeadingEmptyLines();
      std::string_view held(static_cast<const char*>(buf_.data().data()), buf_.size());
      if (!held.empty() && held != "\r") co_return true;
      if (due == Clock::time_point::max())
        stream_.expires_never();
      else
        stream_.expires_at(due);
      auto room = buf_.prepare(4096);
      noteHeld();
      auto [ec, n] = co_await stream_.async_read_some(room, nothrow);
      stream_.expires_never();
      if (ec) co_return false;
      buf_.commit(n);
    }
  }

  void dropLeadingEmptyLines() {
    for (;;) {
      std::string_view held(static_cast<const char*>(buf_.data().data()), buf_.size());
      if (held.starts_with("\r\n"))
        buf_.consume(2);
      else if (held.starts_with("\n"))
        buf_.consume(1);
      else
        return;
    }
  }

  // Reads until the parser has the whole header, within the header's time.
  // Beast's own loop (http::async_read_header) with one step added: what a
  // stranger's buffer grows to is counted before each read.
  asio::awaitable<beast::error_code> readHeader(RequestParser& parser) {
    stream_.expires_after(limits_.header);
    beast::error_code ec;
    for (;;) {
      if (buf_.size() > 0) {
        size_t used = parser.put(buf_.data(), ec);
        buf_.consume(used);
        heldRequest_ += used;
        if (ec != bhttp::error::need_more && (ec || parser.is_header_done())) break;
        ec = {};
      }
      size_t size = beast::read_size(buf_, 65536);
      if (size == 0) {
        ec = bhttp::error::header_limit;
        break;
      }
      auto room = buf_.prepare(size);
      noteHeld();
      auto [rec, n] = co_await stream_.async_read_some(room, nothrow);
      buf_.commit(n);
      if (rec == asio::error::eof) {
        ec = parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
        break;
      }
      if (rec) {
        ec = rec;
        break;
      }
    }
    stream_.expires_never();
    noteHeld();  // the parsed header is held until the answer is sent
    co_return ec;
  }

  // Reads the body of an admitted request within the body's time. False when
  // the connection cannot go on; a body over the limit or malformed is
  // answered first.
  asio::awaitable<bool> readBody(RequestParser& parser) {
    const auto& m = parser.get();
    if (auto announced = parser.content_length(); announced && *announced > limits_.bodyBytes) {
      co_await refuse(413, "request body too large", m.version());
      co_return false;
    }
    parser.body_limit(limits_.bodyBytes);
    if (m.version() >= 11 && beast::iequals(m[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await send(asio::async_write(stream_, asio::buffer(kContinue), nothrow))) co_return false;
    }
    stream_.expires_after(limits_.body);
    auto [ec, n] = co_await bhttp::async_read(stream_, buf_, parser, nothrow);
    stream_.expires_never();
    if (ec == bhttp::error::body_limit) {
      co_await refuse(413, "request body too large", m.version());
      co_return false;
    }
    if (ec == bhttp::error::header_limit) {  // a chunked body's trailer
      co_await refuse(431, "request header fields too large", m.version());
      co_return false;
    }
    if (ec && !connectionLost(ec)) {
      co_await refuse(400, "malformed request body", m.version());
      co_return false;
    }
    co_return !ec;
  }

  // Runs the handler and sends its answer. False when the connection cannot
  // go on (a failed write, a handler that threw, an open stream).
  asio::awaitable<bool> serve(Request& req, bool keepAlive) {
    if (req.path == "*") {
      // "OPTIONS *" asks about the server itself; nothing else may use "*".
      if (req.msg.method() != bhttp::verb::options) {
        co_await sendPlain(400, "400 Bad Request", false);
        co_return false;
      }
      bhttp::response<bhttp::empty_body> res{bhttp::status::ok, req.msg.version()};
      res.content_length(0);
      res.keep_alive(keepAlive);
      co_return co_await send(bhttp::async_write(stream_, res, nothrow));
    }
    ResponseWriter w(shared_from_this());
    w.version_ = req.msg.version();
    w.head_ = req.msg.method() == bhttp::verb::head;
    bool crashed = false;
    try {
      co_await service_->handle(w, req);
    } catch (const std::exception& e) {
      // A failing handler costs its own request, never the server.
      logf("[ERROR] handler for {} {} failed: {}", req.method(), req.path, e.what());
      crashed = true;
    }
    if (crashed) {
      // Before the answer started, the client gets a 500 and may go on
      // using its connection; a stream that broke off cannot be ended cleanly.
      if (w.streaming_) co_return false;
      co_return co_await sendPlain(500, "500 Internal Server Error", keepAlive) && keepAlive;
    }
    bool ok = co_await finish(w, keepAlive, req.msg.version());
    co_return ok && !(w.streaming_ && !w.head_);
  }

  // From now on the connection is the proxy's: no stranger's bounds.
  void keyShown() {
    keyPresented_ = true;
    strangers_->leave(*this);
    socketBuffers(limits_.keyedSocketBuffer);
  }

  // A request is answered: its header is no longer held, and a buffer that
  // grew for a large header gives its memory back.
  void requestDone() {
    heldRequest_ = 0;
    if (buf_.capacity() > (64u << 10) && buf_.size() < buf_.capacity() / 4) buf_.shrink_to_fit();
    noteHeld();
  }

  // What this connection holds of request memory, told to the strangers'
  // count while it has not presented the key.
  void noteHeld() {
    if (!keyPresented_) strangers_->hold(*this, buf_.capacity() + heldRequest_);
  }

  // Ends the connection. When the client's body was left unread, closing at
  // once would reset the connection and could destroy the answer before the
  // client reads it; the rest is read and thrown away for a short while.
  asio::awaitable<void> closeGracefully(bool unreadBody) {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (unreadBody && !ec) {
      stream_.expires_after(limits_.lingerClose);
      char scratch[16384];
      for (;;) {
        auto [rec, n] = co_await stream_.async_read_some(asio::buffer(scratch), nothrow);
        if (rec) break;
      }
    }
    stream_.socket().close(ec);
  }

  void socketBuffers(size_t bytes) {
    beast::error_code ig;
    const int size = static_cast<int>(std::min<size_t>(bytes, 1u << 30));
    stream_.socket().set_option(asio::socket_base::send_buffer_size(size), ig);
    stream_.socket().set_option(asio::socket_base::receive_buffer_size(size), ig);
  }

  // Closes at once, throwing away what is buffered either way.
  void reset() {
    beast::error_code ec;
    stream_.socket().set_option(asio::socket_base::linger(true, 0), ec);
    stream_.close();
  }

  // Every write to the client has a deadline. While a write is under way the
  // socket is set to reset when closed: when the deadline passes, the stream
  // closes it, and a client that stopped reading then leaves nothing queued
  // in the kernel (a plain close would keep the unsent answer for minutes
  // behind the client's closed window).
  asio::awaitable<bool> send(asio::awaitable<std::tuple<beast::error_code, std::size_t>> write) {
    beast::error_code ig;
    stream_.socket().set_option(asio::socket_base::linger(true, 0), ig);
    stream_.expires_after(keyPresented_ ? limits_.keyedWrite : limits_.keylessWrite);
    auto [ec, n] = co_await std::move(write);
    stream_.expires_never();
    if (!ec) stream_.socket().set_option(asio::socket_base::linger(false, 0), ig);
    co_return !ec;
  }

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

  // Connection-level failures (closed, reset, timed out) get no answer.
  static bool connectionLost(beast::error_code ec) {
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor || ec == beast::error::timeout;
  }

  asio::awaitable<void> answerBadRequest(beast::error_code ec) {
    if (connectionLost(ec)) co_return;
    if (ec == bhttp::error::header_limit) {
      co_await sendPlain(431, "431 Request Header Fields Too Large", false);
    } else {
      co_await sendPlain(400, "400 Bad Request", false);
    }
  }

  // Refuses an admitted request in the service's own form, and ends the
  // connection (its body is left unread).
  asio::awaitable<void> refuse(int status, std::string_view message, unsigned version) {
    if (!service_->refuse) {
      co_await sendPlain(status, fmt::format("{} {}", status, bhttp::obsolete_reason(static_cast<bhttp::status>(status))),
                         false);
      co_return;
    }
    ResponseWriter w(shared_from_this());
    w.version_ = version;
    service_->refuse(w, status, message);
    co_await finish(w, false, version);
  }

  asio::awaitable<bool> sendPlain(int status, std::string_view body, bool keepAlive) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(keepAlive);
    res.body() = std::string(body);
    res.prepare_payload();
    co_return co_await send(bhttp::async_write(stream_, res, nothrow));
  }

  beast::tcp_stream stream_;
  ReadBuffer buf_;  // bounded: a header, or a trailer, cannot grow it further
  std::shared_ptr<const Service> service_;
  Limits limits_;
  std::shared_ptr<Strangers> strangers_;
  tcp::endpoint peer_;
  asio::steady_timer goneTimer_;
  bool gone_ = false;
  bool keyPresented_ = false;
  size_t heldRequest_ = 0;  // bytes of the parsed header of the request being served
  // The strangers' count: where this connection is in it, and what it holds.
  bool counted_ = false;
  std::list<Connection*>::iterator place_;
  size_t held_ = 0;
};

// ------------------------------------------------------------ strangers

void Strangers::admit(Connection& c) {
  c.place_ = order_.insert(order_.end(), &c);
  c.counted_ = true;
  ++count_;
  makeRoom(&c);
}

void Strangers::leave(Connection& c) {
  if (!c.counted_) return;
  order_.erase(c.place_);
  c.counted_ = false;
  --count_;
  held_ -= c.held_;
  c.held_ = 0;
}

void Strangers::hold(Connection& c, size_t bytes) {
  if (!c.counted_) return;
  held_ = held_ - c.held_ + bytes;
  c.held_ = bytes;
  makeRoom(&c);
}

void Strangers::makeRoom(const Connection* keep) {
  while ((count_ > maxCount_ || held_ > maxBytes_) && !order_.empty() && order_.front() != keep) closeOldest();
}

void Strangers::closeOldest() {
  Connection& oldest = *order_.front();
  leave(oldest);
  oldest.closeForRoom();
  // Said once, then at most once a minute with the count since: a flood
  // must not flood the log as well.
  ++closedSinceLog_;
  const auto now = Clock::now();
  if (lastLog_ != Clock::time_point{} && now - lastLog_ < std::chrono::minutes(1)) return;
  logf("Warning: closed {} connection(s) that had not presented the key, to stay within {} such connections and "
       "{} MiB of their requests",
       closedSinceLog_, maxCount_, maxBytes_ >> 20);
  closedSinceLog_ = 0;
  lastLog_ = now;
}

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
  Impl(asio::any_io_executor ex, Service s, Limits l)
      : ex(ex),
        acceptor(ex),
        service(std::make_shared<const Service>(std::move(s))),
        limits(l),
        strangers(std::make_shared<Strangers>(l)) {}
  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  std::shared_ptr<const Service> service;
  Limits limits;
  std::shared_ptr<Strangers> strangers;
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
          if (delay.count() == 0) logf("Warning: accept tcp: {}; waiting to accept again", lowerCased(ec.message()));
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

  void startConnection(tcp::socket sock) {
    beast::error_code ig;
    sock.set_option(tcp::no_delay(true), ig);
    auto conn = std::make_shared<Connection>(std::move(sock), service, limits, strangers);
    asio::co_spawn(ex, conn->run(), [](std::exception_ptr e) {
      // The connection pays for anything it throws, not the server.
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        logf("[ERROR] connection failed: {}", ex.what());
      } catch (...) {
        logf("[ERROR] connection failed");
      }
    });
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
    return fmt::format("listen tcp {}:{}: {}: {}", host, port, op, lowerCased(ec.message()));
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
  acc.non_blocking(true, ec);  // the accept loop takes queued connections without waiting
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
