#pragma once
// Waiting for something another thread or process does: the test asks again
// and again until the answer holds or the deadline passes, and then looks at
// the last answer. Never a sleep followed by one look.
#include <chrono>
#include <thread>

namespace dravon::testing {

// Calls `ask` until its answer converts to true or `within` has passed, and
// returns the last answer (a bool, an optional, a pointer, ...). The last
// look is taken at or after the deadline, so an event that came while the
// test slept still counts.
template <class F>
auto waitUntil(F&& ask, std::chrono::milliseconds within = std::chrono::seconds(10),
               std::chrono::milliseconds every = std::chrono::milliseconds(5)) -> decltype(ask()) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto answer = ask();
    if (static_cast<bool>(answer) || std::chrono::steady_clock::now() >= deadline) return answer;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace dravon::testing
