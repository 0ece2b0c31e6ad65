// What a running sale's messages mean: whether a message is the sale's own,
// another sale's, or cannot be told. The terminal's messages name their
// receipt, but a lost sale's late messages arrive on the same link as the
// running sale's, so a message is the sale's own only by evidence of its
// own; what counts as such evidence is written here, beside the sale.
#include <cmath>

#include "common/json.hpp"
#include "device/device_client.hpp"
#include "device/sale_state.hpp"
#include "logging/log.hpp"

namespace dravon {

namespace {

// Whether a line message can be one of the sale's own lines: its line
// index, name, price and quantity, where the message carries them and the
// sale gave them, are those of the sale's line at that index. A message
// that carries none of them contradicts nothing.
bool lineMatches(const std::vector<device::saleLine>& lines, std::string_view data) {
  if (lines.empty()) return false;
  auto doc = json::parseView(data);
  if (!doc || doc->kind != json::Kind::Object) return true;
  size_t index = 0;
  if (const json::Node* n = doc->find("itemIndex"); n && !n->isNull()) {
    int64_t i = -1;
    if (n->kind != json::Kind::Number || !json::readInt(n, "itemIndex", i) || i < 0 ||
        static_cast<size_t>(i) >= lines.size())
      return false;
    index = static_cast<size_t>(i);
  }
  const device::saleLine& line = lines[index];
  if (const json::Node* n = doc->find("name"); n && n->kind == json::Kind::String && !line.name.empty())
    if (n->str != line.name) return false;
  if (const json::Node* n = doc->find("price"); n && n->kind == json::Kind::Number && line.price) {
    int64_t p = 0;
    if (!json::readInt(n, "price", p) || p != *line.price) return false;
  }
  if (const json::Node* n = doc->find("quantity"); n && n->kind == json::Kind::Number && line.quantity) {
    double q = 0;
    if (!json::readDouble(n, "quantity", q) || std::fabs(q - *line.quantity) > 1e-9) return false;
  }
  return true;
}

}  // namespace

std::vector<device::saleLine> DeviceClient::saleLinesOf(const DravonBatchSaleData& sale) {
  std::vector<device::saleLine> lines;
  if (!sale.Item) return lines;
  for (const auto& item : *sale.Item) {
    device::saleLine l;
    l.name = item.Name;
    l.price = item.Price;
    if (item.Quantity > 0) l.quantity = item.Quantity;
    lines.push_back(std::move(l));
  }
  return lines;
}

// The evidence, strongest first:
//  - the closing "success" of the sale answered before this one is not this
//    sale's (the journal expects it for a while after that answer);
//  - a line message matching one of the sale's lines is its own, and so is
//    its receipt, even when that id was seen before (receipt ids start
//    again on a new terminal or day);
//  - a receipt known as another sale's (a lost one, or one the bridge
//    answered) is not this sale's;
//  - the terminal adds a sale's lines before its payments: a payment or
//    closing message before the sale's own first line is a lost sale's
//    whenever a lost sale could own it;
//  - a sale without lines cannot tell its first receipt from a lost sale's
//    when one lacks a receipt: it ends without a verdict.
// A receipt the bridge cancelled before this sale is a merge, which the
// engine checks on the messages this sale takes.
DeviceClient::saleMessage DeviceClient::sortSaleMessage(const wsResponse& m) {
  device::inFlightSale& sale = *runningSale;
  if (late.takeClosing(m)) {
    logf("[OP #{}] ← batch_sale success closing the sale answered before — not this sale's", opSeq);
    return saleMessage::Elsewhere;
  }
  const saleStatusRule* rule = saleRuleOf(m.Status);
  const std::string id = receiptIDOfMsg(m.Type, m.Status, m.Message, m.Data);
  const bool merged = !id.empty() && saleGuard && saleGuard->contains(id);
  const bool ownLine = rule && rule->status == saleStatus::ItemSuccess && lineMatches(sale.lines, m.Data);
  const bool beforeOwnLine = rule && rule->money && !sale.lines.empty() && !sale.ownLineSeen;
  if (beforeOwnLine && !merged) {
    const bool lostCouldOwn = id.empty() ? late.hasPending()
                                         : id != sale.receiptId && (late.ownedReceipt(id) || late.pendingWithoutReceipt());
    if (lostCouldOwn) return saleMessage::Elsewhere;
  }
  if (!id.empty() && id != sale.receiptId && !merged) {
    if (ownLine && sale.receiptId.empty()) {
      takeReceipt(sale, id);
    } else if (late.ownedReceipt(id)) {
      return saleMessage::Elsewhere;
    } else if (sale.receiptId.empty()) {
      if (sale.lines.empty() && late.pendingWithoutReceipt()) return saleMessage::Ambiguous;
      takeReceipt(sale, id);
    } else if (runningReceiptUncertain_) {
      return saleMessage::Ambiguous;
    } else {
      return saleMessage::Elsewhere;
    }
  }
  if (ownLine) sale.ownLineSeen = true;
  const wsResponse* previous = sale.lastTaken ? &*sale.lastTaken : nullptr;
  saleMessage verdict = saleMessage::Take;
  if (rule && rule->status == saleStatus::PaymentSuccess) {
    switch (countPayment(sale.payments, sale.paid, sale.paidIndexes, m, previous)) {
      case paymentCount::Repeat:
        logf("[OP #{}] payment {} reported again — counted once", opSeq,
             paymentIndexOfMsg(m.Data) ? std::to_string(*paymentIndexOfMsg(m.Data)) : std::string("without an index"));
        verdict = saleMessage::Repeat;
        break;
      case paymentCount::OutOfRange:
        logf("[OP #{}] a payment names index {} of a sale with {} payment(s) — not counted", opSeq,
             paymentIndexOfMsg(m.Data).value_or(-1), sale.payments);
        verdict = saleMessage::Repeat;
        break;
      case paymentCount::Counted:
        // The payment that completes the sale is followed at once by the
        // sale's end record; a crash between the two leaves it pending
        // with its receipt, never paid twice.
        if (sale.paid < sale.payments) ledger.update(sale);
        break;
    }
  }
  sale.lastTaken = m;
  return verdict;
}

void DeviceClient::takeReceipt(device::inFlightSale& sale, const std::string& id) {
  sale.receiptId = id;
  runningReceiptUncertain_ = late.pendingWithoutReceipt();
  // The receipt is what a cancel, a late message or a restart decides this
  // sale by: it goes into the sale's record as soon as it is seen.
  ledger.update(sale);
}

}  // namespace dravon
