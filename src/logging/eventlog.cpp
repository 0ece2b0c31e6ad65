#include "logging/eventlog.hpp"

namespace dravon::eventlog {

bool isError(Event e) { return e == Event::StartFailed || e == Event::Failed || e == Event::Crashed; }

}  // namespace dravon::eventlog
