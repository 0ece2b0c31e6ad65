#include "app/entry.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "api/handler.hpp"
#include "api/http.hpp"
#include "app/config.hpp"
#include "app/usage.hpp"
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

// The store file as an absolute path: a message about it must say which
// file a person has to look at, whatever folder the bridge was started in.
std::string absoluteStorePath(const std::string& programDir) {
  std::error_code ec;
  auto p = std::filesystem::absolute(paths::fsPath(storePath(programDir)), ec);
  return ec ? storePath(programDir) : paths::utf8(p.lexically_normal());
}

void print(std::FILE* to, const std::string& text) {
  std::fputs(text.c_str(), to);
  std::fflush(to);
}

// Help, the version and refused arguments: answered before the log, a .env
// file or the store is touched, so that asking for help changes nothing.
std::optional<int> answerCommandLine(const std::vector<std::string>& args) {
  const std::string first = args.size() > 1 ? args[1] : "";
  const ArgumentVerdict v = judgeFirstArgument(first);
  if (v.kind == FirstArgument::Mode) return std::nullopt;
  if (v.kind == FirstArgument::Version) {
    print(stdout, versionText());
    return 0;
  }
  const std::string program = args.empty() ? "dravon-sidecar" : args[0];
  const std::string programDir = args.empty() ? "" : paths::dirOf(args[0]);
  auto exe = paths::executablePath();
  // An installed copy's log and store are in its data folder.
  const std::string dataDir = paths::dataDir();
  const bool installedCopy = exe && !dataDir.empty() && dataDir != paths::dirOf(*exe);
  const std::string usage = usageText(program, installedCopy ? dataDir : exe ? paths::dirOf(*exe) : "",
                                      absoluteStorePath(installedCopy ? dataDir : programDir));
  if (v.kind == FirstArgument::Help) {
    print(stdout, usage);
    return 0;
  }
  // A typo must never start a second bridge.
  print(stderr, refusalText(first, v) + usage);
  return 2;
}

void logKeySource(const std::string& key) {
  if (key.empty())
    logf("Warning: no API key configured \u2014 every /api request will be refused (set DRAVON_BRIDGE_API_KEY)");
  else
    logf("API key: {}", apiKeySource());
}
}  // namespace

int entryMain(int argc, char** argv) {
  // Before anything can write to a console or a socket.
  platform::prepareProcess();
  const std::vector<std::string> args = platform::commandLine(argc, argv);
  std::string first = args.size() > 1 ? args[1] : "";
  if (auto status = answerCommandLine(args)) return *status;

  // Run mode, then the log (before any .env is read).
  bool serviceStart = platform::isServiceStart();
  RunMode rm = decideRunMode(first, serviceStart, [] { return platform::serviceInstalled(); });
  // Setup without the rights it needs changes nothing, the log included.
  if (rm.mode == Mode::Setup) {
    if (std::string why = platform::setupRefusal(setupKey(args)); !why.empty()) {
      print(stderr, why + "\n");
      return 1;
    }
  }
  // A service has no console: its log goes to the file, the live page and
  // the system's event log.
  logging::setupLogging(!rm.serverOwning, rm.mode != Mode::Service);
  if (rm.mode == Mode::Service) platform::serviceProcessStarting();

  // The .env files, highest precedence first; none overrides the
  // environment or an earlier file.
  // The data folder's first: beside the executable, or the machine's data
  // folder of a copy installed under Program Files.
  const std::string dataDir = paths::dataDir();
  bool installedCopy = false;
  if (auto exe = paths::executablePath()) {
    std::string exeDir = paths::dirOf(*exe);
    installedCopy = !dataDir.empty() && dataDir != exeDir;
    ensureEnvFile(installedCopy ? dataDir : exeDir);
    loadDotenv(paths::join(installedCopy ? dataDir : exeDir, ".env"));
    if (installedCopy) loadDotenv(paths::join(exeDir, ".env"));
  }
  std::string programDir = args.empty() ? "" : paths::dirOf(args[0]);
  loadDotenv(paths::join(programDir.empty() ? cwd() : programDir, ".env"));
  loadDotenv(paths::join(cwd(), ".env"));

  // The modes that end before any store or port is opened.
  switch (rm.mode) {
    // Without a service manager these commands cannot do what they say:
    // the stand-in has said so, and the exit status says it too.
    case Mode::Command:
      platform::handleServiceCommand(args);
      return platform::hasServiceManager() ? 0 : 1;
    case Mode::Setup:
      platform::setupAutoStart(setupKey(args));
      return platform::hasServiceManager() ? 0 : 1;
    case Mode::Monitor:
      platform::runMonitor(traySettings(args));
      return 0;
    default:
      break;
  }

  // Port and store path.
  int64_t port = sidecarPort();
  // An installed copy's store (a relative SIDECAR_DB too) is in its data
  // folder, where an upgrade that replaces the program folder leaves it.
  std::string dbPath = absoluteStorePath(installedCopy ? dataDir : programDir);

  // Everything terminal- and HTTP-related runs on this one event loop.
  boost::asio::io_context io{1};

  // The store; a second copy of the bridge ends here after the lock wait.
  Store store = NewStore(dbPath, StoreSettings{.pathSetting = "SIDECAR_DB"});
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
  logKeySource(handler.apiKey);
  handler.metricsKey = resolveMetricsKey(handler.apiKey);
  auto requestLog = std::make_shared<api::RequestLog>();
  handler.requestLog = requestLog;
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
      // The setting to change is named: a shop's support reads this line.
      if (port < 0 || port > 65535)
        fatalf("server failed: listen tcp: address {}: invalid port \u2014 set SIDECAR_PORT to a free port (0-65535)",
               port);
      if (auto st = srv.listen("", static_cast<uint16_t>(port)); !st)
        fatalf("server failed: {} \u2014 SIDECAR_PORT is {}; set it to a free port", st.error().text(), port);
      srv.start([](const Error& e) { fatalf("server failed: {}", e.text()); });
      platform::serverListening(port);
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
  auto finish = [&io, &serverGone, &store, &finished, requestLog] {
    if (std::exchange(finished, true)) return;
    io.stop();
    if (serverGone.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      store.Close();
    } else {
      // A handler is stuck: the store stays open under it, and the process's
      // end lets the store's files go.
      logf("[WARN] the server did not stop within 10 s; ending without closing the store");
    }
    // The polls and refusals of the minute that had not ended.
    requestLog->flushNow();
    logging::flushLog();
  };

  // A console's Ctrl+C and a service manager's SIGTERM end a foreground
  // bridge the way a service stop does: the store closed and the last
  // lines of the log written, rather than the process cut off.
  boost::asio::signal_set stopSignals(io, SIGINT, SIGTERM);
  if (first == "run")
    stopSignals.async_wait([&io](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      logf("stopping on signal {}", signal);
      io.stop();
    });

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
