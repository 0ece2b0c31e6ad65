// The bridge as a shop runs it for hours: sales at a till's pace, pollers
// on the routes a point of sale and a monitor call, and once a minute what
// the process holds (memory, descriptors, threads) and what it leaves on
// disk (the store file, the log folder).
//
//   soak_bench [--bridge PATH] [--minutes M] [--sale-every S] [--pollers P] [--poll-ms MS]
//
// The simulator runs in this process (no card time). The bridge is the real
// program, copied into a temporary folder (its log goes next to it) and
// started there with its store in that folder, DRAVON_AUTO_LOCATE=0. Every
// tenth sale is sent twice (the second answered from memory), and every
// fiftieth loses its answer (the terminal falls silent, then tells the rest)
// and is asked about until its outcome is known.
//
// Prints one line a minute and a summary; asserts nothing. Loopback only.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "sim/simulator.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace dravon;
using namespace dravon::bench;
namespace fs = std::filesystem;

long descriptors(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// The bytes of the bridge's log files in `dir` (the live one and those it
// rolled over into).
uintmax_t logBytes(const std::string& dir) {
  uintmax_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("dravon-sidecar", 0) == 0 && name.ends_with(".log")) total += e.file_size(ec);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bridgePath = (fs::path(argv[0]).parent_path() / "dravon-sidecar").string();
  int minutes = 60, saleEvery = 4, pollers = 10, pollMs = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bridge") bridgePath = argv[i + 1];
    else if (a == "--minutes") minutes = std::atoi(argv[i + 1]);
    else if (a == "--sale-every") saleEvery = std::atoi(argv[i + 1]);
    else if (a == "--pollers") pollers = std::atoi(argv[i + 1]);
    else if (a == "--poll-ms") pollMs = std::atoi(argv[i + 1]);
    else die("soak_bench: unknown option " + a);
  }

  sim::Options so;
  so.pairPort = 0;
  so.controlPort = -1;
  so.timing.messageGap = std::chrono::milliseconds(0);
  so.timing.payment = std::chrono::milliseconds(0);
  so.timing.lateDelay = std::chrono::milliseconds(50);
  auto simThread = sim::SimulatorThread::start(so);
  if (!simThread) die("soak_bench: simulator: " + simThread.error().text());
  sim::Simulator& simulator = (*simThread)->sim();

  char dirTemplate[] = "/tmp/soak-bench-XXXXXX";
  if (!::mkdtemp(dirTemplate)) die("soak_bench: mkdtemp");
  const std::string dir = dirTemplate;
  // A copy of the program in the folder: its log files go next to it.
  fs::copy_file(bridgePath, dir + "/dravon-sidecar");
  ChildBridge child(dir + "/dravon-sidecar", dir, "soak-key");
  const pid_t pid = child.pid();
  const int port = child.port();
  const std::string key = child.key();
  Http api(port, key);
  std::string answer;
  child.pairWith(api, simulator.pairPort());

  std::atomic<bool> stop{false};
  std::atomic<long> polls{0}, pollErrors{0};
  std::vector<std::thread> threads;
  const char* routes[] = {"/api/health", "/api/pair/status", "/api/version", "/metrics", "/api/sale-outcome?orderNo=S-1"};
  for (int i = 0; i < pollers; ++i) {
    threads.emplace_back([&, i] {
      Http c(port, key);
      for (int n = i; !stop; ++n) {
        const int status = c.request("GET", routes[n % std::size(routes)], "");
        ++polls;
        if (status != 200) ++pollErrors;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
      }
    });
  }

  std::printf("soak_bench: %d min, a sale every %d s, %d pollers each every %d ms; bridge %s\n", minutes, saleEvery,
              pollers, pollMs, bridgePath.c_str());
  std::printf("%6s %7s %6s %6s %9s %7s %9s %5s %8s %9s %9s %9s\n", "min", "sales", "errors", "lost", "polls",
              "perr", "rss_kB", "fds", "threads", "store_kB", "log_kB", "sale_p99");
  std::fflush(stdout);
  long sales = 0, saleErrors = 0, lost = 0;
  std::vector<double> minuteSales;
  long firstRss = 0, lastRss = 0, firstFds = 0, lastFds = 0;
  const auto begin = Clock::now();
  auto nextSale = begin;
  auto nextReport = begin + std::chrono::minutes(1);
  for (int minute = 1; minute <= minutes;) {
    const auto now = Clock::now();
    if (now >= nextSale) {
      nextSale += std::chrono::seconds(saleEvery);
      const std::string order = fmt::format("S-{}", ++sales);
      const bool loseIt = sales % 50 == 0;
      if (loseIt) {
        sim::Behaviour silent;
        silent.op = "batch_sale";
        silent.action = sim::Action::Silence;
        silent.after = 1;
        silent.pause = std::chrono::seconds(80);  // past the bridge's 75 s wait: the rest arrives late
        simulator.next(silent);
      }
      auto t0 = Clock::now();
      const int status = api.request("POST", "/api/sale", saleBody(order), &answer);
      minuteSales.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (loseIt) {
        ++lost;
        if (answer.find("DRAVON_TIMEOUT") == std::string::npos) ++saleErrors;
        for (int i = 0; i < 10 && api.request("GET", "/api/sale-outcome?orderNo=" + order + "&wait=30", "", &answer) == 200 &&
                        answer.find("\"pending\"") != std::string::npos;
             ++i) {
        }
        if (answer.find("\"paid\"") == std::string::npos) ++saleErrors;
        nextSale = Clock::now();
      } else if (status != 200) {
        ++saleErrors;
      } else if (sales % 10 == 0 && api.request("POST", "/api/sale", saleBody(order)) != 200) {
        ++saleErrors;
      }
    }
    if (Clock::now() >= nextReport) {
      const long rss = statusKb(pid, "VmRSS:"), fds = descriptors(pid), thr = statusKb(pid, "Threads:");
      std::error_code ec;
      const auto storeBytes = fs::file_size(dir + "/store.db", ec);
      const Figures f = figures(minuteSales);
      minuteSales.clear();
      std::printf("%6d %7ld %6ld %6ld %9ld %7ld %9ld %5ld %8ld %9llu %9llu %9.0f\n", minute, sales, saleErrors, lost,
                  polls.load(), pollErrors.load(), rss, fds, thr,
                  ec ? 0ULL : static_cast<unsigned long long>(storeBytes / 1024),
                  static_cast<unsigned long long>(logBytes(dir) / 1024), f.p99);
      std::fflush(stdout);
      if (minute == 1) {
        firstRss = rss;
        firstFds = fds;
      }
      lastRss = rss;
      lastFds = fds;
      nextReport += std::chrono::minutes(1);
      ++minute;
    }
    std::this_thread::sleep_until(std::min(nextSale, nextReport));
  }
  stop = true;
  for (auto& t : threads) t.join();
  const long hwm = statusKb(pid, "VmHWM:");
  child.stop();
  std::printf("summary: %ld sales (%ld lost and told late), %ld errors; %ld polls, %ld errors; RSS %ld -> %ld kB "
              "(peak %ld kB); descriptors %ld -> %ld\n",
              sales, lost, saleErrors, polls.load(), pollErrors.load(), firstRss, lastRss, hwm, firstFds, lastFds);
  return 0;
}
