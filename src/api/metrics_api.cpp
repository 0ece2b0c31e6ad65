// GET /metrics: the registry's counters (common/metrics.hpp) and the state
// of the bridge read at the moment of the scrape, in Prometheus' text format.
// Behind the key like every /api route: the figures tell who sells how much.
#include <array>

#include "api/handler.hpp"
#include "common/metrics.hpp"
#include "device/device_client.hpp"
#include "logging/sink.hpp"
#include "store/store.hpp"

namespace dravon::api {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// The state gauges: read on the loop, where that state lives; nothing here
// waits (connMu may be held across a dial, so the link is read directly).
void writeState(std::string& out, const Handler& h) {
  using metrics::writeHelp;
  using metrics::writeSample;
  bool paired = false;
  if (auto stored = h.store->GetPrimary(); stored && *stored) paired = true;
  writeHelp(out, "dravon_paired", "gauge", "1 when a terminal is paired.");
  writeSample(out, "dravon_paired", {}, paired ? 1 : 0);
  writeHelp(out, "dravon_store_writable", "gauge",
            "1 while writes go to the store file; 0 after a failed write until the file is reopened.");
  writeSample(out, "dravon_store_writable", {}, h.store->writable() ? 1 : 0);
  const LinkSnapshot link = h.device->snapshot();
  writeHelp(out, "dravon_link_up", "gauge", "1 while the operating link to the terminal is open.");
  writeSample(out, "dravon_link_up", {}, link.up ? 1 : 0);
  writeHelp(out, "dravon_terminal_operation_running", "gauge", "1 while an operation holds the terminal.");
  writeSample(out, "dravon_terminal_operation_running", {}, link.busy ? 1 : 0);

  constexpr std::array kOutcomes{saleOutcome::Pending, saleOutcome::Paid, saleOutcome::Failed, saleOutcome::Cancelled};
  std::array<int, kOutcomes.size()> counts{};
  for (const auto& e : h.device->journal().entries()) ++counts[static_cast<std::size_t>(e.Outcome)];
  writeHelp(out, "dravon_damaged_sale_records", "gauge",
            "Sale records in the store file that failed their checksum or did not decode at start.");
  writeSample(out, "dravon_damaged_sale_records", {}, h.device->damagedSaleRecords());
  writeHelp(out, "dravon_lost_sales", "gauge", "Sales whose answer was lost, in the journal now, by outcome.");
  for (saleOutcome o : kOutcomes)
    writeSample(out, "dravon_lost_sales", {{"outcome", outcomeText(o)}}, counts[static_cast<std::size_t>(o)]);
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

http::HandlerFunc metered(std::shared_ptr<const std::vector<std::string>> routes, http::HandlerFunc next) {
  return [routes, next](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    co_await next(w, r);
    // Only the bridge's own routes are labels: a client's made-up paths
    // all count as "other".
    std::string_view route = "other";
    for (const auto& p : *routes)
      if (p == r.path) route = p;
    auto& reg = metrics::registry();
    reg.httpDuration.at({route}).observe(std::chrono::steady_clock::now() - start);
    reg.httpRequests.at({route, std::to_string(w.status())}).inc();
  };
}

}  // namespace dravon::api
