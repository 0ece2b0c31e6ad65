#pragma once
// The HTTP frame of the API: route table, key check, request log line, and
// the shapes in which results and errors leave the bridge.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.hpp"
#include "common/json.hpp"
#include "device/types.hpp"

namespace dravon {
class Store;
class DeviceClient;
}  // namespace dravon

namespace dravon::api {
namespace asio = boost::asio;

// The object whose operations are the /api handlers; fixed after start-up.
struct Handler {
  Store* store = nullptr;
  DeviceClient* device = nullptr;
  std::string apiKey;
};

// Content-Type application/json, the status, the value and a line feed.
void writeJSON(http::ResponseWriter& w, int status, const json::Value& value);
// {"code","error","retryable","success":false}
void jsonError(http::ResponseWriter& w, std::string_view message, int status, std::string_view code, bool retryable);
// The operation error envelope, always 502; logs "[ERR] %v".
void opError(http::ResponseWriter& w, const Error& err);
// The answer of a terminal operation from its collected messages and final one.
void writeOpResultWith(http::ResponseWriter& w, const std::vector<wsResponse>& messages,
                       const std::optional<wsResponse>& final, const std::optional<openReceiptInfo>& openReceipt);
inline void writeOpResult(http::ResponseWriter& w, const std::vector<wsResponse>& messages,
                          const std::optional<wsResponse>& final) {
  writeOpResultWith(w, messages, final, std::nullopt);
}
json::Value openReceiptJSON(const openReceiptInfo& r);
// "DRAVON_APP_NOT_READY" when the terminal's text says its payment
// application is not on its sale screen, otherwise "".
std::string deviceStateCode(std::string_view message);

// Exact-path router: unknown paths get a plain-text 404, for every method.
class Router {
 public:
  void handle(std::string path, http::Handler h);
  http::Handler handler() const;

 private:
  std::vector<std::pair<std::string, http::Handler>> routes_;
};

// Refuses with 401 unless "Authorization" is exactly "Bearer <key>" (an empty
// configured key refuses everything). Compared in constant time.
http::Handler authRequired(const Handler& h, http::Handler next);
// Logs "[METHOD] path host:port status duration" when the answer is complete.
http::Handler loggingMiddleware(http::Handler next);
// `jsonError(w, "method not allowed", 405, "", false)` unless POST.
bool requirePost(http::ResponseWriter& w, const http::Request& r);

// The whole chain: logging, router, key check on /api routes, endpoints.
http::Handler buildHandlerChain(const Handler& h);

asio::awaitable<void> handleVersion(http::ResponseWriter& w, http::Request& r);
// Live log: the page and its event stream (loopback peers only).
asio::awaitable<void> handleLogPage(http::ResponseWriter& w, http::Request& r);
asio::awaitable<void> handleLogSSE(http::ResponseWriter& w, http::Request& r);

}  // namespace dravon::api
