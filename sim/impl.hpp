#pragma once
// The simulator's insides, shared by its links (links.cpp), its control API
// (control.cpp) and its public face (simulator.cpp). Members under `mu` may be
// touched from any thread; the sockets and timers only on the executor.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sim/answers.hpp"
#include "sim/certs.hpp"
#include "sim/simulator.hpp"
#include "sim/terminal.hpp"

namespace dravon::sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// An open link, whatever its stream type. Executor only.
class LinkHandle {
 public:
  virtual ~LinkHandle() = default;
  virtual void push(std::string frame) = 0;
  virtual void cut(std::string_view why) = 0;
  // A close frame after what is queued; `partial` first, when not empty, as
  // the start of a message that is never finished. Operating links only.
  virtual void closeWith(std::string /*partial*/, uint16_t /*code*/, std::string /*reason*/) {}
};

// A listening port that can be closed (to refuse connections) and opened
// again on the same port.
struct Listener {
  std::shared_ptr<tcp::acceptor> acceptor;  // null or closed: refusing
  tcp::endpoint endpoint;                   // the real port once bound
  bool listening() const { return acceptor && acceptor->is_open(); }
};

// A request with the behaviour it got, or late steps of an earlier link.
struct Job {
  Request request;
  Behaviour behaviour;
  std::vector<Step> late;  // when not empty: send these, nothing else
};

// Bounds on what one peer can make the simulator hold.
inline constexpr std::size_t kMaxLinks = 32;        // open pairing + operating links
inline constexpr std::size_t kMaxControl = 16;      // open control connections
inline constexpr std::size_t kMaxPendingJobs = 8;   // requests waiting on one link
inline constexpr std::size_t kMaxQueued = 10'000;   // scripted behaviours waiting
inline constexpr std::size_t kPairingMessageMax = 64 * 1024;

struct Simulator::Impl : std::enable_shared_from_this<Simulator::Impl> {
  Impl(asio::any_io_executor e, Options o);

  // Set up before start, read-only afterwards.
  asio::any_io_executor ex;
  Options opts;
  Result<CertBundle> certs;
  std::optional<asio::ssl::context> tlsPrimary, tlsOtherLeaf, tlsOtherRoot;
  std::atomic<std::thread::id> loopThread{};  // a thread seen running the loop
  std::atomic<bool> started{false};
  std::atomic<bool> quiet{false};  // stopped: no more log lines
  std::atomic<uint16_t> pairPortNo{0}, securePortNo{0}, controlPortNo{0};

  // Any thread, under mu.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  Terminal terminal;
  std::deque<Behaviour> queue;
  Refuse refuse = Refuse::None;
  Identity identity = Identity::Primary;
  Timing timing;
  std::vector<Step> late;
  std::deque<Received> kept;
  Counters counters;
  std::mutex logMu;

  // Executor only.
  Listener pairing, secure, control;
  std::vector<std::weak_ptr<LinkHandle>> links;
  std::weak_ptr<LinkHandle> current;  // newest operating link
  std::vector<std::weak_ptr<LinkHandle>> controls;  // open control connections
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  bool stopped = false;

  void log(std::string_view line);
  // Runs fn on the executor: directly when called there (or when the loop
  // has stopped), else posted, waiting for it once the loop is known to run.
  void runOnLoop(std::function<void()> fn);
  enum class Where { OnLoop, OffLoop, LoopNotYetRun, LoopStopped };
  Where where() const;
  // Wakes every waiter after a counter or the received list changed.
  void notifyChanged();

  // Links (executor).
  Job receive(Link link, std::string_view text);  // records it and picks its behaviour
  Plan plan(const Job& job, const std::string& localHost);
  std::string emit(Step& step);
  void keepLate(std::vector<Step> steps);
  std::vector<Step> takeLate();
  asio::ssl::context& tlsContext();
  bool admit(const std::shared_ptr<LinkHandle>& link);  // false: too many open
  void linkClosed(bool operating);
  template <class F>
  void count(F&& f) {
    {
      std::lock_guard lk(mu);
      f(counters);
    }
    notifyChanged();
  }

  // Scripting (any thread).
  Status apply(const Scenario& s);
  void updateListeners();  // executor: listen or refuse as `refuse` says
  void resetState();
  bool sendNow(std::vector<std::string> frames);
  bool dropLink();
  bool closeLink(std::string partial, uint16_t code, std::string reason);
  void stopAll();
  Counters snapshot() const;
  Counters snapshotLocked() const;
  std::string reconnectURL(const std::string& host) const;
  // The host the simulator is reached at: its address, or 127.0.0.1 when it
  // listens on all addresses.
  std::string advertisedHost() const;
};

// links.cpp
Status bindListener(const asio::any_io_executor& ex, Listener& l, const tcp::endpoint& ep);
void startLinkListeners(const std::shared_ptr<Simulator::Impl>& sim);
// control.cpp
void startControlListener(const std::shared_ptr<Simulator::Impl>& sim);

// Text for a log line: control characters, invalid UTF-8, C1 controls and
// the Unicode line separators as \x.. / \u...., long text cut with its size.
std::string logText(std::string_view s, std::size_t max = 2000);
// An address as a URL host: IPv6 in brackets.
std::string urlHost(const asio::ip::address& a);

}  // namespace dravon::sim
