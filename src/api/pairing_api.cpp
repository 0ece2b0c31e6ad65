// The pairing endpoints: pair, look at the pairing and the link, unpair, and
// move the terminal to another address. The work is the DeviceClient's; the
// handlers check the request and shape the answer.
#include <array>

#include "api/handler.hpp"
#include "common/text.hpp"
#include "device/device_client.hpp"
#include "device/endpoint.hpp"
#include "logging/log.hpp"
#include "net/netif.hpp"
#include "store/store.hpp"

namespace dravon::api {
namespace asio = boost::asio;

namespace {

struct pairReq {
  std::string IP;
  std::optional<int64_t> Port;
  std::string DeviceName;
  std::string Connection;
};

// The request body by the usual rules: member names in any letter case,
// unknown members ignored, the first JSON value only.
// The address update takes only "ip" and "connection".
Result<pairReq> decodePairReq(const std::string& body, bool pairing) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(doc.error());
  const json::Node& n = doc->root();
  pairReq r;
  if (n.isNull()) return r;
  if (n.kind != json::Kind::Object) return fail("json: cannot unmarshal non-object into pairReq");
  static constexpr std::array<std::string_view, 4> kFields{"ip", "port", "device_name", "connection"};
  static constexpr std::array<std::string_view, 2> kMoveFields{"ip", "connection"};
  auto st = json::forEachField(n, pairing ? std::span<const std::string_view>(kFields) : std::span<const std::string_view>(kMoveFields),
                               [&](size_t i, const json::Node& v) -> Status {
    if (!pairing && i == 1) i = 3;
    switch (i) {
      case 0: return json::readString(&v, "ip", r.IP);
      case 1: {
        if (v.isNull()) return {};
        int64_t port = 0;
        if (auto s = json::readInt(&v, "port", port); !s) return s;
        r.Port = port;
        return {};
      }
      case 2: return json::readString(&v, "device_name", r.DeviceName);
      default: return json::readString(&v, "connection", r.Connection);
    }
  });
  if (!st) return std::unexpected(st.error());
  return r;
}

// An empty kind stays empty (the operation chooses); a word outside the
// known ones is refused.
std::optional<std::string> connectionKind(const std::string& given) {
  if (given.empty()) return std::string();
  std::string kind = normalizeConnection(given);
  if (kind.empty()) return std::nullopt;
  return kind;
}

// Plain functions for choices that make class temporaries: g++ 12
// mishandles those in a conditional expression inside a coroutine.
std::string shownConnection(const std::string& stored) { return stored.empty() ? std::string("wifi") : stored; }

json::Value stringList(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

json::Value usbAdaptersJSON(const std::vector<localNet>& nets) {
  json::Array a;
  for (const auto& u : describeUSB(nets)) {
    json::Members m{{"name", u.Name}};
    if (!u.Desc.empty()) m.emplace_back("description", u.Desc);
    m.emplace_back("ip", u.IP);
    if (!u.Gateway.empty()) m.emplace_back("gateway", u.Gateway);
    a.push_back(json::record(std::move(m)));
  }
  return a;
}

// A body past the reader's bounds says which bound; any other unreadable
// body keeps the plain text.
std::string invalidBodyText(const Error& e) {
  return e.kind() == ErrorKind::TooLarge ? "invalid JSON body: " + e.text() : "invalid JSON body";
}

}  // namespace

asio::awaitable<void> handlePair(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  auto req = decodePairReq(r.body(), true);
  if (!req) co_return refuse(w, 400, invalidBodyText(req.error()));
  auto kind = connectionKind(req->Connection);
  if (!kind) co_return refuse(w, 400, "connection must be wifi or usb");
  auto host = typedHost(text::trimSpace(req->IP));
  if (!host) co_return refuse(w, 400, host.error().text());
  if (req->Port && (*req->Port < 1 || *req->Port > 65535))
    co_return refuse(w, 400, fmt::format("port must be between 1 and 65535 (got {})", *req->Port));
  int port = req->Port ? static_cast<int>(*req->Port) : 3001;
  auto paired = co_await h.device->Pair(*host, port, req->DeviceName, *kind);
  if (!paired) {
    const SidecarHttpError* se = paired.error().sidecar();
    // The device layer refused the request itself: a refusal, not a failure.
    if (se && se->Code == ErrorCode::BadRequest) co_return refuse(w, 400, se->Msg);
    co_return opError(w, paired.error());
  }
  const PairedDevice& d = paired->device;
  writeJSON(w, 200,
            json::map({{"success", true},
                       {"deviceSerial", d.SerialNumber},
                       {"pairingId", d.PairingID},
                       {"reconnectUrl", d.ReconnectURL},
                       {"connection", d.Connection},
                       {"warnings", stringList(paired->warnings)}}));
}

asio::awaitable<void> handlePairStatus(const Handler& h, http::ResponseWriter& w, http::Request&) {
  auto stored = h.store->GetPrimary();
  if (!stored) co_return refuse(w, 500, "db error: " + stored.error().text());
  if (!*stored) {
    auto seen = co_await h.device->netsSeen("");
    co_return writeJSON(w, 200, json::map({{"paired", false}, {"usbAdapters", usbAdaptersJSON(seen.nets)}}));
  }

  const PairedDevice& d = **stored;
  ConnStateView state = co_await h.device->ConnState();
  std::string host = urlHostname(d.ReconnectURL);
  DeviceClient::NetsSeen seen = co_await h.device->netsSeen(host);
  const std::vector<localNet>& nets = seen.nets;
  const std::optional<localNet>& route = seen.route;
  std::string transport = !route ? "" : route->USB ? "usb" : "network";
  std::vector<std::string> warnings;
  if (d.Connection == "usb") {
    warnings = usbGatewayWarnings(nets);
    if (transport == "network")
      warnings.push_back(fmt::format("USB seçili ama {} adresine USB değil ağ üzerinden gidiliyor", host));
  }
  writeJSON(w, 200,
            json::map({{"paired", true},
                       {"deviceSerial", d.SerialNumber},
                       {"reconnectUrl", d.ReconnectURL},
                       {"pairedAt", d.PairedAt},
                       {"connected", state.connected},
                       {"connection", shownConnection(d.Connection)},
                       {"transport", transport},
                       {"deviceId", d.CertID},
                       {"usbAdapters", usbAdaptersJSON(nets)},
                       {"lastError", state.lastErr},
                       {"awaitingHome", state.awaitingHome},
                       {"warnings", stringList(warnings)}}));
}

asio::awaitable<void> handleUnpair(const Handler& h, http::ResponseWriter& w, http::Request&) {
  if (auto st = co_await h.device->Unpair(); !st) co_return opError(w, st.error());
  writeJSON(w, 200, json::map({{"success", true}}));
}

asio::awaitable<void> handleEndpoint(const Handler& h, http::ResponseWriter& w, http::Request& r) {
  auto req = decodePairReq(r.body(), false);
  if (!req) co_return refuse(w, 400, invalidBodyText(req.error()));
  auto kind = connectionKind(req->Connection);
  if (!kind) co_return refuse(w, 400, "connection must be wifi or usb");
  auto host = typedHost(text::trimSpace(req->IP));
  if (!host) co_return refuse(w, 400, host.error().text());
  auto moved = co_await h.device->MoveTo(*host, *kind);
  if (!moved.device) co_return opError(w, *moved.error);
  const PairedDevice& d = *moved.device;
  json::Members m{{"success", true},
                  {"deviceSerial", d.SerialNumber},
                  {"reconnectUrl", d.ReconnectURL},
                  {"connection", d.Connection},
                  {"deviceId", d.CertID},
                  {"connected", !moved.error}};
  if (moved.error)
    m.emplace_back("warnings",
                   stringList({"Adres kaydedildi ama WSS bağlantısı kurulamadı: " + moved.error->text()}));
  writeJSON(w, 200, json::map(std::move(m)));
}

}  // namespace dravon::api
