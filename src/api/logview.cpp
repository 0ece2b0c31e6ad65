// The live log: a fixed page and the Server-Sent Events stream it reads.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/handler.hpp"
#include "common/signals.hpp"
#include "logging/log.hpp"
#include "logging/logstream.hpp"

namespace dravon::api {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kLogPage = R"HTML(<!DOCTYPE html>
<html lang="tr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Dravon Sidecar Logs</title>
<style>
body{margin:0;padding:10px;background:#1e1e1e;color:#d4d4d4;font:13px/1.4 Consolas,"DejaVu Sans Mono",monospace}
#status{padding:6px 8px;margin-bottom:8px;border-radius:4px;font-style:italic;opacity:.85;background:#2b2b2b;color:#9e9e9e}
#status.ok{background:#1b3a22;color:#6fcf8a}
#status.err{background:#3a2b1b;color:#ffb86b}
.log-line{white-space:pre-wrap;word-break:break-all}
#bar{margin-bottom:8px;font-family:system-ui,"DejaVu Sans",sans-serif}
body.hide-polls .poll{display:none}
</style>
</head>
<body class="hide-polls">
<div id="bar"><label><input type="checkbox" id="hidePolls" checked> Yoklama satırlarını gizle (/metrics, /status/data, sağlık sorguları)</label></div>
<div id="status">Canlı log akışına bağlanılıyor...</div>
<div id="log"></div>
<script>
var st=document.getElementById("status"),log=document.getElementById("log");
// Lines of requests that only look at the bridge (monitoring scrapes, the
// status page, health polls) and their sums: hidden unless asked for.
var polls=/^\S+ \S+ (\[(GET|POST|HEAD)\] (\/metrics|\/status\/data|\/status|\/api\/health|\/api\/pair\/status|\/api\/version|\/api\/sale-outcome)[ ?]|\[HTTP\] [\d,.]+ \u00d7 \S+ (\/metrics|\/status\/data|\/api\/health|\/api\/pair\/status|\/api\/version|\/api\/sale-outcome) )/;
document.getElementById("hidePolls").onchange=function(){document.body.classList.toggle("hide-polls",this.checked);};
var es=new EventSource("/logs/stream");
es.onopen=function(){st.className="ok";st.textContent="\u2713 Canlı log akışına bağlandı \u2014 "+new Date().toLocaleTimeString();};
es.onmessage=function(e){var d=document.createElement("div");d.className=polls.test(e.data)?"log-line poll":"log-line";d.textContent=e.data;log.appendChild(d);window.scrollTo(0,document.body.scrollHeight);};
es.onerror=function(){st.className="err";st.textContent="\u26a0 Bağlantı sorunu \u2014 otomatik yeniden bağlanılıyor...";};
</script>
</body>
</html>
)HTML";

// The log routes carry no key, and the server listens on every interface:
// only this PC (the tray opens them through localhost) may read the log.
bool refuseRemote(http::ResponseWriter& w, const http::Request& r) {
  if (http::isLoopback(r.peer.address())) return false;
  w.header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  w.writeHeader(403);
  w.write("forbidden: the live log is only served to this computer\n");
  return true;
}

// Appends one log line as one event. A line break inside a message would
// end its "data:" field, and what follows could pose as a field of its own
// ("id:", "retry:") or as a new event; so every line of the message is a
// "data:" field of its own, which the browser joins with line feeds again.
// CR and CR LF count as breaks, as they do for the browser's parser.
void appendEvent(std::string& out, std::string_view line) {
  for (;;) {
    size_t br = line.find_first_of("\r\n");
    out += "data: ";
    out.append(line.substr(0, br));
    out += '\n';
    if (br == std::string_view::npos) break;
    size_t next = br + (line[br] == '\r' && br + 1 < line.size() && line[br + 1] == '\n' ? 2 : 1);
    line.remove_prefix(next);
  }
  out += '\n';
}

// What one write of the replay carries at most (a line may pass it).
constexpr size_t kReplayPiece = 16u << 10;

}  // namespace

asio::awaitable<void> handleLogPage(http::ResponseWriter& w, http::Request& r) {
  if (refuseRemote(w, r)) co_return;
  w.header().set(bhttp::field::content_type, "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(kLogPage);
}

asio::awaitable<void> handleLogSSE(http::ResponseWriter& w, http::Request& r) {
  using namespace asio::experimental::awaitable_operators;
  if (refuseRemote(w, r)) co_return;
  auto& ls = logging::theLogStream();
  w.header().set(bhttp::field::content_type, "text/event-stream");
  w.header().set(bhttp::field::cache_control, "no-cache");
  w.header().set(bhttp::field::connection, "keep-alive");
  {
    // The ring's lines are shared, so taking them holds the ring's lock only
    // while pointers are copied. They go out in pieces of a few KiB, each
    // flushed under the write's deadline: a client that does not read holds
    // one piece and the lines not yet sent, never a copy of the whole ring
    // (a few hundred such clients once held hundreds of MiB).
    auto lines = ls.snapshot();
    std::string piece;
    for (auto& line : lines) {
      appendEvent(piece, *line);
      line.reset();
      if (piece.size() < kReplayPiece) continue;
      w.write(piece);
      piece.clear();
      if (!co_await w.flush()) co_return;
    }
    if (!piece.empty()) w.write(piece);
  }
  if (!co_await w.flush()) co_return;

  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<WakeSignal>(ex);
  auto sub = ls.subscribe();
  struct Unsub {
    logging::logStream& ls;
    uint64_t key;
    ~Unsub() { ls.unsubscribe(key); }
  } unsub{ls, sub.key};
  // Writers on any thread hand the line over and post a wake-up to this
  // stream's event loop; the stream itself never blocks a writer.
  std::weak_ptr<WakeSignal> weak = wake;
  sub.queue->setNotify([weak, ex] {
    asio::post(ex, [weak] {
      if (auto wk = weak.lock()) wk->notify();
    });
  });
  try {
    for (;;) {
      wake->tryTake();  // the lines it announced are taken below
      bool closed = false;
      auto lines = sub.queue->drain(closed);
      std::string events;
      for (const auto& line : lines) appendEvent(events, *line);
      if (!events.empty()) w.write(events);
      if (!lines.empty() && !co_await w.flush()) break;
      if (closed || w.gone()) break;
      co_await (wake->wait(std::chrono::steady_clock::duration::zero()) || w.clientGone());
      if (w.gone()) break;
    }
  } catch (const std::exception& e) {
    logf("[SSE] panic: {}", e.what());
  }
}

}  // namespace dravon::api
