#include "api/http_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "api/http_answer.hpp"
#include "api/http_reading.hpp"
#include "api/http_os.hpp"
#include "logging/log.hpp"

namespace dravon::http {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

std::string_view Request::header(bhttp::field f) const {
  auto it = msg.find(f);
  if (it == msg.end()) return {};
  return {it->value().data(), it->value().size()};
}

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
using reading::framingIsSound;
using reading::ReadBuffer;
using reading::RequestParser;

}  // namespace

// "*" is the target of "OPTIONS *"; anything else must be a path. (Not a
// conditional inside the connection's coroutine: g++ 12 destroys class
// temporaries of a conditional there twice.)
static std::optional<std::string> requestPath(std::string_view target) {
  if (target == "*") return std::string("*");
  return targetPath(target);
}

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ Connection

class Connection : public std::enable_shared_from_this<Connection>, private Stranger {
 public:
  Connection(tcp::socket s, std::shared_ptr<const Service> svc, Limits lim, std::shared_ptr<Strangers> strangers,
             std::shared_ptr<Turns> turns)
      : stream_(std::move(s)),
        buf_(lim.headerBytes + (64u << 10)),
        service_(std::move(svc)),
        limits_(lim),
        strangers_(std::move(strangers)),
        turns_(std::move(turns)),
        turnPlace_(stream_.get_executor()),
        goneTimer_(stream_.get_executor()) {
    goneTimer_.expires_at(Clock::time_point::max());
    socketBuffers(limits_.keylessSocketBuffer);
    // Answers are first written without waiting (see sendAnswer).
    beast::error_code ig;
    stream_.socket().non_blocking(true, ig);
    strangers_->admit(*this);
  }
  ~Connection() {
    strangers_->leave(*this);
    turns_->leave(turnPlace_);
  }

  // One request after another until the client or an error ends the
  // connection. Every read from the client runs under a deadline, except the
  // wait for the next request of a connection that presented the key.
  asio::awaitable<void> run() {
    auto self = shared_from_this();
    beast::error_code ec;
    peer_ = stream_.socket().remote_endpoint(ec);
    bool unreadInput = false;
    // The wait for a request runs from the connection's start, then from
    // the end of each answer.
    Clock::time_point requestDue = Clock::now() + limits_.firstRequest;
    for (;;) {
      if (!co_await awaitRequestStart(requestDue)) break;
      bool goOn = false;
      // The request and its answer live in this block, their fields in
      // arena_. (A block, not a helper coroutine: the loop's one frame
      // serves the connection's every request, with no frame per request.)
      {
        RequestParser parser(arena_);
        parser.header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
        // The body's size is judged after the gate: a request that is refused
        // anyway is refused for that, whatever length it announces.
        parser.body_limit(boost::none);
        if (auto rec = co_await readHeader(parser)) {
          co_await answerBadRequest(rec);
          // The client may still be sending the header that was refused:
          // closed at once, the connection would be reset under its
          // feet, and the reset can destroy the answer before it is read.
          unreadInput = !connectionLost(rec);
          break;
        }
        const Clock::time_point arrived = Clock::now();
        std::string_view target(parser.get().target().data(), parser.get().target().size());
        std::optional<std::string> path = requestPath(target);
        if (!path || !framingIsSound(parser)) {
          noteRefused(400, parser.get().method_string(), target, "malformed request");
          co_await sendPlain(400, "400 Bad Request", false);
          unreadInput = !parser.is_done();
          break;
        }
        Admission adm = service_->admit ? service_->admit(parser.get(), *path) : Admission{};
        if (adm.keyPresented && !keyPresented_) keyShown();
        unreadInput = !parser.is_done();
        if (unreadInput && adm.readBody) {
          if (!co_await readBody(parser)) break;  // answered, or the client is gone
          unreadInput = false;
        }
        Request req;
        req.msg = parser.release();
        req.path = std::move(*path);
        req.peer = peer_;
        req.arrived = arrived;
        bool keepAlive = req.msg.keep_alive() && !unreadInput;
        if (adm.waitsTurn) {
          co_await turns_->wait(turnPlace_, adm.keyPresented ? Turns::Lane::keyed : Turns::Lane::strangers);
          if (!stream_.socket().is_open()) break;  // closed for room while it waited
        }
        goOn = co_await serve(req, keepAlive) && keepAlive;
      }
      // Nothing uses the request's fields any more: the next request takes
      // the same memory.
      arena_.reset();
      if (!goOn) break;
      requestDone();
      requestDue = keyPresented_ ? Clock::time_point::max() : Clock::now() + limits_.keylessIdle;
    }
    co_await closeGracefully(unreadInput);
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
    if (answerHeadIsPlain(w.status_, w.fields_)) {
      out_.clear();
      appendAnswerHead(out_, w.status_, version, w.fields_, w.body_.size(), keepAlive);
      out_.append(w.body_);
      bool sent;
      size_t written = 0;
      if (writeNow(written))
        sent = true;
      else
        sent = written != kWriteFailed &&
               co_await send(asio::async_write(stream_, asio::buffer(out_.data() + written, out_.size() - written),
                                               nothrow));
      keepBuffer(out_);
      co_return sent;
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

 private:
  // Ends a stranger to make room for others: reset, not closed, so that
  // nothing it sent or was sent stays buffered in the kernel.
  void closeForRoom() override {
    noteRefused(0, {}, {}, "closed to make room for others");
    reset();
    turns_->dismiss(turnPlace_);
  }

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
    auto refuse = [&](int status, std::string_view message, unsigned version) {
      noteRefused(status, m.method_string(), m.target(), message);
      return this->refuse(status, message, version);
    };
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
    ResponseWriter w(shared_from_this(), FieldAllocator<char>(&arena_));
    w.version_ = req.msg.version();
    w.head_ = req.msg.method() == bhttp::verb::head;
    w.body_.swap(spareBody_);  // the last answer's memory, for this one's body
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
    spareBody_.swap(w.body_);
    keepBuffer(spareBody_);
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
  // count while it has not presented the key. The parsed header lives in
  // the arena, which also keeps a block between requests.
  void noteHeld() {
    if (!keyPresented_) strangers_->hold(*this, buf_.capacity() + std::max(heldRequest_, arena_.heldBytes()));
  }

  // Ends the connection. When what the client sent was left unread (a body,
  // or the rest of a refused header), closing at once would reset the
  // connection and could destroy the answer before the client reads it; the
  // rest is read and thrown away for a short while.
  asio::awaitable<void> closeGracefully(bool unreadInput) {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (unreadInput && !ec) {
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

  // Writes out_, the whole answer, without waiting. Most answers fit into
  // the socket's send buffer at once: written right away, they cannot be
  // held up by the client and need neither a deadline nor the reset-on-close
  // that send() arranges. True when all of it went; otherwise `written` is
  // what did (the rest goes under send()'s deadline), or kWriteFailed.
  // (A plain function: a coroutine here would cost a frame per answer.)
  bool writeNow(size_t& written) {
    beast::error_code ec;
    written = stream_.socket().write_some(asio::buffer(out_), ec);  // the socket does not block
    if (!ec) return written == out_.size();
    written = (ec == asio::error::would_block || ec == asio::error::try_again) ? 0 : kWriteFailed;
    return false;
  }
  static constexpr size_t kWriteFailed = static_cast<size_t>(-1);

  // A buffer kept for the connection's next answer, unless one large answer
  // made it grow: an idle connection holds little.
  static void keepBuffer(std::string& b) {
    b.clear();
    if (b.capacity() > kKeptBufferBytes) std::string().swap(b);
  }
  static constexpr size_t kKeptBufferBytes = 16u << 10;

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
        },
        // However the watch ends, the stream's handler is told the client is
        // gone: a stream must never wait on a watch that stopped.
        [self](std::exception_ptr e) {
          if (e) logf("[HTTP] a stream's watch for its client failed; the stream ends");
          self->markGone();
        });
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
    const bool tooLarge = ec == bhttp::error::header_limit;
    noteRefused(tooLarge ? 431 : 400, {}, {}, tooLarge ? "request header fields too large" : "malformed request");
    if (tooLarge) {
      co_await sendPlain(431, "431 Request Header Fields Too Large", false);
    } else {
      co_await sendPlain(400, "400 Bad Request", false);
    }
  }

  // Refuses an admitted request in the service's own form, and ends the
  // connection (its body is left unread).
  // Tells the request log of a request refused here; the path as the
  // router would see it when the target has one.
  void noteRefused(int status, std::string_view method, std::string_view target, std::string_view why) {
    if (!service_->noteRefusal) return;
    service_->noteRefusal(peer_, status, method, targetPath(target).value_or(std::string(target)), why);
  }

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
  FieldArena arena_;  // the header fields of the request being served and of its answer
  ReadBuffer buf_;  // bounded: a header, or a trailer, cannot grow it further
  std::string out_;  // the buffered answer being sent: status line, header and body
  std::string spareBody_;  // a body buffer kept between answers (see keepBuffer)
  std::shared_ptr<const Service> service_;
  Limits limits_;
  std::shared_ptr<Strangers> strangers_;
  std::shared_ptr<Turns> turns_;
  TurnPlace turnPlace_;
  tcp::endpoint peer_;
  asio::steady_timer goneTimer_;
  bool gone_ = false;
  bool keyPresented_ = false;
  size_t heldRequest_ = 0;  // bytes of the parsed header of the request being served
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


void serveConnection(tcp::socket socket, std::shared_ptr<const Service> service, const Limits& limits,
                     std::shared_ptr<Strangers> strangers, std::shared_ptr<Turns> turns) {
  beast::error_code ig;
  socket.set_option(tcp::no_delay(true), ig);
  auto executor = socket.get_executor();
  auto conn = std::make_shared<Connection>(std::move(socket), std::move(service), limits, std::move(strangers),
                                           std::move(turns));
  asio::co_spawn(executor, conn->run(), [](std::exception_ptr e) {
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

}  // namespace dravon::http
