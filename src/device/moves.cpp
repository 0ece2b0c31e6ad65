// Following the terminal when its address changes: the USB link's gateway,
// the background search of the keep-alive, and the address update of the API.
#include <set>

#include <fmt/format.h>

#include "common/text.hpp"
#include "device/device_client.hpp"
#include "device/endpoint.hpp"
#include "logging/log.hpp"
#include "store/store.hpp"

namespace dravon {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

bool locatable(const PairedDevice& r) { return !r.CertID.empty() || r.Connection == "usb"; }

}  // namespace

// The one USB link gateway, when it is not the stored host. Each adapter
// counts once; two adapters are two candidates even with the same gateway,
// and with several candidates nobody can tell which is the terminal.
std::string movedUSBGateway(const std::vector<localNet>& nets, std::string_view currentHost) {
  std::set<std::pair<std::string, std::string>> seen;  // adapter, gateway
  std::vector<std::string> gateways;
  for (const auto& n : nets) {
    if (!n.USB) continue;
    std::string gw = linkGateway(n);
    if (gw.empty() || !seen.emplace(n.Name, gw).second) continue;
    gateways.push_back(gw);
  }
  if (gateways.size() != 1 || gateways.front() == currentHost) return {};
  return gateways.front();
}

asio::awaitable<std::optional<PairedDevice>> DeviceClient::followUSBGatewayLocked(PairedDevice record) {
  if (!autoLocateEnabled() || record.Connection != "usb") co_return std::nullopt;
  auto list = nets();
  if (!list) co_return std::nullopt;
  std::string oldHost = urlHostname(record.ReconnectURL);
  std::string gateway = movedUSBGateway(*list, oldHost);
  if (gateway.empty()) co_return std::nullopt;
  auto id = co_await probeIdentity(joinHostPort(gateway, urlPort(record.ReconnectURL)), record.RootCAPEM);
  if (!id) co_return std::nullopt;
  if (!record.CertID.empty() && record.CertID != *id) co_return std::nullopt;
  logf("[LOCATE] {}: USB gateway moved {} → {}", logging::sanitize(record.SerialNumber), logging::sanitize(oldHost),
       gateway);
  auto moved = co_await moveLocked(record, gateway, "");
  if (!moved) {
    logf("[LOCATE] move failed: {}", logging::sanitize(moved.error().text()));
    co_return std::nullopt;
  }
  co_return *moved;
}

asio::awaitable<Result<PairedDevice>> DeviceClient::moveLocked(PairedDevice record, std::string host,
                                                               std::string connection) {
  auto url = withHost(record.ReconnectURL, host);
  if (!url) co_return fail(sidecarError(ErrorCode::Internal, url.error().text(), false));
  std::string oldHost = urlHostname(record.ReconnectURL);
  bool changed = *url != record.ReconnectURL;
  record.ReconnectURL = *url;
  if (!connection.empty()) record.Connection = connection;
  // The caller read the record before a probe or a search that took
  // seconds, and pairing does not wait for the slot: a pairing made or
  // removed meanwhile must not be overwritten with the old one. Nothing
  // runs between this read and the save (no co_await), so the check holds.
  auto current = store->GetPrimary();
  if (!current) co_return std::unexpected(current.error());
  if (!*current || (*current)->SerialNumber != record.SerialNumber || (*current)->PairingID != record.PairingID) {
    logf("[ENDPOINT] {}: the pairing changed while its address was being updated — the move to {} is dropped",
         logging::sanitize(record.SerialNumber), logging::sanitize(host));
    if (!*current) co_return fail(sidecarError(ErrorCode::NotPaired, "device not paired — pair it first", false));
    co_return fail(sidecarError(ErrorCode::Busy,
                                "the pairing changed while the address was being updated — nothing was saved; "
                                "try again"));
  }
  // An identity pinned meanwhile by the first secure connection is kept.
  if (record.CertID.empty()) record.CertID = (*current)->CertID;
  if (auto st = store->SaveDevice(record); !st) co_return std::unexpected(st.error());
  if (changed) {
    co_await closeConn();
    logf("[ENDPOINT] {} moved {} → {} ({})", logging::sanitize(record.SerialNumber), logging::sanitize(oldHost),
         logging::sanitize(host), logging::sanitize(record.Connection));
  }
  co_return record;
}

asio::awaitable<std::optional<PairedDevice>> DeviceClient::locateTick(PairedDevice record) {
  if (co_await lock(t_.shortSlotWait)) {
    device::SlotRelease release{*this};
    if (auto moved = co_await followUSBGatewayLocked(record)) co_return moved;
  }
  auto now = Clock::now();
  if (!offlineSince) {
    offlineSince = now;  // the first failed tick only starts the outage clock
    co_return std::nullopt;
  }
  if (!autoLocateEnabled() || !locatable(record) || now - *offlineSince < t_.locateGrace ||
      (nextLocate && now < *nextLocate))
    co_return std::nullopt;

  std::string storedHost = urlHostname(record.ReconnectURL);
  auto found = co_await locateDevice(record, nets);
  if (!found || *found == storedHost) {
    locateWait = locateWait == Clock::duration::zero() ? t_.locateFirst : std::min(locateWait * 2, t_.locateMax);
    nextLocate = now + locateWait;
    logf("[LOCATE] {} not found on the local links — next scan in {}", logging::sanitize(record.SerialNumber),
         text::duration(locateWait));
    co_return std::nullopt;
  }
  // Busy: the search runs again at the next tick, state unchanged.
  if (!co_await lock(t_.shortSlotWait)) co_return std::nullopt;
  device::SlotRelease release{*this};
  logf("[LOCATE] {} answers at {} (stored address {} unreachable)", logging::sanitize(record.SerialNumber), *found,
       logging::sanitize(storedHost));
  auto moved = co_await moveLocked(record, *found, "");
  if (!moved) {
    logf("[LOCATE] move failed: {}", logging::sanitize(moved.error().text()));
    co_return std::nullopt;
  }
  co_return *moved;
}

asio::awaitable<DeviceClient::MoveResult> DeviceClient::MoveTo(std::string host, std::string connection) {
  auto failed = [](SidecarHttpError e) { return MoveResult{std::nullopt, toError(std::move(e))}; };
  if (!co_await lock(t_.apiSlotWait))
    co_return failed(
        sidecarError(ErrorCode::Busy, "another operation is running on the device — try again after it finishes"));
  device::SlotRelease release{*this};
  auto stored = store->GetPrimary();
  if (!stored || !*stored)
    co_return failed(sidecarError(ErrorCode::NotPaired, "device not paired — pair it first", false));
  PairedDevice record = **stored;

  if (host.empty()) {
    if (!locatable(record))
      co_return failed(sidecarError(
          ErrorCode::DeviceOffline,
          "Cihaz kimliği henüz öğrenilmedi (eşleşmeden sonra hiç bağlanılmadı) — cihaz ekranındaki IP'yi girin", false));
    auto found = co_await locateDevice(record, nets);
    if (!found)
      co_return failed(sidecarError(ErrorCode::DeviceOffline,
                                    "Cihaz bu bilgisayarın ağlarında / USB bağlantısında bulunamadı — " +
                                        connectHint(record, nets),
                                    true));
    host = *found;
  }
  auto id = co_await probeIdentity(joinHostPort(host, urlPort(record.ReconnectURL)), record.RootCAPEM);
  if (!id)
    co_return failed(sidecarError(
        ErrorCode::DeviceOffline,
        fmt::format("Cihaza {} adresinden güvenli bağlantı kurulamadı: {}", host, id.error().text()), true));
  if (!record.CertID.empty() && record.CertID != *id)
    co_return failed(sidecarError(ErrorCode::DeviceMismatch,
                                  fmt::format("{} adresinde başka bir K2600 var ({}; eşleşen cihaz {}) — doğru IP'yi "
                                              "girin veya bu cihazı yeniden eşleştirin",
                                              host, *id, record.CertID)));
  record.CertID = *id;
  auto moved = co_await moveLocked(record, host, connection);
  if (!moved) co_return MoveResult{std::nullopt, moved.error()};
  auto link = co_await ensureConnected(*moved);
  if (!link) co_return MoveResult{*moved, link.error()};
  co_return MoveResult{*moved, std::nullopt};
}

}  // namespace dravon
