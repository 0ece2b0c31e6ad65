/*
 * Starts a headless browser for a test and drives it with blocking JSON commands over a WebSocket.
 * The browser object polls the child's captured output until the DevTools address appears, and a
 * client is then built from that address. The page helpers go through call(), which numbers a
 * command, writes it and reads messages until the answer with that number arrives. Network steps
 * pass through Impl::runBounded; once one fails or runs late, the shared broken flag makes later
 * ones throw at once.
 */
#include "support/cdp_client.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "common/json.hpp"

namespace dravon::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ------------------------------------------------------------ browser

bool HeadlessChromium::installed() { return ::access(kPath, X_OK) == 0; }

HeadlessChromium::HeadlessChromium(std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{kPath,
                                "--headless",
                                "--no-sandbox",
                                "--disable-gpu",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--disable-quic",
                                "--remote-debugging-port=0",
                                "--user-data-dir=" + profile_.str(),
                                "about:blank"};
  // Process puts the child in a process group of its own, so that the
  // renderer and helper processes can be killed with it.
  proc_ = std::make_unique<Process>(argv, std::map<std::string, std::optional<std::string>>{}, profile_.str(),
                                    profile_.file("chromium-output.txt"));
  const std::string marker = "DevTools listening on ";
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string out = proc_->output();
    auto at = out.find(marker);
    if (at != std::string::npos) {
      // The output may be read while the line is still being written, so the address is taken only
      // once its newline is there. The marker has 22 characters: found at 0 with the newline at
      // 80, it leaves the 58 characters from 22 on.
      auto eol = out.find('\n', at);
      if (eol != std::string::npos) {
        url_ = out.substr(at + marker.size(), eol - at - marker.size());
        while (!url_.empty() && (url_.back() == '\r' || url_.back() == ' ')) url_.pop_back();
        return;
      }
    }
    // A zero timeout makes wait() check once without sleeping. It returns an optional, so an exit
    // status of 0 also counts as ended.
    if (proc_->wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() >= end) {
      std::string why = "chromium did not announce its DevTools address; output:\n" + out;
      // The destructor does not run when the constructor throws, and ~Process would kill only the
      // leading process, so the group is killed here.
      killGroup();
      throw std::runtime_error(why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

HeadlessChromium::~HeadlessChromium() { killGroup(); }

// Kills the group, reaps its leader, then polls until the group is gone. The group id equals the
// child's pid because the child calls setpgid(0, 0) before exec. proc_ is null afterwards, so a
// second call does nothing.
void HeadlessChromium::killGroup() {
  if (!proc_) return;
  pid_t pgid = proc_->pid();
  if (pgid > 0) ::kill(-pgid, SIGKILL);
  // Reaping comes before the polling below, because an unreaped leader still counts as a member
  // and would keep the group alive.
  proc_->wait(std::chrono::seconds(5));
  // The helpers are reaped by whoever inherits them; wait a little for the
  // group to vanish so that the profile is not written while it is removed.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (pgid > 0 && ::kill(-pgid, 0) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  proc_.reset();
}

// ------------------------------------------------------------ DevTools client

struct CdpClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  std::chrono::milliseconds timeout;
  int64_t nextId = 1;
  bool broken = false;

  // Runs one asynchronous operation to completion or until the deadline;
  // a late operation is cancelled and the client is unusable afterwards.
  template <class Start>
  void runBounded(std::chrono::steady_clock::time_point deadline, const char* what, Start start) {
    if (broken) throw std::runtime_error("DevTools connection is no longer usable");
    bool done = false;
    beast::error_code ec;
    // The default argument lets one handler serve connect and handshake, which pass only an error,
    // and read and write, which add a byte count. It refers to locals, so it must not run after
    // this call has returned.
    start([&](beast::error_code e, std::size_t = 0) {
      ec = e;
      done = true;
    });
    // The context stops when the previous operation leaves it without work; without restart()
    // run_for would return at once.
    io.restart();
    auto left = deadline - std::chrono::steady_clock::now();
    if (left > decltype(left)::zero()) io.run_for(left);
    if (!done) {
      broken = true;
      beast::error_code ig;
      beast::get_lowest_layer(ws).socket().cancel(ig);
      beast::get_lowest_layer(ws).socket().close(ig);
      // Cancelling only queues the handler with an error; running the loop again lets it finish
      // while done, ec and the caller's buffers still exist.
      io.restart();
      io.run_for(std::chrono::seconds(2));
      throw std::runtime_error(std::string("DevTools ") + what + ": timed out");
    }
    if (ec) {
      broken = true;
      throw std::runtime_error(std::string("DevTools ") + what + ": " + ec.message());
    }
  }
};

CdpClient::CdpClient(const std::string& wsUrl, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
  auto u = boost::urls::parse_uri(wsUrl);
  if (!u || u->scheme() != "ws") throw std::runtime_error("not a ws:// DevTools address: " + wsUrl);
  std::string host(u->host_address());
  std::string port(u->port());
  std::string path(u->encoded_path());
  // Connect and handshake share this deadline: with 20 seconds, a connect that takes 5 leaves 15
  // for the handshake.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The browser's DevTools endpoint is on loopback; refuse anything else.
  auto addr = asio::ip::make_address(host);
  if (!addr.is_loopback()) throw std::runtime_error("DevTools address is not loopback: " + wsUrl);
  tcp::endpoint ep(addr, static_cast<uint16_t>(std::stoi(port)));
  impl_->runBounded(deadline, "connect", [&](auto h) {
    beast::get_lowest_layer(impl_->ws).async_connect(ep, [h](beast::error_code e) mutable { h(e); });
  });
  impl_->runBounded(deadline, "handshake", [&](auto h) {
    impl_->ws.async_handshake(host + ":" + port, path, [h](beast::error_code e) mutable { h(e); });
  });
}

CdpClient::~CdpClient() {
  if (!impl_ || impl_->broken) return;
  beast::error_code ig;
  beast::get_lowest_layer(impl_->ws).socket().close(ig);
}

std::string CdpClient::call(const std::string& method, const std::string& paramsJson, const std::string& sessionId) {
  auto& im = *impl_;
  int64_t id = im.nextId++;
  json::Writer w;
  w.beginObject().key("id").integer(id).key("method").string(method);
  w.key("params").raw(paramsJson);
  if (!sessionId.empty()) w.key("sessionId").string(sessionId);
  w.endObject();
  std::string text = w.take();
  // One deadline covers the write and every read, so a steady flow of events cannot prolong the
  // call.
  auto deadline = std::chrono::steady_clock::now() + im.timeout;
  im.ws.text(true);
  im.runBounded(deadline, "write", [&](auto h) { im.ws.async_write(asio::buffer(text), h); });
  for (;;) {
    beast::flat_buffer buf;
    im.runBounded(deadline, "read", [&](auto h) { im.ws.async_read(buf, h); });
    auto doc = json::parse(beast::buffers_to_string(buf.data()));
    if (!doc) throw std::runtime_error("DevTools sent invalid JSON: " + doc.error().text());
    const json::Node& root = doc->root();
    const json::Node* got = root.find("id");
    if (!got || got->raw != std::to_string(id)) continue;  // an event or another answer
    // An error answer does not set broken, so the connection can take further commands.
    if (const json::Node* err = root.find("error"))
      throw std::runtime_error(method + " failed: " + std::string(err->raw));
    const json::Node* result = root.find("result");
    return result ? std::string(result->raw) : "{}";
  }
}

namespace {
std::string member(const std::string& objectJson, const char* name) {
  auto doc = json::parse(objectJson);
  if (!doc) throw std::runtime_error("invalid DevTools result: " + objectJson);
  const json::Node* n = doc->root().find(name);
  if (!n || n->kind != json::Kind::String) throw std::runtime_error(std::string("no ") + name + " in " + objectJson);
  return n->str;
}

std::string jsonText(const std::string& s) {
  std::string out;
  json::appendString(out, s);
  return out;
}
}  // namespace

// The target id from the first command is needed to attach, and the session id from the second is
// what evaluate() sends. Nothing here waits for the page to finish loading.
CdpClient::Page CdpClient::openPage(const std::string& url) {
  Page p;
  p.targetId = member(call("Target.createTarget", "{\"url\":" + jsonText(url) + "}"), "targetId");
  p.sessionId = member(call("Target.attachToTarget", "{\"targetId\":" + jsonText(p.targetId) + ",\"flatten\":true}"),
                       "sessionId");
  return p;
}

void CdpClient::closePage(const Page& page) {
  call("Target.closeTarget", "{\"targetId\":" + jsonText(page.targetId) + "}");
}

// For 1+2 the answer holds {"result":{"type":"number","value":3}}, and "3" is returned. The
// exception is looked for first because a failing script's answer carries a "result" as well.
std::string CdpClient::evaluate(const Page& page, const std::string& expression) {
  std::string res = call("Runtime.evaluate",
                         "{\"expression\":" + jsonText(expression) + ",\"returnByValue\":true}", page.sessionId);
  auto doc = json::parse(res);
  if (!doc) throw std::runtime_error("invalid Runtime.evaluate result: " + res);
  if (const json::Node* ex = doc->root().find("exceptionDetails"))
    throw std::runtime_error("page script failed: " + std::string(ex->raw));
  const json::Node* r = doc->root().find("result");
  const json::Node* v = r ? r->find("value") : nullptr;
  return v ? std::string(v->raw) : "null";
}

// evaluate() gives JSON text, so it is parsed again to get the plain string. An empty JavaScript
// string gives an engaged optional, not nullopt.
std::optional<std::string> CdpClient::evaluateString(const Page& page, const std::string& expression) {
  auto doc = json::parse(evaluate(page, expression));
  if (!doc || doc->root().kind != json::Kind::String) return std::nullopt;
  return doc->root().str;
}

// The JSON text is compared, so the string "true", which arrives with its quotes, and the number 1
// both give false.
bool CdpClient::evaluateTrue(const Page& page, const std::string& expression) {
  return evaluate(page, expression) == "true";
}

}  // namespace dravon::testing
