// The operating link: opening it with the pinned-root check and identity
// pinning, its reader task, and closing it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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

const char* const kAwaitingHomeText =
    "Eşleşme tamamlandı — cihaz ayarlar menüsüne döndü; ana ekrana (Satış) dönmek için cihazda Geri tuşuna "
    "basın. Güvenli bağlantı ve KDV okuma ana ekranda başlar";
const char* const kAppNotReadyText =
    "Cihaz ağda ama Dravon uygulamasının bağlantı sunucusu kapalı — cihazda Satış ekranından çıkıp tekrar girin; "
    "düzelmezse cihazı yeniden başlatın";

// Holds connMu for the rest of a scope.
struct ConnLock {
  device::OpSlot& mu;
  ~ConnLock() { mu.unlock(); }
};
}  // namespace

std::string awaitingHomeText() { return kAwaitingHomeText; }

asio::awaitable<ConnStateView> DeviceClient::ConnState() {
  co_await connMu.lock(std::chrono::steady_clock::duration::zero());
  ConnLock held{connMu};
  bool awaiting = awaitHomeUntil && std::chrono::steady_clock::now() < *awaitHomeUntil;
  co_return ConnStateView{conn != nullptr, lastErr, awaiting};
}

asio::awaitable<bool> DeviceClient::awaitingHome() { co_return (co_await ConnState()).awaitingHome; }

// Why the terminal could not be reached, for the person at the counter.
static SidecarHttpError dialFailure(const PairedDevice& record, const Error& err, bool awaiting) {
  std::string code = "DRAVON_DEVICE_OFFLINE";
  std::string reason;
  if (awaiting) {
    reason = kAwaitingHomeText;
  } else if (err.kind() == ErrorKind::Refused || isConnRefused(err)) {
    code = "DRAVON_APP_NOT_READY";
    reason = kAppNotReadyText;
  } else {
    reason = connectHint(record);
  }
  return {code, fmt::format("WSS connect failed ({}): {} — {}", device::displayURL(record.ReconnectURL), err.text(), reason),
          true, std::nullopt, false, {}};
}

// The first terminal that presents a certificate is remembered; the record
// is re-read so that a pairing replaced meanwhile is not touched.
static void pinIdentity(Store& store, const PairedDevice& record, const std::string& identity) {
  auto current = store.GetPrimary();
  if (current && *current && (*current)->SerialNumber == record.SerialNumber && (*current)->CertID.empty()) {
    PairedDevice updated = **current;
    updated.CertID = identity;
    if (auto st = store.SaveDevice(updated); !st) logf("[WSS] could not save device identity: {}", st.error().text());
  }
  logf("[WSS] device identity pinned: {} ({})", identity, record.SerialNumber);
}

asio::awaitable<Result<std::shared_ptr<SecureLink>>> DeviceClient::ensureConnected(PairedDevice record) {
  // Held across the dial: a second caller waits and then uses this link.
  co_await connMu.lock(std::chrono::steady_clock::duration::zero());
  ConnLock held{connMu};
  if (conn) co_return conn;

  auto tls = tlsConfigFromPEM(record.RootCAPEM);
  if (!tls) co_return fail(SidecarHttpError{"DRAVON_INTERNAL", tls.error().text(), false, std::nullopt, false, {}});
  auto link = co_await SecureLink::dial(record.ReconnectURL, std::move(*tls), t_.dial);
  if (!link) {
    bool awaiting = awaitHomeUntil && std::chrono::steady_clock::now() < *awaitHomeUntil;
    co_return fail(dialFailure(record, link.error(), awaiting));
  }
  const std::string& identity = (*link)->identity();
  if (!record.CertID.empty() && identity != record.CertID) {
    (*link)->close();
    co_return fail(SidecarHttpError{
        "DRAVON_DEVICE_MISMATCH",
        fmt::format("{} adresinde başka bir K2600 var ({}; eşleşen cihaz {}) — cihazın IP'si değişmiş olabilir: panelden "
                    "'Adresi güncelle' veya yeniden eşleştirin",
                    urlHostname(record.ReconnectURL), identity, record.CertID),
        false, std::nullopt, false, {}});
  }
  if (record.CertID.empty() && !identity.empty()) pinIdentity(*store, record, identity);

  conn = *link;
  msgs = std::make_shared<device::MessageQueue>(ex_, kQueueCapacity);
  lastErr.clear();
  awaitHomeUntil.reset();
  asio::co_spawn(ex_, readLoop(conn, msgs), asio::detached);
  logf("[WSS] connected → {}", device::displayURL(record.ReconnectURL));
  co_return conn;
}

asio::awaitable<void> DeviceClient::readLoop(std::shared_ptr<SecureLink> link,
                                             std::shared_ptr<device::MessageQueue> queue) {
  Error why;
  for (;;) {
    auto text = co_await link->read();
    if (!text) {
      why = text.error();
      break;
    }
    auto msg = decodeWsResponse(*text);
    if (!msg) {
      why = msg.error();
      break;
    }
    // The reader never waits for a consumer: the link must always be read,
    // so that the terminal's pings and closes are answered.
    if (!queue->tryPush(*msg))
      logf("[WSS] buffer full — dropped {} {}", logging::sanitize(msg->Type), logging::sanitize(msg->Status));
  }
  logf("[WSS] connection closed: {}", logging::sanitize(why.text()));
  dropConn(link);
  queue->close();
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
  hurryForPending();
}

asio::awaitable<void> DeviceClient::closeConn() {
  // Waits for a dial in progress, so that the link it makes is closed too.
  co_await connMu.lock(std::chrono::steady_clock::duration::zero());
  ConnLock held{connMu};
  if (!conn) co_return;
  conn->close();
  conn.reset();
  msgs.reset();
}

// Needs no connMu: on the one event loop nothing runs between these lines,
// and a dial in progress has no link in `conn` yet.
void DeviceClient::dropConn(const std::shared_ptr<SecureLink>& link) {
  if (conn == link) {
    conn.reset();
    msgs.reset();
  }
  if (link) link->close();
}

}  // namespace dravon
