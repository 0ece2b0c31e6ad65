// The keep-alive task: keeps the operating link open and pinged for the life
// of the process, follows the terminal when it moves, collects late
// messages, and records the current problem for the pairing status.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/text.hpp"
#include "device/device_client.hpp"
#include "device/msg_queue.hpp"
#include "device/ws_link.hpp"
#include "logging/log.hpp"
#include "store/store.hpp"

namespace dravon {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

void DeviceClient::resetLocate() {
  offlineSince.reset();
  nextLocate.reset();
  locateWait = Clock::duration::zero();
}

void DeviceClient::StartKeepAlive() {
  if (keepAliveStarted_) return;
  keepAliveStarted_ = true;
  // The loop is meant never to end; should it all the same, it says why
  // rather than leave a bridge that looks alive and no longer reconnects.
  asio::co_spawn(ex_, keepAliveLoop(), [](std::exception_ptr e) {
    logf("[WSS] Error: the keep-alive task ended: {} — the link is no longer kept open",
         logging::sanitize(e ? device::exceptionText(e) : std::string("returned")));
  });
}

// One tick whatever it throws: a tick that failed half-way may have left the
// link in any state, so the link is dropped (the next tick dials afresh) and
// the failure becomes the tick's problem.
asio::awaitable<std::string> DeviceClient::tickOrFailure() {
  std::string failure;
  try {
    co_return co_await keepAliveTick();
  } catch (...) {
    failure = device::exceptionText(std::current_exception());
  }
  auto current = conn;  // a copy: dropConn clears conn
  dropConn(current);
  co_return "keep-alive tick failed: " + failure;
}

// The loop never ends: a tick that throws is a problem like any other, and
// should even the bookkeeping or the wait throw, the loop logs it, waits its
// longest interval on a timer of its own and goes on.
asio::awaitable<void> DeviceClient::keepAliveLoop() {
  Clock::duration interval = t_.keepAlive;
  for (;;) {
    std::string failure;
    try {
      std::string problem = co_await tickOrFailure();
      ++keepAliveTicks_;
      bool awaiting = co_await awaitingHome();
      if (!problem.empty() && awaiting) problem = device::kAwaitingHomeText;
      bool changed = false;
      {
        co_await connMu.lock(Clock::duration::zero());
        LockRelease held{connMu};
        changed = problem != lastErr;
        lastErr = problem;
      }
      // A problem that repeats tick after tick is logged once.
      if (changed && !problem.empty()) logf("[WSS] keepalive: {}", logging::sanitize(problem));
      interval = nextInterval(interval, problem.empty(), awaiting);
      co_await wake.wait(interval);
      continue;
    } catch (...) {
      failure = device::exceptionText(std::current_exception());
    }
    interval = t_.backoffCapNetwork;
    logf("[WSS] Warning: keep-alive step failed: {} — next tick in {}", logging::sanitize(failure),
         text::duration(interval));
    asio::steady_timer pause(ex_, interval);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Clock::duration DeviceClient::nextInterval(Clock::duration previous, bool healthy, bool awaiting) {
  if (healthy) return t_.keepAlive;
  if (awaiting) return t_.keepAliveAwaiting;
  auto cap = t_.backoffCapNetwork;
  if (auto stored = store->GetPrimary(); stored && *stored && (*stored)->Connection == "usb") cap = t_.backoffCapUSB;
  // A lost sale's late result can only come over the link: while one is
  // pending, the link is dialled again every few seconds, not after the
  // back-off has grown.
  if (late.hasPending()) cap = std::min(cap, t_.pendingRedial);
  return std::min(previous * 2, cap);
}

void DeviceClient::hurryForPending(bool newLoss) {
  if (conn || !late.hasPending() || !keepAliveStarted_) return;
  const auto now = Clock::now();
  // A link just lost, or a sale just journalled, is dialled again at once;
  // the pollers of an outcome wake the loop at most every pendingRedial.
  if (!newLoss && lastHurry_ && now - *lastHurry_ < t_.pendingRedial) return;
  lastHurry_ = now;
  wake.notify();
}

asio::awaitable<std::string> DeviceClient::keepAliveTick() {
  // What the journal has not written yet is written at every tick, linked or
  // not: a restart must not forget what the terminal told.
  late.flushDirty();
  auto stored = store->GetPrimary();
  if (!stored || !*stored) {
    resetLocate();  // not being paired is not a connection problem
    co_return std::string();
  }
  PairedDevice record = **stored;
  if (!conn && co_await lock(t_.shortSlotWait)) {
    device::SlotRelease release{*this};
    if (auto moved = co_await followUSBGatewayLocked(record)) record = *moved;
  }
  auto link = co_await ensureConnected(record);
  if (!link) {
    auto moved = co_await locateTick(record);
    if (!moved) co_return link.error().text();
    link = co_await ensureConnected(*moved);
    if (!link) co_return link.error().text();
  }
  resetLocate();
  if (failureProbe) failureProbe("tick");
  if (auto st = co_await (*link)->ping(t_.pingWrite); !st) {
    dropConn(*link);
    co_return "ping failed: " + st.error().text();
  }
  collectLate();
  co_return std::string();
}

// ------------------------------------------------------------ late messages

void DeviceClient::collectLate() {
  // A running operation takes the queued messages itself.
  if (!tryLock()) return;
  device::SlotRelease release{*this};
  // Read without connMu: on the one event loop this cannot race a writer,
  // and waiting here for a dial in progress (which has no queue yet) would
  // only delay an outcome query.
  drainLate();
}

std::optional<lostSale> DeviceClient::SettleSale(const std::string& orderKey, saleOutcome outcome) {
  collectLate();  // what the terminal already told decides first
  auto settled = late.settle(orderKey, outcome);
  if (settled) late.receiptSettled(settled->ReceiptID);
  return settled;
}

DeviceClient::orderOutcome DeviceClient::SaleOutcome(const std::string& orderKey) {
  collectLate();
  orderOutcome found{late.outcome(orderKey), std::nullopt};
  if (const auto* sale = answered_.find(orderKey, std::chrono::system_clock::now());
      sale && (!found.entry || found.entry->RecordKey < sale->recordKey)) {
    found.answered = *sale;
    found.entry.reset();
  }
  return found;
}

asio::awaitable<DeviceClient::orderOutcome> DeviceClient::WaitSaleOutcome(std::string orderKey, Clock::duration wait) {
  // A sale answered after the order's journal entry is the order's newest
  // word: nothing to wait for.
  if (auto found = SaleOutcome(orderKey); found.answered) co_return found;
  auto entry = co_await waitSaleOutcome(
      late, orderKey, wait,
      [this]() -> asio::awaitable<void> {
        collectLate();
        hurryForPending();
        co_return;
      },
      t_.outcomeTick);
  co_return orderOutcome{std::move(entry), std::nullopt};
}

}  // namespace dravon
