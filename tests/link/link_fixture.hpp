#pragma once
// The bridge's terminal link against the real simulator over loopback: one
// event loop on a thread of its own runs the DeviceClient (and, for the API
// tests, the HTTP server), the simulator runs on another. Durations are the
// short ones of `fastTimings`.
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "api/handler.hpp"
#include "api/http.hpp"
#include "device/device_client.hpp"
#include "logging/log.hpp"
#include "logging/logstream.hpp"
#include "sim/simulator.hpp"
#include "store/store.hpp"
#include "support/http_client.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace dravon::testing {

inline device::Timings fastTimings() {
  using namespace std::chrono_literals;
  device::Timings t;
  t.dial = 3s;
  t.pairDial = 3s;
  t.pairRead = 1500ms;
  t.awaitHome = 60s;
  t.silence = 700ms;
  t.keepAlive = 150ms;
  t.keepAliveAwaiting = 50ms;
  t.backoffCapUSB = 300ms;
  t.backoffCapNetwork = 600ms;
  t.pingWrite = 2s;
  t.apiSlotWait = 400ms;
  t.shortSlotWait = 200ms;
  t.simpleOp = 3s;
  t.outcomeTick = 50ms;
  return t;
}

inline sim::Options simOptions() {
  sim::Options o;
  o.pairPort = 0;
  o.controlPort = -1;
  o.timing.messageGap = std::chrono::milliseconds(1);
  o.timing.payment = std::chrono::milliseconds(5);
  o.timing.report = std::chrono::milliseconds(5);
  o.timing.silence = std::chrono::milliseconds(5000);
  o.timing.lateDelay = std::chrono::milliseconds(20);
  o.timing.reopenAfter = std::chrono::milliseconds(50);
  return o;
}

// A simulator on a thread of its own for the length of a test.
struct SimRunner {
  explicit SimRunner(sim::Options o) {
    auto r = sim::SimulatorThread::start(std::move(o));
    if (!r) throw std::runtime_error("simulator: " + r.error().text());
    thread = std::move(*r);
  }
  sim::Simulator& sim() { return thread->sim(); }
  sim::Simulator* operator->() { return &thread->sim(); }
  std::unique_ptr<sim::SimulatorThread> thread;
};

// Every log line of the test, kept here (and nowhere else) while it runs.
using LogCapture = LogLines;

class BridgeLoop {
 public:
  explicit BridgeLoop(device::Timings t = fastTimings(), StoreSettings storeSettings = {})
      : BridgeLoop(t, storeSettings, std::string()) {}
  // On the store file `storeFile` (empty: one of its own): a second
  // BridgeLoop on the same file after the first one ended is the bridge
  // started again.
  BridgeLoop(device::Timings t, StoreSettings storeSettings, const std::string& storeFile)
      : work_(boost::asio::make_work_guard(io_)),
        store_(NewStore(storeFile.empty() ? dir_.file("store.db") : storeFile, storeSettings)) {
    dc_ = std::make_unique<DeviceClient>(io_.get_executor(), &store_, t);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BridgeLoop() {
    work_.reset();
    io_.stop();
    thread_.join();
    // The bridge's coroutines still waiting (a keep-alive dial, say) are
    // destroyed while the DeviceClient they release locks on still lives.
    io_.shutdown();
    dc_.reset();
    store_.Close();
  }

  // Runs `make()` (a coroutine) on the bridge's loop and waits for it.
  template <class F>
  auto run(F make) {
    auto fut = boost::asio::co_spawn(io_, make(), boost::asio::use_future);
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      throw std::runtime_error("operation did not finish within 30 s");
    return fut.get();
  }
  // Runs a plain function on the loop.
  template <class F>
  auto call(F f) {
    return run([f]() -> boost::asio::awaitable<decltype(f())> { co_return f(); });
  }

  DeviceClient& dc() { return *dc_; }
  Store& store() { return store_; }
  boost::asio::io_context& io() { return io_; }
  const TempDir& dir() const { return dir_; }

  // Pairs with `s` as the API would; the secure link is then dialled by the
  // next operation or keep-alive tick.
  Result<PairResult> pairWith(sim::Simulator& s, std::string connection = "wifi") {
    int port = s.pairPort();
    return run([this, port, connection] { return dc_->Pair("127.0.0.1", port, "", connection); });
  }
  // Pairs, takes the terminal as back on its sale screen at once, and
  // (unless told not to) starts the keep-alive, which reopens a dropped link.
  Result<PairResult> pairReady(sim::Simulator& s, bool keepAlive = true) {
    auto paired = pairWith(s);
    call([this, keepAlive] {
      dc_->endAwaitingHome();
      if (keepAlive) dc_->StartKeepAlive();
      return 0;
    });
    return paired;
  }

 private:
  // An io_context whose waiting work can be destroyed before the objects
  // that work refers to.
  struct Loop : boost::asio::io_context {
    using boost::asio::io_context::shutdown;
  };
  TempDir dir_;
  Loop io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  Store store_;
  std::unique_ptr<DeviceClient> dc_;
  std::thread thread_;
};

// What the API tests present as the key.
inline const std::map<std::string, std::string> kAuth{{"Authorization", "Bearer k3y"}};
// What a monitoring system presents: the key that opens /metrics only.
inline const std::map<std::string, std::string> kMonitoringAuth{{"Authorization", "Bearer m0n"}};

// The bridge's real HTTP chain on a loopback port, served by the bridge's
// loop, for as long as the object lives. The bridge's PC is given no USB
// adapter, whatever this machine has.
class ApiServer {
 public:
  explicit ApiServer(BridgeLoop& bridge) : bridge_(bridge) {
    api::Handler h;
    h.store = &bridge.store();
    h.device = &bridge.dc();
    h.apiKey = "k3y";
    h.metricsKey = "m0n";
    bridge.dc().setNetLister([] { return Result<std::vector<localNet>>(std::vector<localNet>{}); });
    bridge.call([this, h] {
      server_ = std::make_unique<http::Server>(bridge_.io().get_executor(), api::buildHandlerChain(h));
      if (auto st = server_->listen("127.0.0.1", 0); !st) throw std::runtime_error(st.error().text());
      server_->start({});
      return 0;
    });
  }
  ~ApiServer() {
    bridge_.call([this] {
      server_->stop();
      return 0;
    });
  }

  uint16_t port() const { return server_->port(); }

  // One request with the key, on a connection of its own.
  HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpClient c(server_->port());
    return c.request(method, path, kAuth, body);
  }
  // The same with more header fields beside the key.
  HttpReply call(const std::string& method, const std::string& path, const std::string& body,
                 std::map<std::string, std::string> headers) {
    headers.insert(kAuth.begin(), kAuth.end());
    HttpClient c(server_->port());
    return c.request(method, path, headers, body);
  }

 private:
  BridgeLoop& bridge_;
  std::unique_ptr<http::Server> server_;
};

// Scripted behaviours of the simulator for the next operation called `op`.
inline sim::Behaviour act(std::string op, sim::Action a, int after = 0) {
  sim::Behaviour b;
  b.op = std::move(op);
  b.action = a;
  b.after = after;
  return b;
}
inline sim::Behaviour reply(std::string op, std::vector<std::string> frames) {
  sim::Behaviour b = act(std::move(op), sim::Action::Reply);
  b.frames = std::move(frames);
  return b;
}

inline const SidecarHttpError& sidecar(const Error& e) {
  static const SidecarHttpError none{};
  return e.sidecar() ? *e.sidecar() : none;
}

}  // namespace dravon::testing
