// sale_records_bench [DIR] [SALES]: what the durable sale records cost one
// sale, written as the bridge writes them for a two-payment sale (in flight,
// the first payment with the receipt id, then the completed answer replacing
// it: three commits), on
// the disk of DIR (default: a fresh folder under the current one). Prints
// the time per sale (p50, p99) and the store file's size after SALES sales
// (default 10,000), all kept: the bridge keeps a completed sale for one
// minute, so this is the file of 10,000 sales within one minute. Asserts
// nothing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "device/sale_ledger.hpp"
#include "store/store.hpp"

using namespace dravon;
using namespace dravon::device;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::current_path() / ("sale-records-bench-" + std::to_string(::getpid()));
  const int sales = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10'000;
  fs::create_directories(dir);
  const std::string path = (dir / "store.db").string();
  std::vector<double> perSale;
  {
    Store store = NewStore(path);
    saleLedger ledger(&store);
    const wsResponse pay{"batch_sale", "paymentSuccess", "Ödeme alındı",
                         R"({"receiptId":"R001001","paymentIndex":1,"type":1,"amount":3000,"acquireId":"","authCode":"021000"})"};
    const wsResponse item{"batch_sale", "itemSuccess", "Ürün eklendi",
                          R"({"receiptId":"R001001","itemIndex":0,"name":"Çay","price":1500,"quantity":2,"total":3000})"};
    for (int i = 0; i < sales; ++i) {
      const auto t0 = Clock::now();
      inFlightSale s;
      s.key = ledger.newKey();
      s.orderKey = "BENCH-" + std::to_string(i);
      s.fingerprint = s.orderKey + "|0011223344556677";
      s.payments = 2;
      s.sentAt = std::chrono::system_clock::now();
      if (!ledger.begin(s)) return 1;
      // The receipt id rides with the first payment; the last payment with
      // the end record.
      s.receiptId = "R001001";
      s.paid = 1;
      s.paidIndexes.push_back(0);
      ledger.update(s);
      ledger.completed({s.key, s.orderKey, s.fingerprint, std::chrono::system_clock::now(), {item, pay, pay}, pay}, {});
      perSale.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    store.Close();
  }
  std::sort(perSale.begin(), perSale.end());
  std::printf("sale records of %d two-payment sales on %s\n", sales, dir.c_str());
  std::printf("  per sale (3 commits): p50 %.2f ms  p99 %.2f ms\n", perSale[perSale.size() / 2],
              perSale[std::min(perSale.size() - 1, perSale.size() * 99 / 100)]);
  std::printf("  store file after them, all kept: %ju kB\n", static_cast<uintmax_t>(fs::file_size(path) / 1024));
  fs::remove_all(dir);
}
