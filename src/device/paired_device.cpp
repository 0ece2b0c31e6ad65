#include <string>

#include "common/json.hpp"
#include "device/types.hpp"

namespace dravon {

std::string encodePairedDevice(const PairedDevice& d) {
  json::Writer w;
  w.beginObject();
  w.key("serial_number").string(d.SerialNumber);
  w.key("pairing_id").string(d.PairingID);
  w.key("reconnect_url").string(d.ReconnectURL);
  w.key("root_ca_pem").string(d.RootCAPEM);
  w.key("device_name").string(d.DeviceName);
  w.key("paired_at").string(d.PairedAt);
  if (!d.Connection.empty()) w.key("connection").string(d.Connection);
  if (!d.CertID.empty()) w.key("cert_id").string(d.CertID);
  w.endObject();
  return w.take();
}

Result<PairedDevice> decodePairedDevice(std::string_view text) {
  auto doc = json::parseView(text);
  if (!doc) return std::unexpected(doc.error());
  json::Node& root = *doc;
  if (root.kind != json::Kind::Object) return fail("stored pairing is not a JSON object");
  PairedDevice d;
  struct Field {
    std::string_view key;
    std::string PairedDevice::*member;
  };
  static constexpr Field fields[] = {
      {"serial_number", &PairedDevice::SerialNumber}, {"pairing_id", &PairedDevice::PairingID},
      {"reconnect_url", &PairedDevice::ReconnectURL}, {"root_ca_pem", &PairedDevice::RootCAPEM},
      {"device_name", &PairedDevice::DeviceName},     {"paired_at", &PairedDevice::PairedAt},
      {"connection", &PairedDevice::Connection},      {"cert_id", &PairedDevice::CertID},
  };
  for (const Field& f : fields) {
    const json::Node* n = root.find(f.key);
    if (n && n->kind == json::Kind::String) {
      // The tree is this function's own: hand its text over instead of
      // copying it (the PEM block is most of the record).
      d.*f.member = std::move(const_cast<json::Node*>(n)->str);
      continue;
    }
    auto r = json::readString(n, f.key, d.*f.member);  // null/absent, or the type error
    if (!r) return std::unexpected(r.error());
  }
  return d;
}

}  // namespace dravon
