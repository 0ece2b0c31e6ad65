// The operating link: opening it with the pinned-root check and identity
// pinning, its reader task, and closing it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/metrics.hpp"
#include "device/device_client.hpp"
#include "device/endpoint.hpp"
#include "device/messages.hpp"
#include "device/msg_queue.hpp"
#include "device/pinning.hpp"
#include "device/ws_link.hpp"
#include "logging/log.hpp"
#include "store/store.hpp"

namespace dravon {
namespace asio = boost::asio;
using device::SecureLink;

namespace {
constexpr size_t kQueueCapacity = 64;
// Closed links whose messages wait for a running operation to end; each
// holds at most kQueueCapacity messages.
constexpr size_t kClosedQueuesKept = 8;

const char* const kAppNotReadyText =
    "Cihaz ağda ama Dravon uygulamasının bağlantı sunucusu kapalı — cihazda Satış ekranından çıkıp tekrar girin; "
    "düzelmezse cihazı yeniden başlatın";

// "Buffer full" at most once per second, whatever a terminal floods the link
// with: the first message dropped is named at once; those dropped within the
// next second are counted and named together when the second is over (or
// when the link ends), by the last one's type and status and the count of
// the others. One object per link, owned by its read loop.
class DropLog {
 public:
  static constexpr auto kPeriod = std::chrono::seconds(1);

  explicit DropLog(const asio::any_io_executor& ex) : s_(std::make_shared<State>(ex)) {}

  void dropped(const wsResponse& m) {
    State& s = *s_;
    ++s.pending;
    s.lastType = m.Type;
    s.lastStatus = m.Status;
    auto now = std::chrono::steady_clock::now();
    if (s.armed) return;  // the line due at the end of this second will count it
    if (!s.lastLine || now - *s.lastLine >= kPeriod) {
      s.report();
      return;
    }
    s.armed = true;
    s.timer.expires_at(*s.lastLine + kPeriod);
    s.timer.async_wait([weak = std::weak_ptr<State>(s_)](boost::system::error_code ec) {
      auto state = weak.lock();
      if (!state) return;  // the link's read loop has ended
      state->armed = false;
      if (!ec) state->report();
    });
  }
  // Says what is still counted; the link has ended.
  void flush() { s_->report(); }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool armed = false;
    uint64_t pending = 0;
    std::string lastType, lastStatus;
    std::optional<std::chrono::steady_clock::time_point> lastLine;

    void report() {
      if (pending == 0) return;
      std::string more = pending > 1 ? fmt::format(" and {} more since the last line", pending - 1) : std::string();
      logf("[WSS] buffer full — dropped {} {}{}", logging::sanitize(lastType), logging::sanitize(lastStatus), more);
      pending = 0;
      lastLine = std::chrono::steady_clock::now();
    }
  };
  std::shared_ptr<State> s_;
};

// Reads messages into the queue until the link fails; the failure.
asio::awaitable<Error> readMessages(SecureLink& link, device::MessageQueue& queue, DropLog& drops,
                                    const std::function<void(std::string_view)>& failureProbe) {
  for (;;) {
    auto text = co_await link.read();
    if (!text) co_return text.error();
    auto msg = decodeWsResponse(*text);
    if (!msg) co_return msg.error();
    if (failureProbe) failureProbe("read");
    // The reader never waits for a consumer: the link must always be read,
    // so that the terminal's pings and closes are answered.
    if (!queue.tryPush(*msg)) drops.dropped(*msg);
  }
}
}  // namespace

asio::awaitable<ConnStateView> DeviceClient::ConnState() {
  co_await connMu.lock(std::chrono::steady_clock::duration::zero());
  LockRelease held{connMu};
  bool awaiting = awaitHomeUntil && std::chrono::steady_clock::now() < *awaitHomeUntil;
  co_return ConnStateView{conn != nullptr, lastErr, awaiting};
}

asio::awaitable<bool> DeviceClient::awaitingHome() { co_return (co_await ConnState()).awaitingHome; }

// Why the terminal could not be reached, for the person at the counter.
static SidecarHttpError dialFailure(const PairedDevice& record, const Error& err, bool awaiting,
                                    const NetLister& nets) {
  ErrorCode code = ErrorCode::DeviceOffline;
  std::string reason;
  if (awaiting) {
    reason = device::kAwaitingHomeText;
  } else if (isConnRefused(err)) {
    code = ErrorCode::AppNotReady;
    reason = kAppNotReadyText;
  } else {
    reason = connectHint(record, nets);
  }
  return sidecarError(
      code, fmt::format("WSS connect failed ({}): {} — {}", device::displayURL(record.ReconnectURL), err.text(), reason),
      true);
}

// The first terminal that presents a certificate is remembered; the record
// is re-read so that a pairing replaced meanwhile (even with the same
// terminal, whose new root this link was not checked against) is not touched.
static void pinIdentity(Store& store, const PairedDevice& record, const std::string& identity) {
  auto current = store.GetPrimary();
  if (current && *current && (*current)->SerialNumber == record.SerialNumber &&
      (*current)->PairingID == record.PairingID && (*current)->CertID.empty()) {
    PairedDevice updated = **current;
    updated.CertID = identity;
    if (auto st = store.SaveDevice(updated); !st)
      logf("[WSS] could not save device identity: {}", logging::sanitize(st.error().text()));
  }
  logf("[WSS] device identity pinned: {} ({})", logging::sanitize(identity), logging::sanitize(record.SerialNumber));
}

asio::awaitable<Result<std::shared_ptr<SecureLink>>> DeviceClient::ensureConnected(PairedDevice record) {
  // Held across the dial: a second caller waits and then uses this link.
  co_await connMu.lock(std::chrono::steady_clock::duration::zero());
  LockRelease held{connMu};
  if (conn) co_return conn;

  auto tls = tlsConfigFromPEM(record.RootCAPEM);
  if (!tls) co_return fail(sidecarError(ErrorCode::Internal, tls.error().text(), false));
  auto link = co_await SecureLink::dial(record.ReconnectURL, std::move(*tls), t_.dial);
  if (!link) {
    bool awaiting = awaitHomeUntil && std::chrono::steady_clock::now() < *awaitHomeUntil;
    co_return fail(dialFailure(record, link.error(), awaiting, nets));
  }
  const std::string& identity = (*link)->identity();
  if (!record.CertID.empty() && identity != record.CertID) {
    (*link)->close();
    co_return fail(sidecarError(
        ErrorCode::DeviceMismatch,
        fmt::format("{} adresinde başka bir K2600 var ({}; eşleşen cihaz {}) — cihazın IP'si değişmiş olabilir: panelden "
                    "'Adresi güncelle' veya yeniden eşleştirin",
                    urlHostname(record.ReconnectURL), identity, record.CertID)));
  }
  if (record.CertID.empty() && !identity.empty()) pinIdentity(*store, record, identity);

  conn = *link;
  ++linkEpoch_;
  msgs = std::make_shared<device::MessageQueue>(ex_, kQueueCapacity);
  lastErr.clear();
  awaitHomeUntil.reset();
  asio::co_spawn(ex_, readLoop(conn, msgs), asio::detached);
  logf("[WSS] connected → {}", logging::sanitize(device::displayURL(record.ReconnectURL)));
  metrics::registry().linkConnections.inc();
  co_return conn;
}

// Whatever ends the loop, a failed read or anything thrown inside it (memory
// running out under a flood, say), the link is forgotten and its queue
// closed: a link whose reader has gone must never look open.
asio::awaitable<void> DeviceClient::readLoop(std::shared_ptr<SecureLink> link,
                                             std::shared_ptr<device::MessageQueue> queue) {
  DropLog drops(ex_);
  Error why;
  try {
    why = co_await readMessages(*link, *queue, drops, failureProbe);
  } catch (...) {
    why = Error("read loop failed: " + device::exceptionText(std::current_exception()));
  }
  dropConn(link);
  queue->close();
  drops.flush();
  logf("[WSS] connection closed: {}", logging::sanitize(why.text()));
  // What the terminal sent just before the link closed may be the outcome of
  // a lost sale: it goes to the journal, now or after the running operation.
  closedQueues.push_back(std::move(queue));
  if (closedQueues.size() > kClosedQueuesKept) {
    logf("[WSS] {} closed links not yet read — dropped the oldest one's messages", closedQueues.size());
    closedQueues.pop_front();
  }
  if (tryLock()) {
    device::SlotRelease release{*this};
    drainLate();
  }
  hurryForPending(true);
}

asio::awaitable<void> DeviceClient::closeConn() {
  // Waits for a dial in progress, so that the link it makes is closed too.
  co_await connMu.lock(std::chrono::steady_clock::duration::zero());
  LockRelease held{connMu};
  if (!conn) co_return;
  conn->close();
  conn.reset();
  msgs.reset();
  ++linkEpoch_;
}

// Needs no connMu: on the one event loop nothing runs between these lines,
// and a dial in progress has no link in `conn` yet.
void DeviceClient::dropConn(const std::shared_ptr<SecureLink>& link) {
  if (conn == link) {
    conn.reset();
    msgs.reset();
    ++linkEpoch_;
  }
  if (link) link->close();
}

}  // namespace dravon
