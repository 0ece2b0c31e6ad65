// What both systems share: the terminate handler.
#include <cstdlib>
#include <exception>

#include "logging/crash.hpp"
#include "logging/crash_state.hpp"
#include "logging/eventlog.hpp"
#include "logging/log.hpp"

namespace dravon::logging {
namespace {

[[noreturn]] void onTerminate() {
  std::string why = "no active exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      why = ex.what();
    } catch (...) {
      why = "an exception of unknown type";
    }
  }
  // The abort below raises a signal whose handler would add a second line.
  crashLineWritten().store(true);
  logf("[FATAL] the bridge ends: unhandled exception: {}", sanitize(why));
  flushLog();
  eventlog::report(eventlog::Event::Crashed, "[FATAL] the bridge ends: unhandled exception: " + sanitize(why));
  std::abort();
}

}  // namespace

std::atomic<bool>& crashLineWritten() {
  static std::atomic<bool> written{false};
  return written;
}

std::atomic<std::intptr_t>& crashOutput() {
  static std::atomic<std::intptr_t> out{-1};
  return out;
}

void setCrashOutput(std::intptr_t native) {
  refreshCrashClock();
  crashOutput().store(native);
}

void installCrashHandlers() {
  std::set_terminate(onTerminate);
  installFaultHandlers();
}

}  // namespace dravon::logging
