// The terminal's two WebSocket servers: the plain pairing link and the TLS
// operating link. One session per connection, in the shape of Asio's chat
// server: a reader that is always reading (so pings are answered and a close
// is seen at once), a writer that alone writes, and a worker that plays the
// answer plans of the requests one after another.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "sim/impl.hpp"

namespace dravon::sim {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Impl = Simulator::Impl;

// as_tuple makes a co_await hand back its error code as a value instead of throwing. A cancelled
// timer wait thus returns normally, which the tasks below rely on as their wake-up.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using PlainWS = websocket::stream<beast::tcp_stream>;
using SecureWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The three tasks share out_, jobs_ and closed_ without a lock, so all of a session's code must
// run on one thread at a time. run() opens the link and then spawns them. Each task holds a
// shared_ptr to the session, which lives until the last of them returns.
template <class WS>
class Session final : public LinkHandle, public std::enable_shared_from_this<Session<WS>> {
 public:
  static constexpr bool kSecure = std::is_same_v<WS, SecureWS>;

  // The extra arguments go straight to the stream: a socket for PlainWS, a socket and the TLS
  // context for SecureWS.
  template <class... Args>
  Session(std::shared_ptr<Impl> sim, Args&&... args)
      : sim_(std::move(sim)), ws_(std::forward<Args>(args)...), outSignal_(sim_->ex), jobSignal_(sim_->ex),
        pause_(sim_->ex) {
    // A timer set to the far end of time does not expire in practice, so a wait on it ends only by
    // cancel(). That turns it into a wake-up signal for a coroutine.
    outSignal_.expires_at(Clock::time_point::max());
    jobSignal_.expires_at(Clock::time_point::max());
  }

  // Opens the link (TLS, then the WebSocket upgrade) and starts its tasks.
  asio::awaitable<void> run() {
    auto& tcpStream = beast::get_lowest_layer(ws_);
    boost::system::error_code ec;
    // An error here is ignored: if the peer has already gone, the log just shows an empty
    // endpoint.
    const auto peer = tcpStream.socket().remote_endpoint(ec);
    host_ = urlHost(tcpStream.socket().local_endpoint(ec).address());
    log(fmt::format("connection from {}:{}", peer.address().to_string(), peer.port()));
    Timing timing;
    {
      // The timing is copied so that the mutex is not held across a co_await, where other code
      // runs.
      std::lock_guard lk(sim_->mu);
      timing = sim_->timing;
    }
    if constexpr (kSecure) {
      // This delay comes before the handshake deadline is set, so it does not use up any of that
      // time. close() cancels pause_, hence the check of closed_ after the wait.
      if (timing.openDelay.count() > 0) {
        pause_.expires_after(timing.openDelay);
        co_await pause_.async_wait(kTuple);
        if (closed_) co_return;
      }
    }
    // One deadline covers the TLS handshake and the whole HTTP opening; it is not renewed between
    // them.
    tcpStream.expires_after(timing.handshake);
    if constexpr (kSecure) {
      auto [hec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
      if (hec) co_return close("TLS handshake failed: " + hec.message());
    }
    if (!co_await upgrade()) co_return close("no WebSocket opening");
    if (closed_) co_return;  // stopped while opening
    // The WebSocket stream has timeouts of its own, set on the next line. The TCP stream's
    // deadline must be off, or it would cut the open link.
    tcpStream.expires_never();
    // The first value also limits the closing handshake. The last one turns off Beast's own
    // keep-alive pings, so a link with no traffic ends after timing.idle.
    ws_.set_option(websocket::stream_base::timeout{timing.handshake, timing.idle, false});
    // A longer message makes the read fail, and the reader then closes the link.
    ws_.read_message_max(kSecure ? sim_->opts.maxMessage : kPairingMessageMax);
    // Must come before the tasks start: it sets the control callback before the first read and
    // puts late results at the head of jobs_.
    opened();
    auto self = this->shared_from_this();
    auto spawn = [&](asio::awaitable<void> (Session::*task)()) {
      // co_spawn keeps the lambda, and with it self, until the task has ended.
      asio::co_spawn(sim_->ex, [self, task]() -> asio::awaitable<void> { co_await (self.get()->*task)(); },
                     asio::detached);
    };
    spawn(&Session::reader);
    spawn(&Session::writer);
    spawn(&Session::worker);
  }

  // Only queues the frame, because Beast allows one write at a time and the writer does them all.
  // On a closed link the frame is dropped.
  void push(std::string frame) override {
    if (closed_) return;
    out_.push_back({Plan::End::Stay, std::move(frame), 1000, {}});
    // If the writer is busy sending, nobody waits on the timer and the cancel does nothing. The
    // frame is still not missed, since the writer looks at out_ again before it parks.
    outSignal_.cancel();
  }

  // Takes effect at once: frames still waiting in out_ are not sent, unlike with closeWith().
  void cut(std::string_view why) override { close(why); }

  // Lines up behind the frames already queued, so those go out before the close.
  void closeWith(std::string partial, uint16_t code, std::string reason) override {
    if (closed_) return;
    out_.push_back({Plan::End::CloseFrame, std::move(partial), code, std::move(reason)});
    outSignal_.cancel();
  }

 private:
  // One item for the writer. Stay means an ordinary text message after which the link stays open,
  // CloseFrame a WebSocket close, and the remaining kind a bare cut of the connection.
  struct Outgoing {
    Plan::End kind;
    std::string text;  // CloseFrame: the start of a message sent before the close, or empty
    uint16_t closeCode = 1000;
    std::string closeReason;
  };

  std::string_view tag() const { return kSecure ? "[WSS]" : "[PAIR]"; }
  void log(std::string_view what) { sim_->log(fmt::format("{} {}", tag(), what)); }

  // Reads the HTTP opening and accepts it when it asks for this link's path.
  asio::awaitable<bool> upgrade() {
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    // The request is read here rather than by the WebSocket accept, so that a wrong path can be
    // answered in plain HTTP.
    auto [ec, n] = co_await http::async_read(ws_.next_layer(), buf, parser, kTuple);
    if (ec) co_return false;
    const auto& req = parser.get();
    std::string_view target = req.target();
    // The query is left out of the comparison: "/ws?x=1" is cut at index 3 and matches "/ws".
    // Without a '?', find() gives npos and the whole target stays.
    target = target.substr(0, target.find('?'));
    const std::string_view want = kSecure ? "/ws" : "/orders";
    if (!websocket::is_upgrade(req) || target != want) {
      log(fmt::format("refused an opening for {}", logText(req.target(), 200)));
      // A request that is no WebSocket opening gets 426, whatever its path; an opening for another
      // path gets 404.
      http::response<http::string_body> res{websocket::is_upgrade(req) ? http::status::not_found
                                                                        : http::status::upgrade_required,
                                            req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = fmt::format("This terminal serves a WebSocket at {}\n", want);
      res.keep_alive(false);
      res.prepare_payload();
      // The result is not looked at, because run() closes the connection after a refusal either
      // way.
      co_await http::async_write(ws_.next_layer(), res, kTuple);
      co_return false;
    }
    // Has to be set before async_accept, which builds the response it decorates.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& r) { r.set(http::field::server, "Dravon K2600 simulator"); }));
    auto [aec] = co_await ws_.async_accept(req, kTuple);
    co_return !aec;
  }

  void opened() {
    // From here on close() reports the end of an operating link to the simulator. A connection
    // that fails earlier is not reported, as it was not counted as open either.
    opened_ = true;
    if constexpr (kSecure) {
      std::weak_ptr<Impl> weak = sim_;
      // Beast answers pings by itself while a read is running; this only counts them. The weak
      // pointer keeps the callback from owning the simulator.
      ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
        if (auto sim = weak.lock(); sim && kind == websocket::frame_type::ping) sim->count([](Counters& c) { ++c.pings; });
      });
      sim_->count([](Counters& c) {
        ++c.operatingLinks;
        ++c.linksOpen;
      });
      // A newer operating link takes the place of an older one here.
      sim_->current = this->shared_from_this();
      // Results of an operation whose link dropped reach the bridge here.
      auto late = sim_->takeLate();
      if (!late.empty()) {
        std::lock_guard lk(sim_->mu);
        // Only the first step gets the extra wait, as delays run from one step to the next. With
        // steps at 0 and 300 ms and a lateDelay of 2000 ms, the first goes out after 2000 ms and
        // the second 300 ms later.
        late.front().delay += sim_->timing.lateDelay;
      }
      if (!late.empty()) jobs_.push_back(Job{{}, {}, std::move(late)});
    }
    log("link open");
  }

  asio::awaitable<void> reader() {
    beast::flat_buffer buf;
    while (!closed_) {
      auto [ec, n] = co_await ws_.async_read(buf, kTuple);
      // The "closed" error means that a close frame was exchanged; anything else is a broken or
      // timed-out connection.
      if (ec) co_return close(ec == websocket::error::closed ? "closed by the bridge" : ec.message());
      const std::string text = beast::buffers_to_string(buf.data());
      // async_read appends to the buffer, so without this the next text would start with the old
      // message.
      buf.consume(buf.size());
      Job job = sim_->receive(kSecure ? Link::Operating : Link::Pairing, text);
      // The request has already gone through receive() at this point, so only its answer is
      // dropped. The job being played has left jobs_ and does not count towards the limit.
      if (jobs_.size() >= kMaxPendingJobs) {
        log("Warning: too many requests waiting — this one is not answered");
        continue;
      }
      jobs_.push_back(std::move(job));
      jobSignal_.cancel();
    }
  }

  asio::awaitable<void> writer() {
    while (!closed_) {
      if (out_.empty()) {
        co_await outSignal_.async_wait(kTuple);
        continue;
      }
      // Moved out before the write, so the bytes stay put in this coroutine while push() changes
      // the queue.
      Outgoing o = std::move(out_.front());
      out_.pop_front();
      if (o.kind == Plan::End::Stay) {
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(o.text), kTuple);
        if (ec) co_return close("write failed: " + ec.message());
        log("→ " + logText(o.text));
        continue;
      }
      if (o.kind == Plan::End::CloseFrame) {
        if (!o.text.empty()) {
          ws_.text(true);
          // The false leaves the message without its final frame, so the peer sees a start and
          // then the close.
          auto [ec, n] = co_await ws_.async_write_some(false, asio::buffer(o.text), kTuple);
          if (ec) co_return close("write failed: " + ec.message());
          log("→ (start of a message, never finished) " + logText(o.text));
        }
        // Bounded by the handshake timeout from run(). Its result is ignored, since the socket is
        // closed next in either case.
        co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(o.closeCode), o.closeReason), kTuple);
        co_return close(fmt::format("closed by the simulator (close frame {})", o.closeCode));
      }
      co_return close("cut by the simulator");
    }
  }

  // Plays one job at a time. plan() is called only when a job's turn comes, after the plan before
  // it has been played out, not when the request arrives.
  asio::awaitable<void> worker() {
    while (!closed_) {
      if (jobs_.empty()) {
        co_await jobSignal_.async_wait(kTuple);
        continue;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      Plan plan;
      // A job with late steps comes from opened() and answers no request, so it needs no plan()
      // call.
      if (job.late.empty()) {
        plan = sim_->plan(job, host_);
      } else {
        plan.steps = std::move(job.late);
      }
      co_await play(std::move(plan));
    }
  }

  // Sends the plan's messages at their pace. What a link that closed in the
  // middle did not get goes out on the next operating link, as a terminal
  // finishes a sale whether or not the bridge is still there.
  asio::awaitable<void> play(Plan plan) {
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
      if (plan.steps[i].delay.count() > 0 && !closed_) {
        pause_.expires_after(plan.steps[i].delay);
        co_await pause_.async_wait(kTuple);
      }
      // Checked after the wait, because close() cancels pause_ and so ends a delay early.
      if (closed_) {
        if (kSecure) {
          // The unsent steps go in front of those already meant for later, which keeps their
          // order. With four steps and a close seen at i = 2, steps 2 and 3 come first and
          // plan.late follows. A pairing link has no such successor, so its rest is dropped.
          plan.late.insert(plan.late.begin(), std::make_move_iterator(plan.steps.begin() + static_cast<std::ptrdiff_t>(i)),
                           std::make_move_iterator(plan.steps.end()));
          sim_->keepLate(std::move(plan.late));
        }
        co_return;
      }
      // emit() runs only for a step that is about to be queued, so steps kept for later have not
      // passed through it.
      push(sim_->emit(plan.steps[i]));
    }
    if (kSecure && !plan.late.empty()) sim_->keepLate(std::move(plan.late));
    if (plan.end != Plan::End::Stay) {
      // Queued like a frame, so the writer first sends the plan's messages and only then ends the
      // link.
      out_.push_back({plan.end, {}, 1000, {}});
      outSignal_.cancel();
    }
  }

  // Reader, writer, run() and the simulator can all end up here; the first call wins and its
  // reason is the one logged.
  void close(std::string_view why) {
    if (closed_) return;
    // Set before anything is cancelled, so that each woken task sees it and leaves its loop.
    closed_ = true;
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    // Without these cancels a parked task would wait on, and its shared_ptr would keep the session
    // alive.
    outSignal_.cancel();
    jobSignal_.cancel();
    pause_.cancel();
    log(fmt::format("link closed: {}", logText(why, 200)));
    if (opened_ && kSecure) sim_->linkClosed(true);
  }

  std::shared_ptr<Impl> sim_;
  WS ws_;
  std::string host_;
  bool opened_ = false;
  bool closed_ = false;
  std::deque<Outgoing> out_;
  std::deque<Job> jobs_;
  asio::steady_timer outSignal_;  // parked at max(); cancelled when out_ grows
  asio::steady_timer jobSignal_;  // the same for jobs_
  asio::steady_timer pause_;      // a step's delay
};

// The connection is counted before admit(), so those turned away count as well.
asio::awaitable<void> servePairing(std::shared_ptr<Impl> sim, tcp::socket sock) {
  sim->count([](Counters& c) { ++c.pairingConnections; });
  auto s = std::make_shared<Session<PlainWS>>(sim, std::move(sock));
  if (!sim->admit(s)) co_return s->cut("too many links open");
  co_await s->run();
}

asio::awaitable<void> serveSecure(std::shared_ptr<Impl> sim, tcp::socket sock) {
  sim->count([](Counters& c) { ++c.secureConnections; });
  // The TLS context is asked for anew with each connection rather than once for the listener.
  auto s = std::make_shared<Session<SecureWS>>(sim, std::move(sock), sim->tlsContext());
  if (!sim->admit(s)) co_return s->cut("too many links open");
  co_await s->run();
}

using Serve = asio::awaitable<void> (*)(std::shared_ptr<Impl>, tcp::socket);

// Holds its own reference to the acceptor. When a port is closed and opened again, the old loop
// ends with its closed acceptor and a new loop serves the new one.
asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> sim, std::shared_ptr<tcp::acceptor> acc, Serve serve) {
  // Taken inside the coroutine, so it is the id of the thread that runs the executor.
  sim->loopThread = std::this_thread::get_id();
  while (acc->is_open()) {
    auto [ec, sock] = co_await acc->async_accept(kTuple);
    // close() aborts a waiting accept. The is_open() test also catches an accept that had finished
    // just before the close; its socket is then dropped.
    if (!acc->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {  // out of descriptors and the like: wait instead of spinning
      asio::steady_timer pause(sim->ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    // A terminal answers in several small messages: send each at once
    // rather than behind the peer's delayed ACK.
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    // Spawned on its own, so a slow handshake does not hold up the next accept.
    asio::co_spawn(sim->ex, serve(sim, std::move(sock)), asio::detached);
  }
}

// Does nothing when the port is already in the wanted state, so updateListeners() may be called at
// any change.
void toggle(const std::shared_ptr<Impl>& sim, Listener& l, bool on, Serve serve, std::string_view tag) {
  if (on == l.listening()) return;
  if (!on) {
    boost::system::error_code ec;
    // This ends the acceptLoop on that acceptor but leaves connections already accepted alone.
    // l.endpoint is kept for opening the same port later.
    l.acceptor->close(ec);
    sim->log(fmt::format("{} refusing connections on port {}", tag, l.endpoint.port()));
    return;
  }
  // l.endpoint holds the port actually bound. A listener first asked for port 0 therefore comes
  // back on the port it was given, not on another free one.
  if (auto st = bindListener(sim->ex, l, l.endpoint); !st) {
    sim->log(fmt::format("{} Warning: {}", tag, st.error().text()));
    return;
  }
  asio::co_spawn(sim->ex, acceptLoop(sim, l.acceptor, serve), asio::detached);
  sim->log(fmt::format("{} accepting connections on port {}", tag, l.endpoint.port()));
}

}  // namespace

// Each step runs only if those before it succeeded, so ec holds the first error. l.acceptor is
// replaced only on success.
Status bindListener(const asio::any_io_executor& ex, Listener& l, const tcp::endpoint& ep) {
  auto acc = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  acc->open(ep.protocol(), ec);
  // Lets the port be bound again soon after a close, while old connections still linger in the
  // system.
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  // Reads back the real port, which differs from the one asked for when that was 0.
  if (!ec) l.endpoint = acc->local_endpoint(ec);
  if (ec) return fail(fmt::format("cannot listen on {}:{}: {}", urlHost(ep.address()), ep.port(), ec.message()));
  l.acceptor = std::move(acc);
  return {};
}

void Simulator::Impl::updateListeners() {
  Refuse r;
  {
    // Copied out, so that the lock is not held while ports are opened and closed.
    std::lock_guard lk(mu);
    r = refuse;
  }
  auto self = shared_from_this();
  // Each port is shut by its own refusal, by All or by a stop. Refuse::Secure, for example, closes
  // the operating port and leaves pairing open.
  toggle(self, pairing, !stopped && r != Refuse::Pairing && r != Refuse::All, servePairing, "[PAIR]");
  toggle(self, secure, !stopped && r != Refuse::Secure && r != Refuse::All, serveSecure, "[WSS]");
}

// Both acceptors must have been bound before, as acceptLoop uses them at once.
void startLinkListeners(const std::shared_ptr<Simulator::Impl>& sim) {
  asio::co_spawn(sim->ex, acceptLoop(sim, sim->pairing.acceptor, servePairing), asio::detached);
  asio::co_spawn(sim->ex, acceptLoop(sim, sim->secure.acceptor, serveSecure), asio::detached);
}

}  // namespace dravon::sim
