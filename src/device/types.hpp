#pragma once
// Records shared between the terminal link, the simulator and the HTTP API.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "device/error_code.hpp"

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

// The error record of a failed terminal operation. Made by sidecarError.
struct SidecarHttpError {
  ErrorCode Code = ErrorCode::None;
  std::string Msg;
  bool Retryable = false;
  std::optional<openReceiptInfo> OpenReceipt;
  bool Disconnected = false;
  std::vector<wsResponse> Messages;

  // The same record with what the operation collected before it failed
  // (and whether the link closed under it), or with the open receipt that
  // caused it.
  SidecarHttpError withMessages(std::vector<wsResponse> messages, bool disconnected = false) && {
    Messages = std::move(messages);
    Disconnected = disconnected;
    return std::move(*this);
  }
  SidecarHttpError withOpenReceipt(std::optional<openReceiptInfo> open) && {
    OpenReceipt = std::move(open);
    return std::move(*this);
  }
};

// The one way to make the record: its code and its text for people. Whether
// the same request may succeed later comes from the code's row; for a code
// whose flag depends on the case (or one chosen at run time) the caller
// says it.
SidecarHttpError sidecarError(FixedRetryCode code, std::string msg);
SidecarHttpError sidecarError(ErrorCode code, std::string msg, bool retryable);

// Wraps a SidecarHttpError as an error value (its text is Msg).
dravon::Error toError(SidecarHttpError e);
inline std::unexpected<dravon::Error> fail(SidecarHttpError e) { return std::unexpected(toError(std::move(e))); }

}  // namespace dravon
