/*
 * Converts a sale between JSON text and DravonBatchSaleData, checks it against size limits and
 * derives a key from its contents. On the way in, decodeSale parses the text and hands each member
 * to a per-record decoder; a failing Status travels back up, so the caller gets a complete sale or
 * an error. On the way out, encodeSale and saleKey share the helpers that write items, payments
 * and receipt operations, so changing the output of one of these alters both the message and the
 * key. saleOverLimits does no encoding itself and relies on the byte count its caller passes in.
 */
#include "device/sale_data.hpp"

#include <array>
#include <span>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/json.hpp"
#include "common/text.hpp"

namespace dravon {

namespace {

using json::Kind;
using json::Node;

// ------------------------------------------------------------ decoding

// A list or optional member reset by null; any other member keeps its value.
Status readOptInt(const Node& n, std::string_view field, std::optional<int64_t>& out) {
  // Null is tested before the number is read, so it ends as absent, while a literal 0 ends as a
  // present zero. A failed read returns before out is assigned.
  if (n.isNull()) {
    out.reset();
    return {};
  }
  int64_t v = 0;
  if (Status st = json::readInt(&n, field, v); !st) return st;
  out = v;
  return {};
}

// Decodes an array member element by element; null resets the list to
// absent, a null element is a zero-valued one.
template <class T, class Decode>
Status readList(const Node& n, std::string_view field, std::string_view type, std::optional<std::vector<T>>& out,
                Decode&& decode) {
  if (n.isNull()) {
    out.reset();
    return {};
  }
  if (n.kind != Kind::Array)
    return fail(fmt::format("json: cannot unmarshal {} into field {} of type []{}", json::kindName(n.kind), field, type));
  // Elements gather in a local vector and move to out only after the loop. If the second of three
  // elements fails, out keeps what it held before.
  std::vector<T> items;
  items.reserve(n.items.size());
  for (const Node& item : n.items) {
    T value{};
    if (!item.isNull())
      if (Status st = decode(item, value); !st) return st;
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return {};
}

// For members with no absent state: null and [] both end as an empty vector. It goes through a
// temporary optional so that readList's checks and error texts serve both kinds of list.
template <class T, class Decode>
Status readPlainList(const Node& n, std::string_view field, std::string_view type, std::vector<T>& out,
                     Decode&& decode) {
  std::optional<std::vector<T>> list;
  if (Status st = readList(n, field, type, list, decode); !st) return st;
  out = list ? std::move(*list) : std::vector<T>{};
  return {};
}

// Null is refused here like any other non-object. Callers that accept null must deal with it
// first, as readList does for elements and decodeSale does for the root and the invoice.
Status needObject(const Node& n, std::string_view type) {
  if (n.kind == Kind::Object) return {};
  return fail(fmt::format("json: cannot unmarshal {} into a value of type {}", json::kindName(n.kind), type));
}

Status decodeString(const Node& n, std::string& out) { return json::readString(&n, "[]string", out); }

// The two operation records differ only in the name of their first member.
template <class Op, std::string Op::*first>
Status decodeOperation(const Node& n, Op& op, std::string_view type, std::string_view firstName) {
  if (Status st = needObject(n, type); !st) return st;
  // The index passed to the lambda is a position in this array, so case 0 is the first member
  // under whichever name the caller gave. The array is built per call because that name varies.
  const std::string_view fields[] = {firstName, "percent", "amount"};
  return json::forEachField(n, fields, [&](size_t i, const Node& v) -> Status {
    switch (i) {
      case 0: return json::readString(&v, fields[0], op.*first);
      case 1: return readOptInt(v, "percent", op.Percent);
      default: return readOptInt(v, "amount", op.Amount);
    }
  });
}

Status decodeItemOp(const Node& n, DravonItemOperation& op) {
  return decodeOperation<DravonItemOperation, &DravonItemOperation::Type>(n, op, "DravonItemOperation", "type");
}
Status decodeReceiptOp(const Node& n, DravonReceiptOperation& op) {
  return decodeOperation<DravonReceiptOperation, &DravonReceiptOperation::OperationType>(
      n, op, "DravonReceiptOperation", "operationType");
}

Status decodeItem(const Node& n, DravonSaleItem& it) {
  if (Status st = needObject(n, "DravonSaleItem"); !st) return st;
  // The switch below selects by position in this table. A name inserted in the middle shifts each
  // later case, and the last entry, knvActive, is handled by default.
  static constexpr std::string_view kFields[] = {"itemId",       "departmentNo", "vat",     "pluNo",
                                                 "barcode",      "price",        "name",    "quantityUnit",
                                                 "quantity",     "itemOps",      "knvTax",  "knvActive"};
  return json::forEachField(n, kFields, [&](size_t i, const Node& v) -> Status {
    const std::string_view f = kFields[i];
    switch (i) {
      case 0: return json::readString(&v, f, it.ItemID);
      case 1: return json::readInt(&v, f, it.DepartmentNo);
      // Vat and Price are read as optionals so that an explicit 0 survives: writeItems sends a vat
      // of 0 back out, but drops a departmentNo of 0.
      case 2: return readOptInt(v, f, it.Vat);
      case 3: return json::readInt(&v, f, it.PluNo);
      case 4: return json::readString(&v, f, it.Barcode);
      case 5: return readOptInt(v, f, it.Price);
      case 6: return json::readString(&v, f, it.Name);
      case 7: return json::readInt(&v, f, it.QuantityUnit);
      case 8: return json::readDouble(&v, f, it.Quantity);
      case 9: return readPlainList(v, f, "DravonItemOperation", it.ItemOps, decodeItemOp);
      case 10: return json::readInt(&v, f, it.KnvTax);
      default: return json::readBool(&v, f, it.KnvActive);
    }
  });
}

Status decodePayment(const Node& n, DravonPayment& p) {
  if (Status st = needObject(n, "DravonPayment"); !st) return st;
  static constexpr std::string_view kFields[] = {"price", "inputAmount", "type", "acquireId", "currencyPrice"};
  return json::forEachField(n, kFields, [&](size_t i, const Node& v) -> Status {
    const std::string_view f = kFields[i];
    switch (i) {
      case 0: return json::readInt(&v, f, p.Price);
      case 1: return json::readInt(&v, f, p.InputAmount);
      case 2: return json::readInt(&v, f, p.Type);
      case 3: return json::readString(&v, f, p.AcquireID);
      default: return json::readInt(&v, f, p.CurrencyPrice);
    }
  });
}

Status decodeInvoice(const Node& n, DravonInvoice& inv) {
  if (Status st = needObject(n, "DravonInvoice"); !st) return st;
  static constexpr std::string_view kFields[] = {"docType", "serialNo",     "invoiceOrderNo",  "nationalId",
                                                 "taxId",   "invoiceAmount", "company",        "subscriberNo",
                                                 "invoiceDateTime", "commissionAmount"};
  // Runs parallel to kFields, with nullptr marking the two integer members. For example, taxId at
  // index 4 goes to inv.TaxID, while commissionAmount at index 9 finds nullptr and, not being
  // index 5, goes to inv.CommissionAmount. Both arrays and the test for 5 must change together.
  std::string* texts[] = {&inv.DocType, &inv.SerialNo, &inv.InvoiceOrderNo, &inv.NationalID, &inv.TaxID,
                          nullptr,      &inv.Company,  &inv.SubscriberNo,   &inv.InvoiceDateTime, nullptr};
  return json::forEachField(n, kFields, [&](size_t i, const Node& v) -> Status {
    if (texts[i]) return json::readString(&v, kFields[i], *texts[i]);
    return json::readInt(&v, kFields[i], i == 5 ? inv.InvoiceAmount : inv.CommissionAmount);
  });
}

// ------------------------------------------------------------ encoding

void writeOperation(json::Writer& w, std::string_view firstName, const std::string& first,
                    const std::optional<int64_t>& percent, const std::optional<int64_t>& amount) {
  w.beginObject();
  w.key(firstName).string(first);
  // Presence decides here, not value, so a percent of 0 is still written.
  if (percent) w.key("percent").integer(*percent);
  if (amount) w.key("amount").integer(*amount);
  w.endObject();
}

void writeItems(json::Writer& w, const std::optional<std::vector<DravonSaleItem>>& items) {
  // An absent list is written as null and an empty one as []. The two therefore also give saleKey
  // different text to hash.
  if (!items) {
    w.null();
    return;
  }
  w.beginArray();
  for (const DravonSaleItem& it : *items) {
    w.beginObject();
    if (!it.ItemID.empty()) w.key("itemId").string(it.ItemID);
    if (it.DepartmentNo != 0) w.key("departmentNo").integer(it.DepartmentNo);
    if (it.Vat) w.key("vat").integer(*it.Vat);
    if (it.PluNo != 0) w.key("pluNo").integer(it.PluNo);
    if (!it.Barcode.empty()) w.key("barcode").string(it.Barcode);
    if (it.Price) w.key("price").integer(*it.Price);
    if (!it.Name.empty()) w.key("name").string(it.Name);
    // Written even when 0, unlike the other plain numbers of an item. Since saleKey hashes this
    // output, the member order and the rules for leaving members out are part of the key as well.
    w.key("quantityUnit").integer(it.QuantityUnit);
    if (it.Quantity != 0) w.key("quantity").number(it.Quantity);
    if (!it.ItemOps.empty()) {
      w.key("itemOps").beginArray();
      for (const auto& op : it.ItemOps) writeOperation(w, "type", op.Type, op.Percent, op.Amount);
      w.endArray();
    }
    if (it.KnvTax != 0) w.key("knvTax").integer(it.KnvTax);
    if (it.KnvActive) w.key("knvActive").boolean(true);
    w.endObject();
  }
  w.endArray();
}

void writePayments(json::Writer& w, const std::optional<std::vector<DravonPayment>>& payments) {
  if (!payments) {
    w.null();
    return;
  }
  w.beginArray();
  for (const DravonPayment& p : *payments) {
    w.beginObject();
    if (p.Price != 0) w.key("price").integer(p.Price);
    if (p.InputAmount != 0) w.key("inputAmount").integer(p.InputAmount);
    // The type and acquireId members are written whatever they hold, including 0 and an empty
    // string; the amounts around them are dropped when 0.
    w.key("type").integer(p.Type);
    w.key("acquireId").string(p.AcquireID);
    if (p.CurrencyPrice != 0) w.key("currencyPrice").integer(p.CurrencyPrice);
    w.endObject();
  }
  w.endArray();
}

// Left out when empty, so "absent" and [] are written alike.
void writeReceiptOps(json::Writer& w, const std::vector<DravonReceiptOperation>& ops) {
  // The test for an empty list sits with the callers, which treat it differently: encodeSale omits
  // the member, saleKey writes null.
  w.beginArray();
  for (const auto& op : ops) writeOperation(w, "operationType", op.OperationType, op.Percent, op.Amount);
  w.endArray();
}

void writeTexts(json::Writer& w, std::string_view key, const std::vector<std::string>& texts) {
  // Returns before the key is written, since a key without a value would break the JSON.
  if (texts.empty()) return;
  w.key(key).beginArray();
  for (const auto& t : texts) w.string(t);
  w.endArray();
}

void writeInvoice(json::Writer& w, const DravonInvoice& inv) {
  w.beginObject();
  w.key("docType").string(inv.DocType);
  // Skips empty texts. docType is written without it, so that member appears even when empty.
  auto text = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) w.key(k).string(v);
  };
  text("serialNo", inv.SerialNo);
  text("invoiceOrderNo", inv.InvoiceOrderNo);
  text("nationalId", inv.NationalID);
  text("taxId", inv.TaxID);
  if (inv.InvoiceAmount != 0) w.key("invoiceAmount").integer(inv.InvoiceAmount);
  text("company", inv.Company);
  text("subscriberNo", inv.SubscriberNo);
  text("invoiceDateTime", inv.InvoiceDateTime);
  if (inv.CommissionAmount != 0) w.key("commissionAmount").integer(inv.CommissionAmount);
  w.endObject();
}

}  // namespace

Result<DravonBatchSaleData> decodeSale(std::string_view text) {
  auto doc = json::parseView(text);
  if (!doc) return std::unexpected(doc.error());
  const Node& root = *doc;
  // A JSON null gives a default-constructed sale instead of the error needObject would return.
  if (root.isNull()) return DravonBatchSaleData{};
  if (Status st = needObject(root, "DravonBatchSaleData"); !st) return std::unexpected(st.error());
  DravonBatchSaleData sale;
  static constexpr std::string_view kFields[] = {"orderNo",        "item",       "payments", "headerMessages",
                                                 "footerMessages", "receiptOps", "invoice"};
  Status st = json::forEachField(root, kFields, [&](size_t i, const Node& v) -> Status {
    const std::string_view f = kFields[i];
    switch (i) {
      case 0: return json::readString(&v, f, sale.OrderNo);
      case 1: return readList(v, f, "DravonSaleItem", sale.Item, decodeItem);
      case 2: return readList(v, f, "DravonPayment", sale.Payments, decodePayment);
      case 3: return readPlainList(v, f, "string", sale.HeaderMessages, decodeString);
      case 4: return readPlainList(v, f, "string", sale.FooterMessages, decodeString);
      case 5: return readPlainList(v, f, "DravonReceiptOperation", sale.ReceiptOps, decodeReceiptOp);
      default:
        if (v.isNull()) {
          sale.Invoice.reset();
          return {};
        }
        // decodeInvoice needs an existing object to fill. If it fails midway, the half-filled
        // invoice is dropped with the whole sale, because the error is returned instead.
        sale.Invoice.emplace();
        return decodeInvoice(v, *sale.Invoice);
    }
  });
  if (!st) return std::unexpected(st.error());
  return sale;
}

std::string encodeSale(const DravonBatchSaleData& sale) {
  json::Writer w;
  w.beginObject();
  if (!sale.OrderNo.empty()) w.key("orderNo").string(sale.OrderNo);
  // Both list keys are written unconditionally, as writeItems and writePayments always supply a
  // value, null included.
  w.key("item");
  writeItems(w, sale.Item);
  w.key("payments");
  writePayments(w, sale.Payments);
  writeTexts(w, "headerMessages", sale.HeaderMessages);
  writeTexts(w, "footerMessages", sale.FooterMessages);
  if (!sale.ReceiptOps.empty()) {
    w.key("receiptOps");
    writeReceiptOps(w, sale.ReceiptOps);
  }
  if (sale.Invoice) {
    w.key("invoice");
    writeInvoice(w, *sale.Invoice);
  }
  w.endObject();
  return w.take();
}

// Only the ends are trimmed, so "42" and " 42 " share one key, while encodeSale still sends the
// number as it was given.
std::string orderKey(std::string_view orderNo) { return text::trimUnicodeSpace(orderNo); }

std::optional<std::string> saleOverLimits(const DravonBatchSaleData& sale, std::size_t requestBytes,
                                          const SaleLimits& limits) {
  // Limits are inclusive and count bytes, not characters: with a limit of 24, 24 bytes pass and 25
  // are refused, and a non-ASCII UTF-8 character uses more than one. When both limits are
  // exceeded, only the order number is reported.
  if (sale.OrderNo.size() > limits.orderNo)
    return fmt::format("orderNo is longer than {} bytes — sale not sent", limits.orderNo);
  if (requestBytes > limits.request)
    return fmt::format("sale is {} bytes, more than the terminal takes in one message ({} bytes) — split it; sale not sent",
                       requestBytes, limits.request);
  return std::nullopt;
}

// Builds the trimmed order number, a bar and 16 hex digits, so order 42 gives a key of 19
// characters. A blank order number gives an empty key, which callers must treat as no key. Header
// and footer messages and the invoice are not hashed, so sales differing only in those share a
// key.
std::string saleKey(const DravonBatchSaleData& sale) {
  const std::string order = orderKey(sale.OrderNo);
  if (order.empty()) return {};
  // This JSON exists only to be hashed. Renaming i, p or r, or reordering them, would change the
  // key of every sale.
  json::Writer w;
  w.beginObject();
  w.key("i");
  writeItems(w, sale.Item);
  w.key("p");
  writePayments(w, sale.Payments);
  // The receipt operations as a list that is written null when there are none.
  w.key("r");
  if (sale.ReceiptOps.empty())
    w.null();
  else
    writeReceiptOps(w, sale.ReceiptOps);
  w.endObject();
  const std::string& bytes = w.str();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  std::string key = order + "|";
  // Takes the first 8 of the 32 SHA-256 bytes. The zero padding keeps the length fixed and the
  // bytes distinct: unpadded, 01 23 and 12 03 would both print as 123.
  for (int i = 0; i < 8; ++i) key += fmt::format("{:02x}", digest[i]);
  return key;
}

}  // namespace dravon
