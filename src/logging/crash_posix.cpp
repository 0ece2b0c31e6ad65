// The fault handler on POSIX: a fatal signal writes one line with
// async-signal-safe calls only (clock_gettime, write, raise), then the
// signal's default action ends the process as it would have.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "logging/crash.hpp"
#include "logging/crash_state.hpp"

namespace dravon::logging {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The local time's offset from UTC, taken when the handlers are installed
// and at each roll-over of the log: the handler cannot ask for the zone.
std::atomic<long> utcOffset{0};

void refreshOffset() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  utcOffset.store(tm.tm_gmtoff);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Writes `n` in decimal with at least `width` digits at `out`; returns the end.
char* putNumber(char* out, long n, int width) {
  char digits[24];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0 && len < 20);
  while (len < width) digits[len++] = '0';
  while (len > 0) *out++ = digits[--len];
  return out;
}

// "YYYY/MM/DD HH:MM:SS " of the local time, from arithmetic alone (the
// days-to-civil conversion of the proleptic Gregorian calendar).
char* putPrefix(char* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long t = static_cast<long>(ts.tv_sec) + utcOffset.load();
  long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  long secs = t - days * 86400;
  long z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  long d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  out = putNumber(out, y, 4);
  *out++ = '/';
  out = putNumber(out, m, 2);
  *out++ = '/';
  out = putNumber(out, d, 2);
  *out++ = ' ';
  out = putNumber(out, secs / 3600, 2);
  *out++ = ':';
  out = putNumber(out, secs / 60 % 60, 2);
  *out++ = ':';
  out = putNumber(out, secs % 60, 2);
  *out++ = ' ';
  return out;
}

char* putText(char* out, const char* text) {
  size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  return out + n;
}

void onFault(int sig) {
  if (!crashLineWritten().exchange(true)) {
    char line[160];
    char* p = putPrefix(line);
    p = putText(p, "[FATAL] the bridge ends: signal ");
    p = putNumber(p, sig, 1);
    p = putText(p, " (");
    p = putText(p, signalName(sig));
    p = putText(p, ")\n");
    int fd = static_cast<int>(crashOutput().load());
    if (fd >= 0) (void)!::write(fd, line, static_cast<size_t>(p - line));
    (void)!::write(2, line, static_cast<size_t>(p - line));
  }
  // The handler was reset on entry: the default action follows.
  ::raise(sig);
}

}  // namespace

std::string crashMessage(int code) {
  return fmt::format("[FATAL] the bridge ends: signal {} ({})", code, signalName(code));
}

void installFaultHandlers() {
  refreshOffset();
  // A stack overflow leaves no stack for the handler: on the thread that
  // installs it (the one that serves in console mode) it runs on its own.
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sa.sa_handler = onFault;
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
}

void refreshCrashClock() { refreshOffset(); }

}  // namespace dravon::logging
