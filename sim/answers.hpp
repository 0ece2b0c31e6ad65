#pragma once
// What the terminal answers to one request: a plan of timed messages that a
// link sends one by one. Each message is made when it is sent, so that it
// shows the terminal as it is then (a receipt completed meanwhile, a Z
// number taken by another report).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/scenario.hpp"
#include "sim/terminal.hpp"

namespace dravon::sim {

// One request as received.
struct Request {
  Link link = Link::Operating;
  std::string type;  // "" when the frame was no JSON object with a string "type"
  std::string data;  // raw JSON of "data"; empty when absent
  bool valid = false;
};

struct Step {
  Millis delay{0};  // before this message
  // Makes the message (and changes the terminal as sending it does).
  std::function<std::string(Terminal&)> emit;
};

struct Plan {
  enum class End { Stay, Cut, CloseFrame };
  std::vector<Step> steps;
  End end = End::Stay;     // what happens to the link after the last step
  std::vector<Step> late;  // left for the next operating link
};

// What the pairing answer hands out.
struct PairInfo {
  std::string serial;
  std::string rootPEM;
  std::string reconnectURL;
};

// The plan for `req` under behaviour `b` (Action::Answer for the normal
// answer), decided on the terminal as it is when the answer starts.
Plan planFor(const Request& req, const Behaviour& b, const Terminal& t, const Timing& timing, const PairInfo& pair);

// One terminal message: {"type","status","message","data"}; data left out
// when `data` is null.
std::string frame(std::string_view type, std::string_view status, std::string_view message,
                  const json::Value* data = nullptr);

}  // namespace dravon::sim
