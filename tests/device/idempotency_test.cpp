// Idempotency keys: which header values are keys, the index's bounds in
// time and number, and the keyed sale records in a real store file (their
// bytes, their life across a load).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "device/idempotency.hpp"
#include "device/sale_ledger.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

using namespace dravon;
using namespace dravon::device;
using namespace std::chrono_literals;
using dravon::testing::TempDir;

namespace {

using SysClock = std::chrono::system_clock;

// Every entry made here shares the fingerprint "fp" and an empty order key, so a test varies only
// the record key and the age.
keyEntry answered(std::string record, SysClock::time_point at) {
  return keyEntry{"fp", keyState::Answered, std::move(record), {}, at};
}

}  // namespace

TEST(IdempotencyKey, OnlyOneTo255VisibleAsciiCharactersAreAKey) {
  struct Case {
    const char* name;
    // A std::string rather than a char pointer, because one row holds a NUL in its middle. Built
    // with an explicit length of 3 it keeps all three bytes; read as a C string it would end after
    // "a" and look like a good key.
    std::string key;
    bool ok;
  } cases[] = {
      {"one character", "a", true},
      {"a UUID", "3f2c8a1e-9b7d-4c1a-8e2f-0a1b2c3d4e5f", true},
      {"every visible character", std::string("!~\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}"), true},
      {"255 characters", std::string(255, 'k'), true},
      {"empty", "", false},
      {"256 characters", std::string(256, 'k'), false},
      {"a space", "two words", false},
      {"a tab", "a\tb", false},
      {"DEL", "a\x7f", false},
      {"a NUL", std::string("a\0b", 3), false},
      {"UTF-8", "çay-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto problem = keyProblem(c.key);
    // keyProblem returns the reason a key is refused, or nothing for a good one; the reason is
    // printed if a row fails.
    EXPECT_EQ(!problem.has_value(), c.ok) << problem.value_or("");
  }
}

TEST(IdempotencyKey, TheLogShowsABoundedSanitizedKeyAndTheFingerprintIsTheBodys) {
  // 300 characters are cut to 64 and an ellipsis is appended. The ellipsis takes several bytes in
  // UTF-8, so its size is measured, not counted as one.
  EXPECT_EQ(keyForLog(std::string(300, 'x')).size(), 64u + std::string("…").size());
  // The newline comes out as a backslash and an n, so a key cannot break a log line in two.
  EXPECT_EQ(keyForLog("a\nb"), "a\\nb");
  EXPECT_EQ(bodyFingerprint("{}").size(), 32u);
  EXPECT_EQ(bodyFingerprint("{}"), bodyFingerprint("{}"));
  EXPECT_NE(bodyFingerprint(R"({"a":1})"), bodyFingerprint(R"({"a":2})"));
}

TEST(IdempotencyIndex, TheNewest10000KeysAreKeptAndTheOldestLeavesWithItsRecord) {
  idempotencyIndex index;
  // An hour back keeps the entries well inside their day, so what prune drops here goes because of
  // the number alone.
  const auto start = SysClock::now() - 1h;
  // The loop runs one past the bound, and each key is a millisecond younger than the next one,
  // which makes key-0 the oldest without a tie.
  for (size_t i = 0; i <= kMaxKeptKeys; ++i)
    index.put(fmt::format("key-{}", i), answered(fmt::format("s-{:05}", i), start + std::chrono::milliseconds(i)));
  // put does not enforce the bound; the index stays one over it until prune runs.
  ASSERT_EQ(index.size(), kMaxKeptKeys + 1);
  // prune returns the record keys of the entries it let go, so that the caller can delete those
  // records from the store.
  EXPECT_EQ(index.prune(SysClock::now()), std::vector<std::string>{"s-00000"});
  EXPECT_EQ(index.size(), kMaxKeptKeys);
  EXPECT_EQ(index.find("key-0", SysClock::now()), nullptr);
  ASSERT_NE(index.find("key-1", SysClock::now()), nullptr);
  EXPECT_EQ(index.find("key-1", SysClock::now())->recordKey, "s-00001");
  EXPECT_TRUE(index.prune(SysClock::now()).empty()) << "nothing more beyond the bound";
}

TEST(IdempotencyIndex, AKeyLivesADayARunningOneStaysAndALostOnesRecordIsTheJournals) {
  idempotencyIndex index;
  const auto now = SysClock::now();
  index.put("old-answered", answered("s-1", now - 25h));
  // Same age as the answered one, but its record belongs to the journal: the entry leaves the
  // index and "s-2" is not reported for deletion.
  index.put("old-lost", keyEntry{"fp", keyState::Lost, "s-2", "L-1", now - 25h});
  index.put("old-running", keyEntry{"fp", keyState::Running, "s-3", {}, now - 25h});
  index.put("young", answered("s-4", now - 23h));
  // find compares the age with the time it is given, so an expired key is not answered even while
  // its entry is still in the index.
  EXPECT_EQ(index.find("old-answered", now), nullptr) << "past its day before any prune";
  EXPECT_NE(index.find("old-running", now), nullptr);
  EXPECT_EQ(index.prune(now), std::vector<std::string>{"s-1"});
  EXPECT_EQ(index.size(), 2u);
  EXPECT_NE(index.find("old-running", now), nullptr);
  EXPECT_NE(index.find("young", now), nullptr);
  // A running key stays even beyond the bound in number.
  EXPECT_TRUE(index.prune(now, 0).size() == 1u);
  EXPECT_NE(index.find("old-running", now), nullptr);
  EXPECT_EQ(index.size(), 1u);
}

TEST(IdempotencyIndex, PutReplacesAKeyAndUpdateChangesOnlyAKnownOne) {
  idempotencyIndex index;
  const auto now = SysClock::now();
  index.put("k", keyEntry{"fp1", keyState::Running, {}, {}, now - 2h});
  // An unknown key is refused and not added; the size of 1 checked below would show it.
  EXPECT_FALSE(index.update("other", keyState::Answered, "s-9"));
  EXPECT_TRUE(index.update("k", keyState::Lost, "s-1", "op-3"));
  const keyEntry* e = index.find("k", now);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state, keyState::Lost);
  EXPECT_EQ(e->recordKey, "s-1");
  EXPECT_EQ(e->orderKey, "op-3");
  // The entry moves from two hours old to now. Its old place in the age order has to go with it,
  // or prune would meet the key twice.
  index.put("k", answered("s-2", now));
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.prune(now, 0), std::vector<std::string>{"s-2"}) << "the replaced entry left the age order too";
}

TEST(KeyedSaleRecords, KeyAndAnswerComeBackAndRecordsWithoutThemReadAsBefore) {
  const wsResponse paid{"batch_sale", "success", "Ödendi", R"({"receiptId":"R1"})"};
  completedSaleRecord done{"", "A-1", "A-1|ff", SysClock::now(), {paid}, paid};
  const std::string plain = encodeSaleRecord(done);
  EXPECT_EQ(plain.find("idem"), std::string::npos) << "a sale without a key writes the record as before";
  done.idemKey = "till-7:42";
  done.idemFingerprint = bodyFingerprint("x");
  done.answerStatus = 502;
  done.answerBody = "{\"error\":\"Kart reddedildi \\\"<&>\\\"\",\"x\":\"\\u2028\"}\n";
  auto back = decodeSaleRecord(encodeSaleRecord(done));
  ASSERT_TRUE(back) << back.error().text();
  const auto& c = std::get<completedSaleRecord>(*back);
  EXPECT_EQ(c.idemKey, done.idemKey);
  EXPECT_EQ(c.idemFingerprint, done.idemFingerprint);
  EXPECT_EQ(c.answerStatus, 502);
  EXPECT_EQ(c.answerBody, done.answerBody);

  inFlightSale f;
  f.orderKey = "F-1";
  f.idemKey = "k";
  f.idemFingerprint = "fp";
  auto fb = decodeSaleRecord(encodeSaleRecord(f));
  ASSERT_TRUE(fb);
  EXPECT_EQ(std::get<inFlightSale>(*fb).idemKey, "k");
  lostSale l;
  l.OrderNo = "L-1";
  l.IdemKey = "k2";
  l.IdemFingerprint = "fp2";
  auto lb = decodeSaleRecord(encodeSaleRecord(l));
  ASSERT_TRUE(lb);
  EXPECT_EQ(std::get<lostSale>(*lb).IdemKey, "k2");
  EXPECT_EQ(std::get<lostSale>(*lb).IdemFingerprint, "fp2");

  // A mistyped key member is damage, not a sale without a key.
  std::string bad = encodeSaleRecord(f);
  // 13 is the length of "idemKey":"k" with its quotes: 9 for the name, 1 for the colon, 3 for the
  // value.
  bad.replace(bad.find(R"("idemKey":"k")"), 13, R"("idemKey":77)");
  // The edit above no longer matches the checksum. Cutting the sum member off and closing the
  // object again makes sure that the mistyped member is what gets the record refused.
  bad = bad.substr(0, bad.rfind(",\"sum\"")) + "}";  // as a record from before checksums
  EXPECT_FALSE(decodeSaleRecord(bad));
}

TEST(KeyedSaleRecords, LoadKeepsAKeyedRecordForADayAndRebuildsItsKey) {
  TempDir dir;
  Store store = NewStore(dir.file("store.db"));
  saleLedger ledger(&store);
  // Writes an answered keyed sale with the given completion time and returns its record key, for
  // looking the record up after the load.
  auto completed = [&](std::string order, std::string key, SysClock::time_point at) {
    completedSaleRecord r{ledger.newKey(), order, order + "|ff", at, {}, {"batch_sale", "success", "", ""}};
    r.idemKey = std::move(key);
    r.idemFingerprint = "fp";
    r.answerStatus = 200;
    r.answerBody = "{}\n";
    ledger.completed(r, {});
    return r.key;
  };
  completed("OLD", "k-old", SysClock::now() - 25h);
  const std::string hour = completed("HOUR", "k-hour", SysClock::now() - 1h);
  const std::string now = completed("NOW", "k-now", SysClock::now() - 1s);
  inFlightSale crashed;
  crashed.key = ledger.newKey();
  crashed.orderKey = "CRASH";
  crashed.payments = 1;
  crashed.idemKey = "k-crash";
  crashed.sentAt = SysClock::now();
  // HOUR is young enough for the load to keep, so its absence below comes from this drop list.
  ASSERT_TRUE(ledger.begin(crashed, {hour}));  // the begin's own write drops what the index let go

  // The 60 seconds bound how long an order number is remembered, not how long a key lives. The
  // sale begun but never completed comes back as a lost one, in the journal and among the keys.
  auto loaded = ledger.load(60s);
  std::vector<std::string> keys, orders;
  for (const auto& k : loaded.keys) keys.push_back(k.idemKey + (k.lost ? ":lost" : ":answered"));
  for (const auto& c : loaded.completed) orders.push_back(c.orderKey);
  EXPECT_EQ(keys, (std::vector<std::string>{"k-now:answered", "k-crash:lost"}));
  EXPECT_EQ(orders, std::vector<std::string>{"NOW"}) << "the order number is remembered only as long as any";
  ASSERT_EQ(loaded.journal.size(), 1u);
  EXPECT_EQ(loaded.journal[0].IdemKey, "k-crash");
  auto kept = ledger.keptRecord(now);
  // Two layers: the outer one says whether the read worked, the inner one whether the record
  // exists. For the dropped record below the read works and finds nothing.
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->answerBody, "{}\n");
  auto gone = ledger.keptRecord(hour);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto records = store.Records(kSalesBucket);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 2u) << "the day-old record and the dropped one are gone";
}
