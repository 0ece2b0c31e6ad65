// What the bridge adds to the terminal's own round trips, and how it holds
// up under polling clients.
//
//   bridge_bench [--bridge PATH] [--lookups N] [--sales N] [--seconds S] [--pollers P]
//
// The simulator runs in this process and answers at once (no gaps, no card
// time). The bridge is the real program, started as a child on a free
// loopback port with a store in a temporary folder, DRAVON_AUTO_LOCATE=0.
//
// 1. Direct: this process makes the exchanges over its own secure link to
//    the simulator: get_vats, N times; a sale's receipt_status and
//    batch_sale up to its final message, N times.
// 2. Through the bridge: pairing and the first secure connection (POST
//    /api/pair until the first lookup answers); N GET /api/vats; N POST
//    /api/sale (each a new order), all on one keep-alive connection. The
//    bridge makes the same exchanges. Its RSS with the link open and after.
// 3. Under load: P clients poll /api/health and /api/pair/status as fast as
//    answers come while sales run back to back for S seconds: the sales'
//    and the health calls' times, and the receipt_status probes per second
//    the terminal saw (its receipt_status requests less one per sale, the
//    open-receipt check).
//
// 4. 1000 GET /metrics in a row: the cost of one Prometheus scrape.
//
// Prints figures; asserts nothing. Loopback only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "device/messages.hpp"
#include "device/pinning.hpp"
#include "device/ws_link.hpp"
#include "sim/simulator.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace dravon;
using namespace dravon::bench;

// One request and its answers up to the final one.
asio::awaitable<Status> exchange(device::SecureLink& link, std::string_view type, std::optional<std::string_view> data,
                                 int payments) {
  if (auto st = co_await link.write(encodeRequest(type, data)); !st) co_return st;
  finalMessageRule rule(payments);
  for (;;) {
    auto text = co_await link.read();
    if (!text) co_return std::unexpected(text.error());
    auto m = decodeWsResponse(*text);
    if (m && rule.apply(*m)) co_return Status{};
  }
}

// The exchanges of one sale made directly with the simulator.
asio::awaitable<Status> directSale(device::SecureLink& link, const std::string& data) {
  if (auto st = co_await exchange(link, "receipt_status", std::nullopt, 0); !st) co_return st;
  co_return co_await exchange(link, "batch_sale", data, 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bridgePath = (std::filesystem::path(argv[0]).parent_path() / "dravon-sidecar").string();
  int lookups = 10000, sales = 2000, seconds = 60, pollers = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bridge") bridgePath = argv[i + 1];
    else if (a == "--lookups") lookups = std::atoi(argv[i + 1]);
    else if (a == "--sales") sales = std::atoi(argv[i + 1]);
    else if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (a == "--pollers") pollers = std::atoi(argv[i + 1]);
    else die("unknown option " + a);
  }

  sim::Options so;
  so.pairPort = 0;
  so.controlPort = -1;
  so.timing.messageGap = std::chrono::milliseconds(0);
  so.timing.payment = std::chrono::milliseconds(0);
  so.timing.report = std::chrono::milliseconds(0);
  // The terminal's requests by type while the load runs (its log line of
  // each request names it).
  std::atomic<bool> counting{false};
  std::atomic<long> statusRequests{0}, saleRequests{0};
  so.log = [&](std::string_view line) {
    if (!counting || line.rfind("[WSS] ← ", 0) != 0) return;
    if (line.find("\"receipt_status\"") != std::string_view::npos) ++statusRequests;
    else if (line.find("\"batch_sale\"") != std::string_view::npos) ++saleRequests;
  };
  auto simThread = sim::SimulatorThread::start(so);
  if (!simThread) die("simulator: " + simThread.error().text());
  sim::Simulator& simulator = (*simThread)->sim();

  // ---- 1. direct
  std::vector<double> direct, directLookups;
  {
    asio::io_context io;
    auto fut = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<Status> {
          auto tls = tlsConfigFromPEM(simulator.rootPEM());
          if (!tls) co_return std::unexpected(tls.error());
          auto link = co_await device::SecureLink::dial(simulator.reconnectURL(), std::move(*tls), std::chrono::seconds(10));
          if (!link) co_return std::unexpected(link.error());
          for (int i = 0; i < lookups; ++i) {
            auto t0 = Clock::now();
            if (auto st = co_await exchange(**link, "get_vats", std::nullopt, 0); !st) co_return st;
            directLookups.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          }
          const std::string data = R"({"orderNo":"D","item":[{"name":"Çay","price":1500,"vat":1,"quantity":2},{"name":"Su","price":500,"vat":1}],"payments":[{"type":1,"price":3500}]})";
          for (int i = 0; i < sales; ++i) {
            auto t0 = Clock::now();
            if (auto st = co_await directSale(**link, data); !st) co_return st;
            direct.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          }
          (*link)->close();
          co_return Status{};
        },
        asio::use_future);
    io.run();
    if (auto st = fut.get(); !st) die("direct exchange: " + st.error().text());
  }

  // ---- the bridge
  char dirTemplate[] = "/tmp/bridge-bench-XXXXXX";
  if (!::mkdtemp(dirTemplate)) die("mkdtemp");
  const std::string dir = dirTemplate;
  ChildBridge child(bridgePath, dir, "bench-key");
  const pid_t pid = child.pid();
  const int port = child.port();
  const std::string key = child.key();
  Http api(port, key);
  std::string answer;
  const auto [pairMs, firstAnswerMs] = child.pairWith(api, simulator.pairPort());
  const long rssLinkOpen = statusKb(pid, "VmRSS:");
  std::vector<double> bridgedLookups;
  int lookupErrors = 0;
  for (int i = 0; i < lookups; ++i) {
    auto t0 = Clock::now();
    if (api.request("GET", "/api/vats", "") != 200) ++lookupErrors;
    bridgedLookups.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const long rssAfterLookups = statusKb(pid, "VmRSS:");

  // ---- 2. through the bridge
  // `keyed`: each sale under an Idempotency-Key of its own.
  auto runSales = [&](int n, const std::string& prefix, std::vector<double>& out, int& errors, bool keyed = false) {
    for (int i = 0; i < n; ++i) {
      const std::string order = fmt::format("{}-{}", prefix, i);
      const std::string fields = keyed ? fmt::format("Idempotency-Key: bench/{}\r\n", order) : "";
      auto t0 = Clock::now();
      int status = api.request("POST", "/api/sale", saleBody(order), nullptr, fields);
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (status != 200) ++errors;
    }
  };
  std::vector<double> bridged, keyedSales, replays;
  int saleErrors = 0, keyedErrors = 0, replayErrors = 0;
  // Sales with and without a key take turns, so that both see the same
  // store file and the same machine.
  for (int i = 0; i < sales; ++i) {
    runSales(1, fmt::format("B{}", i), bridged, saleErrors);
    runSales(1, fmt::format("K{}", i), keyedSales, keyedErrors, true);
  }
  // A repeat under a key: answered from the store file, nothing sent.
  for (int i = 0; i < sales; ++i) runSales(1, fmt::format("K{}", i), replays, replayErrors, true);
  const long rssAfterSales = statusKb(pid, "VmRSS:");
  // Every sale writes its record twice (in flight, then completed); the
  // completed ones stay for the minute a resend may come.
  std::error_code sizeError;
  const auto storeBytes = std::filesystem::file_size(dir + "/store.db", sizeError);

  // ---- 3. under load
  std::atomic<bool> stop{false};
  std::atomic<long> polls{0}, pollErrors{0};
  std::vector<std::thread> threads;
  std::vector<std::vector<double>> healthTimes(static_cast<size_t>(pollers));
  for (int i = 0; i < pollers; ++i) {
    threads.emplace_back([&, i] {
      Http c(port, key);
      for (int n = 0; !stop; ++n) {
        const bool health = (n + i) % 2;
        auto t0 = Clock::now();
        int status = c.request("GET", health ? "/api/health" : "/api/pair/status", "");
        if (health) healthTimes[static_cast<size_t>(i)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        ++polls;
        if (status != 200) ++pollErrors;
      }
    });
  }
  std::vector<double> loaded;
  int loadedErrors = 0;
  counting = true;
  const auto loadStart = Clock::now();
  const auto loadEnd = loadStart + std::chrono::seconds(seconds);
  for (int i = 0; Clock::now() < loadEnd; ++i) runSales(1, fmt::format("L{}", i), loaded, loadedErrors);
  stop = true;
  for (auto& t : threads) t.join();
  counting = false;
  const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
  std::vector<double> healthAll;
  for (auto& v : healthTimes) healthAll.insert(healthAll.end(), v.begin(), v.end());
  const long rssEnd = statusKb(pid, "VmRSS:");
  const long hwmEnd = statusKb(pid, "VmHWM:");

  // ---- 4. the cost of a Prometheus scrape, with every series of the run made
  std::vector<double> scrapes;
  size_t scrapeBytes = 0;
  for (int i = 0; i < 1000; ++i) {
    auto t0 = Clock::now();
    if (api.request("GET", "/metrics", "", &answer) != 200) die("GET /metrics failed");
    scrapes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    scrapeBytes = answer.size();
  }
  child.stop();

  const Figures dl = figures(directLookups), bl = figures(bridgedLookups);
  std::printf("bridge_bench: simulator answering at once; loopback; bridge %s\n", bridgePath.c_str());
  std::printf("pairing: POST /api/pair %.1f ms; until the first lookup answered over the secure link %.1f ms\n", pairMs,
              firstAnswerMs);
  std::printf("lookups (get_vats), %d calls:\n", lookups);
  std::printf("  direct:                 p50 %.0f us  p99 %.0f us\n", dl.p50, dl.p99);
  std::printf("  GET /api/vats:          p50 %.0f us  p99 %.0f us  errors %d\n", bl.p50, bl.p99, lookupErrors);
  std::printf("  bridge-added:           p50 %.0f us  p99 %.0f us\n", bl.p50 - dl.p50, bl.p99 - dl.p99);
  std::printf("  bridge RSS: link open %ld kB, after the lookups %ld kB\n", rssLinkOpen, rssAfterLookups);
  const Figures d = figures(direct), b = figures(bridged), l = figures(loaded);
  std::printf("sales, %d of them (2 items, 1 payment):\n", sales);
  std::printf("  direct (receipt_status + batch_sale): p50 %.0f us  p99 %.0f us  mean %.0f us\n", d.p50, d.p99, d.mean);
  std::printf("  through the bridge (POST /api/sale):   p50 %.0f us  p99 %.0f us  mean %.0f us  errors %d\n", b.p50,
              b.p99, b.mean, saleErrors);
  const Figures k = figures(keyedSales), r = figures(replays);
  std::printf("  under an Idempotency-Key each:         p50 %.0f us  p99 %.0f us  mean %.0f us  errors %d  (p50 %+.1f %%)\n",
              k.p50, k.p99, k.mean, keyedErrors, 100.0 * (k.p50 - b.p50) / b.p50);
  std::printf("  its repeat, replayed from the store:   p50 %.0f us  p99 %.0f us  errors %d\n", r.p50, r.p99,
              replayErrors);
  std::printf("  bridge-added per terminal round trip:  p50 %.0f us  p99 %.0f us  (2 round trips a sale)\n",
              (b.p50 - d.p50) / 2, (b.p99 - d.p99) / 2);
  std::printf("  bridge RSS after the sales: %ld kB\n", rssAfterSales);
  std::printf("  store file after the sales: %llu kB\n", sizeError ? 0ULL : static_cast<unsigned long long>(storeBytes / 1024));
  std::printf("under load: %d pollers on /api/health and /api/pair/status for %d s while sales run back to back\n",
              pollers, seconds);
  std::printf("  polls %ld  poll errors %ld\n", polls.load(), pollErrors.load());
  std::printf("  sales %zu  p50 %.0f us  p99 %.0f us  errors %d\n", loaded.size(), l.p50, l.p99, loadedErrors);
  const Figures h = figures(healthAll);
  std::printf("  GET /api/health %zu  p50 %.0f us  p99 %.0f us\n", healthAll.size(), h.p50, h.p99);
  const long probes = statusRequests.load() - saleRequests.load();
  std::printf("  terminal: receipt_status %ld, batch_sale %ld: health probes %ld (%.1f/s)\n", statusRequests.load(),
              saleRequests.load(), probes, static_cast<double>(probes) / loadSeconds);
  std::printf("  bridge RSS at the end: %ld kB (peak %ld kB)\n", rssEnd, hwmEnd);
  const Figures sc = figures(scrapes);
  std::printf("GET /metrics, 1000 scrapes after the run: p50 %.0f us  p99 %.0f us  %zu bytes\n", sc.p50, sc.p99,
              scrapeBytes);
  return 0;
}
