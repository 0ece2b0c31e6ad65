#pragma once
// Every log line written while an object of this class lives, kept here
// (and nowhere else) for the test to look at.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace dravon::testing {

class LogLines {
 public:
  LogLines() {
    logging::setTargets({[this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    }});
  }
  ~LogLines() { logging::setTargets({}); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The lines that contain `needle`, in order.
  std::vector<std::string> lines(std::string_view needle) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  // Lines that contain `needle`.
  int count(std::string_view needle) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace dravon::testing
