#pragma once
// The pairing the store keeps: its record and the record's stored JSON (the
// bucket "devices", keyed by serial number). The store owns this format; the
// terminal link reads and writes pairings through it.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dravon {

// The stored pairing.
struct PairedDevice {
  std::string SerialNumber;
  std::string PairingID;
  std::string ReconnectURL;
  std::string RootCAPEM;
  std::string DeviceName;
  std::string PairedAt;
  std::string Connection;  // "usb" or "wifi"; left out of JSON when empty
  std::string CertID;      // left out of JSON when empty
};

// Compact JSON of the record, keys in declaration order.
std::string encodePairedDevice(const PairedDevice& d);
// Decodes a stored value; an error when it is not a JSON object or a member
// has the wrong type.
Result<PairedDevice> decodePairedDevice(std::string_view json);

}  // namespace dravon
