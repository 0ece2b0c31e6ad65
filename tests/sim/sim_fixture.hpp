#pragma once
// Shared by the simulator's tests: a simulator on a thread of its own with
// short durations, and the bridge's own message codec (encodeRequest,
// decodeWsResponse, the final-message rule) to talk to it, so that what the
// simulator says is read exactly as the bridge reads it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "device/messages.hpp"
#include "sim/simulator.hpp"
#include "ws_client.hpp"

namespace dravon::sim::testing {

using namespace std::chrono_literals;

// Durations a test can wait through; "silence" long enough to be told apart
// from the gaps between messages on a loaded machine.
inline Options fastOptions() {
  Options o;
  o.pairPort = 0;
  o.securePort = 0;
  o.controlPort = 0;
  o.timing.messageGap = 2ms;
  o.timing.payment = 5ms;
  o.timing.report = 5ms;
  o.timing.silence = 600ms;
  o.timing.lateDelay = 10ms;
  o.timing.reopenAfter = 150ms;
  o.timing.handshake = 5s;
  o.timing.idle = 60s;
  return o;
}

// What one operation got back, read with the bridge's rules.
struct OpResult {
  std::vector<wsResponse> messages;  // in arrival order, including ones of other types
  std::optional<wsResponse> final;   // the answer by the final-message rule
};

// A JSON member of a message's data, as text ("" when absent or not a string)
// or as a number (-1 when absent).
std::string dataText(const wsResponse& m, std::string_view key);
int64_t dataInt(const wsResponse& m, std::string_view key);
std::size_t dataArraySize(const wsResponse& m, std::string_view key);

// A sale with `lines` lines of 10,00 TL each and the given payments (kuruş).
std::string saleData(int lines, const std::vector<int64_t>& payments);

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { start(fastOptions()); }
  void start(Options o);

  // Pairs over the plain link; the decoded answer and its data.
  struct Paired {
    wsResponse answer;
    pairResponseData data;
  };
  Paired pair();
  // An operating link to the simulator, verified against its root.
  std::unique_ptr<WsClient> operating();
  // Sends one request and reads until its final message (or `timeout`).
  OpResult op(WsClient& c, std::string_view type, std::optional<std::string> data = std::nullopt, int payments = 0,
              milliseconds timeout = 5s);
  // Reads messages until none comes within `quiet` (at most `max`).
  std::vector<wsResponse> drain(WsClient& c, milliseconds quiet, std::size_t max = 1000);
  // Asks receipt_status until its "status" is `state` or the time is up;
  // the last state seen.
  std::string pollReceiptState(WsClient& c, const std::string& state, milliseconds timeout);
  std::vector<std::string> logLines();

  std::mutex logMu_;
  std::vector<std::string> log_;
  std::unique_ptr<SimulatorThread> sim;
};

}  // namespace dravon::sim::testing
