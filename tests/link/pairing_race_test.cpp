// A pairing made while an address update, a background move or an unpairing
// is under way: none of them may write the old pairing back or leave a
// pairing behind while answering that none remains.
#include <gtest/gtest.h>

#include "link/link_fixture.hpp"

using namespace dravon;
using namespace dravon::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

sim::Options secondTerminal() {
  sim::Options o = simOptions();
  o.serial = "K2600SIM0002";
  o.leafCN = o.serial;
  return o;
}

class PairingRace : public ::testing::Test {
 protected:
  std::optional<PairedDevice> stored() { return bridge.store().GetPrimary().value(); }

  LogCapture logs;
  SimRunner first{simOptions()};
  SimRunner second{secondTerminal()};
  BridgeLoop bridge;
};

}  // namespace

TEST_F(PairingRace, AnAddressUpdateDoesNotWriteBackThePairingItStartedWith) {
  ASSERT_TRUE(bridge.pairWith(first.sim()));
  ASSERT_TRUE(bridge.run([this] { return bridge.dc().SimpleOp("get_vats"); }));
  // The first terminal now takes 1.5 s to answer a connection: the update's
  // probe is still waiting for it when the second terminal is paired.
  sim::Scenario slow;
  slow.timing = simOptions().timing;
  slow.timing->openDelay = 1500ms;
  ASSERT_TRUE(first->apply(slow));
  auto before = first->counters().secureConnections;
  auto move = asio::co_spawn(bridge.io(), bridge.dc().MoveTo("localhost", ""), asio::use_future);
  ASSERT_TRUE(first->waitUntil([&](const sim::Counters& c) { return c.secureConnections > before; }, 5000ms));
  auto paired = bridge.pairWith(second.sim());
  ASSERT_TRUE(paired) << paired.error().text();
  ASSERT_EQ(move.wait_for(10s), std::future_status::ready);

  auto moved = move.get();
  EXPECT_FALSE(moved.device);
  ASSERT_TRUE(moved.error);
  EXPECT_EQ(sidecar(*moved.error).Code, ErrorCode::Busy);
  EXPECT_EQ(logs.count("[ENDPOINT] K2600SIM0001: the pairing changed while its address was being updated"), 1);
  // The second pairing is the only one: removing it leaves nothing.
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->SerialNumber, "K2600SIM0002");
  EXPECT_EQ(stored()->ReconnectURL, second->reconnectURL());
  ASSERT_TRUE(bridge.store().DeleteDevice("K2600SIM0002"));
  EXPECT_FALSE(stored());
}

TEST_F(PairingRace, AMoveSavesOnlyOverThePairingItWasGiven) {
  // Every way to a move (the address update, the background search, the USB
  // gateway) ends in moveLocked with the record its caller read earlier.
  ASSERT_TRUE(bridge.pairWith(first.sim()));
  const PairedDevice read = *stored();
  PairedDevice other = read;
  other.SerialNumber = "K2600SIM0002";
  PairedDevice repaired = read;
  repaired.PairingID += "-again";
  PairedDevice pinned = read;
  pinned.CertID = "K2600SIM0001";
  struct Case {
    std::string name;
    std::function<Status()> meanwhile;
    ErrorCode code;  // None: the move is saved
    std::optional<PairedDevice> after;  // what is stored afterwards
  } cases[] = {
      {"another terminal paired", [&] { return bridge.store().ReplaceDevice(other); }, ErrorCode::Busy, other},
      {"the same terminal paired again", [&] { return bridge.store().ReplaceDevice(repaired); }, ErrorCode::Busy,
       repaired},
      {"unpaired", [&] { return bridge.store().DeleteDevice(read.SerialNumber); }, ErrorCode::NotPaired, std::nullopt},
      {"its identity pinned", [&] { return bridge.store().ReplaceDevice(pinned); }, ErrorCode::None, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(bridge.store().ReplaceDevice(read));
    ASSERT_TRUE(c.meanwhile());
    auto r = bridge.run([this, read]() -> asio::awaitable<Result<PairedDevice>> {
      auto& dc = bridge.dc();
      co_await dc.lock(0s);
      device::SlotRelease release{dc};
      co_return co_await dc.moveLocked(read, "localhost", "");
    });
    if (c.code == ErrorCode::None) {
      ASSERT_TRUE(r) << r.error().text();
      // Moved, and the identity pinned meanwhile is kept.
      EXPECT_EQ(stored()->ReconnectURL, "wss://localhost:" + std::to_string(first->securePort()) + "/ws");
      EXPECT_EQ(stored()->CertID, "K2600SIM0001");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(sidecar(r.error()).Code, c.code);
    ASSERT_EQ(stored().has_value(), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(stored()->SerialNumber, c.after->SerialNumber);
      EXPECT_EQ(stored()->PairingID, c.after->PairingID);
      EXPECT_EQ(stored()->ReconnectURL, c.after->ReconnectURL);
      // Nothing else was written beside it.
      ASSERT_TRUE(bridge.store().DeleteDevice(c.after->SerialNumber));
      EXPECT_FALSE(stored());
    }
  }
}

TEST_F(PairingRace, UnpairRemovesAPairingMadeWhileItWaited) {
  ASSERT_TRUE(bridge.pairWith(first.sim()));
  // An operation holds the slot; the unpairing waits for it, and meanwhile
  // the second terminal is paired.
  ASSERT_TRUE(bridge.run([this] { return bridge.dc().lock(0s); }));
  auto unpair = asio::co_spawn(bridge.io(), bridge.dc().Unpair(), asio::use_future);
  ASSERT_TRUE(bridge.pairWith(second.sim()));
  bridge.call([this] {
    bridge.dc().unlock();
    return 0;
  });
  ASSERT_EQ(unpair.wait_for(10s), std::future_status::ready);
  auto st = unpair.get();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(stored()) << stored()->SerialNumber;
}
