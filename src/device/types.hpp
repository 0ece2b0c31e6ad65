#pragma once
// Records shared between the terminal link, the store and the HTTP API.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace dravon {

// One message received from the terminal.
struct wsResponse {
  std::string Type;
  std::string Status;
  std::string Message;
  std::string Data;  // raw JSON text exactly as received; empty when absent
};

// Summary of a receipt left open on the terminal.
struct openReceiptInfo {
  std::string ReceiptID;
  int64_t Items = 0;
  int64_t Payments = 0;
  std::string ReceiptError;  // left out of JSON when empty
};

// The error record of a failed terminal operation.
struct SidecarHttpError {
  std::string Code;
  std::string Msg;
  bool Retryable = false;
  std::optional<openReceiptInfo> OpenReceipt;
  bool Disconnected = false;
  std::vector<wsResponse> Messages;

  const std::string& Error() const { return Msg; }
};

// Wraps a SidecarHttpError as an error value (its text is Msg).
dravon::Error toError(SidecarHttpError e);
inline std::unexpected<dravon::Error> fail(SidecarHttpError e) { return std::unexpected(toError(std::move(e))); }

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
