#include "api/request_log.hpp"

#include <utility>

#include "logging/log.hpp"

namespace dravon::api {
namespace {

constexpr std::string_view kOtherAddresses = "other addresses";

// The peer's address without its port; an IPv4-mapped address as IPv4.
std::string hostOf(const boost::asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

}  // namespace

std::string withThousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

RequestLog::RequestLog(RequestLogLimits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)), windowStart_(now_()) {}

void RequestLog::note(RequestKind kind, std::string_view method, std::string_view path,
                      const boost::asio::ip::tcp::endpoint& peer, int status,
                      const std::function<std::string(std::string_view path)>& line) {
  std::string own;
  {
    std::lock_guard lk(mu_);
    const Clock::time_point now = now_();
    if (now - windowStart_ >= limits_.summaryEvery) flushLocked(now);
    if (kind == RequestKind::Poll) {
      Series s{logging::sanitize(method), std::string(path), hostOf(peer), status};
      auto it = polls_.find(s);
      if (it != polls_.end() || polls_.size() < limits_.pollSeries) {
        ++polls_[std::move(s)];
        return;
      }
      // Too many kinds of poll at once: this one is written as it is.
    }
    if (kind == RequestKind::Refused) {
      if (!refusedLineAllowed(hostOf(peer), now)) return;
      own = line(logging::sanitizeHead(path, limits_.refusedPathBytes));
    }
  }
  // Written outside the lock: the log has its own.
  if (kind == RequestKind::Refused)
    logLine(own);
  else
    logLine(line(logging::sanitize(path)));
}

bool RequestLog::refusedLineAllowed(const std::string& host, Clock::time_point now) {
  auto it = peers_.find(host);
  if (it == peers_.end()) {
    // Past the bound, every new address shares one entry (and its lines).
    std::string key = peers_.size() < limits_.peers ? host : std::string(kOtherAddresses);
    it = peers_.try_emplace(std::move(key)).first;
  }
  Peer& p = it->second;
  if (now - p.second >= std::chrono::seconds(1)) {
    p.second = now;
    p.linesThisSecond = 0;
  }
  if (p.linesThisSecond < limits_.refusedPerSecond) {
    ++p.linesThisSecond;
    return true;
  }
  ++p.leftOut;
  return false;
}

RequestLog::~RequestLog() { flushNow(); }

void RequestLog::flushNow() {
  std::lock_guard lk(mu_);
  flushLocked(now_());
}

void RequestLog::flushDue() {
  std::lock_guard lk(mu_);
  const Clock::time_point now = now_();
  if (now - windowStart_ >= limits_.summaryEvery) flushLocked(now);
}

void RequestLog::flushLocked(Clock::time_point now) {
  // The log takes its own lock, never this one: no order to get wrong.
  for (const auto& [s, n] : polls_) {
    const auto& [method, path, host, status] = s;
    logf("[HTTP] {} \u00d7 {} {} from {}: {}", withThousands(n), method, path, host, status);
  }
  for (const auto& [host, p] : peers_)
    if (p.leftOut > 0) logf("\u2026 {} refused requests from {} in the last minute", withThousands(p.leftOut), host);
  polls_.clear();
  // A peer's allowance for this second stays (a new minute must not grant a
  // flood new lines); everything older goes, so the table only holds the
  // addresses of the last second.
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (now - it->second.second >= std::chrono::seconds(1)) {
      it = peers_.erase(it);
    } else {
      it->second.leftOut = 0;
      ++it;
    }
  }
  windowStart_ = now;
}

}  // namespace dravon::api
