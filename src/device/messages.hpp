#pragma once
// The terminal's message protocol: what goes over the pairing and operating
// links, and the rules that tie received messages to the running operation.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "device/types.hpp"

namespace dravon {

// A request on the operating link: {"data":…,"type":"…"} followed by a line
// feed; without data the "data" key is left out. `rawData` is JSON text
// (inserted compacted, not as a string).
std::string encodeRequest(std::string_view type, std::optional<std::string_view> rawData = std::nullopt);

struct pairRequestData {
  std::string DeviceName;
  std::string MacAddress;
};
struct pairRequest {
  std::string Type = "pair";
  pairRequestData Data;
};
// {"type":"pair","data":{"deviceName":…,"macAddress":…}} and a line feed.
std::string encodePairRequest(const pairRequest& r);

struct pairResponseData {
  bool Success = false;
  std::string PairingID;
  std::string RootCAPEM;
  std::string ReconnectURL;
  std::string DeviceSerial;
};
// Decodes the "data" of a pairing answer (raw JSON text).
Result<pairResponseData> decodePairResponseData(std::string_view rawData);

// Decodes one received message. Fails when it is not a JSON object or when
// "type", "status" or "message" holds something other than a string or null.
Result<wsResponse> decodeWsResponse(std::string_view text);

// The report form of a received message: "type", "status", then "message"
// and "data" only when not empty (data inserted as JSON).
json::Value wsMessageDTO(const wsResponse& m);
json::Value wsMessageDTOs(const std::vector<wsResponse>& ms);  // [] when empty

// A message belongs to the running operation when its type is empty or the
// operation's name; anything else goes to the lost-sale journal.
bool belongsToOperation(const wsResponse& m, std::string_view operation);

// "success" that ends an operation: no data, data true, or data that is not
// a boolean at all. Data false or null keeps the operation waiting.
bool isFinalSuccess(const wsResponse& m);

// Applies the final-message rule to the messages of one operation in
// arrival order, counting "paymentSuccess" toward the expected payments.
class finalMessageRule {
 public:
  explicit finalMessageRule(int expectedPayments) : expected_(expectedPayments) {}
  // The operation's answer when `m` ends it (a synthesised "success" copy for
  // the last expected payment), otherwise nullopt. A "paymentSuccess" that
  // repeats a payment already counted is passed with `counts` false.
  std::optional<wsResponse> apply(const wsResponse& m, bool counts = true);
  int paymentsTaken() const { return paid_; }

 private:
  int expected_;
  int paid_ = 0;
};

}  // namespace dravon
