#pragma once
#include <functional>
#include <string>
#include <vector>

namespace dravon::app {

enum class Mode { Command, Setup, Monitor, Console, Tray, Service };

struct RunMode {
  Mode mode;
  bool serverOwning;  // starts the log afresh and serves the API
};

// Decides the run mode from the first argument and the two facts; asks
// `installed` only when it matters (no service start, first argument empty
// or "tray").
RunMode decideRunMode(const std::string& firstArg, bool serviceStart, const std::function<bool()>& installed);

// The whole start-up sequence; returns the process's exit status.
int entryMain(int argc, char** argv);

}  // namespace dravon::app
