#pragma once
// A Dravon K2600 payment terminal on loopback (or any address), for tests and
// for point-of-sale developers without the hardware.
//
//   Simulator sim(io.get_executor(), opts);   // certificates made here
//   sim.start();                              // ports bound: pairPort(), securePort(), controlPort()
//   ... the bridge pairs at ws://host:pairPort()/orders, then dials reconnectURL() ...
//   sim.next(behaviour);                      // what the next operation does
//   sim.waitForRequests(3, 5s);               // from another thread
//
// Contract:
// - Everything runs as coroutines on the executor given (one event loop):
//   share the bridge's io_context, or run it on a thread of its own
//   (SimulatorThread). Start it before the loop runs or on the loop. The
//   public methods may be called from any thread; those that touch sockets
//   (stop, a change of "refuse", sendNow, dropLink) run on the loop: called
//   off the loop once it has run, they return when done (waiting 5 s at
//   most); called before the loop ever ran, they apply at its first turn.
// - The pairing link is a plain WebSocket at path "/orders" that answers
//   "pair" with the serial, a fresh pairing id, the reconnect URL of the
//   operating link and the PEM of the root made at construction. The
//   operating link is a TLS WebSocket at path "/ws" whose leaf is signed by
//   that root; it reads one JSON request per frame and answers with the
//   terminal's stream of messages (normal answers unless a behaviour says
//   otherwise). Messages of an answer whose link closed go out on the next
//   operating link, as a terminal finishes a sale without the bridge.
// - Every byte from the bridge is hostile: frames are bounded
//   (Options::maxMessage), malformed JSON gets a "jsonError" answer, what is
//   kept of received requests is bounded (kKeptRequests, kKeptBytes), and so
//   are open links and requests waiting on one link.
// - Lifetime: the coroutines share the simulator's state, so the Simulator
//   may be destroyed while the loop still runs; stop() (also run by the
//   destructor) closes its ports and links.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "common/error.hpp"
#include "sim/scenario.hpp"

namespace dravon::sim {

inline constexpr const char* kDefaultSerial = "K2600SIM0001";
inline constexpr std::size_t kKeptRequests = 1000;     // newest requests kept for received()
inline constexpr std::size_t kKeptBytes = 64 * 1024;   // of each request's data or text

struct Options {
  std::string host = "127.0.0.1";  // address the pairing and operating links listen on
  int pairPort = 3001;             // 0: any free port
  int securePort = 0;              // 0: any free port
  int controlPort = 0;             // HTTP control API on 127.0.0.1; 0: any free port, -1: none
  std::string serial = kDefaultSerial;
  std::optional<std::string> leafCN = std::string(kDefaultSerial);  // nullopt: no CN ("spki:" identity)
  Scenario scenario;               // applied at start
  Timing timing;
  int64_t receiptCycle = 0;        // 0: receipt ids only rise; N: they start again after N receipts
  std::size_t maxMessage = 256 * 1024;  // largest frame read on the operating link (a 300-line sale is ~50 KiB)
  // One line per event (received, sent, connections), control characters
  // escaped. Called on the executor or on a thread calling a public method.
  std::function<void(std::string_view line)> log;
};

// A request the simulator received.
struct Received {
  uint64_t seq = 0;      // 1, 2, ... in arrival order since the last reset
  Link link = Link::Operating;
  bool valid = false;    // a JSON object with a string "type"
  std::string type;
  std::string data;      // raw JSON of "data" (empty when absent), cut at kKeptBytes
  std::string text;      // the frame itself when not valid or cut, cut at kKeptBytes
  bool cut = false;      // the frame was longer than kKeptBytes: data left empty
};

struct Counters {
  uint64_t pairingConnections = 0;  // TCP connections accepted on the pairing port
  uint64_t pairings = 0;            // pairing answers with "success"
  uint64_t secureConnections = 0;   // TCP connections accepted on the operating port
  uint64_t operatingLinks = 0;      // operating links opened (TLS and WebSocket done)
  uint64_t linksOpen = 0;           // operating links open now
  uint64_t requests = 0;            // requests received on either link
  uint64_t pings = 0;               // pings received on operating links
};

class Simulator {
 public:
  // Makes the certificates (a failure of OpenSSL there is reported by start()).
  Simulator(boost::asio::any_io_executor ex, Options opts);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds the ports and starts serving. An error when a port cannot be bound
  // or the certificates could not be made.
  Status start();
  // Closes the listeners and every link. Idempotent.
  void stop();

  uint16_t pairPort() const;
  uint16_t securePort() const;
  uint16_t controlPort() const;  // 0 when there is none
  std::string pairURL() const;       // ws://host:pairPort/orders
  std::string reconnectURL() const;  // wss://host:securePort/ws, as the pairing answer gives it
  std::string rootPEM() const;
  std::string rootFingerprint() const;  // SHA-256, colon-separated hex
  std::string identity() const;         // of the leaf presented normally
  std::string otherIdentity() const;    // of the other terminal's leaf (Identity::OtherLeaf)

  // Scripting, the same as the control API's POST /next and POST /reset.
  Status apply(const Scenario& s);
  Status next(Behaviour b);  // an error when 10000 behaviours wait already
  void setReceipt(const ReceiptSetup& r);
  void setRefuse(Refuse r);
  void setIdentity(Identity i);
  // Forgets scripted behaviours, received requests and counters; the terminal
  // holds no receipt, accepts connections and presents its own identity.
  void reset();
  // Sends frames now on the newest operating link; false when none is open.
  bool sendNow(std::vector<std::string> frames);
  // Cuts the newest operating link (no close frame); false when none is open.
  bool dropLink();
  // Ends the newest operating link with a WebSocket close frame of `code`
  // (1000..4999) and `reason` (cut at 123 bytes) once what is queued is sent;
  // with `partial`, its bytes go first as the start of a text message that is
  // never finished (a close in mid-message). False when none is open.
  bool closeLink(std::string partial, uint16_t code, std::string reason = {});

  // Observation.
  std::vector<Received> received() const;
  Counters counters() const;
  // Blocks until pred(counters) holds or `timeout` passes; true when it
  // held. Not on the simulator's own loop thread.
  bool waitUntil(const std::function<bool(const Counters&)>& pred, std::chrono::milliseconds timeout) const;
  bool waitForRequests(uint64_t n, std::chrono::milliseconds timeout) const;
  // The same for a coroutine on the simulator's executor.
  boost::asio::awaitable<bool> asyncWaitUntil(std::function<bool(const Counters&)> pred,
                                              std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A Simulator on an io_context and thread of its own: started by start(),
// stopped (and its thread joined) on destruction.
class SimulatorThread {
 public:
  static Result<std::unique_ptr<SimulatorThread>> start(Options opts);
  ~SimulatorThread();
  Simulator& sim() { return *sim_; }
  Simulator* operator->() { return sim_.get(); }

 private:
  SimulatorThread() = default;

  boost::asio::io_context io_;
  std::unique_ptr<Simulator> sim_;
  std::thread thread_;
};

}  // namespace dravon::sim
