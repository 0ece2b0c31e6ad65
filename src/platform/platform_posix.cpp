// Stand-ins for systems without a service manager or tray of ours: the
// serving modes serve in the foreground, the Windows-only commands explain
// themselves and end.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "logging/log.hpp"
#include "platform/platform.hpp"

namespace dravon::platform {

// argv + argc is the end of the range, so the null pointer that closes argv is not turned into a
// string.
std::vector<std::string> commandLine(int argc, char** argv) { return {argv, argv + argc}; }

void prepareProcess() {
  ::signal(SIGPIPE, SIG_IGN);
  // Ascending order matters: open takes the lowest free descriptor, so with 0 and 1 both closed,
  // the first pass fills 0 and the next fills 1.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // When open already returned fd itself, closing it would undo the repair.
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

bool isServiceStart() { return false; }
bool serviceInstalled() { return false; }
bool hasServiceManager() { return false; }

void handleServiceCommand(const std::vector<std::string>& args) {
  logf("Warning: service command \"{}\" is not available on this platform (Windows only)",
       args.size() > 1 ? args[1] : std::string());
}

// Empty text means no objection.
std::string setupRefusal(const std::string&) { return ""; }
void serviceProcessStarting() {}
void serverListening(int64_t) {}
void setupAutoStart(const std::string&) { logf("Warning: setup is not available on this platform yet"); }

void runMonitor(const TraySettings&) { logf("Warning: the tray monitor is not available on this platform"); }

// Blocks the calling thread until server returns.
void runTray(const std::function<void()>& server, const TraySettings&) {
  logf("[TRAY] no tray on this platform; serving in the foreground");
  server();
}

// finish is not called here, since no service manager asks for a stop.
void runAsService(const std::function<void()>& server, const std::function<void()>&) { server(); }

}  // namespace dravon::platform
