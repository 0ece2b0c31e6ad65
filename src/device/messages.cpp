#include "device/messages.hpp"

#include "device/sale_state.hpp"

namespace dravon {

std::string encodeRequest(std::string_view type, std::optional<std::string_view> rawData) {
  json::Writer w;
  w.beginObject();
  if (rawData) w.key("data").raw(*rawData);
  w.key("type").string(type);
  w.endObject();
  std::string out = w.take();
  out += '\n';
  return out;
}

std::string encodePairRequest(const pairRequest& r) {
  json::Writer w;
  w.beginObject();
  w.key("type").string(r.Type);
  w.key("data").beginObject();
  w.key("deviceName").string(r.Data.DeviceName);
  w.key("macAddress").string(r.Data.MacAddress);
  w.endObject();
  w.endObject();
  std::string out = w.take();
  out += '\n';
  return out;
}

Result<pairResponseData> decodePairResponseData(std::string_view rawData) {
  auto root = json::parseView(rawData);
  if (!root) return std::unexpected(root.error());
  pairResponseData d;
  if (root->isNull()) return d;
  if (root->kind != json::Kind::Object) return fail("json: cannot unmarshal non-object into pairResponseData");
  static constexpr std::string_view kFields[] = {"success", "pairingId", "rootCAPEM", "reconnectUrl", "deviceSerial"};
  std::string* strings[] = {nullptr, &d.PairingID, &d.RootCAPEM, &d.ReconnectURL, &d.DeviceSerial};
  auto st = json::forEachField(*root, kFields, [&](size_t field, json::Node& value) -> Status {
    if (field == 0) return json::readBool(&value, kFields[0], d.Success);
    return json::takeString(value, kFields[field], *strings[field]);
  });
  if (!st) return std::unexpected(st.error());
  return d;
}

Result<wsResponse> decodeWsResponse(std::string_view text) {
  auto root = json::parseView(text);
  if (!root) return std::unexpected(root.error());
  if (root->kind != json::Kind::Object) return fail("json: cannot unmarshal non-object into wsResponse");
  wsResponse m;
  static constexpr std::string_view kFields[] = {"type", "status", "message", "data"};
  std::string* strings[] = {&m.Type, &m.Status, &m.Message};
  auto st = json::forEachField(*root, kFields, [&](size_t field, json::Node& value) -> Status {
    if (field == 3) {
      json::readRaw(&value, m.Data);  // any value, null included, as its text
      return {};
    }
    return json::takeString(value, kFields[field], *strings[field]);
  });
  if (!st) return std::unexpected(st.error());
  return m;
}

json::Value wsMessageDTO(const wsResponse& m) {
  json::Members mem{{"type", m.Type}, {"status", m.Status}};
  if (!m.Message.empty()) mem.emplace_back("message", m.Message);
  if (!m.Data.empty()) mem.emplace_back("data", json::Raw{m.Data});
  return json::record(std::move(mem));
}

json::Value wsMessageDTOs(const std::vector<wsResponse>& ms) {
  json::Array a;
  a.reserve(ms.size());
  for (const auto& m : ms) a.push_back(wsMessageDTO(m));
  return a;
}

bool belongsToOperation(const wsResponse& m, std::string_view operation) {
  return m.Type.empty() || m.Type == operation;
}

bool isFinalSuccess(const wsResponse& m) {
  if (m.Status != "success") return false;
  if (m.Data.empty()) return true;
  auto n = json::parseView(m.Data);
  if (!n) return true;  // not readable as a boolean: final
  if (n->kind == json::Kind::Null) return false;
  if (n->kind == json::Kind::Bool) return n->boolean;
  return true;
}

std::optional<wsResponse> finalMessageRule::apply(const wsResponse& m, bool counts) {
  if (isFinalFailureStatus(m.Status)) return m;
  if (m.Status == "success") {
    if (isFinalSuccess(m)) return m;
    return std::nullopt;
  }
  if (m.Status == "paymentSuccess" && counts) {
    ++paid_;
    if (expected_ > 0 && paid_ >= expected_) {
      wsResponse answer = m;
      answer.Status = "success";
      return answer;
    }
  }
  return std::nullopt;
}

}  // namespace dravon
