#include "app/entry.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "api/handler.hpp"
#include "api/http.hpp"
#include "app/config.hpp"
#include "common/paths.hpp"
#include "common/version.hpp"
#include "device/device_client.hpp"
#include "logging/log.hpp"
#include "platform/platform.hpp"
#include "store/store.hpp"

namespace dravon::app {

RunMode decideRunMode(const std::string& first, bool serviceStart, const std::function<bool()>& installed) {
  if (first == "install" || first == "uninstall" || first == "start" || first == "stop")
    return {Mode::Command, serviceStart};
  if (first == "setup") return {Mode::Setup, serviceStart};
  bool trayish = first.empty() || first == "tray";
  bool monitor = !serviceStart && trayish && installed();
  if (monitor) return {Mode::Monitor, false};
  if (first == "run") return {Mode::Console, true};
  if (first == "tray") return {Mode::Tray, true};
  if (serviceStart) return {Mode::Service, true};
  return {Mode::Tray, first.empty()};
}

namespace {
std::string cwd() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return ".";
  return paths::utf8(dir);
}

// Read once the .env files are loaded.
platform::TraySettings traySettings(const std::vector<std::string>& args) {
  return {sidecarPort(), resolveAPIKey(), args.empty() ? "" : args[0]};
}
}  // namespace

int entryMain(int argc, char** argv) {
  // Before anything can write to a console or a socket.
  platform::prepareProcess();
  const std::vector<std::string> args = platform::commandLine(argc, argv);
  std::string first = args.size() > 1 ? args[1] : "";

  // Run mode, then the log (before any .env is read).
  bool serviceStart = platform::isServiceStart();
  RunMode rm = decideRunMode(first, serviceStart, [] { return platform::serviceInstalled(); });
  logging::setupLogging(!rm.serverOwning);

  // The .env files, highest precedence first; none overrides the
  // environment or an earlier file.
  if (auto exe = paths::executablePath()) {
    std::string exeDir = paths::dirOf(*exe);
    ensureEnvFile(exeDir);
    loadDotenv(paths::join(exeDir, ".env"));
  }
  std::string programDir = args.empty() ? "" : paths::dirOf(args[0]);
  loadDotenv(paths::join(programDir.empty() ? cwd() : programDir, ".env"));
  loadDotenv(paths::join(cwd(), ".env"));

  // The modes that end before any store or port is opened.
  switch (rm.mode) {
    case Mode::Command:
      platform::handleServiceCommand(args);
      return 0;
    case Mode::Setup:
      platform::setupAutoStart(setupKey(args));
      return 0;
    case Mode::Monitor:
      platform::runMonitor(traySettings(args));
      return 0;
    default:
      break;
  }

  // Port and store path.
  int64_t port = sidecarPort();
  std::string dbPath = storePath(programDir);

  // Everything terminal- and HTTP-related runs on this one event loop.
  boost::asio::io_context io{1};

  // The store; a second copy of the bridge ends here after the lock wait.
  Store store = NewStore(dbPath);
  // Only now does this process own the bridge's files: its log starts afresh
  // (a second copy, refused above, has appended its lines instead of
  // emptying the log of the copy that runs).
  if (rm.serverOwning) logging::startAfresh();

  // The one device client and its keep-alive loop, which runs once the
  // event loop does, before the first request is served.
  DeviceClient device(io.get_executor(), &store);
  device.StartKeepAlive();

  // Key, handler, chain.
  api::Handler handler;
  handler.store = &store;
  handler.device = &device;
  handler.apiKey = resolveAPIKey();
  http::Service chain = api::buildHandlerChain(handler);

  // Set once the server function has returned: its listener is closed and
  // none of its handlers runs any more.
  std::promise<void> serverLeft;
  std::future<void> serverGone = serverLeft.get_future();

  // The server function.
  auto server = [&io, &serverLeft, port, dbPath, chain] {
    logf("Dravon Sidecar v{} starting on :{}", kVersion, port);
    logf("DB path: {}", dbPath);
    // Said on every way out, an exception's included; after the listener's close.
    struct Left {
      std::promise<void>& left;
      ~Left() { left.set_value(); }
    } left{serverLeft};
    {
      http::Server srv(io.get_executor(), chain);
      // Ports outside 0-65535 cannot be bound, like any other bind failure.
      if (port < 0 || port > 65535) fatalf("server failed: listen tcp: address {}: invalid port", port);
      if (auto st = srv.listen("", static_cast<uint16_t>(port)); !st) fatalf("server failed: {}", st.error().text());
      srv.start([](const Error& e) { fatalf("server failed: {}", e.text()); });
      // Whatever a handler lets escape costs that handler, not the bridge:
      // the loop goes on with everything else it was running.
      for (;;) {
        try {
          io.run();
          break;
        } catch (const std::exception& e) {
          logf("[ERROR] event loop: {}", e.what());
        }
      }
    }
  };

  // Ends the bridge's work before the process goes: no request is taken and
  // no handler runs once the store is closed (a sale begun on a closed store
  // could reach the terminal without its record), and the port is free for
  // the next copy when this one says it has stopped. An operation still
  // waiting on the terminal is cut off: its record stays pending, and the
  // next start settles it with the terminal.
  bool finished = false;
  auto finish = [&io, &serverGone, &store, &finished] {
    if (std::exchange(finished, true)) return;
    io.stop();
    if (serverGone.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      store.Close();
    } else {
      // A handler is stuck: the store stays open under it, and the process's
      // end lets the store's files go.
      logf("[WARN] the server did not stop within 10 s; ending without closing the store");
    }
    logging::flushLog();
  };

  // Dispatch.
  if (first == "run")
    server();
  else if (first == "tray")
    platform::runTray(server, traySettings(args));
  else if (serviceStart)
    platform::runAsService(server, finish);
  else
    platform::runTray(server, traySettings(args));
  // The tray or the service ended. The server's thread may still be inside
  // the event loop: stop it, then end the process without running
  // destructors under it.
  finish();
  std::_Exit(0);
}

}  // namespace dravon::app
