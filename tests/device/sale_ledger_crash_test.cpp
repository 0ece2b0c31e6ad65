// Sale records under the store's crash habit: a writer killed with SIGKILL
// at random moments of its writes, the file reopened each time. Never half
// a record, every acknowledged end durable, every acknowledged start there.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

#include "device/sale_ledger.hpp"
#include "store/child_process.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

using namespace dravon;
using namespace dravon::device;

TEST(SaleLedgerCrash, KilledWritersLeaveWholeRecordsAndKeepWhatTheyAcknowledged) {
  dravon::testing::TempDir dir;
  const std::string path = dir.file("store.db");
  std::mt19937 rng(20261215);
  std::set<std::string> begun, ended;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    storetest::ChildProcess child({SALE_LEDGER_CHILD, path});
    ASSERT_TRUE(child.started());
    // Kill a random part of a few writes after the writer is under way.
    ASSERT_TRUE(child.waitFor("ended", std::chrono::seconds(30))) << child.output();
    child.readFor(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 25)(rng)));
    child.killHard();
    child.wait();
    std::istringstream out(child.output());
    for (std::string line; std::getline(out, line);) {
      if (line.starts_with("begun ")) begun.insert(line.substr(6));
      if (line.starts_with("ended ")) ended.insert(line.substr(6));
    }

    Store store = NewStore(path);
    auto records = store.Records(kSalesBucket);
    ASSERT_TRUE(records) << records.error().text();
    std::map<std::string, saleRecord> byKey;
    for (const auto& [key, bytes] : *records) {
      auto r = decodeSaleRecord(bytes);
      ASSERT_TRUE(r) << key << ": " << r.error().text();
      byKey.emplace(key, std::move(*r));
    }
    for (const auto& key : begun) EXPECT_TRUE(byKey.contains(key)) << "acknowledged start lost: " << key;
    for (const auto& key : ended) {
      auto it = byKey.find(key);
      ASSERT_NE(it, byKey.end()) << key;
      EXPECT_FALSE(std::holds_alternative<inFlightSale>(it->second)) << "acknowledged end lost: " << key;
    }
    int inFlight = 0;
    for (const auto& [key, r] : byKey) inFlight += std::holds_alternative<inFlightSale>(r);
    EXPECT_LE(inFlight, round + 1) << "at most the one sale each killed writer was in";
    store.Close();
  }
}
