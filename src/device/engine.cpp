// The operation engine: one request to the terminal, then its answers until
// the final one, a silence, a dropped link or the operation's time limit.
#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "device/device_client.hpp"
#include "device/messages.hpp"
#include "device/msg_queue.hpp"
#include "device/op_meter.hpp"
#include "device/journal.hpp"
#include "device/sale_text.hpp"
#include "device/ws_link.hpp"
#include "logging/log.hpp"
#include "store/store.hpp"

namespace dravon {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Why an operation got no final answer. (A plain function: g++ 12
// mishandles class temporaries of a conditional inside a coroutine.)
std::string silenceCause(bool closed, Clock::duration wait) {
  if (closed) return "connection closed";
  return fmt::format("no message within {}", text::duration(wait));
}

}  // namespace

asio::awaitable<Result<OpOutcome>> DeviceClient::Op(std::string name, std::optional<std::string> data,
                                                    Clock::duration overall, Clock::duration slotWait, int payments) {
  if (!co_await lock(slotWait))
    co_return fail(sidecarError(ErrorCode::Busy, fmt::format("{}: another operation is running on the device", name)));
  device::SlotRelease release{*this};
  co_return co_await opLocked(std::move(name), std::move(data), overall, payments);
}

asio::awaitable<Result<OpOutcome>> DeviceClient::SimpleOp(std::string name) {
  co_return co_await Op(std::move(name), std::nullopt, t_.simpleOp, t_.apiSlotWait, 0);
}

void DeviceClient::drainLate() {
  auto drain = [this](device::MessageQueue& queue) {
    while (auto m = queue.tryPop()) late.observe(m->Type, m->Status, m->Message, m->Data);
  };
  while (!closedQueues.empty()) {
    auto queue = std::move(closedQueues.front());
    closedQueues.pop_front();
    drain(*queue);
  }
  if (msgs) drain(*msgs);
  late.flushDirty();
}

asio::awaitable<Result<OpOutcome>> DeviceClient::opLocked(std::string name, std::optional<std::string> data,
                                                          Clock::duration overall, int payments) {
  device::OperationMeter meter(name);
  auto stored = store->GetPrimary();
  if (!stored || !*stored)
    co_return fail(
        sidecarError(ErrorCode::NotPaired, "device not paired — run /api/pair with the device in service mode", false));
  PairedDevice record = **stored;
  if (!conn) {
    if (auto moved = co_await followUSBGatewayLocked(record)) record = *moved;
  }
  auto link = co_await ensureConnected(record);
  if (!link) co_return std::unexpected(link.error());
  auto queue = msgs;
  // Leftovers of earlier operations are late answers, not answers to this one.
  drainLate();

  if (auto st = co_await (*link)->write(encodeRequest(name, data)); !st) {
    dropConn(*link);
    co_return fail(sidecarError(ErrorCode::DeviceOffline, "write failed: " + st.error().text(), true));
  }
  ++opSeq;
  logf("[OP #{}] {} → {}", opSeq, name, device::displayURL(record.ReconnectURL));
  co_return meter.result(co_await collectAnswers(name, *queue, overall, payments));
}

asio::awaitable<Result<OpOutcome>> DeviceClient::collectAnswers(const std::string& name, device::MessageQueue& queue,
                                                                Clock::duration overall, int payments) {
  auto deadline = Clock::now() + overall;
  std::vector<wsResponse> collected;
  size_t collectedBytes = 0;
  finalMessageRule rule(payments);
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
      co_return fail(sidecarError(ErrorCode::Timeout,
                                  fmt::format("{}: device did not finish within {} — check receipt_status before "
                                              "retrying (no idempotency: do NOT blindly resend)",
                                              name, text::duration(overall)))
                         .withMessages(std::move(collected)));
    auto wait = std::min(left, t_.silence);
    auto next = co_await queue.pop(wait);
    if (!next.message) {
      bool closed = next.closed;
      std::string cause = silenceCause(closed, wait);
      size_t count = collected.size();
      co_return fail(sidecarError(ErrorCode::Timeout,
                                  fmt::format("{}: no final response after {} message(s): {} — reconcile with "
                                              "receipt_status before retrying",
                                              name, count, cause))
                         .withMessages(std::move(collected), closed));
    }
    wsResponse m = std::move(*next.message);
    if (!belongsToOperation(m, name)) {
      late.observe(m.Type, m.Status, m.Message, m.Data);
      continue;
    }
    bool counts = true;
    if (name == "batch_sale" && runningSale) {
      switch (sortSaleMessage(m)) {
        case saleMessage::Take:
          break;
        case saleMessage::Repeat:
          counts = false;
          break;
        case saleMessage::Elsewhere:
          late.observe(m.Type, m.Status, m.Message, m.Data);
          continue;
        case saleMessage::Ambiguous: {
          runningSale->ambiguous = true;
          collected.push_back(m);
          logf("[OP #{}] batch_sale messages name two receipts ({} and {}) — outcome left to the journal", opSeq,
               logging::sanitize(runningSale->receiptId),
               logging::sanitize(receiptIDOfMsg(m.Type, m.Status, m.Message, m.Data)));
          co_return fail(sidecarError(ErrorCode::Timeout,
                                      "batch_sale: the terminal's messages name two receipts — outcome unknown; "
                                      "reconcile with /api/sale-outcome before retrying")
                             .withMessages(std::move(collected)));
        }
      }
    }
    collected.push_back(m);
    collectedBytes += m.Type.size() + m.Status.size() + m.Message.size() + m.Data.size();
    if (collected.size() > device::kMaxOperationMessages || collectedBytes > device::kMaxOperationBytes) {
      // Whatever the terminal sends within the time limit, one operation
      // holds at most this much: past it the link is cut, and a sale is
      // journalled as lost (its outcome is unknown), never decided on a guess.
      logf("[OP #{}] {}: the terminal sent more than one operation may hold ({} message(s), {} bytes) — link closed",
           opSeq, name, collected.size(), collectedBytes);
      if (conn && msgs.get() == &queue) dropConn(conn);
      co_return fail(sidecarError(ErrorCode::Timeout,
                                  fmt::format("{}: the terminal sent more than one operation may hold ({} messages, "
                                              "{} bytes) — link closed; reconcile with receipt_status before retrying",
                                              name, device::kMaxOperationMessages, device::kMaxOperationBytes))
                         .withMessages(std::move(collected), true));
    }
    if (name == "batch_sale" && saleGuard) {
      std::string receipt = receiptIDOfMsg(m.Type, m.Status, m.Message, m.Data);
      if (!receipt.empty() && saleGuard->contains(receipt)) {
        logf("[OP #{}] batch_sale landed on cancelled receipt {} — merged", opSeq, logging::sanitize(receipt));
        co_return fail(sidecarError(ErrorCode::ReceiptMerged, "Cihaz yeni siparişi önceki (iptal edilmiş) fişe ekledi")
                           .withMessages(std::move(collected)));
      }
    }
    logf("[OP #{}] ← {} {}: {}", opSeq, logging::sanitize(m.Type), logging::sanitize(m.Status), logging::sanitizeHead(m.Message, 120));
    if (m.Status == "paymentSuccess" || m.Status == "paymentError" || m.Status == "success")
      logf("[OP #{}]   data fields: {}", opSeq, logging::sanitize(dataKeys(m.Data)));
    if (auto answer = rule.apply(m, counts)) {
      // The last expected payment completes a sale that never says "success".
      if (m.Status == "paymentSuccess") *answer = completedSale(opSeq, m);
      co_return OpOutcome{std::move(collected), std::move(*answer)};
    }
  }
}

}  // namespace dravon
