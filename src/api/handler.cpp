#include "api/handler.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <openssl/crypto.h>

#include "common/text.hpp"
#include "common/version.hpp"
#include "device/sale_text.hpp"
#include "device/messages.hpp"
#include "logging/log.hpp"

namespace dravon::api {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;


void writeJSON(http::ResponseWriter& w, int status, const json::Value& value) {
  w.header().set(bhttp::field::content_type, "application/json");
  w.writeHeader(status);
  // Into the connection's answer buffer, which it keeps between answers.
  std::string& body = w.bodyBuffer();
  json::encodeAppend(body, value);
  body += '\n';
}

json::Value errorEnvelope(const SidecarHttpError& e) {
  json::Members m{{"success", false}, {"error", e.Msg}, {"code", codeText(e.Code)}, {"retryable", e.Retryable}};
  if (e.OpenReceipt) m.emplace_back("openReceipt", openReceiptJSON(*e.OpenReceipt));
  if (!e.Messages.empty()) m.emplace_back("messages", wsMessageDTOs(e.Messages));
  if (e.Disconnected) m.emplace_back("disconnected", true);
  return json::map(std::move(m));
}

void writeError(http::ResponseWriter& w, const SidecarHttpError& e) {
  w.markFailure(codeText(e.Code));
  writeJSON(w, httpStatus(e.Code), errorEnvelope(e));
}

void refuse(http::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, errorEnvelope(sidecarError(ErrorCode::None, std::string(message), false)));
}

json::Value openReceiptJSON(const openReceiptInfo& r) {
  json::Members m{{"receiptId", r.ReceiptID}, {"items", r.Items}, {"payments", r.Payments}};
  if (!r.ReceiptError.empty()) m.emplace_back("receiptError", r.ReceiptError);
  return json::record(std::move(m));
}

namespace {
// The record of an error that has none: the text rule stays for errors from
// outside this code (a library's "i/o timeout"); this code's own time-outs
// carry their kind.
SidecarHttpError classified(const Error& err) {
  if (err.kind() == ErrorKind::Timeout || err.text().find("timeout") != std::string::npos ||
      err.text().find("zaman aşımı") != std::string::npos)
    return sidecarError(ErrorCode::Timeout, err.text());
  return sidecarError(ErrorCode::None, err.text(), false);
}
}  // namespace

void opError(http::ResponseWriter& w, const Error& err) {
  // The text carries the terminal's own words (and a user's typed address).
  logf("[ERR] {}", logging::sanitize(err.text()));
  if (const SidecarHttpError* se = err.sidecar()) return writeError(w, *se);
  writeError(w, classified(err));
}

void writeOpResultWith(http::ResponseWriter& w, const std::vector<wsResponse>& messages,
                       const std::optional<wsResponse>& final, const std::optional<openReceiptInfo>& openReceipt,
                       std::optional<int64_t> salePaid) {
  json::Value list = wsMessageDTOs(messages);
  if (!final) return writeError(w, sidecarError(ErrorCode::Timeout, "operation produced no final message"));
  if (final->Status == "success") {
    writeJSON(w, 200,
              json::map({{"success", true},
                         {"status", final->Status},
                         {"message", final->Message},
                         {"data", json::Raw{final->Data}},
                         {"messages", std::move(list)}}));
    return;
  }
  ErrorCode code = final->Status == "paymentError" ? ErrorCode::PaymentFailed : deviceStateCode(final->Message);
  w.markFailure(codeText(code));
  json::Members m{{"success", false},      {"status", final->Status},   {"code", codeText(code)},
                  {"message", final->Message}, {"error", final->Message}, {"messages", std::move(list)}};
  if (openReceipt) m.emplace_back("openReceipt", openReceiptJSON(*openReceipt));
  if (salePaid) {
    // A declined card with nothing taken and nothing left open may go again
    // (another card); a sale the terminal refused for its content may not.
    const bool clean = *salePaid == 0 && !openReceipt;
    const bool retryable = clean && (code == ErrorCode::PaymentFailed || errorCodeRow(code).retry == Retry::Yes);
    m.emplace_back("retryable", retryable);
    m.emplace_back("paidPayments", *salePaid);
    if (*salePaid > 0) m.emplace_back("checkOutcome", true);
  }
  writeJSON(w, 502, json::map(std::move(m)));
}

// ------------------------------------------------------------ chain

void Router::handle(std::string path, http::HandlerFunc h, RouteRules rules) {
  routes_.push_back({std::move(path), std::move(h), rules});
}

namespace {
// Equal length and bytes, in time that does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view headerValue(const http::Fields& f, bhttp::field name) {
  auto it = f.find(name);
  if (it == f.end()) return {};
  return {it->value().data(), it->value().size()};
}

// The log routes carry no key, and the server listens on every interface:
// only this PC may read the log. The Host check keeps a web page that a
// rebound name points at this PC from reading it through the browser.
bool fromThisComputer(const http::Request& r) {
  return http::isLoopback(r.peer.address()) && http::isLoopbackHost(r.header(bhttp::field::host));
}

void refuseRemote(http::ResponseWriter& w) {
  w.header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  w.writeHeader(403);
  w.write("forbidden: the live log is only served to this computer\n");
}

void notFound(http::ResponseWriter& w) {
  w.header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

const Router::Route* findRoute(const std::vector<Router::Route>& routes, std::string_view path) {
  for (const auto& r : routes)
    if (r.path == path) return &r;
  return nullptr;
}
}  // namespace

bool keyMatches(std::string_view apiKey, std::string_view authorization) {
  if (apiKey.empty()) return false;
  // "Bearer <key>" compared in two parts, without building it on every
  // request; both parts are always compared.
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() != kScheme.size() + apiKey.size()) return false;
  bool scheme = constantTimeEqual(authorization.substr(0, kScheme.size()), kScheme);
  bool key = constantTimeEqual(authorization.substr(kScheme.size()), apiKey);
  return scheme & key;
}

namespace {
// Which of the two keys a request's "Authorization" carries. Both are
// compared every time, so the time taken says nothing about either.
enum class KeyShown { none, api, monitoring };
KeyShown keyShown(std::string_view apiKey, std::string_view metricsKey, std::string_view authorization) {
  const bool api = keyMatches(apiKey, authorization);
  const bool monitoring = keyMatches(metricsKey, authorization);
  return api ? KeyShown::api : monitoring ? KeyShown::monitoring : KeyShown::none;
}

bool opens(KeyShown k, const RouteRules& rules) {
  return k == KeyShown::api || (k == KeyShown::monitoring && rules.monitoring);
}
}  // namespace

http::HandlerFunc Router::handler() const {
  auto routes = std::make_shared<const std::vector<Route>>(routes_);
  std::string key = apiKey_, metricsKey = metricsKey_;
  return [routes, key, metricsKey](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    const Route* route = findRoute(*routes, r.path);
    if (!route) {
      notFound(w);
      co_return;
    }
    if (route->rules.key) {
      const KeyShown k = keyShown(key, metricsKey, r.header(bhttp::field::authorization));
      if (k == KeyShown::monitoring && !route->rules.monitoring) {
        refuse(w, 403, "forbidden: the monitoring key opens /metrics only");
        co_return;
      }
      if (!opens(k, route->rules)) {
        w.header().set(bhttp::field::www_authenticate, "Bearer");
        refuse(w, 401, "unauthorized");
        co_return;
      }
    }
    if (route->rules.postOnly && !requirePost(w, r)) co_return;
    if (route->rules.localOnly && !fromThisComputer(r)) {
      refuseRemote(w);
      co_return;
    }
    co_await route->fn(w, r);
  };
}

std::vector<std::string> Router::paths() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.path);
  return out;
}

http::Gate Router::gate() const {
  auto routes = std::make_shared<const std::vector<Route>>(routes_);
  std::string key = apiKey_, metricsKey = metricsKey_;
  return [routes, key, metricsKey](const http::RequestMessage& head, std::string_view path) -> http::Admission {
    const Route* route = findRoute(*routes, path);
    // Routes without a key take no body; an unknown path is refused. Only
    // the key's holder, on a route that works the terminal, goes before the
    // polls: a refusal, a page or a poll waits for its turn.
    if (!route || !route->rules.key) return {.readBody = false, .keyPresented = false, .waitsTurn = true};
    const KeyShown k = keyShown(key, metricsKey, headerValue(head, bhttp::field::authorization));
    // A monitoring system that showed its key is no stranger either: a
    // scrape is never closed to make room, wherever it knocked.
    if (!opens(k, route->rules))
      return {.readBody = false, .keyPresented = k != KeyShown::none, .waitsTurn = true};
    bool methodOk = !route->rules.postOnly || head.method() == bhttp::verb::post;
    return {.readBody = methodOk, .keyPresented = true, .waitsTurn = route->rules.poll};
  };
}

namespace {
// Successful polls of the bridge's state, summed up once a minute.
constexpr std::string_view kSummedPolls[] = {"/api/health", "/api/pair/status", "/api/version", "/metrics",
                                             "/status/data"};

RequestKind kindOf(const http::ResponseWriter& w, const http::Request& r) {
  // The router's own refusals: no key, the live log asked from elsewhere,
  // no such route, a method the route does not take.
  int status = w.status();
  if (status == 401 || status == 403 || status == 404 || status == 405) return RequestKind::Refused;
  if (status != 200) return RequestKind::Own;
  if (w.routine()) return RequestKind::Poll;
  for (auto p : kSummedPolls)
    if (r.path == p) return RequestKind::Poll;
  return RequestKind::Own;
}

// Why a request was refused with 401, in words that never hold a key.
std::string_view unauthorizedCase(const http::Request& r, bool keyConfigured) {
  if (!keyConfigured) return "no key configured";
  return r.header(bhttp::field::authorization).empty() ? "no key sent" : "wrong key";
}

// The sums come out once a minute also when no request arrives to carry them.
void startSummaryTimer(asio::any_io_executor ex, std::shared_ptr<RequestLog> log) {
  asio::co_spawn(
      ex,
      [log]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (;;) {
          t.expires_after(log->summaryEvery() / 4);
          co_await t.async_wait(asio::use_awaitable);
          log->flushDue();
        }
      },
      [](std::exception_ptr e) {
        // It only ends when the event loop stops with it; anything else is said.
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          logf("[HTTP] request summaries stopped: {}", ex.what());
        } catch (...) {
          logf("[HTTP] request summaries stopped");
        }
      });
}
}  // namespace

http::HandlerFunc loggingMiddleware(http::HandlerFunc next, std::shared_ptr<RequestLog> log, bool keyConfigured) {
  if (!log) log = std::make_shared<RequestLog>();
  auto timerStarted = std::make_shared<bool>(false);
  return [next, log, keyConfigured, timerStarted](http::ResponseWriter& w,
                                                  http::Request& r) -> asio::awaitable<void> {
    if (!std::exchange(*timerStarted, true)) startSummaryTimer(co_await asio::this_coro::executor, log);
    auto start = std::chrono::steady_clock::now();
    co_await next(w, r);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The method and path are the client's bytes: a line feed in them must
    // not start a line of its own in the log.
    log->note(kindOf(w, r), r.method(), r.path, r.peer, w.status(), [&](std::string_view path) {
      std::string line = fmt::format("[{}] {} {} {} {}", logging::sanitize(r.method()), path,
                                     http::endpointText(r.peer), w.status(), text::duration(elapsed));
      if (w.status() == 401) line += fmt::format(" ({})", unauthorizedCase(r, keyConfigured));
      return line;
    });
  };
}

http::RefusalNote refusalNote(std::shared_ptr<RequestLog> log) {
  return [log](const boost::asio::ip::tcp::endpoint& peer, int status, std::string_view method, std::string_view path,
               std::string_view why) {
    log->note(RequestKind::Refused, method, path, peer, status, [&](std::string_view shown) {
      if (status == 0) return fmt::format("[HTTP] {} {}", http::endpointText(peer), why);
      return fmt::format("[{}] {} {} {} ({})", method.empty() ? std::string("-") : logging::sanitize(method),
                         shown.empty() ? std::string_view("-") : shown, http::endpointText(peer), status, why);
    });
  };
}

bool requirePost(http::ResponseWriter& w, const http::Request& r) {
  if (r.msg.method() == bhttp::verb::post) return true;
  refuse(w, 405, "method not allowed");
  return false;
}

asio::awaitable<void> handleVersion(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, json::map({{"protocol", "dravon-ws-v1"}, {"version", kVersion}}));
  co_return;
}

Router buildRouter(const Handler& h) {
  Router router(h.apiKey, h.metricsKey);
  // The handlers that need the bridge's objects get them bound here.
  auto with = [h](asio::awaitable<void> (*fn)(const Handler&, http::ResponseWriter&, http::Request&)) {
    return [h, fn](http::ResponseWriter& w, http::Request& r) { return fn(h, w, r); };
  };
  router.handle("/api/pair", with(handlePair), {.postOnly = true});
  router.handle("/api/pair/status", with(handlePairStatus), {.poll = true});
  router.handle("/api/unpair", with(handleUnpair));
  router.handle("/api/endpoint", with(handleEndpoint), {.postOnly = true});
  router.handle("/api/sale", with(handleSale), {.postOnly = true});
  router.handle("/api/receipt-status", with(handleReceiptStatus));
  router.handle("/api/cancel-receipt", with(handleCancelReceipt));
  router.handle("/api/sale-outcome", with(handleSaleOutcome), {.poll = true});
  router.handle("/api/sale-outcome/settle", with(handleSettleSale), {.postOnly = true});
  router.handle("/api/vats", handleSimpleOp(h, "get_vats"));
  router.handle("/api/departments", handleSimpleOp(h, "get_departments"));
  router.handle("/api/banks", handleSimpleOp(h, "get_bank_list"));
  router.handle("/api/x-report", handleReport(h, "x_report"), {.postOnly = true});
  router.handle("/api/z-report", handleReport(h, "z_report"), {.postOnly = true});
  router.handle("/api/health", with(handleHealth), {.poll = true});
  router.handle("/api/version", handleVersion, {.poll = true});
  router.handle("/metrics", with(handleMetrics), {.poll = true, .monitoring = true});
  router.handle("/logs", handleLogPage, {.key = false, .localOnly = true});
  router.handle("/logs/stream", handleLogSSE, {.key = false, .localOnly = true});
  router.handle("/status", handleStatusPage, {.key = false, .localOnly = true});
  router.handle("/status/data", with(handleStatusData), {.key = false, .localOnly = true});
  return router;
}

http::Service buildHandlerChain(const Handler& h) {
  Router router = buildRouter(h);
  auto routes = std::make_shared<const std::vector<std::string>>(router.paths());
  auto log = h.requestLog ? h.requestLog : std::make_shared<RequestLog>();
  return http::Service(loggingMiddleware(metered(routes, router.handler()), log, !h.apiKey.empty()), router.gate(),
                       refuse, refusalNote(log));
}

}  // namespace dravon::api
