#include "device/sale_state.hpp"

#include <algorithm>

#include "common/json.hpp"

namespace dravon {

namespace {
constexpr std::array<std::string_view, 4> kOutcomeWords{"pending", "paid", "failed", "cancelled"};
}  // namespace

std::string_view outcomeText(saleOutcome o) { return kOutcomeWords[static_cast<size_t>(o)]; }

std::optional<saleOutcome> outcomeFromText(std::string_view text) {
  for (size_t i = 0; i < kOutcomeWords.size(); ++i)
    if (kOutcomeWords[i] == text) return static_cast<saleOutcome>(i);
  return std::nullopt;
}

const saleStatusRule* saleRuleOf(std::string_view word) {
  for (const auto& r : kSaleStatusRules)
    if (r.word == word) return &r;
  return nullptr;
}

saleStatus decodeSaleStatus(std::string_view word) {
  const saleStatusRule* r = saleRuleOf(word);
  return r ? r->status : saleStatus::Other;
}

bool isFinalFailureStatus(std::string_view word) {
  const saleStatusRule* r = saleRuleOf(word);
  return r && r->endsSale && r->status != saleStatus::Success;
}

std::optional<int64_t> paymentIndexOfMsg(std::string_view data) {
  auto root = json::parseView(data);
  if (!root || root->kind != json::Kind::Object) return std::nullopt;
  static constexpr std::array<std::string_view, 1> kFields{"paymentIndex"};
  std::optional<int64_t> index;
  auto st = json::forEachField(*root, kFields, [&](size_t, json::Node& v) -> Status {
    if (v.isNull()) return {};
    int64_t i = 0;
    if (auto r = json::readInt(&v, kFields[0], i); !r) return r;
    index = i;
    return {};
  });
  if (!st) return std::nullopt;
  return index;
}

paymentCount countPayment(int64_t payments, int64_t& paid, std::vector<int64_t>& paidIndexes, const wsResponse& m,
                          const wsResponse* previous) {
  if (auto index = paymentIndexOfMsg(m.Data)) {
    if (*index < 0 || (payments > 0 && *index >= payments)) return paymentCount::OutOfRange;
    if (std::find(paidIndexes.begin(), paidIndexes.end(), *index) != paidIndexes.end()) return paymentCount::Repeat;
    paidIndexes.push_back(*index);
  } else if (previous && previous->Status == m.Status && previous->Message == m.Message &&
             previous->Data == m.Data) {
    return paymentCount::Repeat;
  }
  ++paid;
  return paymentCount::Counted;
}

std::optional<int64_t> paymentsBeforeError(const wsResponse& m, int64_t payments) {
  if (decodeSaleStatus(m.Status) != saleStatus::PaymentError) return std::nullopt;
  auto index = paymentIndexOfMsg(m.Data);
  if (!index || *index < 0 || (payments > 0 && *index >= payments)) return std::nullopt;
  return *index;
}

void notePaymentsBefore(int64_t k, int64_t& paid, std::vector<int64_t>& paidIndexes) {
  for (int64_t i = 0; i < k; ++i) {
    if (std::find(paidIndexes.begin(), paidIndexes.end(), i) != paidIndexes.end()) continue;
    paidIndexes.push_back(i);
    ++paid;
  }
}

}  // namespace dravon
