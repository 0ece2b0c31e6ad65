#pragma once
// The bridge's error codes: the "code" member of every error answer, and
// what code inside the bridge tests to react to a failure. One table holds
// each code's text, the HTTP status of its answer and, where the code always
// means the same, whether the same request may succeed later. Code compares
// ErrorCode values, never texts: a mistyped code does not compile.
//
// docs/openapi.yaml lists the codes an answer may carry (its ErrorCode
// schema); the OpenAPI tests hold that list to this table's answered rows.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace dravon {

enum class ErrorCode : uint8_t {
  None,               // "": not classified
  JsonError,          // the sale request's data is missing or does not fit
  BadRequest,         // pairing input the device layer refused; answered as a 400 without a code
  Busy,               // another operation held the terminal past the slot wait
  NotPaired,          // nothing paired, or the terminal refused the pairing
  DeviceOffline,      // the terminal cannot be reached or found
  AppNotReady,        // the payment application is not on its sale screen
  UsbNotFound,        // USB pairing asked for, no USB network adapter here
  DeviceMismatch,     // another terminal answers at the address
  Internal,           // an unreadable answer, an unusable stored record
  Timeout,            // no final answer in time, or the link closed before it
  SalePending,        // an earlier sale under the order number lost its answer
  OrderPaid,          // an earlier, different sale under the order number was paid
  ReceiptMerged,      // the sale landed on a cancelled receipt (inside the bridge only)
  ReceiptMergedPaid,  // ... and money was taken there
  ReceiptOpen,        // an open receipt blocks the sale or the Z report
  CancelFailed,       // an unpaid open receipt could not be cancelled
  PaymentFailed,      // the terminal ended the sale with a payment error
  StoreUnavailable,   // the sale's record could not be written: refused before anything was sent
  IdempotencyKeyReused,      // the idempotency key was used before with another sale body
  IdempotencyKeyInProgress,  // a sale under the idempotency key is still running
};

// Whether a request that failed with the code may succeed later unchanged.
enum class Retry : uint8_t {
  No,
  Yes,
  ByCase,  // depends on the failure: whoever makes the error says it
};

struct ErrorCodeRow {
  ErrorCode code;
  std::string_view text;  // as the answer's "code" member carries it
  int httpStatus;         // the status of an answer with this code
  Retry retry;
  bool answered = true;   // false: the bridge turns it into another before answering
};

inline constexpr std::array<ErrorCodeRow, 21> kErrorCodes{{
    {ErrorCode::None, "", 502, Retry::ByCase},
    {ErrorCode::JsonError, "DRAVON_JSON_ERROR", 400, Retry::No},
    {ErrorCode::BadRequest, "DRAVON_BAD_REQUEST", 400, Retry::No, false},
    {ErrorCode::Busy, "DRAVON_BUSY", 502, Retry::Yes},
    {ErrorCode::NotPaired, "DRAVON_NOT_PAIRED", 502, Retry::ByCase},
    {ErrorCode::DeviceOffline, "DRAVON_DEVICE_OFFLINE", 502, Retry::ByCase},
    {ErrorCode::AppNotReady, "DRAVON_APP_NOT_READY", 502, Retry::Yes},
    {ErrorCode::UsbNotFound, "DRAVON_USB_NOT_FOUND", 502, Retry::Yes},
    {ErrorCode::DeviceMismatch, "DRAVON_DEVICE_MISMATCH", 502, Retry::No},
    {ErrorCode::Internal, "DRAVON_INTERNAL", 502, Retry::ByCase},
    {ErrorCode::Timeout, "DRAVON_TIMEOUT", 502, Retry::Yes},
    {ErrorCode::SalePending, "DRAVON_SALE_PENDING", 502, Retry::No},
    {ErrorCode::OrderPaid, "DRAVON_ORDER_PAID", 502, Retry::No},
    {ErrorCode::ReceiptMerged, "DRAVON_RECEIPT_MERGED", 502, Retry::Yes, false},
    {ErrorCode::ReceiptMergedPaid, "DRAVON_RECEIPT_MERGED_PAID", 502, Retry::No},
    {ErrorCode::ReceiptOpen, "DRAVON_RECEIPT_OPEN", 502, Retry::No},
    {ErrorCode::CancelFailed, "DRAVON_CANCEL_FAILED", 502, Retry::Yes},
    {ErrorCode::PaymentFailed, "DRAVON_PAYMENT_FAILED", 502, Retry::ByCase},
    {ErrorCode::StoreUnavailable, "DRAVON_STORE_UNAVAILABLE", 502, Retry::Yes},
    {ErrorCode::IdempotencyKeyReused, "DRAVON_IDEMPOTENCY_KEY_REUSED", 422, Retry::No},
    {ErrorCode::IdempotencyKeyInProgress, "DRAVON_IDEMPOTENCY_KEY_IN_PROGRESS", 409, Retry::Yes},
}};

constexpr const ErrorCodeRow& errorCodeRow(ErrorCode c) { return kErrorCodes[static_cast<size_t>(c)]; }

// The table is indexed by the enum: each row sits at its code's place.
static_assert([] {
  for (size_t i = 0; i < kErrorCodes.size(); ++i)
    if (static_cast<size_t>(kErrorCodes[i].code) != i) return false;
  return true;
}());

constexpr std::string_view codeText(ErrorCode c) { return errorCodeRow(c).text; }
constexpr int httpStatus(ErrorCode c) { return errorCodeRow(c).httpStatus; }

// A code whose retry flag is the same for every failure: naming one whose
// flag depends on the case (or one not known when compiling) where this is
// expected does not compile.
struct FixedRetryCode {
  ErrorCode code;
  consteval FixedRetryCode(ErrorCode c) : code(c) {
    if (errorCodeRow(c).retry == Retry::ByCase) throw "this code's retry flag depends on the case: pass it";
  }
  constexpr bool retryable() const { return errorCodeRow(code).retry == Retry::Yes; }
};

// The code's text, for test failure messages.
std::ostream& operator<<(std::ostream& os, ErrorCode c);

}  // namespace dravon
