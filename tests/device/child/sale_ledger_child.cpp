// Writes sale records for as long as it lives, the way the bridge does for
// each sale (in flight, a payment, then completed or lost), and says on
// standard output what each write returned. The crash test kills it.
//   sale_ledger_child <store file>
#include <cstdio>

#include "device/sale_ledger.hpp"
#include "store/store.hpp"

using namespace dravon;
using namespace dravon::device;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Store store = NewStore(argv[1]);
  saleLedger ledger(&store);
  ledger.load(std::chrono::hours(24));  // keys continue above what is there
  for (long i = 0;; ++i) {
    inFlightSale s;
    s.key = ledger.newKey();
    s.orderKey = "C-" + std::to_string(i);
    s.fingerprint = s.orderKey + "|00";
    s.payments = 2;
    s.sentAt = std::chrono::system_clock::now();
    if (!ledger.begin(s)) return 1;
    std::printf("begun %s\n", s.key.c_str());
    std::fflush(stdout);
    s.paid = 1;
    s.paidIndexes = {0};
    ledger.update(s);
    if (i % 2 == 0) {
      wsResponse done{"batch_sale", "success", "", R"({"receiptId":"R"})"};
      ledger.completed({s.key, s.orderKey, s.fingerprint, std::chrono::system_clock::now(), {done}, done}, {});
    } else {
      lostSale e;
      e.RecordKey = s.key;
      e.OrderNo = s.orderKey;
      e.Outcome = saleOutcome::Pending;
      e.Payments = 2;
      e.Paid = 1;
      e.LostAt = s.sentAt;
      ledger.lost(e, {});
    }
    std::printf("ended %s\n", s.key.c_str());
    std::fflush(stdout);
  }
}
