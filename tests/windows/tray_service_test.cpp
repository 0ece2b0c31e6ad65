// Starting and stopping the service from the tray against a scripted
// service manager: the direct way, the elevated fallback, and the polling.
#include <gtest/gtest.h>

#include "windows/tray_service.hpp"

using namespace dravon;
using namespace dravon::tray;

namespace {

// Plays a service manager in memory so that starting and stopping from the tray can be checked
// without a real service. Each case scripts the errors and delays, hands the object to the start
// or stop function, then compares the recorded calls, pauses and closes with what it expects. An
// accepted action only sets a target; the reported state moves to it later, when a state query
// finds the scripted number of polls used up. The counters live in the object, so a case needs a
// fresh one.
struct ScriptedCalls : ServiceCalls {
  bool canOpen = true;
  int startError = 0;
  int stopError = 0;
  int state = kServiceStopped;       // what the opened service reports
  int settlesAfterPolls = 0;         // state queries before an action takes effect (-1: never)
  Status elevated;                   // the launch result
  std::vector<std::string> calls;
  int pauses = 0;
  int opens = 0, closes = 0;

  // Zero means no action was accepted yet, so queries made before a start or stop return the
  // scripted state and are not counted.
  int target = 0;
  int queries = 0;
  void act(int newState) {
    target = newState;
    queries = 0;
  }
  int current() {
    // With settlesAfterPolls at 2, the first two queries after the action see 0 and 1 and keep the
    // old state; the third sees 2 and reports the target. At -1 the target is never reached.
    if (target != 0 && settlesAfterPolls >= 0 && queries++ >= settlesAfterPolls) state = target;
    return state;
  }

  bool openService(bool forStop) override {
    calls.push_back(forStop ? "open for stop" : "open for start");
    if (!canOpen) return false;
    // Only a successful open counts, so closing after a refused open would also upset the
    // comparison of closes with opens.
    ++opens;
    return true;
  }
  void closeService() override { ++closes; }
  int startOpened() override {
    calls.push_back("start");
    if (startError == 0) act(kServiceRunning);
    return startError;
  }
  int stopOpened() override {
    calls.push_back("stop");
    if (stopError == 0) act(kServiceStopped);
    return stopError;
  }
  int stateOpened() override { return current(); }
  bool serviceRunning() override { return current() == kServiceRunning; }
  Status runElevated(const std::string& command) override {
    calls.push_back("elevated " + command);
    // A declined launch sets no target, so the state stays as it was.
    if (elevated) act(command == "start" ? kServiceRunning : kServiceStopped);
    return elevated;
  }
  void pause(std::chrono::milliseconds d) override {
    // Checks the requested gap without sleeping, so even the case that uses up all the polls runs
    // at once.
    EXPECT_EQ(d, kStatePollGap);
    ++pauses;
  }
};

TEST(TrayService, StartingFromTheTray) {
  struct Case {
    const char* name;
    ScriptedCalls calls;
    bool ok;
    std::vector<std::string> seen;
    int pauses;
  };
  auto with = [](auto change) {
    ScriptedCalls c;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"runs after two polls", with([](ScriptedCalls& c) { c.settlesAfterPolls = 2; }), true,
       {"open for start", "start"}, 2},
      {"already running", with([](ScriptedCalls& c) {
         // The error keeps act() from running, so the state must be scripted as running by hand.
         c.startError = tray::kErrorServiceAlreadyRunning;
         c.state = kServiceRunning;
       }),
       true, {"open for start", "start"}, 0},
      {"still starting after the polls counts as done", with([](ScriptedCalls& c) { c.settlesAfterPolls = -1; }),
       true, {"open for start", "start"}, kStatePolls},
      {"refused start", with([](ScriptedCalls& c) { c.startError = 1058; }), false, {"open for start", "start"}, 0},
      {"no rights: elevated", with([](ScriptedCalls& c) { c.canOpen = false; }), true,
       {"open for start", "elevated start"}, 0},
      {"no rights, elevation declined", with([](ScriptedCalls& c) {
         c.canOpen = false;
         c.elevated = fail("The operation was canceled by the user.");
       }),
       false, {"open for start", "elevated start"}, 0},
  };
  // Copies each case, because the calls object changes as it runs and the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto st = startServiceFromTray(c.calls);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().text());
    EXPECT_EQ(c.calls.calls, c.seen);
    EXPECT_EQ(c.calls.pauses, c.pauses);
    EXPECT_EQ(c.calls.closes, c.calls.opens) << "every opened service is closed";
  }
  ScriptedCalls refused;
  refused.startError = 1058;
  EXPECT_EQ(startServiceFromTray(refused).error().text(), "StartService failed (Windows error 1058)");
}

TEST(TrayService, StoppingFromTheTray) {
  struct Case {
    const char* name;
    ScriptedCalls calls;
    bool ok;
    std::vector<std::string> seen;
  };
  auto running = [](auto change) {
    ScriptedCalls c;
    c.state = kServiceRunning;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"stops", running([](ScriptedCalls& c) { c.settlesAfterPolls = 1; }), true, {"open for stop", "stop"}},
      {"already stopped", running([](ScriptedCalls& c) { c.state = kServiceStopped; }), true, {"open for stop"}},
      {"stop control refused: elevated", running([](ScriptedCalls& c) { c.stopError = 5; }), true,
       {"open for stop", "stop", "elevated stop"}},
      {"no rights: elevated", running([](ScriptedCalls& c) { c.canOpen = false; }), true,
       {"open for stop", "elevated stop"}},
      {"no rights, elevation declined", running([](ScriptedCalls& c) {
         c.canOpen = false;
         c.elevated = fail("declined");
       }),
       false, {"open for stop", "elevated stop"}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto st = stopServiceFromTray(c.calls);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(c.calls.calls, c.seen);
    EXPECT_EQ(c.calls.closes, c.calls.opens);
    // The state changes only inside a query, so after an elevated stop this also proves that the
    // service was asked again once the launch succeeded.
    if (c.ok) {
      EXPECT_EQ(c.calls.state, kServiceStopped);
    }
  }
}

}  // namespace
