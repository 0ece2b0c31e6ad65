#pragma once
// The request log: one line per request that matters, and sums for the
// rest, so that a year of sales fits the log folder's bound and a stranger
// cannot fill it.
//
// - A poll that succeeded (a status, health or version probe, a metrics
//   scrape, an outcome still undecided) is counted, and once a minute each
//   route and peer address gets one line:
//   "[HTTP] 5,400 × GET /api/health from 10.0.0.5: 200".
// - A request refused before its handler (no key, unknown path, wrong
//   method, ...) gets its own line at most a few times a second per peer
//   address, its path cut short; once a minute a line says how many were
//   left out: "… 12,345 refused requests from 10.0.0.7 in the last minute".
// - Every other request keeps its own line, as it always had.
//
// The counters are bounded: past a number of peer addresses, the others
// share one entry, and past a number of poll series, a poll gets its own
// line. All counts start again each minute.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/ip/tcp.hpp>

namespace dravon::api {

struct RequestLogLimits {
  std::chrono::steady_clock::duration summaryEvery = std::chrono::minutes(1);
  int refusedPerSecond = 5;          // lines about refused requests, per peer address
  std::size_t refusedPathBytes = 200;  // of a refused request's path in its line
  std::size_t peers = 4096;          // addresses counted one by one in a minute
  std::size_t pollSeries = 1024;     // (method, route, address, status) summed in a minute
};

// What kind of line a request makes.
enum class RequestKind { Own, Poll, Refused };

class RequestLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RequestLog(RequestLogLimits limits = {}, std::function<Clock::time_point()> now = Clock::now);
  // Writes the sums of the minute that had not ended: a stop must not take
  // the last polls and refusals along with it.
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Logs or counts one answered request. `line` is the request's own line
  // ("[GET] /path host:port 200 1.5ms"), made only when it is written; the
  // path is the client's, already escaped.
  void note(RequestKind kind, std::string_view method, std::string_view path,
            const boost::asio::ip::tcp::endpoint& peer, int status,
            const std::function<std::string(std::string_view path)>& line);
  // Writes the sums of a minute that has ended (note() does it too).
  void flushDue();
  // Writes the sums so far, the minute ended or not: the process stops.
  void flushNow();
  // How often flushDue() must run for the sums to come on time.
  Clock::duration summaryEvery() const { return limits_.summaryEvery; }

 private:
  struct Peer {
    Clock::time_point second{};
    int linesThisSecond = 0;
    std::uint64_t leftOut = 0;
  };
  using Series = std::tuple<std::string, std::string, std::string, int>;  // method, path, host, status

  void flushLocked(Clock::time_point now);
  bool refusedLineAllowed(const std::string& host, Clock::time_point now);

  RequestLogLimits limits_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  Clock::time_point windowStart_;
  std::map<std::string, Peer> peers_;  // by address; "other addresses" past the bound
  std::map<Series, std::uint64_t> polls_;
};

// "12,345".
std::string withThousands(std::uint64_t n);

}  // namespace dravon::api
