#include "windows/tray_service.hpp"

#include <fmt/format.h>

namespace dravon::tray {
namespace {

// Closes the opened service on every way out.
struct Opened {
  ServiceCalls& calls;
  ~Opened() { calls.closeService(); }
};

// Polls `done` up to kStatePolls times; a service still on its way after
// that is left to the next refresh, not reported as a failure.
template <class Done>
Status pollUntil(ServiceCalls& calls, Done done) {
  for (int i = 0; i < kStatePolls; ++i) {
    if (done()) return {};
    calls.pause(kStatePollGap);
  }
  return {};
}

}  // namespace

Status startServiceFromTray(ServiceCalls& calls) {
  if (calls.openService(false)) {
    Opened opened{calls};
    if (int err = calls.startOpened(); err != 0 && err != kErrorServiceAlreadyRunning)
      return fail(fmt::format("StartService failed (Windows error {})", err));
    return pollUntil(calls, [&] { return calls.stateOpened() == kServiceRunning; });
  }
  // No rights to the service manager: ask for them.
  if (auto st = calls.runElevated("start"); !st) return st;
  return pollUntil(calls, [&] { return calls.serviceRunning(); });
}

Status stopServiceFromTray(ServiceCalls& calls) {
  if (calls.openService(true)) {
    Opened opened{calls};
    if (calls.stateOpened() == kServiceStopped) return {};
    if (calls.stopOpened() == 0) return pollUntil(calls, [&] { return calls.stateOpened() == kServiceStopped; });
    // The stop control was refused: the elevated way below.
  }
  if (auto st = calls.runElevated("stop"); !st) return st;
  return pollUntil(calls, [&] { return !calls.serviceRunning(); });
}

}  // namespace dravon::tray
