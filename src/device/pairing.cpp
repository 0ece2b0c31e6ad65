// Pairing with the terminal over its plain pairing link, and unpairing.
#include <random>

#include <boost/asio/ip/host_name.hpp>
#include <fmt/format.h>

#include "common/text.hpp"
#include "device/device_client.hpp"
#include "device/endpoint.hpp"
#include "device/messages.hpp"
#include "device/ws_link.hpp"
#include "logging/log.hpp"
#include "store/store.hpp"

namespace dravon {
namespace asio = boost::asio;

namespace {
std::string hostName() {
  // Asio's call, because on Windows it needs the socket library started,
  // which Asio has done before main.
  boost::system::error_code ec;
  std::string name = boost::asio::ip::host_name(ec);
  if (ec) return {};
  return name;
}

// The choices below are plain functions because g++ 12 mishandles class
// temporaries of a conditional expression inside a coroutine.
std::string pairingURL(const std::string& ip, int port) {
  if (ip.find(':') != std::string::npos) return fmt::format("ws://[{}]:{}/orders", ip, port);
  return fmt::format("ws://{}:{}/orders", ip, port);
}

std::string orDefault(const std::string& s, const char* fallback) { return s.empty() ? std::string(fallback) : s; }

std::vector<localNet> netsOrNone(const Result<std::vector<localNet>>& listed) {
  if (!listed) return {};
  return *listed;
}

// The answer's data as a pairing answer; absent data is an error like any
// text that is not JSON.
Result<pairResponseData> pairData(const wsResponse& answer) {
  if (answer.Data.empty()) return fail("unexpected end of JSON input");
  return decodePairResponseData(answer.Data);
}

// What the pairing link's read error means for the user: a terminal that
// closed normally, went away or vanished before answering needs its pairing
// screen opened again; anything else is an answer that did not come.
SidecarHttpError readFailure(const Error& e, uint16_t closeCode) {
  const std::string& t = e.text();
  bool closedEarly = closeCode == 1000 || closeCode == 1001 || closeCode == 1006;
  if (closedEarly)
    return sidecarError(ErrorCode::NotPaired,
                        "Cihaz eşleşme yanıtını göndermeden bağlantıyı kapattı (" + t +
                            ") — cihazda Pairing Modu ekranını tekrar açıp yeniden Pair yapın",
                        true);
  return sidecarError(ErrorCode::Timeout, "pair response: " + t);
}
}  // namespace

std::string pseudoMAC() {
  std::string name = hostName();
  if (name.empty()) name = "orbek";
  uint32_t h = 2166136261u;
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  // Any deterministic generator does; this one is the same on every platform.
  std::mt19937 gen(h);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 12; ++i) {
    if (i > 0 && i % 2 == 0) out += ':';
    out += kHex[gen() % 16];
  }
  return out;
}

// What one pairing may store. The answer comes from whatever listens on the
// pairing port, and the pairing is read again for every connection and
// status call: a root certificate is a few KiB, a chain at most a few
// more, and the texts are short.
constexpr size_t kMaxRootPEM = 64 * 1024;
constexpr size_t kMaxPairingText = 2048;

static std::optional<std::string> pairAnswerOverLimits(const pairResponseData& d) {
  if (d.RootCAPEM.size() > kMaxRootPEM)
    return fmt::format("rootCAPEM is {} bytes, more than {}", d.RootCAPEM.size(), kMaxRootPEM);
  const std::pair<const char*, const std::string*> texts[] = {
      {"reconnectUrl", &d.ReconnectURL}, {"pairingId", &d.PairingID}, {"deviceSerial", &d.DeviceSerial}};
  for (const auto& [name, text] : texts)
    if (text->size() > kMaxPairingText)
      return fmt::format("{} is {} bytes, more than {}", name, text->size(), kMaxPairingText);
  return std::nullopt;
}

asio::awaitable<Result<PairedDevice>> DeviceClient::pair(std::string ip, int port, std::string deviceName) {
  std::string url = pairingURL(ip, port);
  auto link = co_await device::PairingLink::dial(url, t_.pairDial);
  if (!link)
    co_return fail(sidecarError(ErrorCode::DeviceOffline,
                                fmt::format("pairing connection failed ({}): {}", url, link.error().text()), true));
  // The pairing link is closed when this returns, whatever the outcome.
  auto& pl = **link;
  pairRequest req;
  req.Data = {deviceName, pseudoMAC()};
  if (auto st = co_await pl.write(encodePairRequest(req)); !st)
    co_return fail(sidecarError(ErrorCode::DeviceOffline, "pair write failed: " + st.error().text(), true));
  auto text = co_await pl.read(t_.pairRead);
  if (!text) co_return fail(readFailure(text.error(), pl.closeCode()));
  auto answer = decodeWsResponse(*text);
  if (!answer) co_return fail(sidecarError(ErrorCode::Timeout, "pair response: " + answer.error().text()));
  if (answer->Status != "success") co_return fail(sidecarError(ErrorCode::NotPaired, answer->Message, false));
  auto data = pairData(*answer);
  if (!data)
    co_return fail(sidecarError(ErrorCode::Internal, "pair response unreadable: " + data.error().text(), false));
  if (!data->Success)
    co_return fail(sidecarError(ErrorCode::NotPaired, orDefault(answer->Message, "device rejected pairing"), false));
  if (auto tooLarge = pairAnswerOverLimits(*data))
    co_return fail(sidecarError(ErrorCode::Internal, "pair response refused: " + *tooLarge, false));
  if (data->ReconnectURL.empty() || data->RootCAPEM.empty())
    co_return fail(sidecarError(ErrorCode::Internal,
                                "pair response missing reconnectUrl/rootCAPEM — re-pair on the device (service mode)",
                                false));
  PairedDevice d;
  d.SerialNumber = data->DeviceSerial;
  d.PairingID = data->PairingID;
  d.ReconnectURL = data->ReconnectURL;
  d.RootCAPEM = data->RootCAPEM;
  d.DeviceName = deviceName;
  d.PairedAt = text::rfc3339Local(std::chrono::system_clock::now(), false);
  co_return d;
}

// The route to the terminal tells which kind of link it is on; a mismatch
// with what the user chose is worth a warning, never a refusal.
static std::vector<std::string> pairWarnings(const std::string& connection, const std::string& routeKind,
                                             const std::string& ip, const std::vector<localNet>& nets) {
  std::vector<std::string> w;
  if (connection == "usb" && routeKind == "network")
    w.push_back(fmt::format("USB seçildi ama {} adresine USB değil ağ üzerinden gidiliyor — cihazda Bağlantı Tipi = USB "
                            "ve ekrandaki USB IP'sini kontrol edin",
                            ip));
  if (connection == "wifi" && routeKind == "usb")
    w.push_back(fmt::format("Wi-Fi seçildi ama {} adresine USB kablosu üzerinden gidiliyor", ip));
  if (connection == "usb")
    for (auto& t : usbGatewayWarnings(nets)) w.push_back(t);
  return w;
}

asio::awaitable<Result<PairResult>> DeviceClient::Pair(std::string ip, int port, std::string deviceName,
                                                       std::string connection) {
  if (ip.empty()) {
    if (connection != "usb")
      co_return fail(sidecarError(ErrorCode::BadRequest,
                                  "ip is required for a Wi-Fi pairing (the IP shown on the Harici Entegrasyon screen)"));
    auto found = co_await findPairingHost(port, nets);
    if (!found) co_return std::unexpected(found.error());
    logf("[PAIR] device found on the USB link: {}", *found);
    ip = *found;
  }
  auto list = nets();
  std::vector<localNet> netList = netsOrNone(list);
  auto route = co_await linkTo(netList, ip);
  std::string routeKind = !route ? "" : route->USB ? "usb" : "network";
  if (connection.empty()) connection = routeKind == "usb" ? "usb" : "wifi";
  auto warnings = pairWarnings(connection, routeKind, ip, netList);

  auto paired = co_await pair(ip, port, orDefault(deviceName, "orbek-proxy"));
  if (!paired) co_return std::unexpected(paired.error());
  paired->Connection = connection;
  if (auto st = store->ReplaceDevice(*paired); !st) co_return std::unexpected(st.error());
  forgetTerminal();
  // The old link may lead to a previously paired terminal.
  co_await closeConn();
  {
    co_await connMu.lock(std::chrono::steady_clock::duration::zero());
    LockRelease held{connMu};
    awaitHomeUntil = std::chrono::steady_clock::now() + t_.awaitHome;
    lastErr = device::kAwaitingHomeText;
  }
  logf("[PAIR] paired serial={} reconnectUrl={} connection={} — waiting for the device's home screen (WSS starts there)",
       logging::sanitize(paired->SerialNumber), logging::sanitize(paired->ReconnectURL), connection);
  wake.notify();
  co_return PairResult{*paired, std::move(warnings)};
}

asio::awaitable<Status> DeviceClient::Unpair() {
  auto stored = store->GetPrimary();
  if (!stored || !*stored) co_return Status{};
  // A running operation finishes first.
  co_await lock(std::chrono::steady_clock::duration::zero());
  device::SlotRelease release{*this};
  co_await closeConn();
  // Whatever is stored now goes, not only the record read before the wait:
  // a pairing may have been made meanwhile (pairing does not take the slot),
  // and success must never be answered while a pairing remains.
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    auto current = store->GetPrimary();
    if (!current) co_return std::unexpected(current.error());
    if (!*current) co_return Status{};
    if (auto st = store->DeleteDevice((*current)->SerialNumber); !st) co_return st;
    forgetTerminal();
  }
  co_return fail("unpair: a pairing is still stored after deleting it");
}

asio::awaitable<DeviceClient::NetsSeen> DeviceClient::netsSeen(std::string host) {
  if (netsSeen_ && netsSeen_->host == host && std::chrono::steady_clock::now() - netsSeen_->at < t_.netsReuse)
    co_return netsSeen_->seen;
  NetsSeen seen;
  if (auto listed = nets()) seen.nets = std::move(*listed);
  if (!host.empty()) seen.route = co_await linkTo(seen.nets, host);
  // Timed from the end of the lookup: a slow one (a host name to resolve)
  // is still kept for the whole time.
  netsSeen_ = netsLook{std::chrono::steady_clock::now(), std::move(host), seen};
  co_return seen;
}

}  // namespace dravon
