#pragma once
// The states of a sale and the terminal's words that move them, in one
// place: the outcome of a sale whose answer was lost, the status words of a
// "batch_sale" message decoded once at the edge, the table that says what
// each status does to a running sale and to a lost one, and the one way
// payments are counted. The engine, the journal and their tests read this
// table; nothing past it compares a status or an outcome as text.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "device/types.hpp"

namespace dravon {

// What became of a sale whose answer was lost.
enum class saleOutcome : uint8_t { Pending, Paid, Failed, Cancelled };

// The outcome's word in answers and records: "pending", "paid", "failed",
// "cancelled".
std::string_view outcomeText(saleOutcome o);
std::optional<saleOutcome> outcomeFromText(std::string_view text);

// The status word of a "batch_sale" message.
enum class saleStatus : uint8_t {
  ItemSuccess,     // a line was added to the receipt
  ItemError,       // a line was refused: the sale ends
  PaymentSuccess,  // a payment was taken
  PaymentError,    // a payment was refused: the sale ends
  Success,         // the sale's closing message (unless its data is false)
  Failure,         // "error", "jsonError", "receiptError", "subTotalError": the sale ends
  Other,           // anything else: recorded, moves nothing
};

// What a late message, once tied to a pending lost sale, does to it.
enum class lateEffect : uint8_t {
  Record,         // kept under the entry; decides nothing
  CountPayment,   // one payment more (by identity); the last one makes it paid
  PaidUnlessFalse,  // paid, unless the data says false
  FailedUnlessMoneyTaken,  // failed, or still pending when a payment was taken before
};

// One row of the table.
struct saleStatusRule {
  std::string_view word;  // as the terminal sends it
  saleStatus status;
  bool endsSale;          // ends a running sale at once (success: unless its data is false or null)
  bool line;              // tells of one of the sale's lines (the terminal sends these before payments)
  bool money;             // a payment or the sale's end: never before the sale's own first line
  lateEffect late;
};

inline constexpr std::array<saleStatusRule, 9> kSaleStatusRules{{
    {"itemSuccess", saleStatus::ItemSuccess, false, true, false, lateEffect::Record},
    {"itemError", saleStatus::ItemError, true, true, false, lateEffect::FailedUnlessMoneyTaken},
    {"paymentSuccess", saleStatus::PaymentSuccess, false, false, true, lateEffect::CountPayment},
    {"paymentError", saleStatus::PaymentError, true, false, true, lateEffect::FailedUnlessMoneyTaken},
    {"success", saleStatus::Success, true, false, true, lateEffect::PaidUnlessFalse},
    {"error", saleStatus::Failure, true, false, false, lateEffect::FailedUnlessMoneyTaken},
    {"jsonError", saleStatus::Failure, true, false, false, lateEffect::FailedUnlessMoneyTaken},
    {"receiptError", saleStatus::Failure, true, false, false, lateEffect::FailedUnlessMoneyTaken},
    {"subTotalError", saleStatus::Failure, true, false, false, lateEffect::FailedUnlessMoneyTaken},
}};

// The row of a status word; none for a word the table does not know
// (saleStatus::Other: recorded, moves nothing).
const saleStatusRule* saleRuleOf(std::string_view word);
saleStatus decodeSaleStatus(std::string_view word);

// Whether the status ends an operation at once as a failure.
bool isFinalFailureStatus(std::string_view word);

// Payments counted by identity. The terminal numbers payments from 0 in
// "paymentIndex"; a message that repeats an index is the same payment, and
// an index at or past the sale's payment count belongs to no payment of it.
// A message without an index that repeats the previous message of the sale
// exactly (status, text and data) with nothing between counts once: two
// genuinely equal payments then count as one, and the sale ends on the
// terminal's closing success instead of on a count that may be doubled.
enum class paymentCount : uint8_t { Counted, Repeat, OutOfRange };
paymentCount countPayment(int64_t payments, int64_t& paid, std::vector<int64_t>& paidIndexes,
                          const wsResponse& m, const wsResponse* previous);

// The "paymentIndex" member of a message's data, when it is an integer.
std::optional<int64_t> paymentIndexOfMsg(std::string_view data);

// The payments a refusal ("paymentError") says were taken before it: an
// error naming payment k means payments 0 … k−1 went through. None for
// another status, or when the index is absent or names no payment of the
// sale.
std::optional<int64_t> paymentsBeforeError(const wsResponse& m, int64_t payments);
// Counts payments 0 … k−1 as taken where they were not yet.
void notePaymentsBefore(int64_t k, int64_t& paid, std::vector<int64_t>& paidIndexes);

}  // namespace dravon
