// POSIX has no Windows event log: the log file alone says what happened.
#include "logging/eventlog.hpp"

namespace dravon::eventlog {

void enable() {}
bool enabled() { return false; }
void report(Event, std::string_view) {}

}  // namespace dravon::eventlog
