#include "device/answered.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace dravon::device {
namespace {

using SysClock = std::chrono::system_clock;

// The words of an answered sale's "detail": it never was lost.
constexpr std::string_view kAnsweredDetail = "satış tamamlandı; sonucu satış anında bildirildi";

}  // namespace

std::optional<saleClosing> closingOf(std::string_view data) {
  auto doc = json::parseView(data);
  if (!doc || doc->kind != json::Kind::Object) return std::nullopt;
  saleClosing c;
  const std::pair<std::string_view, int64_t*> fields[] = {
      {"receiptNo", &c.receiptNo}, {"zNo", &c.zNo}, {"total", &c.total}};
  for (const auto& [name, out] : fields) {
    const json::Node* n = doc->find(name);
    if (!n || n->kind != json::Kind::Number || !json::readInt(n, name, *out)) return std::nullopt;
  }
  return c;
}

std::optional<saleClosing> closingOfMessages(const std::vector<wsResponse>& messages) {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m)
    if (m->Type == "batch_sale" && m->Status == "success")
      if (auto c = closingOf(m->Data)) return c;
  return std::nullopt;
}

bool answeredSales::expired(const answeredSale& s, SysClock::time_point now) {
  // A time ahead of the clock (set back since) counts as now.
  return now - s.at >= kLife && s.at <= now;
}

void answeredSales::forget(std::map<std::string, answeredSale, std::less<>>::iterator it,
                           std::vector<std::string>& dropped) {
  if (it->second.ownsRecord && !it->second.recordKey.empty()) dropped.push_back(it->second.recordKey);
  byOrder_.erase(it);
}

std::vector<std::string> answeredSales::add(answeredSale sale, SysClock::time_point now) {
  std::vector<std::string> dropped = prune(now);
  if (sale.orderKey.empty() || expired(sale, now)) {
    if (sale.ownsRecord && !sale.recordKey.empty()) dropped.push_back(sale.recordKey);
    return dropped;
  }
  if (auto it = byOrder_.find(sale.orderKey); it != byOrder_.end()) {
    // Records rebuilt at start come in key order; an older one never
    // replaces what a newer sale of the order left.
    if (it->second.recordKey > sale.recordKey) {
      if (sale.ownsRecord) dropped.push_back(sale.recordKey);
      return dropped;
    }
    forget(it, dropped);
  }
  if (byOrder_.size() >= kKept) {
    auto oldest = std::min_element(byOrder_.begin(), byOrder_.end(), [](const auto& a, const auto& b) {
      return a.second.recordKey < b.second.recordKey;
    });
    forget(oldest, dropped);
  }
  std::string order = sale.orderKey;
  byOrder_.emplace(std::move(order), std::move(sale));
  return dropped;
}

const answeredSale* answeredSales::find(std::string_view orderKey, SysClock::time_point now) const {
  auto it = byOrder_.find(orderKey);
  if (it == byOrder_.end() || expired(it->second, now)) return nullptr;
  return &it->second;
}

std::optional<std::string> answeredSales::close(std::string_view receiptId, const saleClosing& closing) {
  answeredSale* newest = nullptr;
  for (auto& [order, s] : byOrder_) {
    if (!receiptId.empty() && s.receiptId != receiptId) continue;
    if (!newest || s.recordKey > newest->recordKey) newest = &s;
  }
  if (!newest || newest->closing) return std::nullopt;
  newest->closing = closing;
  return newest->recordKey;
}

std::vector<std::string> answeredSales::prune(SysClock::time_point now) {
  std::vector<std::string> dropped;
  for (auto it = byOrder_.begin(); it != byOrder_.end();) {
    auto next = std::next(it);
    if (expired(it->second, now)) forget(it, dropped);
    it = next;
  }
  return dropped;
}

json::Value closingJSON(const std::optional<saleClosing>& closing) {
  if (!closing) return nullptr;
  return json::map({{"receiptNo", closing->receiptNo}, {"zNo", closing->zNo}, {"total", closing->total}});
}

json::Value answeredSaleJSON(const answeredSale& sale) {
  return json::map({{"known", true},
                    {"orderNo", sale.orderKey},
                    {"outcome", std::string("paid")},
                    {"detail", sale.detail.empty() ? std::string(kAnsweredDetail) : sale.detail},
                    {"receiptId", sale.receiptId},
                    {"payments", sale.payments},
                    {"paidPayments", sale.paidPayments},
                    {"lostAt", sale.lostAt ? json::Value(text::rfc3339Local(*sale.lostAt, true)) : json::Value(nullptr)},
                    {"decidedAt", text::rfc3339Local(sale.at, true)},
                    {"messages", nullptr},
                    {"closing", closingJSON(sale.closing)}});
}

}  // namespace dravon::device
