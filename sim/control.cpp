// The control API: a small HTTP server on 127.0.0.1 through which a test or an
// integrator tells the simulated terminal what its next operations do and
// reads what it received. Loopback only: it can make the terminal misbehave.
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "common/json.hpp"
#include "sim/impl.hpp"

namespace dravon::sim {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Impl = Simulator::Impl;

// With this token an operation hands its error back as a value, so the coroutines below test ec
// instead of catching exceptions.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxBody = 1 << 20;
constexpr std::chrono::seconds kReadTimeout{30};

const char kIndex[] =
    "Dravon K2600 simulator control API\n"
    "  POST /next      a scenario, a behaviour or an array of behaviours (see dravon-sim --help)\n"
    "  GET  /received  requests received (?since=SEQ for newer ones) and counters\n"
    "  GET  /state     the receipt, queued behaviours, refusals, identity\n"
    "  POST /send      frames sent now on the operating link (an object or an array)\n"
    "  POST /drop      cut the operating link now\n"
    "  POST /close     end the operating link with a close frame: {\"code\",\"reason\",\"partial\"}\n"
    "  POST /reset     forget behaviours, requests and counters; no receipt open\n";

struct Answer {
  http::status status = http::status::ok;
  std::string body;
  std::string contentType = "application/json";
};

Answer jsonAnswer(json::Value v, http::status status = http::status::ok) {
  return Answer{status, json::encode(v) + "\n"};
}

Answer errorAnswer(http::status status, std::string_view text) {
  return jsonAnswer(json::record({{"error", text}}), status);
}

json::Value countersJson(const Counters& c) {
  auto n = [](uint64_t v) { return json::Value(static_cast<int64_t>(v)); };
  return json::record({{"pairingConnections", n(c.pairingConnections)},
                       {"pairings", n(c.pairings)},
                       {"secureConnections", n(c.secureConnections)},
                       {"operatingLinks", n(c.operatingLinks)},
                       {"linksOpen", n(c.linksOpen)},
                       {"requests", n(c.requests)},
                       {"pings", n(c.pings)}});
}

// A whole, valid request is shown with its data embedded as raw JSON, or with no "data" member
// when it had none. Anything else goes in as a "text" string, since embedding text that may not be
// JSON would break the whole answer.
json::Value receivedJson(const Received& r) {
  json::Members m{{"seq", static_cast<int64_t>(r.seq)}, {"link", linkName(r.link)}, {"type", r.type}};
  if (r.valid && !r.cut) {
    if (!r.data.empty()) m.emplace_back("data", json::Raw{r.data});
  } else {
    m.emplace_back("text", r.text);
    if (r.cut) m.emplace_back("cut", true);
  }
  return json::record(std::move(m));
}

// Digits are read up to the first other character: "since=12&x=1" gives 12. A missing or
// unreadable number, or one beyond 64 bits, leaves v at 0, because from_chars changes it only on
// success.
uint64_t sinceOf(std::string_view query) {
  constexpr std::string_view key = "since=";
  const auto at = query.find(key);
  uint64_t v = 0;
  if (at != std::string_view::npos) {
    const char* p = query.data() + at + key.size();
    std::from_chars(p, query.data() + query.size(), v);
  }
  return v;
}

Answer getReceived(Impl& sim, std::string_view query) {
  const uint64_t since = sinceOf(query);
  json::Array list;
  Counters c;
  {
    std::lock_guard lk(sim.mu);
    for (const auto& r : sim.kept) {
      if (r.seq > since) list.push_back(receivedJson(r));
    }
  }
  // Taken after the lock on the list is released, so the counters can be slightly newer than the
  // requests listed beside them.
  c = sim.snapshot();
  return jsonAnswer(json::record({{"counters", countersJson(c)}, {"requests", std::move(list)}}));
}

Answer getState(Impl& sim) {
  // Held until the answer is built: day is a reference into the terminal, and other threads may
  // change the queue and the modes meanwhile. refresh gets the current time before the receipt and
  // the day are read.
  std::lock_guard lk(sim.mu);
  sim.terminal.refresh(Clock::now());
  const auto& day = sim.terminal.day();
  return jsonAnswer(json::record({{"receipt", receiptStateData(sim.terminal.receipt())},
                                  {"queued", static_cast<int64_t>(sim.queue.size())},
                                  {"refuse", refuseName(sim.refuse)},
                                  {"identity", identityName(sim.identity)},
                                  {"zNo", day.zNo},
                                  {"receiptsToday", day.receipts},
                                  {"fiscal", fiscalData(day)}}));
}

// A body that does not parse is answered with 400, a scenario that apply turns down with 409. The
// count is the whole queue as it stands afterwards, not the number of behaviours just posted.
Answer postNext(Impl& sim, const std::string& body) {
  auto s = parseScenario(body);
  if (!s) return errorAnswer(http::status::bad_request, s.error().text());
  if (auto st = sim.apply(*s); !st) return errorAnswer(http::status::conflict, st.error().text());
  std::lock_guard lk(sim.mu);
  return jsonAnswer(json::record({{"queued", static_cast<int64_t>(sim.queue.size())}}));
}

Answer postSend(Impl& sim, const std::string& body) {
  auto doc = json::parse(body);
  if (!doc) return errorAnswer(http::status::bad_request, "body is not JSON: " + doc.error().text());
  std::vector<std::string> frames;
  const auto& root = doc->root();
  // A JSON string is sent as its own text, which lets a test send frames that are not JSON; any
  // other value is sent as compact JSON. So ["{bad", {"a": 1}] sends {bad and then {"a":1}.
  auto add = [&](const json::Node& n) {
    std::string f;
    if (n.kind == json::Kind::String) {
      f = n.str;
    } else {
      json::appendCompact(f, n.raw);
    }
    frames.push_back(std::move(f));
  };
  // The outer array is only a list of frames. To send an array as one frame, wrap it: [[1,2]]
  // sends [1,2].
  if (root.kind == json::Kind::Array) {
    for (const auto& item : root.items) add(item);
  } else {
    add(root);
  }
  // Counted here because the next line moves the frames away.
  const auto n = static_cast<int64_t>(frames.size());
  if (!sim.sendNow(std::move(frames))) return errorAnswer(http::status::conflict, "no operating link is open");
  return jsonAnswer(json::record({{"sent", n}}));
}

// {"code":1001,"reason":"…","partial":"…"}: every member may be left out
// (code 1000, no reason, no unfinished message).
Answer postClose(Impl& sim, const std::string& body) {
  // An empty body stands for {}, so a bare POST closes with the defaults.
  auto doc = json::parse(body.empty() ? std::string("{}") : body);
  if (!doc) return errorAnswer(http::status::bad_request, "body is not JSON: " + doc.error().text());
  const auto& root = doc->root();
  if (root.kind != json::Kind::Object) return errorAnswer(http::status::bad_request, "body must be a JSON object");
  int64_t code = 1000;
  std::string reason, partial;
  for (const auto& [k, v] : root.members) {
    Status st;
    if (k == "code") {
      st = json::readInt(&v, "code", code);
    } else if (k == "reason") {
      st = json::readString(&v, "reason", reason);
    } else if (k == "partial") {
      st = json::readString(&v, "partial", partial);
    } else {
      // Unknown members are refused rather than ignored, so a misspelt "reason" is noticed instead
      // of closing the link without one.
      return errorAnswer(http::status::bad_request, fmt::format("unknown member \"{}\"", logText(k, 100)));
    }
    if (!st) return errorAnswer(http::status::bad_request, st.error().text());
  }
  // Checked while still 64 bits wide; the cast to uint16_t below then loses nothing.
  if (code < 1000 || code > 4999) return errorAnswer(http::status::bad_request, "code must be between 1000 and 4999");
  // A WebSocket control frame carries at most 125 bytes and the close code takes 2 of them,
  // leaving 123. The limit counts bytes, so a reason in non-ASCII text reaches it with fewer
  // characters.
  if (reason.size() > 123) return errorAnswer(http::status::bad_request, "reason must be at most 123 bytes");
  if (!sim.closeLink(std::move(partial), static_cast<uint16_t>(code), std::move(reason)))
    return errorAnswer(http::status::conflict, "no operating link is open");
  return jsonAnswer(json::record({{"closed", code}}));
}

// Matches on the path without its query, so "/received?since=5" splits into "/received" and
// "since=5"; only getReceived uses the query. The views point into req, which must outlive the
// call.
Answer route(Impl& sim, const http::request<http::string_body>& req) {
  std::string_view target = req.target();
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  const bool get = req.method() == http::verb::get, post = req.method() == http::verb::post;
  if (path == "/") return Answer{http::status::ok, kIndex, "text/plain; charset=utf-8"};
  if (path == "/received" && get) return getReceived(sim, query);
  if (path == "/state" && get) return getState(sim);
  if (path == "/next" && post) return postNext(sim, req.body());
  if (path == "/send" && post) return postSend(sim, req.body());
  if (path == "/drop" && post) {
    if (!sim.dropLink()) return errorAnswer(http::status::conflict, "no operating link is open");
    return jsonAnswer(json::record({{"dropped", true}}));
  }
  if (path == "/close" && post) return postClose(sim, req.body());
  if (path == "/reset" && post) {
    sim.resetState();
    return jsonAnswer(json::record({{"reset", true}}));
  }
  // Reached only when no route above matched, so a known path here means the wrong method: 405
  // instead of 404. A new route must be added to this list too.
  for (std::string_view known : {"/received", "/state", "/next", "/send", "/drop", "/close", "/reset"}) {
    if (path == known) return errorAnswer(http::status::method_not_allowed, "method not allowed");
  }
  return errorAnswer(http::status::not_found, "not found (GET / lists the routes)");
}

// One HTTP connection, serving its requests strictly one after another. It is a LinkHandle so that
// it can be cut from outside like the links; push does nothing because terminal frames have no
// place here.
class ControlConn final : public LinkHandle, public std::enable_shared_from_this<ControlConn> {
 public:
  ControlConn(std::shared_ptr<Impl> sim, tcp::socket sock) : sim_(std::move(sim)), stream_(std::move(sock)) {}

  asio::awaitable<void> run() {
    // Lives outside the loop because a read may already take in bytes of the next request, which
    // the next round needs.
    beast::flat_buffer buf;
    for (;;) {
      // A parser reads a single message, so each request gets a new one, with its limits set
      // before the read.
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(kMaxBody);
      // Restarted for each request. The 30 seconds cover waiting for the request, reading it and
      // writing its answer, so an idle keep-alive connection ends as well.
      stream_.expires_after(kReadTimeout);
      auto [ec, n] = co_await http::async_read(stream_, buf, parser, kTuple);
      // The one read error that gets an answer. The rest of the body is still unread, so the
      // connection cannot be reused: keep-alive is off, and the check below leaves the loop. 11
      // means HTTP/1.1, as the request was not read to its end.
      if (ec == http::error::body_limit) {
        co_await write(errorAnswer(http::status::payload_too_large, "body larger than 1 MiB"), false, 11);
      }
      if (ec) break;
      const auto& req = parser.get();
      Answer a = route(*sim_, req);
      sim_->log(fmt::format("[CTL] {} {} → {}", logText(req.method_string(), 20), logText(req.target(), 200),
                            static_cast<int>(a.status)));
      if (!co_await write(std::move(a), req.keep_alive(), req.version())) break;
    }
    cut("done");
  }

  void push(std::string) override {}
  // Closing the socket makes a pending read or write finish with an error, which ends run. run
  // then calls cut again; the error_code overloads let that second call pass without an exception.
  void cut(std::string_view) override {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  asio::awaitable<bool> write(Answer a, bool keepAlive, unsigned version) {
    http::response<http::string_body> res{a.status, version};
    res.set(http::field::content_type, a.contentType);
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(a.body);
    res.keep_alive(keepAlive);
    // Must follow the body and keep-alive settings, because it derives Content-Length from the
    // body.
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream_, res, kTuple);
    // True only when the answer went out and the client may send another request; run stops
    // otherwise.
    co_return !ec && keepAlive;
  }

  std::shared_ptr<Impl> sim_;
  beast::tcp_stream stream_;
};

asio::awaitable<void> serveControl(std::shared_ptr<Impl> sim, tcp::socket sock) {
  auto conn = std::make_shared<ControlConn>(sim, std::move(sock));
  // Expired entries go first, so that only live connections count towards the limit. With 16 open,
  // the next one is closed without an HTTP answer.
  std::erase_if(sim->controls, [](const auto& w) { return w.expired(); });
  if (sim->controls.size() >= kMaxControl) co_return conn->cut("too many");
  // The list holds a weak pointer; conn in this coroutine keeps the connection alive until run
  // returns.
  sim->controls.push_back(conn);
  co_await conn->run();
}

asio::awaitable<void> controlLoop(std::shared_ptr<Impl> sim, std::shared_ptr<tcp::acceptor> acc) {
  while (acc->is_open()) {
    auto [ec, sock] = co_await acc->async_accept(kTuple);
    // A closed acceptor is the normal way for this loop to end.
    if (!acc->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Other accept errors, such as running out of file descriptors, may last a while; the pause
      // keeps the loop from spinning on them.
      asio::steady_timer pause(sim->ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    // Each connection runs in its own coroutine, so a slow client does not hold up the next
    // accept.
    asio::co_spawn(sim->ex, serveControl(sim, std::move(sock)), asio::detached);
  }
}

}  // namespace

// The acceptor must already be set, since controlLoop dereferences it at once. The coroutine holds
// its own shared pointers to the simulator and the acceptor, which keep both alive while it runs.
void startControlListener(const std::shared_ptr<Simulator::Impl>& sim) {
  asio::co_spawn(sim->ex, controlLoop(sim, sim->control.acceptor), asio::detached);
}

}  // namespace dravon::sim
