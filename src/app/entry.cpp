#include "app/entry.hpp"

#include <filesystem>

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

  // The server function.
  auto server = [&io, port, dbPath, chain] {
    logf("Dravon Sidecar v{} starting on :{}", kVersion, port);
    logf("DB path: {}", dbPath);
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
  };

  // Dispatch.
  if (first == "run")
    server();
  else if (first == "tray")
    platform::runTray(server, traySettings(args));
  else if (serviceStart)
    platform::runAsService(server, [&] {
      store.Close();
      logging::flushLog();
    });
  else
    platform::runTray(server, traySettings(args));
  // The tray or the service ended. The server task may still be running
  // on its own thread: end the process without running destructors under it.
  store.Close();
  logging::flushLog();
  std::_Exit(0);
}

}  // namespace dravon::app
