#include "store/paired_device.hpp"

#include <string>

#include "common/json.hpp"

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
  // A stored value is one JSON value: anything but white space after it
  // makes the record undecodable (it is skipped), unlike a message.
  size_t end = static_cast<size_t>(doc->raw.data() - text.data()) + doc->raw.size();
  if (text.find_first_not_of(" \t\r\n", end) != std::string_view::npos)
    return fail("invalid character after top-level value");
  json::Node& root = *doc;
  if (root.kind != json::Kind::Object) return fail("stored pairing is not a JSON object");
  PairedDevice d;
  static constexpr std::string_view kFields[] = {"serial_number", "pairing_id", "reconnect_url", "root_ca_pem",
                                                 "device_name",   "paired_at",  "connection",    "cert_id"};
  std::string* fields[] = {&d.SerialNumber, &d.PairingID, &d.ReconnectURL, &d.RootCAPEM,
                           &d.DeviceName,   &d.PairedAt,  &d.Connection,   &d.CertID};
  // The tree is this function's own: the text is moved out of it instead of
  // copied (the PEM block is most of the record).
  auto st = json::forEachField(root, kFields, [&](size_t field, json::Node& value) {
    return json::takeString(value, kFields[field], *fields[field]);
  });
  if (!st) return std::unexpected(st.error());
  return d;
}

}  // namespace dravon
