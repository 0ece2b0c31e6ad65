// GET /metrics: the registry's counters (common/metrics.hpp) and the state
// of the bridge read at the moment of the scrape, in Prometheus' text format.
// Behind a key like every /api route (the figures tell who sells how much):
// the API key or the monitoring key, which opens nothing else.
#include <algorithm>
#include <array>

#include "api/handler.hpp"
#include "common/metrics.hpp"
#include "device/device_client.hpp"
#include "device/error_code.hpp"
#include "logging/sink.hpp"
#include "store/store.hpp"

namespace dravon::api {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// The terminal operation each route that answers with an error code runs.
// Routes not named here answer no operation's failure.
struct RouteOperation {
  std::string_view route, operation;
};
constexpr std::array<RouteOperation, 10> kRouteOperations{{
    {"/api/sale", "batch_sale"},
    {"/api/receipt-status", "receipt_status"},
    {"/api/cancel-receipt", "cancel_receipt"},
    {"/api/vats", "get_vats"},
    {"/api/departments", "get_departments"},
    {"/api/banks", "get_bank_list"},
    {"/api/x-report", "x_report"},
    {"/api/z-report", "z_report"},
    {"/api/pair", "pair"},
    {"/api/endpoint", "endpoint"},
}};

std::string_view operationOf(std::string_view route) {
  for (const auto& ro : kRouteOperations)
    if (ro.route == route) return ro.operation;
  return {};
}

// An answer without a code is a label of its own: an empty label value is no
// label at all to Prometheus.
std::string_view codeLabel(std::string_view code) { return code.empty() ? "unclassified" : code; }

// The terminal's serial is the terminal's own text: cut to a label's length.
std::string serialLabel(const std::string& serial) { return serial.substr(0, 64); }

// The state gauges: read on the loop, where that state lives; nothing here
// waits (connMu may be held across a dial, so the link is read directly).
void writeState(std::string& out, const Handler& h) {
  using metrics::writeHelp;
  using metrics::writeSample;
  std::optional<PairedDevice> paired;
  if (auto stored = h.store->GetPrimary(); stored && *stored) paired = **stored;
  writeHelp(out, "dravon_paired", "gauge", "1 when a terminal is paired.");
  writeSample(out, "dravon_paired", {}, paired ? 1 : 0);
  // Only while paired: a fleet's dashboard tells its terminals apart by it.
  writeHelp(out, "dravon_terminal_info", "gauge",
            "The paired terminal's serial number and connection kind; always 1, absent while unpaired.");
  if (paired)
    writeSample(out, "dravon_terminal_info",
                {{"serial", serialLabel(paired->SerialNumber)},
                 {"connection", paired->Connection.empty() ? std::string_view("unknown") : paired->Connection}},
                1);
  writeHelp(out, "dravon_store_writable", "gauge",
            "1 while writes go to the store file; 0 after a failed write until the file is reopened.");
  writeSample(out, "dravon_store_writable", {}, h.store->writable() ? 1 : 0);
  const LinkSnapshot link = h.device->snapshot();
  writeHelp(out, "dravon_link_up", "gauge", "1 while the operating link to the terminal is open.");
  writeSample(out, "dravon_link_up", {}, link.up ? 1 : 0);
  writeHelp(out, "dravon_terminal_operation_running", "gauge", "1 while an operation holds the terminal.");
  writeSample(out, "dravon_terminal_operation_running", {}, link.busy ? 1 : 0);
  writeHelp(out, "dravon_awaiting_home_screen", "gauge",
            "1 from a pairing until the terminal is back on its sale screen (the link waits for it).");
  writeSample(out, "dravon_awaiting_home_screen", {}, link.awaitingHome ? 1 : 0);

  constexpr std::array kOutcomes{saleOutcome::Pending, saleOutcome::Paid, saleOutcome::Failed, saleOutcome::Cancelled};
  std::array<int, kOutcomes.size()> counts{};
  for (const auto& e : h.device->journal().entries()) ++counts[static_cast<std::size_t>(e.Outcome)];
  writeHelp(out, "dravon_damaged_sale_records", "gauge",
            "Sale records in the store file that failed their checksum or did not decode at start.");
  writeSample(out, "dravon_damaged_sale_records", {}, h.device->damagedSaleRecords());
  writeHelp(out, "dravon_lost_sales", "gauge", "Sales whose answer was lost, in the journal now, by outcome.");
  for (saleOutcome o : kOutcomes)
    writeSample(out, "dravon_lost_sales", {{"outcome", outcomeText(o)}}, counts[static_cast<std::size_t>(o)]);
  // The money at risk: how long the oldest sale whose outcome nobody knows
  // yet has waited, in the bridge's own running time.
  const auto oldest = h.device->journal().oldestPendingAge();
  writeHelp(out, "dravon_lost_sale_oldest_pending_age_seconds", "gauge",
            "Age of the oldest lost sale whose outcome is still pending; 0 when none is.");
  writeSample(out, "dravon_lost_sale_oldest_pending_age_seconds", {},
              oldest ? std::chrono::duration<double>(*oldest).count() : 0);
  // A full disk must not stop a sale: the log gives up lines instead, and
  // says here how many.
  writeHelp(out, "dravon_log_lines_lost_total", "counter",
            "Log lines lost because writing them failed (a full disk); the bridge went on without them.");
  writeSample(out, "dravon_log_lines_lost_total", {}, static_cast<double>(logging::linesLostToFailedWrites()));
}

}  // namespace

asio::awaitable<void> handleMetrics(const Handler& h, http::ResponseWriter& w, http::Request&) {
  std::string body = metrics::registry().render();
  writeState(body, h);
  w.header().set(bhttp::field::content_type, "text/plain; version=0.0.4");
  w.writeHeader(200);
  w.write(body);
  co_return;
}

void presetSeries(const std::vector<std::string>& routes) {
  auto& reg = metrics::registry();
  for (const auto& route : routes) reg.httpDuration.at({route});
  for (const auto& ro : kRouteOperations)
    for (const auto& row : kErrorCodes)
      if (row.answered) reg.terminalFailures.at({ro.operation, codeLabel(row.text)});
}

http::HandlerFunc metered(std::shared_ptr<const std::vector<std::string>> routes, http::HandlerFunc next) {
  presetSeries(*routes);
  return [routes, next](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    co_await next(w, r);
    // Only the bridge's own routes are labels: a client's made-up paths
    // all count as "other".
    std::string_view route = "other";
    for (const auto& p : *routes)
      if (p == r.path) route = p;
    auto& reg = metrics::registry();
    // From the arrival of the head: the wait for a turn is part of what a
    // client waited.
    reg.httpDuration.at({route}).observe(std::chrono::steady_clock::now() - r.arrived);
    reg.httpRequests.at({route, std::to_string(w.status())}).inc();
    if (std::string_view op = operationOf(route); !op.empty() && w.failed())
      reg.terminalFailures.at({op, codeLabel(w.failureCode())}).inc();
  };
}

}  // namespace dravon::api
