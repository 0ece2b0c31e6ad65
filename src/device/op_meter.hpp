#pragma once
// Counts and times one terminal operation for /metrics: from the moment the
// engine takes it (the slot held) to its final message or its failure.
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/metrics.hpp"

namespace dravon::device {

class OperationMeter {
 public:
  explicit OperationMeter(std::string_view operation) : operation_(operation) {}
  OperationMeter(const OperationMeter&) = delete;
  OperationMeter& operator=(const OperationMeter&) = delete;
  // An operation that ends without result() never reached the terminal's
  // answer (not paired, no link, the request not written).
  ~OperationMeter() {
    auto& r = metrics::registry();
    r.terminalOps.at({operation_, result_}).inc();
    const auto took = std::chrono::steady_clock::now() - start_;
    if (timed_) r.terminalDuration.at({operation_}).observe(took);
    r.recentOps.add({operation_, std::string(result_), std::chrono::system_clock::now(),
                     std::chrono::duration<double>(took).count()});
  }

  // Records how the operation ended and hands its result on.
  template <class T>
  Result<T> result(Result<T> r) {
    timed_ = true;
    if (r) {
      result_ = r->answer.Status == "success" ? "success" : "failed";
    } else if (const SidecarHttpError* se = r.error().sidecar(); se && se->Code == ErrorCode::Timeout) {
      result_ = "timeout";
    } else {
      result_ = "error";
    }
    return r;
  }

 private:
  std::string operation_;
  std::string_view result_ = "not_sent";
  bool timed_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace dravon::device
