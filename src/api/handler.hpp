#pragma once
// The HTTP frame of the API: route table, key check, request log line, and
// the shapes in which results and errors leave the bridge.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.hpp"
#include "api/request_log.hpp"
#include "common/json.hpp"
#include "device/types.hpp"

namespace dravon {
class Store;
class DeviceClient;
}  // namespace dravon

namespace dravon::api {

// The object whose operations are the /api handlers; fixed after start-up.
struct Handler {
  Store* store = nullptr;
  DeviceClient* device = nullptr;
  std::string apiKey;
  // Opens GET /metrics and nothing else, so that a monitoring system holds
  // no key that can sell; empty: /metrics takes the API key alone.
  std::string metricsKey;
  // The request log of the chain; none: the chain makes its own. The owner
  // of the process writes its unfinished minute at a stop (flushNow).
  std::shared_ptr<RequestLog> requestLog = nullptr;
};

// Content-Type application/json, the status, the value and a line feed.
void writeJSON(http::ResponseWriter& w, int status, const json::Value& value);
// The error envelope, the one shape of every error answer:
// {"code","error","retryable","success":false}, and for a failed terminal
// operation its "openReceipt", "messages" and "disconnected".
json::Value errorEnvelope(const SidecarHttpError& e);
// An error with a code: the status from the code's row, the envelope.
void writeError(http::ResponseWriter& w, const SidecarHttpError& e);
// A refusal of the request itself (400, 401, 405, 413, 500): the envelope
// with no code, not retryable.
void refuse(http::ResponseWriter& w, int status, std::string_view message);
// The failure of an operation in the envelope; logs "[ERR] %v". An error
// without a record gets DRAVON_TIMEOUT when it says it timed out, otherwise
// no code.
void opError(http::ResponseWriter& w, const Error& err);
// The answer of a terminal operation from its collected messages and final one.
// `salePaid`: for a sale, the payments it took; its failure then says
// whether the till may send it again ("retryable": only with nothing taken
// and no receipt left open), "paidPayments", and, when money was taken,
// "checkOutcome": true (the journal holds it, see /api/sale-outcome).
void writeOpResultWith(http::ResponseWriter& w, const std::vector<wsResponse>& messages,
                       const std::optional<wsResponse>& final, const std::optional<openReceiptInfo>& openReceipt,
                       std::optional<int64_t> salePaid = std::nullopt);
inline void writeOpResult(http::ResponseWriter& w, const std::vector<wsResponse>& messages,
                          const std::optional<wsResponse>& final) {
  writeOpResultWith(w, messages, final, std::nullopt);
}
json::Value openReceiptJSON(const openReceiptInfo& r);

// Who may use a route and how.
struct RouteRules {
  bool key = true;         // the Bearer key is required (the /api routes)
  bool postOnly = false;   // other methods get 405 once the key has passed
  bool localOnly = false;  // only this computer, by its peer address and its Host header
  // Reports the bridge's state and may be called in a loop: its requests
  // take turns (http_turns.hpp) rather than go before the terminal's work.
  bool poll = false;
  // The monitoring key opens it too (beside the API key).
  bool monitoring = false;
};

// Exact-path router. The route table is data, so that the same rules both
// answer a request and tell the server, from the header alone, whether the
// request's body is worth reading (see http::Gate).
class Router {
 public:
  explicit Router(std::string apiKey, std::string metricsKey = {})
      : apiKey_(std::move(apiKey)), metricsKey_(std::move(metricsKey)) {}
  void handle(std::string path, http::HandlerFunc h, RouteRules rules = {});
  // Answers a request: 404 for an unknown path (plain text, no key check),
  // then the key check (the monitoring key on any route but a monitoring
  // one: 403), the method check, the local-only check, the handler.
  http::HandlerFunc handler() const;
  // What the server may do with a request before its body is read.
  http::Gate gate() const;
  // The paths of the routes, in the order they were added.
  std::vector<std::string> paths() const;

  struct Route {
    std::string path;
    http::HandlerFunc fn;
    RouteRules rules;
  };
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::string apiKey_;
  std::string metricsKey_;
  std::vector<Route> routes_;
};

// Whether "Authorization" is exactly "Bearer <key>" (an empty configured key
// matches nothing), compared in constant time. The router refuses with 401
// when it is not.
bool keyMatches(std::string_view apiKey, std::string_view authorization);
// Logs "[METHOD] path host:port status duration" when the answer is complete,
// the path with its control characters escaped, through `log`
// (request_log.hpp: successful polls summed up once a minute, refusals
// limited per peer address; a fresh one when none is given). A 401's line
// says which case it was: "(no key sent)", "(wrong key)" or "(no key
// configured)"; never the key.
http::HandlerFunc loggingMiddleware(http::HandlerFunc next, std::shared_ptr<RequestLog> log = nullptr,
                                    bool keyConfigured = true);
// What the server refuses itself (431, 413, a malformed request, a stranger
// closed to make room) goes through the same log and the same limit as the
// router's refusals: "[GET] /path host:port 413 (request body too large)".
http::RefusalNote refusalNote(std::shared_ptr<RequestLog> log);
// `refuse(w, 405, "method not allowed")` unless POST.
bool requirePost(http::ResponseWriter& w, const http::Request& r);

// The bridge's route table with its handlers bound to `h`.
Router buildRouter(const Handler& h);
// The whole chain: logging, router, key check on /api routes, endpoints.
http::Service buildHandlerChain(const Handler& h);

boost::asio::awaitable<void> handleVersion(http::ResponseWriter& w, http::Request& r);
// Pairing: pair, the pairing and link status, unpair, address update.
boost::asio::awaitable<void> handlePair(const Handler& h, http::ResponseWriter& w, http::Request& r);
boost::asio::awaitable<void> handlePairStatus(const Handler& h, http::ResponseWriter& w, http::Request& r);
boost::asio::awaitable<void> handleUnpair(const Handler& h, http::ResponseWriter& w, http::Request& r);
boost::asio::awaitable<void> handleEndpoint(const Handler& h, http::ResponseWriter& w, http::Request& r);
// Sales and receipts: the sale, the receipt's state, the manual cancel, the
// outcome of a sale whose answer was lost.
boost::asio::awaitable<void> handleSale(const Handler& h, http::ResponseWriter& w, http::Request& r);
boost::asio::awaitable<void> handleReceiptStatus(const Handler& h, http::ResponseWriter& w, http::Request& r);
boost::asio::awaitable<void> handleCancelReceipt(const Handler& h, http::ResponseWriter& w, http::Request& r);
boost::asio::awaitable<void> handleSaleOutcome(const Handler& h, http::ResponseWriter& w, http::Request& r);
boost::asio::awaitable<void> handleSettleSale(const Handler& h, http::ResponseWriter& w, http::Request& r);
// Lookups (any method) and reports (POST only) by terminal operation name.
http::HandlerFunc handleSimpleOp(const Handler& h, std::string operation);
http::HandlerFunc handleReport(const Handler& h, std::string operation);
// Whether the bridge is paired and the terminal answers; always 200.
boost::asio::awaitable<void> handleHealth(const Handler& h, http::ResponseWriter& w, http::Request& r);
// The one line of Turkish text for the point of sale after a report.
std::string reportSummary(std::string_view kind, const wsResponse& final);
// The first value of a query parameter (exact name, '+' and %XX decoded),
// or none. A pair with a broken escape is skipped.
std::optional<std::string> queryValue(std::string_view target, std::string_view name);
// The sale-outcome query's "wait" value in whole seconds: a decimal integer,
// with blanks around it and an optional sign; at most 30; missing, not a
// number, zero or negative is 0 (no wait).
int64_t waitSeconds(const std::optional<std::string>& value);

// GET /metrics in Prometheus' text format (metrics_api.cpp), and the
// middleware that counts and times every request by its route.
boost::asio::awaitable<void> handleMetrics(const Handler& h, http::ResponseWriter& w, http::Request& r);
http::HandlerFunc metered(std::shared_ptr<const std::vector<std::string>> routes, http::HandlerFunc next);

// The status page and the snapshot it reads (statuspage.cpp; this PC only).
boost::asio::awaitable<void> handleStatusPage(http::ResponseWriter& w, http::Request& r);
boost::asio::awaitable<void> handleStatusData(const Handler& h, http::ResponseWriter& w, http::Request& r);

// Live log: the page and its event stream (loopback peers only).
boost::asio::awaitable<void> handleLogPage(http::ResponseWriter& w, http::Request& r);
boost::asio::awaitable<void> handleLogSSE(http::ResponseWriter& w, http::Request& r);

}  // namespace dravon::api
