#pragma once
// A sale as the proxy sends it and as it goes to the terminal. The bridge
// checks, converts and computes no amount: the records exist to give what
// goes to the terminal a fixed shape and to fingerprint a sale, so that a
// resend of a completed one is recognised (saleKey).
//
// Writing rules, member by member: plain members are left out when they hold
// their zero value; optional members (std::optional) are left out when
// absent and written when present, even as 0, so the terminal can tell "not
// given" from zero; "item" and "payments" are always written, as null when
// the proxy sent no list and as [] when it sent an empty one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dravon {

// An operation on one sale line.
struct DravonItemOperation {
  std::string Type;
  std::optional<int64_t> Percent;
  std::optional<int64_t> Amount;
};

// An operation on the whole receipt: the same shape, another first name.
struct DravonReceiptOperation {
  std::string OperationType;
  std::optional<int64_t> Percent;
  std::optional<int64_t> Amount;
};

struct DravonSaleItem {
  std::string ItemID;
  int64_t DepartmentNo = 0;
  std::optional<int64_t> Vat;
  int64_t PluNo = 0;
  std::string Barcode;
  std::optional<int64_t> Price;
  std::string Name;
  int64_t QuantityUnit = 0;  // always written
  double Quantity = 0;
  std::vector<DravonItemOperation> ItemOps;
  int64_t KnvTax = 0;
  bool KnvActive = false;
};

struct DravonPayment {
  int64_t Price = 0;
  int64_t InputAmount = 0;
  int64_t Type = 0;       // always written
  std::string AcquireID;  // always written
  int64_t CurrencyPrice = 0;
};

struct DravonInvoice {
  std::string DocType;  // always written
  std::string SerialNo;
  std::string InvoiceOrderNo;
  std::string NationalID;
  std::string TaxID;
  int64_t InvoiceAmount = 0;
  std::string Company;
  std::string SubscriberNo;
  std::string InvoiceDateTime;
  int64_t CommissionAmount = 0;
};

struct DravonBatchSaleData {
  std::string OrderNo;
  std::optional<std::vector<DravonSaleItem>> Item;     // none: written as null
  std::optional<std::vector<DravonPayment>> Payments;  // none: written as null
  std::vector<std::string> HeaderMessages;
  std::vector<std::string> FooterMessages;
  std::vector<DravonReceiptOperation> ReceiptOps;
  std::optional<DravonInvoice> Invoice;
};

// Decodes the proxy's sale (the raw "data" value). Member names match
// without regard to letter case, unknown members are dropped, null leaves a
// member at its zero value (absent for the optional ones), and a number with
// a fraction or out of range for an integer member fails, as does a value of
// the wrong type. Only the first JSON value of `json` is read.
Result<DravonBatchSaleData> decodeSale(std::string_view json);

// The key of an order everywhere the bridge remembers it (the sale memory,
// the pending check, the lost-sale journal and the outcome query): the order
// number without the Unicode white space around it, so that a point of sale
// that pads its columns finds its order again. The terminal still receives
// the order number exactly as sent.
std::string orderKey(std::string_view orderNo);

// What a sale may be before anything is written or sent: the terminal cuts
// the link on a message over its limit, and a point of sale that retries
// would cut it again and again.
struct SaleLimits {
  std::size_t orderNo = 1024;             // bytes of the order number
  std::size_t request = 256 * 1024;       // bytes of the whole batch_sale request
};
// Why the sale cannot be sent (a text for the point of sale), or none.
// `requestBytes` is the size of the encoded request.
std::optional<std::string> saleOverLimits(const DravonBatchSaleData& sale, std::size_t requestBytes,
                                          const SaleLimits& limits = {});

// The compact JSON of a sale, members in declaration order (the "data" of a
// "batch_sale" request).
std::string encodeSale(const DravonBatchSaleData& sale);

// The sale's fingerprint: the order key (orderKey), "|", and the first 8 bytes of
// the SHA-256 of {"i":lines,"p":payments,"r":receiptOps} as 16 lowercase hex
// digits. Empty (no fingerprint, never recognised as a resend) when the
// order key is empty. Header and footer texts and the invoice do not
// count: a resend that differs only in them is the same sale.
std::string saleKey(const DravonBatchSaleData& sale);

}  // namespace dravon
