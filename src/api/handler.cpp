#include "api/handler.hpp"

#include <chrono>

#include <openssl/crypto.h>

#include "common/text.hpp"
#include "common/version.hpp"
#include "device/messages.hpp"
#include "logging/log.hpp"

namespace dravon::api {

void writeJSON(http::ResponseWriter& w, int status, const json::Value& value) {
  w.header().set(http::bhttp::field::content_type, "application/json");
  w.writeHeader(status);
  std::string body = json::encode(value);
  body += '\n';
  w.write(body);
}

void jsonError(http::ResponseWriter& w, std::string_view message, int status, std::string_view code, bool retryable) {
  writeJSON(w, status,
            json::map({{"success", false}, {"error", message}, {"code", code}, {"retryable", retryable}}));
}

json::Value openReceiptJSON(const openReceiptInfo& r) {
  json::Members m{{"receiptId", r.ReceiptID}, {"items", r.Items}, {"payments", r.Payments}};
  if (!r.ReceiptError.empty()) m.emplace_back("receiptError", r.ReceiptError);
  return json::record(std::move(m));
}

std::string deviceStateCode(std::string_view message) {
  std::string lower = text::toLowerUtf8(message);
  if (lower.find("ön planda değil") != std::string::npos || lower.find("satış ekranı") != std::string::npos)
    return "DRAVON_APP_NOT_READY";
  return "";
}

void opError(http::ResponseWriter& w, const Error& err) {
  std::string code;
  bool retryable = false;
  const SidecarHttpError* se = err.sidecar();
  if (se) {
    code = se->Code;
    retryable = se->Retryable;
  } else if (err.text().find("timeout") != std::string::npos ||
             err.text().find("zaman aşımı") != std::string::npos) {
    code = "DRAVON_TIMEOUT";
    retryable = true;
  }
  logf("[ERR] {}", err.text());
  json::Members m{{"success", false}, {"error", se ? se->Msg : err.text()}, {"code", code}, {"retryable", retryable}};
  if (se) {
    if (se->OpenReceipt) m.emplace_back("openReceipt", openReceiptJSON(*se->OpenReceipt));
    if (!se->Messages.empty()) m.emplace_back("messages", wsMessageDTOs(se->Messages));
    if (se->Disconnected) m.emplace_back("disconnected", true);
  }
  writeJSON(w, 502, json::map(std::move(m)));
}

void writeOpResultWith(http::ResponseWriter& w, const std::vector<wsResponse>& messages,
                       const std::optional<wsResponse>& final, const std::optional<openReceiptInfo>& openReceipt) {
  json::Value list = wsMessageDTOs(messages);
  if (!final) {
    writeJSON(w, 502,
              json::map({{"success", false},
                         {"error", "operation produced no final message"},
                         {"code", "DRAVON_TIMEOUT"},
                         {"retryable", true}}));
    return;
  }
  if (final->Status == "success") {
    writeJSON(w, 200,
              json::map({{"success", true},
                         {"status", final->Status},
                         {"message", final->Message},
                         {"data", json::Raw{final->Data}},
                         {"messages", std::move(list)}}));
    return;
  }
  std::string code = final->Status == "paymentError" ? "DRAVON_PAYMENT_FAILED" : deviceStateCode(final->Message);
  json::Members m{{"success", false},      {"status", final->Status},   {"code", code},
                  {"message", final->Message}, {"error", final->Message}, {"messages", std::move(list)}};
  if (openReceipt) m.emplace_back("openReceipt", openReceiptJSON(*openReceipt));
  writeJSON(w, 502, json::map(std::move(m)));
}

// ------------------------------------------------------------ chain

void Router::handle(std::string path, http::Handler h) { routes_.emplace_back(std::move(path), std::move(h)); }

http::Handler Router::handler() const {
  auto routes = std::make_shared<std::vector<std::pair<std::string, http::Handler>>>(routes_);
  return [routes](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    for (auto& [path, h] : *routes) {
      if (path == r.path) {
        co_await h(w, r);
        co_return;
      }
    }
    w.header().set(http::bhttp::field::content_type, "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(404);
    w.write("404 page not found\n");
  };
}

namespace {
// Equal length and bytes, in time that does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

http::Handler authRequired(const Handler& h, http::Handler next) {
  std::string expected = h.apiKey.empty() ? std::string() : "Bearer " + h.apiKey;
  return [expected, next](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    if (expected.empty() || !constantTimeEqual(r.header(http::bhttp::field::authorization), expected)) {
      jsonError(w, "unauthorized", 401, "", false);
      co_return;
    }
    co_await next(w, r);
  };
}

http::Handler loggingMiddleware(http::Handler next) {
  return [next](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    co_await next(w, r);
    auto elapsed = std::chrono::steady_clock::now() - start;
    logf("[{}] {} {} {} {}", r.method(), r.path, http::endpointText(r.peer), w.status(),
         text::duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
  };
}

bool requirePost(http::ResponseWriter& w, const http::Request& r) {
  if (r.msg.method() == http::bhttp::verb::post) return true;
  jsonError(w, "method not allowed", 405, "", false);
  return false;
}

asio::awaitable<void> handleVersion(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, json::map({{"protocol", "dravon-ws-v1"}, {"version", kVersion}}));
  co_return;
}

http::Handler buildHandlerChain(const Handler& h) {
  Router router;
  auto api = [&](std::string path, http::Handler fn) { router.handle(std::move(path), authRequired(h, std::move(fn))); };
  api("/api/version", handleVersion);
  router.handle("/logs", handleLogPage);
  router.handle("/logs/stream", handleLogSSE);
  return loggingMiddleware(router.handler());
}

}  // namespace dravon::api
