#include "device/messages.hpp"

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
  auto doc = json::parse(std::string(rawData));
  if (!doc) return std::unexpected(doc.error());
  const json::Node& n = doc->root();
  pairResponseData d;
  if (n.isNull()) return d;
  if (n.kind != json::Kind::Object) return fail("json: cannot unmarshal non-object into pairResponseData");
  if (auto st = json::readBool(n.find("success"), "success", d.Success); !st) return std::unexpected(st.error());
  for (auto [key, field] : {std::pair{"pairingId", &d.PairingID}, std::pair{"rootCAPEM", &d.RootCAPEM},
                            std::pair{"reconnectUrl", &d.ReconnectURL}, std::pair{"deviceSerial", &d.DeviceSerial}}) {
    if (auto st = json::readString(n.find(key), key, *field); !st) return std::unexpected(st.error());
  }
  return d;
}

Result<wsResponse> decodeWsResponse(std::string_view text) {
  auto doc = json::parse(std::string(text));
  if (!doc) return std::unexpected(doc.error());
  const json::Node& n = doc->root();
  wsResponse m;
  if (n.kind != json::Kind::Object) return fail("json: cannot unmarshal non-object into wsResponse");
  for (auto [key, field] :
       {std::pair{"type", &m.Type}, std::pair{"status", &m.Status}, std::pair{"message", &m.Message}}) {
    if (auto st = json::readString(n.find(key), key, *field); !st) return std::unexpected(st.error());
  }
  json::readRaw(n.find("data"), m.Data);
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
  auto doc = json::parse(m.Data);
  if (!doc) return true;  // not readable as a boolean: final
  const json::Node& n = doc->root();
  if (n.kind == json::Kind::Null) return false;
  if (n.kind == json::Kind::Bool) return n.boolean;
  return true;
}

bool isFinalFailureStatus(std::string_view s) {
  return s == "error" || s == "itemError" || s == "jsonError" || s == "paymentError" || s == "receiptError" ||
         s == "subTotalError";
}

std::optional<wsResponse> finalMessageRule::apply(const wsResponse& m) {
  if (isFinalFailureStatus(m.Status)) return m;
  if (m.Status == "success") {
    if (isFinalSuccess(m)) return m;
    return std::nullopt;
  }
  if (m.Status == "paymentSuccess") {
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
