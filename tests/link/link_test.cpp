// The terminal link end to end: pairing, the pinned secure link, the
// operation engine, the keep-alive and address moves, against the simulator.
#include <gtest/gtest.h>

#include "device/msg_queue.hpp"
#include "device/ws_link.hpp"
#include "link/link_fixture.hpp"

using namespace dravon;
using namespace dravon::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Members are destroyed in reverse order, so the bridge goes first: its loop stops and its thread
// is joined while the simulator it talks to and the log capture it writes to still exist. Keep
// `bridge` declared last. It gets the short durations of `fastTimings` and a store file in its own
// temporary directory.
class Link : public ::testing::Test {
 protected:
  LogCapture logs;
  SimRunner sim{simOptions()};
  BridgeLoop bridge;

  // Blocks the test thread until the coroutine on the bridge's loop finishes; `run` throws after
  // 30 s. With no keep-alive started, this is also what dials the secure link when none is open.
  Result<OpOutcome> simpleOp(std::string name) {
    return bridge.run([this, name] { return bridge.dc().SimpleOp(name); });
  }
  // The snapshot is taken on the loop's thread, so the test thread does not read link state while
  // the loop is changing it.
  bool linkOpen() {
    return bridge.call([this] { return bridge.dc().snapshot().up; });
  }
  // Needs a paired terminal: the inner optional is dereferenced unchecked, so tests that expect
  // nothing stored ask `GetPrimary` themselves.
  PairedDevice stored() { return *bridge.store().GetPrimary().value(); }
};

}  // namespace

// Pairing alone stores the root certificate and the address but leaves `CertID` empty. The first
// secure connection, made here by `get_vats`, fills it in and also ends the awaiting state.
TEST_F(Link, PairingStoresTheTerminalAndTheFirstConnectionPinsIt) {
  auto paired = bridge.pairWith(sim.sim());
  ASSERT_TRUE(paired) << paired.error().text();
  EXPECT_EQ(paired->device.SerialNumber, sim::kDefaultSerial);
  EXPECT_EQ(paired->device.ReconnectURL, sim->reconnectURL());
  EXPECT_EQ(paired->device.Connection, "wifi");
  EXPECT_TRUE(paired->warnings.empty());
  PairedDevice rec = stored();
  EXPECT_EQ(rec.RootCAPEM, sim->rootPEM());
  EXPECT_EQ(rec.CertID, "");
  // `awaitHome` is 60 s in these timings, so the awaiting state cannot run out by itself during
  // the test. While it lasts, `lastErr` carries the "pairing completed" text instead of a
  // connection failure.
  auto state = bridge.run([this] { return bridge.dc().ConnState(); });
  EXPECT_TRUE(state.awaitingHome);
  EXPECT_FALSE(state.connected);
  EXPECT_NE(state.lastErr.find("Eşleşme tamamlandı"), std::string::npos);
  EXPECT_EQ(logs.count("[PAIR] paired serial=K2600SIM0001"), 1);

  auto vats = simpleOp("get_vats");
  ASSERT_TRUE(vats) << vats.error().text();
  EXPECT_EQ(vats->answer.Status, "success");
  EXPECT_EQ(stored().CertID, sim->identity());
  state = bridge.run([this] { return bridge.dc().ConnState(); });
  EXPECT_FALSE(state.awaitingHome);
  EXPECT_TRUE(state.connected);
  EXPECT_EQ(state.lastErr, "");
  EXPECT_EQ(logs.count("[WSS] device identity pinned: " + sim->identity()), 1);
  EXPECT_EQ(logs.count("[OP #1] get_vats → 127.0.0.1:"), 1);

  // A second pairing from this PC announces the same hardware address.
  ASSERT_TRUE(bridge.pairWith(sim.sim()));
  // The simulator records pairing requests along with operations, so the list is filtered by type.
  // A hardware address written as six pairs of digits with five separators is 6 * 2 + 5 = 17
  // characters.
  std::vector<std::string> macs;
  for (auto& r : sim->received())
    if (r.type == "pair") macs.push_back(json::parse(r.data)->root().find("macAddress")->str);
  ASSERT_EQ(macs.size(), 2u);
  EXPECT_EQ(macs[0], macs[1]);
  EXPECT_EQ(macs[0].size(), 17u);
  EXPECT_EQ(stored().CertID, "");  // a new pairing forgets the pinned identity
}

TEST_F(Link, PairingFailuresCarryTheirCodes) {
  // `msgStart` is the beginning of the expected message, since some messages go on with details
  // that vary. An empty `msgStart` means the whole message must be empty.
  struct Case {
    std::string name;
    sim::Behaviour b;
    ErrorCode code;
    bool retryable;
    std::string msgStart;
  } cases[] = {
      {"closed without a close frame", act("pair", sim::Action::Close), ErrorCode::NotPaired, true,
       "Cihaz eşleşme yanıtını göndermeden bağlantıyı kapattı (websocket: close 1006"},
      {"silent", act("pair", sim::Action::Silence), ErrorCode::Timeout, true, "pair response: i/o timeout"},
      {"status error, empty text", reply("pair", {R"({"type":"pair","status":"error","message":""})"}),
       ErrorCode::NotPaired, false, ""},
      {"refused", reply("pair", {R"({"type":"pair","status":"success","message":"","data":{"success":false}})"}),
       ErrorCode::NotPaired, false, "device rejected pairing"},
      {"no reconnect url",
       reply("pair", {R"({"type":"pair","status":"success","data":{"success":true,"rootCAPEM":"x","deviceSerial":"S"}})"}),
       ErrorCode::Internal, false, "pair response missing reconnectUrl/rootCAPEM"},
      {"no data", reply("pair", {R"({"type":"pair","status":"success"})"}), ErrorCode::Internal, false,
       "pair response unreadable: "},
      {"not JSON", reply("pair", {"hello"}), ErrorCode::Timeout, true, "pair response: "},
  };
  // The cases share one bridge and one store, each scripting just the next pairing. A case that
  // wrongly stored a device would therefore also fail the empty-store check of the cases after it.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->next(c.b);
    auto r = bridge.pairWith(sim.sim());
    ASSERT_FALSE(r);
    const auto& e = sidecar(r.error());
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(e.Retryable, c.retryable);
    // `rfind(prefix, 0)` can match only at position 0, which makes it a "starts with" test. An
    // empty prefix matches any text, hence the separate equality check for that case.
    EXPECT_EQ(e.Msg.rfind(c.msgStart, 0), 0u) << e.Msg;
    if (c.msgStart.empty()) {
      EXPECT_EQ(e.Msg, "");
    }
    EXPECT_FALSE(bridge.store().GetPrimary().value());  // nothing stored
  }
  // Unreachable, and a Wi-Fi pairing without an address (no traffic at all).
  sim->setRefuse(sim::Refuse::Pairing);
  auto r = bridge.pairWith(sim.sim());
  ASSERT_FALSE(r);
  EXPECT_EQ(sidecar(r.error()).Code, ErrorCode::DeviceOffline);
  EXPECT_EQ(sidecar(r.error()).Msg.rfind("pairing connection failed (ws://127.0.0.1:", 0), 0u);
  sim->reset();
  // Read after `reset`, so the comparison below holds whether or not resetting clears the
  // counters.
  auto before = sim->counters().pairingConnections;
  // An empty connection kind is held to the same rule as "wifi": without an address the request is
  // refused as a bad one.
  for (std::string kind : {"wifi", ""}) {
    auto nr = bridge.run([this, kind] { return bridge.dc().Pair("", 3001, "", kind); });
    ASSERT_FALSE(nr);
    EXPECT_EQ(sidecar(nr.error()).Code, ErrorCode::BadRequest);
  }
  EXPECT_EQ(sim->counters().pairingConnections, before);
}

TEST_F(Link, AnotherTerminalAtTheAddressIsRefusedAndLeavesNoLink) {
  ASSERT_TRUE(bridge.pairWith(sim.sim()));
  ASSERT_TRUE(simpleOp("get_vats"));
  // An open link would be reused and the changed certificate would go unnoticed. Closing it forces
  // the next operation through a new handshake, where the identity is compared with the pinned
  // one.
  bridge.run([this] { return bridge.dc().closeConn(); });
  sim->setIdentity(sim::Identity::OtherLeaf);
  auto r = simpleOp("get_vats");
  ASSERT_FALSE(r);
  EXPECT_EQ(sidecar(r.error()).Code, ErrorCode::DeviceMismatch);
  EXPECT_FALSE(sidecar(r.error()).Retryable);
  EXPECT_NE(sidecar(r.error()).Msg.find("127.0.0.1 adresinde başka bir K2600 var (" + sim->otherIdentity() +
                                        "; eşleşen cihaz " + sim->identity() + ")"),
            std::string::npos)
      << sidecar(r.error()).Msg;
  EXPECT_FALSE(linkOpen());
  // The refused terminal must not replace the pin, or the next attempt would accept it as the
  // paired one.
  EXPECT_EQ(stored().CertID, sim->identity());
}

TEST(LinkIdentity, ACertificateWithoutANamePinsItsKey) {
  LogCapture logs;
  // The certificate's name has to be removed before the simulator starts, so this test builds its
  // own simulator and bridge instead of using the `Link` fixture.
  auto opts = simOptions();
  opts.leafCN.reset();
  SimRunner sim(opts);
  BridgeLoop bridge;
  ASSERT_TRUE(bridge.pairWith(sim.sim()));
  ASSERT_TRUE(bridge.run([&] { return bridge.dc().SimpleOp("get_vats"); }));
  std::string id = bridge.store().GetPrimary().value()->CertID;
  EXPECT_EQ(id.rfind("spki:", 0), 0u) << id;
  // The identity is the five characters of "spki:" followed by 16 more, 21 in all.
  EXPECT_EQ(id.size(), 5u + 16u);
  EXPECT_EQ(id, sim->identity());
}

// The burst arrives while no operation is running, so nothing takes messages off the queue.
// Messages s0 to s63 fill its 64 places and s64 finds no room: the newest is lost and the oldest
// stay.
TEST_F(Link, TheQueueKeeps64MessagesAndDropsTheNext) {
  ASSERT_TRUE(bridge.pairWith(sim.sim()));
  ASSERT_TRUE(simpleOp("get_vats"));
  std::vector<std::string> burst;
  for (int i = 0; i < 65; ++i) burst.push_back(fmt::format(R"({{"type":"batch_sale","status":"s{}"}})", i));
  ASSERT_TRUE(sim->sendNow(burst));
  // The dropped message is the last of the burst, so once its log line appears the 64 before it
  // have been handled and the queue can be counted.
  ASSERT_TRUE(waitUntil([&] { return logs.count("[WSS] buffer full — dropped batch_sale s64") == 1; }));
  // Popping the first message leaves 63, and the added 1 counts it back in: 63 + 1 = 64.
  auto firstAndCount = bridge.call([this] {
    auto q = bridge.dc().linkQueue();
    auto first = q->tryPop();
    return std::make_pair(first ? first->Status : std::string(), q->size() + 1);
  });
  EXPECT_EQ(firstAndCount.first, "s0");
  EXPECT_EQ(firstAndCount.second, 64u);
}

TEST_F(Link, GarbageClosesTheLinkAndTheNextOperationDialsAgain) {
  ASSERT_TRUE(bridge.pairWith(sim.sim()));
  ASSERT_TRUE(simpleOp("get_vats"));
  ASSERT_TRUE(sim->sendNow({"this is not JSON"}));
  ASSERT_TRUE(waitUntil([&] { return !linkOpen(); }));
  EXPECT_EQ(logs.count("[WSS] connection closed: "), 1);
  auto again = simpleOp("get_departments");
  ASSERT_TRUE(again) << again.error().text();
  // One link for `get_vats` and one for `get_departments`. No keep-alive runs here, so it is the
  // operation itself that dialled the second.
  EXPECT_EQ(sim->counters().operatingLinks, 2u);
}

TEST_F(Link, NothingPairedFailsWithoutTraffic) {
  auto r = simpleOp("get_vats");
  ASSERT_FALSE(r);
  EXPECT_EQ(sidecar(r.error()).Code, ErrorCode::NotPaired);
  EXPECT_EQ(sidecar(r.error()).Msg, "device not paired — run /api/pair with the device in service mode");
  EXPECT_EQ(sim->counters().secureConnections, 0u);
  EXPECT_EQ(bridge.call([this] { return bridge.dc().requestsWritten(); }), 0);
}

TEST_F(Link, ASecondOperationWaitsForTheSlotThenIsBusy) {
  ASSERT_TRUE(bridge.pairWith(sim.sim()));
  ASSERT_TRUE(simpleOp("get_vats"));
  // Forgets the pairing and the `get_vats` request, so that the counts below start from zero.
  sim->reset();
  auto pause = act("x_report", sim::Action::Silence);
  pause.pause = 2000ms;
  sim->next(pause);
  auto& dc = bridge.dc();
  // Spawned directly because `run` would block this thread until the first operation ended, and
  // the second has to start while the first is still in progress.
  auto first = asio::co_spawn(bridge.io(), dc.Op("x_report", std::nullopt, 5s, 400ms, 0), asio::use_future);
  // Once the simulator has the request, the first operation surely holds the slot; without this
  // wait the two could race for it.
  ASSERT_TRUE(sim->waitForRequests(1, 5000ms));
  auto second = asio::co_spawn(bridge.io(), dc.Op("z_report", std::nullopt, 5s, 400ms, 0), asio::use_future);
  auto busy = second.get();
  ASSERT_FALSE(busy);
  EXPECT_EQ(sidecar(busy.error()).Code, ErrorCode::Busy);
  EXPECT_EQ(sidecar(busy.error()).Msg, "z_report: another operation is running on the device");
  EXPECT_TRUE(sidecar(busy.error()).Retryable);
  // Waits for the first operation to finish, whatever its result, so that the list read next is
  // final. It holds one request: the operation that was told busy wrote nothing to the terminal.
  first.get();
  auto got = sim->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "x_report");
}

// Both endings give the code `Timeout`; `Disconnected` tells a dropped link from a terminal that
// stays connected but says nothing.
TEST_F(Link, SilenceAndADroppedLinkEndTheOperation) {
  ASSERT_TRUE(bridge.pairWith(sim.sim()));
  ASSERT_TRUE(simpleOp("get_vats"));

  sim->next(act("get_departments", sim::Action::Close));
  auto dropped = simpleOp("get_departments");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(sidecar(dropped.error()).Code, ErrorCode::Timeout);
  EXPECT_TRUE(sidecar(dropped.error()).Retryable);
  EXPECT_TRUE(sidecar(dropped.error()).Disconnected);
  EXPECT_NE(sidecar(dropped.error()).Msg.find("after 0 message(s): connection closed"), std::string::npos)
      << sidecar(dropped.error()).Msg;

  // The 700 ms silence limit ends this operation long before the 3 s limit for simple operations.
  // The previous step closed the link, so this operation first dials a new one.
  sim->next(act("get_vats", sim::Action::Silence));
  auto silent = simpleOp("get_vats");
  ASSERT_FALSE(silent);
  EXPECT_EQ(sidecar(silent.error()).Code, ErrorCode::Timeout);
  EXPECT_EQ(sidecar(silent.error()).Msg,
            "get_vats: no final response after 0 message(s): no message within 700ms — reconcile with receipt_status "
            "before retrying");
  EXPECT_FALSE(sidecar(silent.error()).Disconnected);
}

TEST_F(Link, MessagesOfOtherOperationsGoToTheJournalNotTheAnswer) {
  ASSERT_TRUE(bridge.pairWith(sim.sim()));
  sim->next(reply("get_vats", {R"({"type":"payment","status":"paymentSuccess"})", R"({"status":"progress"})",
                               R"({"type":"get_vats","status":"success","data":[{"rate":20}]})"}));
  auto r = simpleOp("get_vats");
  ASSERT_TRUE(r) << r.error().text();
  // Three frames were sent and two count: the one without a type is taken as progress of the
  // running operation, while the payment belongs to another and is only logged as late.
  ASSERT_EQ(r->messages.size(), 2u);
  EXPECT_EQ(r->messages[0].Status, "progress");
  EXPECT_EQ(r->answer.Data, R"([{"rate":20}])");
  EXPECT_EQ(logs.count("[WSS] late payment paymentSuccess: "), 1);
  // A terminal text in a log line is cut at 120 bytes, control characters escaped.
  sim->next(reply("get_vats", {R"({"type":"get_vats","status":"success","message":")" + std::string(130, 'x') +
                                   R"(\n[OP #9] forged"})"}));
  ASSERT_TRUE(simpleOp("get_vats"));
  // Of the 130 x's, 120 are kept and an ellipsis marks the cut; the other ten and the text after
  // them stay out of the line.
  EXPECT_EQ(logs.count("get_vats success: " + std::string(120, 'x') + "…"), 1);
  EXPECT_EQ(logs.count("\n["), 0);
}

TEST_F(Link, KeepAlivePingsAHealthyLinkAndNothingElse) {
  ASSERT_TRUE(bridge.pairWith(sim.sim()));
  bridge.call([this] {
    bridge.dc().StartKeepAlive();
    return 0;
  });
  ASSERT_TRUE(sim->waitUntil([](const sim::Counters& c) { return c.pings >= 3; }, 10000ms));
  auto c = sim->counters();
  EXPECT_EQ(c.operatingLinks, 1u);  // reused, not redialled
  EXPECT_EQ(c.requests, 1u);        // the pairing only
  // The keep-alive's own dial pins the identity too; no operation has run in this test.
  EXPECT_EQ(stored().CertID, sim->identity());
}

TEST_F(Link, KeepAliveLogsAProblemOnceAndTheFirstConnectionEndsTheAwaitingState) {
  // Set before pairing: only secure connections are refused, so pairing still succeeds and each
  // keep-alive attempt after it fails.
  sim->setRefuse(sim::Refuse::Secure);
  ASSERT_TRUE(bridge.pairWith(sim.sim()));
  bridge.call([this] {
    bridge.dc().StartKeepAlive();
    return 0;
  });
  auto ticks = [&] { return bridge.call([this] { return bridge.dc().keepAliveTicks(); }); };
  uint64_t start = ticks();
  // Waiting for counted ticks rather than a fixed time proves that the keep-alive really ran
  // several times before the log is checked for silence.
  ASSERT_TRUE(waitUntil([&] { return ticks() >= start + 5; }));
  // The pairing itself set the awaiting text: the ticks repeat it, unlogged.
  EXPECT_EQ(logs.count("[WSS] keepalive: "), 0);
  EXPECT_TRUE(bridge.run([this] { return bridge.dc().awaitingHome(); }));
  EXPECT_NE(bridge.run([this] { return bridge.dc().ConnState(); }).lastErr.find("Eşleşme tamamlandı"),
            std::string::npos);

  // Past the awaiting state the real problem shows, logged once however
  // many ticks repeat it.
  bridge.call([this] {
    bridge.dc().endAwaitingHome();
    return 0;
  });
  start = ticks();
  ASSERT_TRUE(waitUntil([&] { return ticks() >= start + 4; }));
  EXPECT_EQ(logs.count("[WSS] keepalive: WSS connect failed"), 1);
  bridge.call([this] {
    // Puts the awaiting state back, so that the checks below show the first connection ending it;
    // otherwise it would already be over.
    bridge.dc().startAwaitingHome(60s);
    return 0;
  });

  sim->setRefuse(sim::Refuse::None);
  ASSERT_TRUE(waitUntil([&] { return linkOpen(); }));
  auto state = bridge.run([this] { return bridge.dc().ConnState(); });
  EXPECT_FALSE(state.awaitingHome);
  EXPECT_EQ(state.lastErr, "");
}

TEST_F(Link, KeepAliveBacksOffOnAnUnreachableNetworkTerminal) {
  ASSERT_TRUE(bridge.pairWith(sim.sim()));
  bridge.call([this] {
    bridge.dc().endAwaitingHome();
    return 0;
  });
  sim->setRefuse(sim::Refuse::Secure);
  // Calls the interval calculation directly, so the sequence is checked without waiting for it.
  // The terminal was paired as "wifi", so the network cap of 600 ms applies and not the USB cap of
  // 300 ms.
  auto intervals = bridge.call([this] {
    auto& dc = bridge.dc();
    std::vector<long> ms;
    auto d = dc.timings().keepAlive;
    for (int i = 0; i < 4; ++i) {
      d = dc.nextInterval(d, false, false);
      ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
    // Both calls start from the backed-off 600 ms: a healthy link or the awaiting state returns to
    // its own interval at once, not step by step.
    ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(dc.nextInterval(d, true, false)).count());
    ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(dc.nextInterval(d, false, true)).count());
    return ms;
  });
  // 150 ms doubled up to the network cap of 600 ms; healthy 150; awaiting 50.
  EXPECT_EQ(intervals, (std::vector<long>{300, 600, 600, 600, 150, 50}));
  bridge.call([this] {
    bridge.dc().StartKeepAlive();
    return 0;
  });
  ASSERT_TRUE(waitUntil([&] {
    return bridge.run([this] { return bridge.dc().ConnState(); }).lastErr.find("WSS connect failed") != std::string::npos;
  }));
  // Beside the raw failure, the text tells the user that the terminal is on the network but its
  // application's connection server is closed.
  EXPECT_NE(bridge.run([this] { return bridge.dc().ConnState(); })
                .lastErr.find("Cihaz ağda ama Dravon uygulamasının bağlantı sunucusu kapalı"),
            std::string::npos);
}

TEST_F(Link, MoveToAnotherAddressOfTheSameTerminalAndBack) {
  ASSERT_TRUE(bridge.pairWith(sim.sim()));
  ASSERT_TRUE(simpleOp("get_vats"));
  // The same address: probed and saved, the open link is kept.
  auto same = bridge.run([this] { return bridge.dc().MoveTo("127.0.0.1", ""); });
  ASSERT_TRUE(same.device);
  EXPECT_FALSE(same.error);
  EXPECT_EQ(sim->counters().operatingLinks, 1u);
  EXPECT_EQ(logs.count("[ENDPOINT]"), 0);

  // Another name of the same terminal: moved, the link redialled there.
  auto moved = bridge.run([this] { return bridge.dc().MoveTo("localhost", "usb"); });
  ASSERT_TRUE(moved.device);
  // The streamed text is evaluated only when the check fails, so the empty `error` is not
  // dereferenced on success.
  EXPECT_FALSE(moved.error) << moved.error->text();
  // Only the host changes; the secure port and the path are those of the simulator's own address.
  EXPECT_EQ(moved.device->ReconnectURL, "wss://localhost:" + std::to_string(sim->securePort()) + "/ws");
  EXPECT_EQ(stored().Connection, "usb");
  EXPECT_EQ(logs.count("[ENDPOINT] K2600SIM0001 moved 127.0.0.1 → localhost (usb)"), 1);
  EXPECT_TRUE(linkOpen());
  // The terminal counts a link once its side of the handshake has ended,
  // which may come a moment after the bridge's side.
  EXPECT_TRUE(sim->waitUntil([](const sim::Counters& c) { return c.operatingLinks == 2; }, 5000ms))
      << sim->counters().operatingLinks;

  // Another terminal (same maker's root, another leaf) is refused.
  sim->setIdentity(sim::Identity::OtherLeaf);
  // The open link does not hide the change, because the move probes the address with a handshake
  // of its own. The shared root passes, so the pinned identity is what refuses this terminal.
  auto other = bridge.run([this] { return bridge.dc().MoveTo("127.0.0.1", ""); });
  EXPECT_FALSE(other.device);
  ASSERT_TRUE(other.error);
  EXPECT_EQ(sidecar(*other.error).Code, ErrorCode::DeviceMismatch);
  // Nobody there: the probe fails and nothing changes.
  auto nobody = bridge.run([this] { return bridge.dc().MoveTo("127.0.0.9", ""); });
  ASSERT_TRUE(nobody.error);
  EXPECT_EQ(sidecar(*nobody.error).Code, ErrorCode::DeviceOffline);
  EXPECT_EQ(sidecar(*nobody.error).Msg.rfind("Cihaza 127.0.0.9 adresinden güvenli bağlantı kurulamadı: ", 0), 0u);
  // Still the "localhost" address: neither refused move touched the stored record's URL.
  EXPECT_EQ(stored().ReconnectURL, moved.device->ReconnectURL);
}
